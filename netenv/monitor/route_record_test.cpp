/*
 * Tests which record fields make up a route's identity and which make a change, comparing records
 * with each other and with a raw row. It also tests building a record from a row through the fake
 * IP Helper backend and a table resolver.
 */
#include "netenv/monitor/route_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "netenv/monitor/testing/monitor_fakes.h"

namespace vrl::nevo {
namespace {

// Every row this builds has the same LUID and interface index 1, so two rows differ only in next
// hop and metric.
MIB_IPFORWARD_ROW2 row(const char* next_hop, std::uint32_t metric) {
  MIB_IPFORWARD_ROW2 r;
  r.InterfaceLuid = 0x0006000001000000;
  r.InterfaceIndex = 1;
  r.DestinationPrefix.Prefix = ip::addr::from_string("0.0.0.0");
  r.NextHop = ip::addr::from_string(next_hop);
  r.Metric = metric;
  return r;
}

TEST(RouteRecord, IdentityLeavesOutMetricGuidMacAndDestination) {
  route_record base;
  base.luid = 7;
  base.m_index = 1;
  base.m_metric = 100;
  base.m_next_hop = ip::addr::from_string("10.0.0.1");
  // Each case changes one field of a copy of `base`. It states whether the copy is still the same
  // route and whether it counts as changed. For example, metric 100→50 gives same true and changed
  // true, while a new GUID gives same true and changed false.
  struct Case {
    const char* what;
    std::function<void(route_record&)> change;
    bool same;
    bool changed;
  } const cases[] = {
      {"nothing", [](route_record&) {}, true, false},
      {"metric", [](route_record& r) { r.m_metric = 50; }, true, true},
      {"guid", [](route_record& r) { r.m_interface_guid.Data1 = 9; }, true, false},
      {"router mac", [](route_record& r) { r.m_router_mac = testing::mac_ending(1); }, true, false},
      {"next hop", [](route_record& r) { r.m_next_hop = ip::addr::from_string("10.0.0.2"); }, false,
       true},
      {"index", [](route_record& r) { r.m_index = 2; }, false, true},
      {"luid", [](route_record& r) { r.luid = 8; }, false, true},
      {"prefix", [](route_record& r) { r.m_prefix_length = 1; }, false, true},
  };
  for (const auto& c : cases) {
    route_record other = base;
    c.change(other);
    EXPECT_EQ(same_route(base, other), c.same) << c.what;
    EXPECT_EQ(route_changed(base, other), c.changed) << c.what;
  }
  // Against a row: the two halves through one gateway are one route.
  MIB_IPFORWARD_ROW2 half;
  half.InterfaceLuid = 7;
  half.InterfaceIndex = 1;
  half.NextHop = base.m_next_hop;
  half.DestinationPrefix = {ip::addr::from_string("128.0.0.0"), 1};
  route_record half_record = base;
  half_record.m_prefix_length = 1;
  EXPECT_TRUE(same_route(half_record, half));
  half.DestinationPrefix.Prefix = ip::addr::from_string("0.0.0.0");
  EXPECT_TRUE(same_route(half_record, half));
  EXPECT_FALSE(same_route(base, half));
}

TEST(RouteRecord, TheEmptyRecordHasNoMetric) {
  const route_record empty;
  EXPECT_EQ(empty.m_metric, 0xFFFFFFFFu);
  // Two default records both hold metric 0xFFFFFFFF and an empty next hop, so neither identity nor
  // metric differs.
  EXPECT_FALSE(route_changed(empty, route_record{}));
  EXPECT_EQ(empty.family(), 0);
}

TEST(RouteRecord, BuiltFromARowWithWhatTheResolverKnows) {
  auto backend = std::make_shared<testing::FakeIpHelperBackend>();
  ip_helper_api_loader loader(nullptr, nullptr, backend);
  testing::TableResolver resolver;
  resolver.answer("10.0.0.1", testing::mac_ending(1));
  const win::GUID guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  backend->set_guid(0x0006000001000000, guid);

  // No deadline and no GUID map: the GUID comes from the loader, which reads the one set in the
  // backend for this LUID.
  const auto r = make_route_record(row("10.0.0.1", 20), loader, resolver);
  EXPECT_EQ(r.m_router_mac, testing::mac_ending(1));
  EXPECT_EQ(r.m_interface_guid, guid);
  EXPECT_EQ(r.m_metric, 20u);
  EXPECT_EQ(r.family(), ip::addr::kIPv4);

  auto on_link = row("0.0.0.0", 5);
  // The backend has no GUID for LUID 99, so the record keeps the zero GUID.
  on_link.InterfaceLuid = 99;  // cannot be converted
  const auto o = make_route_record(on_link, loader, resolver);
  EXPECT_EQ(o.m_next_hop.to_string(), "0.0.0.0");
  // The next hop is the unspecified address, so the resolver yields an empty physical address.
  EXPECT_EQ(o.m_router_mac.size(), 0u);
  EXPECT_EQ(o.m_interface_guid, win::GUID{});
}

}  // namespace
}  // namespace vrl::nevo
