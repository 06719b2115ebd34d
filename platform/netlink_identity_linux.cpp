/*
 * Reads a link's wireless and WWAN marks from sysfs and turns a hardware type plus those marks
 * into an interface type number. read_link_kind bumps an atomic counter on every call, rejected
 * names included, which is what link_kind_reads_ForTesting returns.
 */
#include <linux/if_arp.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "platform/host_paths.h"
#include "platform/netlink_identity.h"

namespace vrl::platform::netlink {

namespace {

std::atomic<std::uint64_t> g_link_kind_reads{0};

}  // namespace

std::uint64_t link_kind_reads_ForTesting() noexcept { return g_link_kind_reads.load(); }

link_kind read_link_kind(const std::string& name) {
  g_link_kind_reads.fetch_add(1);
  link_kind kind;
  // These names would point at class/net itself, its parent, or a path under another folder, so
  // both marks stay false.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return kind;
  }
  const std::string folder = current_host_paths()->sys + "/class/net/" + name;
  struct stat info;
  kind.wireless = ::stat((folder + "/phy80211").c_str(), &info) == 0;
  std::ifstream uevent(folder + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") kind.wwan = true;
  }
  return kind;
}

std::uint16_t if_type(std::uint16_t arphrd, const link_kind& kind) noexcept {
  if (arphrd == ARPHRD_LOOPBACK) return kIfTypeSoftwareLoopback;
  // Checked before the switch, so a WWAN device framed as Ethernet, none or raw IP still gives
  // 243.
  if (kind.wwan) return kIfTypeWwan;
  switch (arphrd) {
    case ARPHRD_ETHER:
      return kind.wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
    case ARPHRD_PPP:
      return kIfTypePpp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return kIfTypeTunnel;
    default:
      return kIfTypeOther;
  }
}

}  // namespace vrl::platform::netlink
