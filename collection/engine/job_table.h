// The dispatcher of the plan's "custom" items: it runs the job an item
// names.
//
// A job is found by its exact, case-sensitive name. It receives the item's
// folder, a folder the dispatcher first makes inside it ("processesCheck":
// "List of running processes", "servicesCheck": "Services Status"), or
// nothing, as its row says, and runs inside a performance scope named after
// it ("Begin: name" ... "End: name"). Where no tree is built, jobs that
// write into the tree are not run.
//
// The table's rows come from the collectors (dispatch_tables.h); a name
// without a row is reported as unknown: error 120
// "XmlProcessor::customAction", logged, nothing added. Jobs run on the
// interpreter's thread.
#pragma once

#include <functional>
#include <string_view>

#include "collection/engine/item_tree.h"
#include "collection/engine/xml_node.h"

namespace vrl::support_fwk {

class RunContext;

// Runs the job that the item's "job" attribute names, in `run`: the
// attribute's name is found without regard to case, its value must match
// a job's name exactly.
void RunCustomJob(const RunContext& run, const XmlNode& item, cNode* folder);

// Replaces a job of the table by name (a name outside the table is
// refused: false); an empty function restores it. Tests only; not while a
// category runs.
bool SetJobForTesting(std::wstring_view name, std::function<void(cNode* folder)> job);

}  // namespace vrl::support_fwk
