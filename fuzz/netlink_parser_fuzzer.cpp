// The netlink reader against arbitrary datagrams: every message is read with
// the fixed header its type carries (rtnetlink link, address, route and
// neighbour messages, else a generic netlink header), every attribute
// payload is walked again as nested attributes and as 802.11 elements, and
// every view must lie inside the input. The rtnetlink decoders read every
// message, the routes they give go through one route table, and nl80211
// scan results and their elements are read for a Wi-Fi connection.
#include <linux/genetlink.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cstdlib>
#include <vector>

#include "platform/netlink_message.h"
#include "platform/netlink_route.h"
#include "platform/netlink_wifi.h"

namespace nl = vrl::platform::netlink;

namespace {

const std::uint8_t* g_begin;
const std::uint8_t* g_end;

void check_inside(nl::bytes view) {
  if (view.empty()) return;
  if (view.data() < g_begin || view.data() + view.size() > g_end) std::abort();
}

void walk_attributes(nl::bytes data, int depth) {
  nl::attribute_reader reader(data);
  nl::attribute a;
  while (reader.next(a)) {
    check_inside(a.payload);
    (void)a.u8(), (void)a.u16(), (void)a.u32(), (void)a.u64(), (void)a.s32();
    if (a.string().size() > a.payload.size()) std::abort();
    if (depth < 4) walk_attributes(a.payload, depth + 1);
    const auto found = nl::read_channel_and_country(a.payload);
    if (found.country.size() % 2 != 0 || found.country.size() > a.payload.size()) std::abort();
  }
}

template <class Header>
void walk_after(nl::bytes payload) {
  (void)nl::read_struct<Header>(payload);
  const nl::bytes rest = nl::after_struct<Header>(payload);
  check_inside(rest);
  walk_attributes(rest, 0);
  (void)nl::index_attributes(rest, 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that the sanitizer sees any read past the end.
  const std::vector<std::uint8_t> input(data, data + size);
  g_begin = input.data();
  g_end = input.data() + input.size();
  nl::message_reader reader(input);
  nl::message m;
  nl::route_table routes;
  while (reader.next(m)) {
    check_inside(m.payload);
    (void)nl::decode_link(m);
    (void)nl::decode_address(m);
    (void)nl::decode_neighbour(m);
    for (const auto& row : nl::decode_route(m)) {
      if (row.gateway.family != 0 && row.gateway.family != row.family) std::abort();
      (void)routes.apply(row);
    }
    switch (m.type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        walk_after<ifinfomsg>(m.payload);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        walk_after<ifaddrmsg>(m.payload);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        walk_after<rtmsg>(m.payload);
        break;
      case RTM_NEWNEIGH:
      case RTM_DELNEIGH:
        walk_after<ndmsg>(m.payload);
        break;
      case NLMSG_ERROR:
        (void)nl::error_code(m.payload);
        break;
      default: {
        walk_after<genlmsghdr>(m.payload);
        nl::wifi_bss bss;
        if (nl::read_bss(m, bss) && bss.quality > 100) std::abort();
        break;
      }
    }
  }
  (void)nl::read_channel_and_country(input);
  (void)nl::read_security(input, true);
  (void)nl::read_phy(input, 2412);
  return 0;
}
