// The interpreter's two tables: the plan's actions by name ("copyFile",
// "enumerate", "execute", "health", "custom") and the custom jobs by name,
// with the two package steps that an action and a collector carry out for
// the package assembly (the extra log paths, the statistics file).
//
// The engine includes none of its actions and collectors. Each registers
// its rows from its own file, through a Register...(DispatchTables&)
// function declared beside its code; RegisterActionsAndJobs, defined by the
// one file that knows them all (collection/registrations.cpp), calls every
// one of them. The engine calls it when the tables are first looked at, so
// registration needs no static initialiser that a linker could leave out,
// and collection_plan_test checks that every action and job of the
// program's plan has its row.
//
// Filled once and never changed afterwards: any thread may look up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/engine/item_tree.h"
#include "collection/engine/xml_node.h"

namespace vrl::support_fwk {

class RunContext;
class XmlProcessor;

// What a custom job receives.
enum class JobFolder {
  Item,       // the item's folder
  None,       // nothing: the job adds files to the package
  NewFolder,  // a folder made inside the item's folder, named by the row
};

class DispatchTables {
 public:
  // An action's body: the item, and the folder for the item's output (null
  // outside "info", and on workers); the run is the processor's
  // (XmlProcessor::run()). The node it answers goes into the folder
  // (execute's leaf); workers' answers are dropped.
  using Action = std::unique_ptr<cNode> (*)(XmlProcessor& processor, const XmlNode& item,
                                            cNode* folder);
  // A job's body: the run, and the folder its row names, or null for the
  // jobs that take none. Its errors are its own to record in the tree;
  // what escapes ends the item and the interpreter logs it.
  using Job = void (*)(const RunContext& run, cNode* folder);
  // Copies one extra log path (absolute, literal) into the package, on the
  // processor's workers.
  using UserPathCopy = void (*)(const std::wstring& path, XmlProcessor& workers);
  // Writes the statistics file at `path`.
  using StatisticsWriter = std::uint32_t (*)(const std::wstring& path);

  struct ActionRow {
    std::wstring name;
    bool onWorker;  // on one of the processor's workers, else on its thread
    Action run;
  };
  struct JobRow {
    std::wstring name;
    JobFolder folder;
    std::wstring newFolder;  // for JobFolder::NewFolder
    Job run;
  };

  // Registration. A name registered twice, or a null body, is a fatal
  // error: an item of the plan must mean one thing.
  void AddAction(std::wstring name, bool onWorker, Action run);
  void AddJob(std::wstring name, JobFolder folder, Job run, std::wstring newFolder = {});
  void SetUserPathCopy(UserPathCopy copy);
  void SetStatisticsWriter(StatisticsWriter writer);

  // The row of exactly that name (compared case-sensitively); null for none.
  const ActionRow* FindAction(std::wstring_view name) const noexcept;
  const JobRow* FindJob(std::wstring_view name) const noexcept;
  // The package steps' bodies; exceptions::fatal when none was registered.
  UserPathCopy userPathCopy() const;
  StatisticsWriter statisticsWriter() const;

  // The program's tables, filled on the first call: the engine's own
  // "custom" action (the job table), then RegisterActionsAndJobs. Any
  // thread.
  static const DispatchTables& Get();

 private:
  std::vector<ActionRow> actions_;
  std::vector<JobRow> jobs_;
  UserPathCopy userPathCopy_ = nullptr;
  StatisticsWriter statisticsWriter_ = nullptr;
};

// Registers every action, job and package step of the program into
// `tables`. Defined above the engine, its actions and its collectors, in
// collection/registrations.cpp.
void RegisterActionsAndJobs(DispatchTables& tables);

}  // namespace vrl::support_fwk
