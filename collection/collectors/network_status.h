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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/engine/item_tree.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"
#include "netenv/monitor/network_profile.h"

namespace vrl::support_fwk {

class DispatchTables;

// Appends one network's lines ("key: value") to the run's `lines`, after a
// separator (an empty line, 80 hyphens, an empty line) when `lines` already
// holds a network. Beside the grade of each adapter whose addresses
// `refusals` names, a line "connectivity check: failed (error <code>):
// <why>" for each of their texts, once. Names from outside (SSIDs, interface
// and driver texts) are written as UTF-8 with invalid data as U+FFFD;
// nothing here throws but std::bad_alloc.
void AppendNetworkProfile(std::vector<std::string>& lines, const nevo::network_profile& profile,
                          const nevo::check_refusals& refusals = {});

// The lines joined by CR LF, without a line end after the last one.
std::string JoinNetworkStatusLines(const std::vector<std::string>& lines);

// How long the report waits for the first connectivity checks of the
// networks' addresses when a check host is configured. A check that
// answers at all takes one name lookup, one connection and a 26-byte reply
// (well under a second on a working network); five seconds leave room for
// a slow resolver or link, while the check's own limits (30 s to connect,
// 15 s of a stalled reply) would keep the user waiting for a host that
// does not answer. The report runs beside the plan's other items, which
// hide most of the wait.
inline constexpr std::chrono::seconds kConnectivityCheckWait{5};

// The job: adds the "external IP" folder and leaf to `parent` (the error
// code of the address query as both statuses when it fails; the run's
// cancel ends the query with 995) and stores "nevo.txt" (0 bytes when no
// network qualifies), written in the current run's folder and deleted
// again once added. With a connectivity check host configured, the grades
// it lists are the checks' answers: it waits for them at most
// kConnectivityCheckWait, and a check that has not answered by then keeps
// the grade inferred from the routes; a check that was refused unsent is
// told beside its adapter's grade. The run's cancel ends the notifier's
// start, that wait and the walk: nothing is stored then. Failures of the
// report are logged; returns 1.
int GetNetworkStatus(cNode* parent);
// Registers the job "networkStatus" (the item's folder).
void RegisterNetworkStatusJob(DispatchTables& tables);

// Replaces kConnectivityCheckWait (nullopt: back to it). Tests only; not
// while the job runs.
void SetConnectivityCheckWaitForTesting(std::optional<std::chrono::milliseconds> wait);

// Where the job's notifier comes from: by default the network-environment
// module's get_notifier. An empty function restores the default. Tests
// only; not while the job runs.
using NotifierSource = std::function<std::shared_ptr<nevo::adapter_network_event_notifier_intf>()>;
void SetNotifierSourceForTesting(NotifierSource source);

}  // namespace vrl::support_fwk
