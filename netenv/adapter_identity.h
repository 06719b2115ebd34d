// The GUID that names a Linux link as an adapter (its AdapterName, braced
// upper case): a name-based UUID (version 5, SHA-1) in a namespace of ours,
// so that it is the same across reboots and when the link is made again.
//
// The name is the machine id followed by "mac:" and the link's permanent
// hardware address, which only real hardware reports; links without one
// (veth, bridges, tunnels) use "name:" and the interface name instead. Two
// machines never share the GUID of a link; one machine keeps it for a
// device that moves to another name or index. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "netenv/ip_addr.h"
#include "platform/win32.h"

namespace vrl::nevo {

// The adapters' namespace: {3E6F7E10-BD21-4CA2-86A6-72FA41658ED7}.
extern const win::GUID kAdapterGuidNamespace;

// UUID version 5 of `name` in `name_space`, in the GUID's in-memory layout
// (the first three fields as numbers, as the text form shows them).
win::GUID name_based_guid(const win::GUID& name_space, std::string_view name);

// The adapter GUID of a link: permanent address when it has one (length
// above 0), else the interface name.
win::GUID adapter_guid(std::string_view machine_id, const ip::macaddr_lite& permanent_address,
                       std::string_view interface_name);

// The first line of the machine-id file ("" means /etc/machine-id), empty
// when it cannot be read.
std::string read_machine_id(const std::string& path = "");

}  // namespace vrl::nevo
