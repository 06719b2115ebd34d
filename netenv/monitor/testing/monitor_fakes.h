// Test helpers of the managers: a MAC resolver answering from a table, and
// adapter-list entries to build fixtures from.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "netenv/monitor/ip_helper_types.h"
#include "netenv/monitor/mac_resolution.h"

namespace vrl::nevo::testing {

// Answers from a table at once; remembers the questions.
class TableResolver final : public mac_resolver_intf {
 public:
  void answer(const std::string& address, const ip::macaddr_lite& mac) {
    std::lock_guard lock(mutex_);
    answers_[address] = mac;
  }
  std::vector<std::pair<std::string, NET_LUID>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::shared_ptr<registrator_intf> register_mac_resolution_handler(
      mac_resolution_handler&) override {
    return nullptr;
  }
  // Questions for `address` raise vrl::exceptions::error, as a failed
  // resolution does.
  void fail(const std::string& address) {
    std::lock_guard lock(mutex_);
    failing_.insert(address);
  }

  ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(address.to_string(), luid);
    if (failing_.count(address.to_string()) != 0) {
      throw exceptions::error(31, "the resolution failed");
    }
    const auto found = answers_.find(address.to_string());
    return found == answers_.end() ? ip::macaddr_lite{} : found->second;
  }
  ip::macaddr_lite find_mac_for_ip_until(const ip::addr& address, const NET_LUID& luid,
                                         std::chrono::steady_clock::time_point) override {
    return find_mac_for_ip(address, luid);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, ip::macaddr_lite> answers_;
  std::set<std::string> failing_;
  std::vector<std::pair<std::string, NET_LUID>> asked_;
};

inline ip::macaddr_lite mac_ending(std::uint8_t last) {
  const std::uint8_t bytes[6] = {2, 0, 0, 0, 0, last};
  return ip::macaddr_lite(bytes, 6);
}

// An Ethernet adapter that is up, with index `index` and one gateway.
inline IP_ADAPTER_ADDRESSES up_adapter(std::uint32_t index, const char* gateway = "10.0.0.1") {
  IP_ADAPTER_ADDRESSES e;
  e.AdapterName = "{00000000-0000-0000-0000-0000000000" + std::to_string(10 + index) + "}";
  e.Luid = (NET_LUID{6} << 48) | (NET_LUID{index} << 24);
  e.IfIndex = e.Ipv6IfIndex = index;
  e.IfType = 6;
  e.OperStatus = IfOperStatusUp;
  e.FriendlyName = L"eth" + std::to_wstring(index);
  e.FirstUnicastAddress = {{ip::addr::from_string("10.0.0.2"), 24}};
  if (gateway) e.FirstGatewayAddress = {ip::addr::from_string(gateway)};
  return e;
}

}  // namespace vrl::nevo::testing
