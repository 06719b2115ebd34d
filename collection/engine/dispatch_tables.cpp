/*
 * Builds and searches the tables that map the plan's action names and custom job names to function
 * pointers, plus two single-slot package steps. Rows are appended in registration order and found
 * by a linear, case-sensitive scan that returns the first match. Every registration fault and
 * every missing step throws exceptions::fatal through refuseRow. Get builds the single instance on
 * first use and adds "custom" before RegisterActionsAndJobs runs, so a registrar that also adds
 * "custom" is refused as a second action.
 */
#include "collection/engine/dispatch_tables.h"

#include <utility>

#include "collection/engine/xml_processor.h"
#include "core/exceptions.h"
#include "core/text/text.h"

namespace vrl::support_fwk {
namespace {

// The job table is the engine's own action.
std::unique_ptr<cNode> runCustom(XmlProcessor& processor, const XmlNode& item, cNode* folder) {
  // The item goes to the processor's own job dispatch, and null is returned, so this action adds
  // no node to the folder itself.
  processor.customAction(item, folder);
  return nullptr;
}

// The message names both the kind of fault and the row, e.g. "Dispatch table: a second job
// 'systemInfo'".
[[noreturn]] void refuseRow(const char* what, const std::wstring& name) {
  throw exceptions::fatal(
      ("Dispatch table: " + std::string(what) + " '" + to_utf8(name) + "'").c_str());
}

}  // namespace

void DispatchTables::AddAction(std::wstring name, bool onWorker, Action run) {
  if (run == nullptr) refuseRow("no body for action", name);
  // Refusing a name before it is appended keeps names unique, which the first-match scan of
  // FindAction depends on.
  if (FindAction(name) != nullptr) refuseRow("a second action", name);
  actions_.push_back({std::move(name), onWorker, run});
}

void DispatchTables::AddJob(std::wstring name, JobFolder folder, Job run, std::wstring newFolder) {
  if (run == nullptr) refuseRow("no body for job", name);
  if (FindJob(name) != nullptr) refuseRow("a second job", name);
  jobs_.push_back({std::move(name), folder, std::move(newFolder), run});
}

void DispatchTables::SetUserPathCopy(UserPathCopy copy) {
  // The slot takes one body only: a null body and a second registration are both refused.
  if (copy == nullptr || userPathCopy_ != nullptr) refuseRow("step", L"user path copy");
  userPathCopy_ = copy;
}

void DispatchTables::SetStatisticsWriter(StatisticsWriter writer) {
  if (writer == nullptr || statisticsWriter_ != nullptr) refuseRow("step", L"statistics writer");
  statisticsWriter_ = writer;
}

const DispatchTables::ActionRow* DispatchTables::FindAction(std::wstring_view name) const noexcept {
  for (const ActionRow& row : actions_)
    if (row.name == name) return &row;
  return nullptr;
}

const DispatchTables::JobRow* DispatchTables::FindJob(std::wstring_view name) const noexcept {
  for (const JobRow& row : jobs_)
    if (row.name == name) return &row;
  return nullptr;
}

DispatchTables::UserPathCopy DispatchTables::userPathCopy() const {
  // Reading an empty slot is an error rather than a null return, so callers never invoke a null
  // pointer.
  if (userPathCopy_ == nullptr) refuseRow("nothing registered for", L"user path copy");
  return userPathCopy_;
}

DispatchTables::StatisticsWriter DispatchTables::statisticsWriter() const {
  if (statisticsWriter_ == nullptr) refuseRow("nothing registered for", L"statistics writer");
  return statisticsWriter_;
}

const DispatchTables& DispatchTables::Get() {
  // Never destroyed: item threads may look up until the process ends.
  static const DispatchTables* const instance = [] {
    auto* tables = new DispatchTables;
    tables->AddAction(L"custom", false, &runCustom);
    RegisterActionsAndJobs(*tables);
    return tables;
  }();
  return *instance;
}

}  // namespace vrl::support_fwk
