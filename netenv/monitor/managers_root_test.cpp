// The adapter and route managers on the rtnetlink backend, in network
// namespaces of the test's own: veth pairs whose far ends sit in a peer
// namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "netenv/monitor/adapter_manager.h"
#include "netenv/monitor/route_manager.h"
#include "netenv/monitor/testing/awaited_lines.h"
#include "platform/netlink_identity.h"
#include "platform/netlink_root_test_support.h"
#include "platform/unicode.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

using Events = testing::AwaitedLines;

class AdapterEvents final : public adapter_change_handler {
 public:
  void on_adapter_changed(const adapter_record&, const adapter_record& n) override {
    events.add("changed " + describe(n));
  }
  void on_adapter_added(const adapter_record& r) override { events.add("added " + describe(r)); }
  void on_adapter_removed(const adapter_record& r) override {
    events.add("removed " + unicode::wide_to_utf8(r.friendly_name));
  }
  static std::string describe(const adapter_record& r) {
    std::string out = unicode::wide_to_utf8(r.friendly_name);
    out += r.is_connected ? " up" : " down";
    for (const auto& a : r.ipv4.addresses) out += " " + a.address.to_string();
    return out;
  }
  Events events;
};

std::shared_ptr<mac_resolver> make_resolver(const linux_backend_options& options = {}) {
  mac_resolver_options resolver_options;
  resolver_options.ip_helper = make_linux_ip_helper_backend(options);
  auto resolver = std::make_shared<mac_resolver>(nullptr, nullptr, resolver_options);
  resolver->initialize();
  return resolver;
}

TEST(AdapterManagerRoot, LinksAndAddressesComeChangeAndGo) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok());
    adapter_manager_options options;
    options.vpn = company_vpn_source{};
    adapter_manager manager(make_resolver(), nullptr, nullptr, options);
    AdapterEvents heard;
    const auto registration = manager.register_handler(heard);
    manager.start().unlock();
    CHECK_OR_RETURN(2, peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24"));
    CHECK_OR_RETURN(3, heard.events.await([](const std::string& l) {
      return l.rfind("added vrl-a", 0) == 0 || l.rfind("changed vrl-a", 0) == 0;
    }));
    CHECK_OR_RETURN(4, heard.events.await("changed vrl-a up 10.1.0.1"));
    CHECK_OR_RETURN(5, vrl::testing::ip("addr add 10.1.0.7/24 dev vrl-a"));
    CHECK_OR_RETURN(6, heard.events.await("changed vrl-a up 10.1.0.1 10.1.0.7"));
    CHECK_OR_RETURN(7, vrl::testing::ip("link set vrl-a down"));
    CHECK_OR_RETURN(8, heard.events.await("changed vrl-a down"));
    CHECK_OR_RETURN(9, vrl::testing::ip("link del vrl-a"));
    CHECK_OR_RETURN(10, heard.events.await("removed vrl-a"));
    CHECK_OR_RETURN(11, !manager.find_adapter_by_luid(0) && [&] {
      const auto lo = manager.find_adapter_by_luid(platform::netlink::interface_luid(24, 1));
      return lo && lo->adapter_type == 1 && lo->is_connected;
    }());
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(AdapterManagerRoot, ConvergesAfterAnOverrun) {
  const auto run = vrl::testing::run_in_private_network([] {
    linux_backend_options backend;
    backend.receive_buffer = 1024;
    adapter_manager_options options;
    options.ip_helper = make_linux_ip_helper_backend(backend);
    options.vpn = company_vpn_source{};
    adapter_manager manager(make_resolver(), nullptr, nullptr, options);
    AdapterEvents heard;
    const auto registration = manager.register_handler(heard);
    // Held while the burst happens: the readers' small buffers overflow.
    auto held = manager.start();
    for (int n = 1; n <= 60; ++n) {
      CHECK_OR_RETURN(1, vrl::testing::ip("addr add 10.77.0." + std::to_string(n) + "/32 dev lo"));
    }
    held.unlock();
    CHECK_OR_RETURN(2, heard.events.await([](const std::string& l) {
      return l.find("10.77.0.60") != std::string::npos;
    }));
    const auto lo = manager.find_adapter_by_luid(platform::netlink::interface_luid(24, 1));
    CHECK_OR_RETURN(3, lo && lo->ipv4.addresses.size() == 61);  // 127.0.0.1 and the burst
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

class RouteEvents final : public route_change_event_handler {
 public:
  void on_route_record_changed(const route_record& o, const route_record& n) override {
    events.add("changed " + o.m_next_hop.to_string() + " " + std::to_string(o.m_metric) + ">" +
               std::to_string(n.m_metric));
  }
  void on_route_record_added(const route_record& r) override {
    events.add("added " + r.m_next_hop.to_string() + " " + std::to_string(r.m_metric));
  }
  void on_route_record_deleted(const route_record& r) override {
    events.add("deleted " + r.m_next_hop.to_string() + " " + std::to_string(r.m_metric));
  }
  void on_best_default_route_changed(const route_record& r, std::uint16_t family) override {
    events.add("best " + std::to_string(family) + " " + r.m_next_hop.to_string());
  }
  Events events;
};

TEST(RouteManagerRoot, ALowerMetricRouteBecomesBestAndAMetricChangeIsAChange) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24") &&
                           peer.link("vrl-c", "10.2.0.1/24", "vrl-d", "10.2.0.2/24"));
    CHECK_OR_RETURN(2, vrl::testing::ip("route add default via 10.1.0.2 metric 100"));
    route_manager manager(make_resolver(), nullptr, nullptr, {});
    RouteEvents heard;
    const auto registration = manager.register_handler(heard);
    manager.start().unlock();
    {
      const auto best = manager.get_best_default_route(kAfInet);
      CHECK_OR_RETURN(3, best && best->m_next_hop == ip::addr::from_string("10.1.0.2"));
      // The gateway answered: its physical address is known by now or on request.
      const auto routes = manager.find_routes_by_luid(best->luid);
      CHECK_OR_RETURN(4, routes.begin() != routes.end());
    }
    CHECK_OR_RETURN(5, vrl::testing::ip("route add default via 10.2.0.2 metric 50"));
    CHECK_OR_RETURN(6, heard.events.await("added 10.2.0.2 50"));
    CHECK_OR_RETURN(7, heard.events.await("best 2 10.2.0.2"));
    // Linux keys a route by its metric: a new instance, then the old one goes.
    CHECK_OR_RETURN(8, vrl::testing::ip("route add default via 10.1.0.2 metric 10"));
    CHECK_OR_RETURN(9, vrl::testing::ip("route del default via 10.1.0.2 metric 100"));
    CHECK_OR_RETURN(10, heard.events.await("changed 10.1.0.2 100>10"));
    CHECK_OR_RETURN(11, heard.events.await("best 2 10.1.0.2"));
    const auto all = heard.events.all();
    CHECK_OR_RETURN(12, std::none_of(all.begin(), all.end(), [](const std::string& l) {
                      return l.rfind("deleted", 0) == 0;
                    }));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo
