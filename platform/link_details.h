// What Linux says of a network link beyond rtnetlink, for the adapter
// records: a description, whether the link is virtual, its driver, its
// speed and whether IPv6 is switched off on it.
//
// Read from sysfs (class/net), udev's database (data/) and procfs of the
// host (host_paths.h; tests point them at a fake tree), and from the driver
// through ETHTOOL_GDRVINFO (injectable).
// Missing or unreadable data leave their field at its default; nothing
// throws but std::bad_alloc. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/unique_fd.h"

namespace vrl::platform {

struct link_details {
  // The link's alias, else udev's model of its device, else its driver,
  // else its link kind ("veth", "bridge").
  std::string description;
  // No device below the machine's buses: sysfs places it under
  // devices/virtual.
  bool is_virtual = false;
  std::string model;           // udev ID_MODEL_FROM_DATABASE, else ID_MODEL
  std::string driver;          // the driver's name
  std::string driver_version;  // as the driver reports it; may be empty
  std::uint64_t speed = 0;     // bits per second; 0 when unknown
  bool ipv6_disabled = false;  // no IPv6 on the link (disabled, or no IPv6 at all)
};

// The driver's name and version of a link, false when it cannot be asked.
using driver_query =
    std::function<bool(const std::string& name, std::string& driver, std::string& version)>;

// Asks the driver through SIOCETHTOOL / ETHTOOL_GDRVINFO.
bool ethtool_driver_info(const std::string& name, std::string& driver, std::string& version);

// Asks as ethtool_driver_info does, every question through one socket opened
// at the first: a pass over many links opens one, not one per link. One
// thread at a time, in one network namespace (the socket's).
class ethtool_session {
 public:
  bool operator()(const std::string& name, std::string& driver, std::string& version);

 private:
  unique_fd socket_;
};

// The details of link `name` (index `index`, rtnetlink alias `alias` and
// kind `kind`). A name that could leave class/net reads nothing.
link_details read_link_details(const std::string& name, std::uint32_t index,
                               const std::string& alias, const std::string& kind,
                               const driver_query& query = ethtool_driver_info);

// The link's speed alone (bits per second, 0 when unknown): what of the
// details changes while the link lives.
std::uint64_t read_link_speed(const std::string& name);

}  // namespace vrl::platform
