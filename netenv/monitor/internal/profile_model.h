// The network profiles' rules, as pure steps that tests drive with tables
// (the notifier, adapter_network_event_notifier.h, applies them under its
// locks and joins their results to its model):
//
//   routes         which default route a connection and a profile prefer:
//                  the system's best default route when it leaves through
//                  the connection, else the most specific route, then the
//                  lowest metric (route plus interface), then one with a
//                  known router MAC;
//   connectivity   how the grades combine: a connection's is the best of
//                  its addresses', a profile's per family is its preferred
//                  route's connection's, the machine's is the preferred
//                  profile's;
//   profiles       the fields a Network List Manager record gives a profile,
//                  and the name of an unidentified network reached through a
//                  company VPN.
//
// What the system answers comes in through route_source and the grading
// callable; nothing here locks, waits or keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "netenv/monitor/network_profile.h"
#include "netenv/monitor/nlm_network.h"
#include "netenv/monitor/route_record.h"

namespace vrl::nevo::profile_model {

using connection_ptr = std::shared_ptr<nevo_connection>;

// The routes the choice reads. The notifier's reads its route manager; a
// table stands in for it in tests.
class route_source {
 public:
  virtual ~route_source() = default;
  // The system's best default route of a family (2 or 23), if any.
  virtual std::optional<route_record> best_default_route(std::uint16_t family) = 0;
  // Calls `each` with every route of the link `luid`, in the system's order.
  virtual void for_each_route(NET_LUID luid,
                              const std::function<void(const route_record&)>& each) = 0;
};

bool is_unspecified(const ip::addr& address) noexcept;
// Same connection, prefix length, gateway and router MAC (the metric may differ).
bool same_route(const nevo_preferred_route& a, const nevo_preferred_route& b) noexcept;
// Whether the preferred route is the system's best default route `best`.
bool is_best(const nevo_preferred_route& route, const route_record& best) noexcept;
// Any route beats none; then the longer prefix, the lower metric, a known
// router MAC. Never true of a route against itself.
bool better_than(const nevo_preferred_route& a, const nevo_preferred_route& b) noexcept;

// The preferred route that `record` makes through `x`: an on-link route
// (unspecified next hop) takes the adapter's own MAC; the metric adds the
// adapter's interface metric of the family, wrapping as the system's sum.
nevo_preferred_route route_from(const route_record& record, const connection_ptr& x);
// What `x` offers for `family`: the best default route when it leaves
// through x, else the best of x's routes of the family; none without one.
nevo_preferred_route candidate_route(const connection_ptr& x, std::uint16_t family,
                                     route_source& routes);
// What the profile prefers for `family`: the first connection's candidate
// that is the system's best default route, else the best candidate.
nevo_preferred_route preferred_route_of(const network_profile& profile, std::uint16_t family,
                                        route_source& routes);

// Grades an address of an adapter (the connectivity checker's add_check).
using address_grade = std::function<connectivity_e(const win::GUID& adapter, const ip::addr&)>;
// The best grade of the adapter's addresses, per family; NONE without one.
connectivity_pair connection_connectivity(const adapter_record& adapter,
                                          const address_grade& grade);
// The grades of the profile's preferred routes' connections; NONE for a
// family without a route, DISCONNECTED for both without any connection.
// `override_connection`, when given, counts with `override_pair`.
connectivity_pair profile_connectivity(const network_profile& profile,
                                       const nevo_connection* override_connection = nullptr,
                                       connectivity_pair override_pair = {});
// The machine's grades: the preferred profile's of each family; without
// one, NONE while any profile (a range of profile pointers) has a grade of
// that family, else DISCONNECTED.
template <typename Profiles>
connectivity_pair internet_connectivity(const std::shared_ptr<network_profile>& preferred_ipv4,
                                        const std::shared_ptr<network_profile>& preferred_ipv6,
                                        const Profiles& profiles) {
  const auto family_grade = [&](const std::shared_ptr<network_profile>& preferred,
                                connectivity_e connectivity_pair::*grade) {
    if (preferred) return (preferred->connectivity).*grade;
    for (const auto& p : profiles) {
      if ((p->connectivity).*grade >= connectivity_e::NONE) return connectivity_e::NONE;
    }
    return connectivity_e::DISCONNECTED;
  };
  return {family_grade(preferred_ipv4, &connectivity_pair::ipv4),
          family_grade(preferred_ipv6, &connectivity_pair::ipv6)};
}

// Seconds since 1970 of a Network List Manager time (local FILETIME); 0
// stays 0.
std::int64_t to_unix_seconds(const win::FILETIME& local) noexcept;
// The record's name, up to a NUL.
std::wstring network_name(const VrlWinNLMNetwork& network);
// The record's id, name, times, category and class.
void take_network_fields(network_profile& profile, const VrlWinNLMNetwork& network);
// An unidentified network reached through a company VPN shows its display
// name with its own name in parentheses; others keep their name.
void name_company_vpn_network(network_profile& profile);

}  // namespace vrl::nevo::profile_model
