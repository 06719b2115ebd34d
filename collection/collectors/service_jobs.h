// The job "servicesCheck": one folder per service and driver, named by its
// display name, with its type, state, accepted controls and process status,
// under the folder "Services Status" that the dispatcher makes.
//
// Runs on the plan interpreter's thread.
#pragma once

#include <cstdint>
#include <string>

#include "collection/collectors/service_manager.h"
#include "collection/engine/item_tree.h"

namespace vrl::support_fwk {

class DispatchTables;

// 0; 87 for no folder; the error's code when the services cannot be listed
// (the folder then stays empty). Entries whose process status was not read
// are left out.
int CollectServices(cNode* folder, const systools::service_source& source = {});

// The leaves of one service.
void AddServiceInfo(const systools::ServiceManager::ServiceStatusProcess& status, cNode& folder);

// Texts of the service leaves, for the health reports as well: the names of
// the set service-type and accepted-control bits, joined by ", ", and the
// name of a state (empty for a value without one).
std::wstring ServiceTypeText(std::uint32_t service_type);
std::wstring ControlsAcceptedText(std::uint32_t controls);
std::wstring ServiceStateText(std::uint32_t state);

// Registers the job "servicesCheck" (a new folder "Services Status").
void RegisterServiceJobs(DispatchTables& tables);

}  // namespace vrl::support_fwk
