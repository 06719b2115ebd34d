// The "networkStatus" job: the machine's public address in the item tree
// (folder and leaf "external IP") and "nevo.txt" in the package folder
// "health/", listing every network the network-environment notifier knows
// with at least connectivity NONE on one family, and the adapters that
// carry it.
//
// The report reaches the notifier through the network-environment module:
// each run takes the module's notifier, starts it, walks its profiles and
// releases it, so a run gets a notifier of its own (the module caches it
// only weakly). Runs on the plan's thread; the lines of one run are its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection/engine/item_tree.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"
#include "netenv/monitor/network_profile.h"

namespace vrl::support_fwk {

class DispatchTables;

// Appends one network's lines ("key: value") to the run's `lines`, after a
// separator (an empty line, 80 hyphens, an empty line) when `lines` already
// holds a network. Names from outside (SSIDs, interface and driver texts)
// are written as UTF-8 with invalid data as U+FFFD; nothing here throws but
// std::bad_alloc.
void AppendNetworkProfile(std::vector<std::string>& lines, const nevo::network_profile& profile);

// The lines joined by CR LF, without a line end after the last one.
std::string JoinNetworkStatusLines(const std::vector<std::string>& lines);

// The job: adds the "external IP" folder and leaf to `parent` (the error
// code of the address query as both statuses when it fails; the run's
// cancel ends the query with 995) and stores "nevo.txt" (0 bytes when no
// network qualifies), written in the current run's folder and deleted
// again once added. Failures of the report are logged; returns 1.
int GetNetworkStatus(cNode* parent);
// Registers the job "networkStatus" (the item's folder).
void RegisterNetworkStatusJob(DispatchTables& tables);

// Where the job's notifier comes from: by default the network-environment
// module's get_notifier. An empty function restores the default. Tests
// only; not while the job runs.
using NotifierSource = std::function<std::shared_ptr<nevo::adapter_network_event_notifier_intf>()>;
void SetNotifierSourceForTesting(NotifierSource source);

}  // namespace vrl::support_fwk
