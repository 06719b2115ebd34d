/*
 * Drives host_resolver::resolve through the real system resolver, one private network namespace
 * per case. Each namespace's hosts file lists the test names and its nameserver is a loopback
 * address that never answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netenv/host_resolver.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

// Names come from the namespace's own hosts file; anything else asks a
// resolver on its loopback that does not answer, so nothing leaves it.
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "10.20.0.1 only-v4\n"
    "fd00::20 only-v6\n"
    "10.20.0.2 both\n"
    "fd00::21 both\n";

ip::addr addr_of(const char* text) { return ip::addr::from_string(text); }

// `with_cache` false passes a null cache; `cache_before` seeds the cache the resolver is given.
struct resolve_case {
  const char* what;
  const char* name;
  bool with_cache;
  address_pair cache_before;
  bool expected_result;
  address_pair expected_output;
  address_pair expected_cache;
};

TEST(HostResolverRootTest, ResolvesThroughTheSystemAndFillsFromTheCache) {
  // The cases walk through the merge rules. For example, "only-v6" over a cached IPv4 address
  // keeps that IPv4 address and adds the found IPv6 address to both output and cache, while a
  // failed lookup returns false but still outputs both cached addresses.
  const std::vector<resolve_case> cases = {
      {"IPv4 only, empty cache",
       "only-v4",
       true,
       {},
       true,
       {addr_of("10.20.0.1"), {}},
       {addr_of("10.20.0.1"), {}}},
      {"failure with both cached",
       "not-listed",
       true,
       {addr_of("10.9.9.9"), addr_of("fd00::99")},
       false,
       {addr_of("10.9.9.9"), addr_of("fd00::99")},
       {addr_of("10.9.9.9"), addr_of("fd00::99")}},
      {"IPv6 only over a cached IPv4",
       "only-v6",
       true,
       {addr_of("10.9.9.9"), {}},
       true,
       {addr_of("10.9.9.9"), addr_of("fd00::20")},
       {addr_of("10.9.9.9"), addr_of("fd00::20")}},
      {"failure without a cache", "not-listed", false, {}, false, {}, {}},
      {"both families replace stale cached ones",
       "both",
       true,
       {addr_of("10.9.9.9"), addr_of("fd00::99")},
       true,
       {addr_of("10.20.0.2"), addr_of("fd00::21")},
       {addr_of("10.20.0.2"), addr_of("fd00::21")}},
      {"an address literal",
       "fd00::5",
       true,
       {},
       true,
       {{}, addr_of("fd00::5")},
       {{}, addr_of("fd00::5")}},
  };
  for (const resolve_case& c : cases) {
    SCOPED_TRACE(c.what);
    const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_network(
        [&] {
          host_resolver resolver(nullptr, nullptr);
          address_pair cache = c.cache_before;
          // The output is prefilled with addresses no case expects, so each case proves that both
          // members were overwritten.
          address_pair output{addr_of("192.0.2.1"), addr_of("::1")};  // always overwritten
          const bool result = resolver.resolve(
              std::wstring(c.name, c.name + std::char_traits<char>::length(c.name)), output,
              c.with_cache ? &cache : nullptr);
          // Exit codes 2, 3 and 4 separate a wrong return value, a wrong output and a wrong cache.
          if (result != c.expected_result) return 2;
          if (output != c.expected_output) return 3;
          if (c.with_cache && cache != c.expected_cache) return 4;
          return 0;
        },
        "nameserver 127.0.0.9\n", kHosts);
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

}  // namespace
}  // namespace vrl::nevo
