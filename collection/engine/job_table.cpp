/*
 * Runs the job a plan's custom item names. The row is looked up in DispatchTables. A test
 * replacement registered under the row's name takes the place of the row's own runner. The row's
 * folder mode decides whether the job receives nothing, the item's folder, or a new folder
 * appended to it. The run sits inside a performance scope named after the job.
 */
#include "collection/engine/job_table.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "collection/engine/dispatch_tables.h"
#include "collection/engine/log_source.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/log/log.h"
#include "core/text/text.h"
#include "tasks/perf_log.h"

namespace vrl::support_fwk {
namespace {

// Test replacements, by job name.
std::map<std::wstring, std::function<void(cNode*)>, std::less<>>& replacements() {
  // Allocated once and never freed, so the map outlives other static objects.
  static auto* const instance =
      new std::map<std::wstring, std::function<void(cNode*)>, std::less<>>;
  return *instance;
}

}  // namespace

void RunCustomJob(const RunContext& run, const XmlNode& item, cNode* folder) {
  const std::wstring* job = item.getAttribute(L"job");
  const DispatchTables::JobRow* const entry =
      job != nullptr ? DispatchTables::Get().FindJob(*job) : nullptr;
  // A missing attribute and an unknown name both end here: an error is logged and nothing is
  // added.
  if (entry == nullptr) {
    log::log_exception(engine_log_source, exceptions::error(120, "XmlProcessor::customAction"));
    return;
  }
  std::function<void(cNode*)> body;
  // A replacement keyed by the row's name takes the place of the row's own runner.
  if (const auto replaced = replacements().find(entry->name); replaced != replacements().end())
    body = replaced->second;
  else
    body = [&run, entry](cNode* target) { entry->run(run, target); };
  // The scope lasts until the function returns, so its begin and end lines surround the body's
  // run.
  perflog::perf_log_scope scope(log::get_default_logger(), log::source_tag(engine_log_source),
                                to_utf8(entry->name));
  switch (entry->folder) {
    case JobFolder::None:
      body(nullptr);
      break;
    case JobFolder::Item:
      // With no folder (no tree being built), jobs that need one are skipped without any log line.
      if (folder != nullptr) body(folder);
      break;
    case JobFolder::NewFolder:
      if (folder != nullptr) {
        auto made = std::make_unique<cFolder>();
        made->SetShortDesc(entry->newFolder.c_str());
        cNode* const target = made.get();
        // The new folder is added before the job runs, so it stays in the tree even when the job
        // adds nothing.
        folder->AddChild(std::move(made));
        body(target);
      }
      break;
  }
}

bool SetJobForTesting(std::wstring_view name, std::function<void(cNode*)> job) {
  const DispatchTables::JobRow* const entry = DispatchTables::Get().FindJob(name);
  if (entry == nullptr) return false;
  // An empty function erases the replacement, so the row's runner is used again.
  if (job)
    replacements()[entry->name] = std::move(job);
  else
    replacements().erase(entry->name);
  return true;
}

}  // namespace vrl::support_fwk
