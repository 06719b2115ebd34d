/*
 * Gathers a network link's details from the host's sysfs, udev and procfs trees, and asks the
 * driver for its name and version through the ethtool ioctl. Every path built from a link name
 * first passes safe_name, so a name with a slash, ".", "..", or one too long for ifreq reads
 * nothing. ethtool_driver_info wraps a one-shot ethtool_session, whose socket is opened at the
 * first question and reused after it. read_link_details fills the record and chooses the
 * description from the alias, model, driver and kind, in that order.
 */
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/host_paths.h"
#include "platform/link_details.h"
#include "platform/unique_fd.h"

namespace vrl::platform {

namespace {

// The size check leaves room for the terminating zero in ifr_name, which the zero-initialised
// request supplies after the memcpy.
bool safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.size() < IFNAMSIZ;
}

// A missing or unreadable file gives an empty string, which callers read as unknown.
std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The value of `key` ("E:KEY=value" lines) in a udev database file.
std::string udev_property(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  const std::string prefix = "E:" + key + "=";
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return {};
}

}  // namespace

bool ethtool_driver_info(const std::string& name, std::string& driver, std::string& version) {
  ethtool_session once;
  return once(name, driver, version);
}

bool ethtool_session::operator()(const std::string& name, std::string& driver,
                                 std::string& version) {
  if (!safe_name(name)) return false;
  // A failed open leaves socket_ empty, so the next question tries again.
  if (!socket_) socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&info);
  // On failure the outputs keep whatever they held; read_link_details clears them itself.
  if (::ioctl(socket_.get(), SIOCETHTOOL, &request) != 0) return false;
  // strnlen bounds the read by the field size, so a name that fills the whole array without a
  // terminator is still read within it.
  driver.assign(info.driver, strnlen(info.driver, sizeof(info.driver)));
  version.assign(info.version, strnlen(info.version, sizeof(info.version)));
  return true;
}

std::uint64_t read_link_speed(const std::string& name) {
  if (!safe_name(name)) return 0;
  // sysfs gives Mb/s, -1 (or an error) when the link does not know.
  const std::string speed = first_line(current_host_paths()->sys + "/class/net/" + name + "/speed");
  // The digits-only check rejects -1. Keeping to at most 9 digits stops stoull from throwing and
  // keeps the product below 2^64: for example, "1000" becomes 1000000000 bits per second.
  if (speed.empty() || speed.find_first_not_of("0123456789") != std::string::npos ||
      speed.size() >= 10) {
    return 0;
  }
  return std::stoull(speed) * 1'000'000;
}

link_details read_link_details(const std::string& name, std::uint32_t index,
                               const std::string& alias, const std::string& kind,
                               const driver_query& query) {
  link_details details;
  if (!safe_name(name)) return details;
  const auto host = current_host_paths();
  const std::string sys = host->sys + "/class/net/" + name;
  std::error_code error;
  const auto target = std::filesystem::read_symlink(sys, error);
  // class/net entries are symlinks into the device tree; if the link cannot be read, the link
  // counts as not virtual.
  details.is_virtual = !error && target.string().find("devices/virtual/") != std::string::npos;

  // udev's database names a network device by "n" followed by its interface index.
  const std::string udev = host->udev + "/data/n" + std::to_string(index);
  details.model = udev_property(udev, "ID_MODEL_FROM_DATABASE");
  if (details.model.empty()) details.model = udev_property(udev, "ID_MODEL");
  // With no query, or a failed one, both driver fields end up empty, whatever the query wrote
  // before it failed.
  if (!query || !query(name, details.driver, details.driver_version)) {
    details.driver.clear();
    details.driver_version.clear();
  }

  details.speed = read_link_speed(name);
  const std::string disabled =
      first_line(host->proc + "/sys/net/ipv6/conf/" + name + "/disable_ipv6");
  // Anything but "0" counts as disabled, including the empty read of a missing file when the
  // kernel has no IPv6.
  details.ipv6_disabled = disabled != "0";

  details.description = !alias.empty()            ? alias
                        : !details.model.empty()  ? details.model
                        : !details.driver.empty() ? details.driver
                                                  : kind;
  return details;
}

}  // namespace vrl::platform
