// Watches against the kernel, in network namespaces of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "platform/netlink_neighbour.h"
#include "platform/netlink_watch.h"
#include "platform/testing/allocation_failures.h"
#include "platform/testing/netlink_root_test_support.h"
#include "platform/testing/temp_paths.h"
#include "testing/link_storm.h"
#include "testing/netns.h"

namespace vrl::platform::netlink {
namespace {

// What a callback saw, and a bounded wait for a state of it.
class Seen {
 public:
  // Every waiter is woken on each event and checks its own predicate again.
  void add(const watch_event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }
  // Waits (at most 20 s) until `done` holds over the events so far.
  bool wait(const std::function<bool(const std::vector<watch_event>&)>& done) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it must not call back into this Seen. Returns false
    // when `done` still fails after 20 s.
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                               [&] { return done(events_); });
  }
  // Returns a copy, so the caller may read it while the reader thread keeps adding.
  std::vector<watch_event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<watch_event> events_;
};

// mtu 0 matches any MTU. saw_link(e, "vrl-a", false, 1300) needs a row that is not deleted and
// carries MTU 1300.
bool saw_link(const std::vector<watch_event>& events, const std::string& name, bool deleted,
              std::uint32_t mtu = 0) {
  for (const auto& e : events) {
    const auto* row = std::get_if<link_row>(&e);
    if (row && row->name == name && row->deleted == deleted && (mtu == 0 || row->mtu == mtu)) {
      return true;
    }
  }
  return false;
}

// Each step's check has its own number, so a nonzero exit code shows which step failed inside the
// private network.
TEST(NetlinkWatchRoot, LinksComeChangeAndGo) {
  const auto run = testing::run_in_private_network([] {
    Seen seen;
    watch links;
    watch_options options;
    options.initial_notification = true;
    CHECK_OR_RETURN(1, links.start(options, [&](const watch_event& e) { seen.add(e); }) == 0);
    // "lo" exists before start, so only the initial notification can report it.
    CHECK_OR_RETURN(2, seen.wait([](const auto& e) { return saw_link(e, "lo", false); }));
    CHECK_OR_RETURN(3, testing::ip("link add vrl-a type veth peer name vrl-b"));
    // vrl-b is the peer made by the same command, so its row shows that both ends were reported.
    CHECK_OR_RETURN(4, seen.wait([](const auto& e) { return saw_link(e, "vrl-b", false); }));
    CHECK_OR_RETURN(5, testing::ip("link set vrl-a mtu 1300"));
    CHECK_OR_RETURN(6, seen.wait([](const auto& e) { return saw_link(e, "vrl-a", false, 1300); }));
    CHECK_OR_RETURN(7, testing::ip("link del vrl-a"));  // takes its peer along
    // One deletion takes both ends, so the watch must report two deleted rows.
    CHECK_OR_RETURN(8, seen.wait([](const auto& e) {
      return saw_link(e, "vrl-a", true) && saw_link(e, "vrl-b", true);
    }));
    links.stop();
    links.stop();  // idempotent
    return 0;
  });
  // When the private network cannot be made, the test is skipped with the reason, not failed.
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Memory that runs short on the reader thread ends no watch: a callback
// that throws for it hears its change again; an allocation of the reader
// refused (each of the first ones after the callback heard "vrl-a", in
// turn: the callback's own, the reading of the next messages, the keeping
// of their changes) loses nothing that a reading of the state would not
// find; and later changes are told.
TEST(NetlinkWatchRoot, MemoryThatRunsShortOnTheReaderLosesNoChange) {
  if (!testing::RefusedAllocation::usable()) GTEST_SKIP() << "operator new cannot be replaced here";
  // Case -1 comes before refusal indices 0 to 15, so the loop runs 17 cases, each in a fresh
  // private network.
  constexpr int kCallbackThrows = -1;
  for (int refused = kCallbackThrows; refused < 16; ++refused) {
    SCOPED_TRACE(refused == kCallbackThrows ? "the callback throws"
                                            : "allocation " + std::to_string(refused) + " refused");
    const auto run = testing::run_in_private_network([refused] {
      Seen seen;
      bool failed = false;  // the reader thread's
      watch links;
      CHECK_OR_RETURN(1, links.start({}, [&](const watch_event& e) {
        const auto* row = std::get_if<link_row>(&e);
        // Only the first vrl-a row that is not a deletion triggers the failure, once per case.
        const bool first = !failed && row != nullptr && row->name == "vrl-a" && !row->deleted;
        if (first) failed = true;
        // The throw comes before seen.add, so vrl-a reaches `seen` only if the watch delivers its
        // change again.
        if (first && refused == kCallbackThrows) throw std::bad_alloc();
        seen.add(e);
        // Armed after seen.add, so this event's own recording is not the allocation that gets
        // refused.
        if (first) testing::RefusedAllocation::arm(1, static_cast<std::size_t>(refused));
      }) == 0);
      CHECK_OR_RETURN(2, testing::ip("link add vrl-a type veth peer name vrl-b"));
      // In the throwing case this passes only after vrl-a has been told a second time.
      CHECK_OR_RETURN(3, seen.wait([](const auto& e) {
        return saw_link(e, "vrl-a", false) && saw_link(e, "vrl-b", false);
      }));
      CHECK_OR_RETURN(4, testing::ip("link set vrl-a mtu 1300"));
      CHECK_OR_RETURN(5,
                      seen.wait([](const auto& e) { return saw_link(e, "vrl-a", false, 1300); }));
      CHECK_OR_RETURN(6, testing::ip("link del vrl-a"));
      CHECK_OR_RETURN(7, seen.wait([](const auto& e) {
        return saw_link(e, "vrl-a", true) && saw_link(e, "vrl-b", true);
      }));
      // The state was read again after the failure.
      CHECK_OR_RETURN(8, links.resyncs() >= 1);
      return 0;
    });
    // A skip here ends the whole test, including the cases still left in the loop.
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

// Address 10.77.(n / 256).(n % 256)/32 on lo: n = 300 gives 10.77.1.44. CREATE|EXCL makes adding
// an existing address fail; a delete passes no flags. Returns the result of the request, and reply
// messages are ignored.
int change_loopback_address(socket& requests, int n, bool add) {
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  header.ifa_prefixlen = 32;
  header.ifa_index = ::if_nametoindex("lo");
  const std::uint8_t address[4] = {10, 77, static_cast<std::uint8_t>(n / 256),
                                   static_cast<std::uint8_t>(n % 256)};
  message_builder request(add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  request.header(header).add(IFA_LOCAL, address, 4).add(IFA_ADDRESS, address, 4);
  return requests.request(request, [](const message&) {});
}

// The addresses the events describe, applied in order.
std::set<inet_address> addresses_of(const std::vector<watch_event>& events) {
  // Applied in order, so adding and then deleting an address leaves it out, and a later re-add
  // puts it back.
  std::set<inet_address> out;
  for (const auto& e : events) {
    if (const auto* row = std::get_if<address_row>(&e)) {
      if (row->deleted) {
        out.erase(row->address);
      } else {
        out.insert(row->address);
      }
    }
  }
  return out;
}

TEST(NetlinkWatchRoot, AddressesConvergeAfterAnOverrun) {
  const auto run = testing::run_in_private_network([] {
    socket requests;
    CHECK_OR_RETURN(1, requests.open(NETLINK_ROUTE) == 0);
    // These 50 exist before the watch starts, so only its initial notification can report them.
    for (int n = 0; n < 50; ++n)
      CHECK_OR_RETURN(2, change_loopback_address(requests, n, true) == 0);

    // The first callback holds the reader until the burst is over, so that
    // the small buffer overflows.
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool open = false;
    Seen seen;
    watch addresses;
    watch_options options;
    options.kind = watch_kind::addresses;
    options.family = AF_INET;
    options.initial_notification = true;
    // 1024 bytes is small enough that the burst below cannot fit while the callback is held.
    options.receive_buffer = 1024;
    // The callback blocks until `open`, which stops the reader from draining the socket during the
    // burst.
    CHECK_OR_RETURN(3, addresses.start(options, [&](const watch_event& e) {
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return open; });
      seen.add(e);
    }) == 0);
    // 400 added, then the first 150 of all deleted: 127.0.0.1 and 300 stay.
    for (int n = 50; n < 450; ++n)
      CHECK_OR_RETURN(4, change_loopback_address(requests, n, true) == 0);
    // This also deletes the 50 made before the watch started, so the initial rows of those must be
    // undone by later events.
    for (int n = 0; n < 150; ++n)
      CHECK_OR_RETURN(5, change_loopback_address(requests, n, false) == 0);
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    // Released only after the burst has finished, so all 450 changes are queued or lost before
    // anything is read.
    gate_changed.notify_all();

    std::set<inet_address> expected;
    const std::uint8_t loopback[] = {127, 0, 0, 1};
    expected.insert(inet_address::from(AF_INET, loopback));
    for (int n = 150; n < 450; ++n) {
      const std::uint8_t a[] = {10, 77, static_cast<std::uint8_t>(n / 256),
                                static_cast<std::uint8_t>(n % 256)};
      expected.insert(inet_address::from(AF_INET, a));
    }
    // The set must equal the expected one, not just contain it, so an address that was deleted but
    // never reported would fail here.
    CHECK_OR_RETURN(6, seen.wait([&](const auto& e) { return addresses_of(e) == expected; }));
    // At least one resync shows that the overflow really happened and was recovered from by
    // reading the state again.
    CHECK_OR_RETURN(7, addresses.resyncs() >= 1);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkWatchRoot, ADefaultRouteMetricChangeIsReportedAsAChange) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok());
    CHECK_OR_RETURN(2, peer.link("vrl-a", "10.1.0.1/24", "vrl-b"));
    Seen seen;
    watch routes;
    watch_options options;
    options.kind = watch_kind::routes;
    options.family = AF_INET;
    CHECK_OR_RETURN(3, routes.start(options, [&](const watch_event& e) {
      const auto* change = std::get_if<route_table::event>(&e);
      // Keeps only events whose before and after both have prefix length 0, so only default routes
      // reach `seen`.
      if (change && (change->before.prefix_length == 0 && change->after.prefix_length == 0)) {
        seen.add(e);
      }
    }) == 0);
    CHECK_OR_RETURN(4, testing::ip("route add default via 10.1.0.2 dev vrl-a metric 100"));
    // A second default route through the same gateway with a smaller metric; the test expects it
    // as a change to metric 50, not as a second addition.
    CHECK_OR_RETURN(5, testing::ip("route add default via 10.1.0.2 dev vrl-a metric 50"));
    // Removing the metric-100 instance while metric 50 remains must produce no event, as the exact
    // count below requires.
    CHECK_OR_RETURN(6, testing::ip("route del default via 10.1.0.2 dev vrl-a metric 100"));
    CHECK_OR_RETURN(7, testing::ip("route del default via 10.1.0.2 dev vrl-a metric 50"));
    using change = route_table::change;
    auto what = [](const watch_event& e) { return std::get<route_table::event>(e).what; };
    // Waits for the events to arrive. The next wait then needs exactly three, so a fourth event
    // makes it fail after its 20 s timeout.
    CHECK_OR_RETURN(8, seen.wait([&](const auto& e) { return e.size() >= 3; }));
    CHECK_OR_RETURN(9, seen.wait([&](const auto& e) {
      return e.size() == 3 && what(e[0]) == change::added && what(e[1]) == change::changed &&
             std::get<route_table::event>(e[1]).after.metric == 50 && what(e[2]) == change::deleted;
    }));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkWatchRoot, ANeighbourThatBecomesKnownIsReported) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok());
    CHECK_OR_RETURN(2,
                    peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24", "02:00:5e:00:01:02"));
    Seen seen;
    watch neighbours;
    watch_options options;
    options.kind = watch_kind::neighbours;
    options.family = AF_INET;
    CHECK_OR_RETURN(3, neighbours.start(options, [&](const watch_event& e) { seen.add(e); }) == 0);
    const std::uint8_t gateway[] = {10, 1, 0, 2};
    std::vector<std::uint8_t> mac;
    CHECK_OR_RETURN(4, resolve_neighbour(::if_nametoindex("vrl-a"),
                                         inet_address::from(AF_INET, gateway), mac) == 0);
    // A row counts only when it is resolved and its link address equals `mac`; rows for other
    // states or addresses are passed over.
    CHECK_OR_RETURN(5, seen.wait([&](const auto& events) {
      for (const auto& e : events) {
        const auto* row = std::get_if<neighbour_row>(&e);
        if (row && is_resolved(*row) && row->link_address == mac) return true;
      }
      return false;
    }));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// ---- Routes the kernel drops without a message, and storms ----------------------

std::string text_of(const inet_address& a) {
  // Sized for IPv6 text, so it fits either family.
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.octets, buffer, sizeof(buffer));
  return buffer;
}

std::string link_name(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  // A link that no longer exists is named "#<index>", for example "#7", so a route still held for
  // a deleted link cannot match any line from `ip`.
  return ::if_indextoname(index, name) ? name : "#" + std::to_string(index);
}

// "<destination>/<length> via <gateway> dev <link>", the identity of a route
// as `ip route` shows it, with its metric.
using route_view = std::map<std::string, std::uint32_t>;

// The main table as the events describe it, applied in order.
class RouteEvents {
 public:
  void add(const watch_event& e) {
    const auto* change = std::get_if<route_table::event>(&e);
    // Events that are not route changes are ignored.
    if (!change) return;
    std::lock_guard lock(mutex_);
    using change_kind = route_table::change;
    // For changed and deleted events the old identity is erased first. For added and changed ones
    // the new entry goes in afterwards, so a metric change under the same identity ends up with
    // the new row. With the order swapped, that change would erase the new row. Only the main
    // table is kept.
    if (change->what != change_kind::added && change->before.table == RT_TABLE_MAIN) {
      table_.erase(key_of(change->before));
    }
    if (change->what != change_kind::deleted && change->after.table == RT_TABLE_MAIN) {
      table_[key_of(change->after)] = change->after;
    }
    const route_row& row = change->what == change_kind::deleted ? change->before : change->after;
    lines_.push_back(std::string(change->what == change_kind::added     ? "added "
                                 : change->what == change_kind::deleted ? "deleted "
                                                                        : "changed ") +
                     text_of(row.gateway) + " " + std::to_string(row.metric));
    changed_.notify_all();
  }
  // Waits (at most 20 s) for a line ("deleted 10.1.0.2 100") among those
  // not consumed yet.
  bool await(const std::string& line) {
    // next_ persists between calls and moves past every line scanned, matched or not. Awaited
    // lines must therefore be asked for in the order they happen: asking for one that an earlier
    // await skipped fails.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (; next_ < lines_.size(); ++next_) {
        if (lines_[next_] == line) {
          ++next_;
          return true;
        }
      }
      return false;
    });
  }
  // Waits (at most 20 s) until the view equals `expected()`, which is read
  // again whenever an event arrives and at least every 100 ms.
  bool await_view(const std::function<route_view()>& expected, std::string& difference) {
    // The deadline is fixed once, so the loop together with its 100 ms waits lasts about 20 s in
    // all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(mutex_);
    for (;;) {
      const route_view now = view();
      // The lock is released around `expected`, which may run `ip` as a subprocess, so the reader
      // thread can keep calling add meanwhile.
      lock.unlock();
      const route_view kernel = expected();
      lock.lock();
      if (now == kernel) return true;
      // Keeps the last mismatch, so on timeout the caller prints the difference seen most
      // recently.
      difference = describe_difference(now, kernel);
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Wakes on an event or after at most 100 ms, so kernel changes that bring no event are still
      // read again.
      changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(100)));
    }
  }

 private:
  using stored_key = std::tuple<std::uint16_t, std::uint32_t, std::uint8_t, inet_address,
                                inet_address, std::uint32_t>;
  // Rows are stored by the identity they give, so two rows with the same identity take one place.
  static stored_key key_of(const route_row& row) { return row.identity(); }

  // Named now: a link's name is looked up only when the view is compared.
  route_view view() const {
    route_view out;
    for (const auto& [k, row] : table_) {
      std::string line = text_of(row.destination) + "/" + std::to_string(row.prefix_length);
      // A gateway whose family is 0 means no gateway, and the "via" part is left out, as `ip`
      // does.
      if (row.gateway.family != 0) line += " via " + text_of(row.gateway);
      out[line + " dev " + link_name(row.index)] = row.metric;
    }
    return out;
  }
  // Lists each route whose metric differs or that is missing on one side, once under "watch" and
  // once under "kernel", each on its own indented line.
  static std::string describe_difference(const route_view& watch, const route_view& kernel) {
    std::string out;
    for (const auto& [route, metric] : watch) {
      const auto k = kernel.find(route);
      if (k == kernel.end() || k->second != metric)
        out += "\n  watch: " + route + " metric " + std::to_string(metric);
    }
    for (const auto& [route, metric] : kernel) {
      const auto w = watch.find(route);
      if (w == watch.end() || w->second != metric)
        out += "\n  kernel: " + route + " metric " + std::to_string(metric);
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // The current main table, changed only by add under mutex_.
  std::map<stored_key, route_row> table_;
  // Every event as text, kept for await and never trimmed.
  std::vector<std::string> lines_;
  // Index of the first line that await has not yet scanned.
  std::size_t next_ = 0;
};

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // When popen fails the output is empty. The command's exit status is never checked.
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string canonical(int family, const std::string& text) {
  inet_address a;
  a.family = static_cast<std::uint16_t>(family);
  // Round-trips the text through inet_pton and text_of, so "fd50:0::2" becomes "fd50::2", as the
  // watch's lines print it. Text that does not parse gets a "?" prefix and so can match no watch
  // line.
  if (::inet_pton(family, text.c_str(), a.octets) != 1) return "?" + text;
  return text_of(a);
}

// `ip -j route` of both families (the main table), folded like a watch's
// table: the instances of one route are one, with the smallest metric.
route_view kernel_routes() {
  route_view out;
  for (const int family : {AF_INET, AF_INET6}) {
    const std::string json = command_output(
        std::string("ip -j ") + (family == AF_INET6 ? "-6 " : "") + "route show table main");
    Json::Value routes;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(json);
    // Output that does not parse becomes one entry that no watch view can equal, so the comparison
    // fails and prints the text.
    if (!Json::parseFromStream(builder, in, &routes, &errors)) return {{"unreadable: " + json, 0}};
    for (const auto& r : routes) {
      // Routes of other types are left out; a route without a type counts as unicast.
      if (r.isMember("type") && r["type"].asString() != "unicast") continue;
      std::string destination = r["dst"].asString();
      if (destination == "default") destination = family == AF_INET ? "0.0.0.0/0" : "::/0";
      if (destination.find('/') == std::string::npos)
        destination += family == AF_INET ? "/32" : "/128";
      const auto slash = destination.find('/');
      destination = canonical(family, destination.substr(0, slash)) + destination.substr(slash);
      // A route printed without a metric counts as metric 0.
      const std::uint32_t metric = r.get("metric", 0).asUInt();
      std::vector<std::pair<std::string, std::string>> hops;  // gateway, link
      // A multipath route gives one line per hop, each with the route's metric.
      if (r.isMember("nexthops")) {
        for (const auto& hop : r["nexthops"])
          hops.emplace_back(hop.get("gateway", "").asString(), hop["dev"].asString());
      } else {
        hops.emplace_back(r.get("gateway", "").asString(), r["dev"].asString());
      }
      for (const auto& [gateway, link] : hops) {
        std::string line = destination;
        if (!gateway.empty()) line += " via " + canonical(family, gateway);
        line += " dev " + link;
        const auto kept = out.find(line);
        // Keeps the smallest metric of a line: instances with metrics 100 and 50 give 50.
        if (kept == out.end() || kept->second > metric) out[line] = metric;
      }
    }
  }
  return out;
}

TEST(NetlinkWatchRoot, IPv4RoutesLinuxDropsWithoutAMessageAreReportedDeleted) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24") &&
                           peer.link("vrl-c", "10.2.0.1/24", "vrl-d", "10.2.0.2/24"));
    // Two default routes through different links, so the link changes below each remove one route
    // and leave the other.
    CHECK_OR_RETURN(2, testing::ip("route add default via 10.1.0.2 metric 100") &&
                           testing::ip("route add default via 10.2.0.2 metric 200"));
    RouteEvents heard;
    watch routes;
    watch_options options;
    options.kind = watch_kind::routes;
    options.initial_notification = true;
    CHECK_OR_RETURN(3, routes.start(options, [&](const watch_event& e) { heard.add(e); }) == 0);
    // Down: the route goes, and a new one of the same next hop is news.
    CHECK_OR_RETURN(4, testing::ip("link set vrl-a down"));
    CHECK_OR_RETURN(5, heard.await("deleted 10.1.0.2 100"));
    // After the link is up again, a route through the same next hop must be reported as added, not
    // taken as already known.
    CHECK_OR_RETURN(6, testing::ip("link set vrl-a up") &&
                           testing::ip("route add default via 10.1.0.2 metric 300"));
    CHECK_OR_RETURN(7, heard.await("added 10.1.0.2 300"));
    // Deleted: its routes go with it.
    CHECK_OR_RETURN(8, testing::ip("link del vrl-a"));
    CHECK_OR_RETURN(9, heard.await("deleted 10.1.0.2 300"));
    // The last IPv4 address of a link goes: so do its routes.
    CHECK_OR_RETURN(10, testing::ip("addr del 10.2.0.1/24 dev vrl-c"));
    CHECK_OR_RETURN(11, heard.await("deleted 10.2.0.2 200"));
    std::string difference;
    // After the specific events, the whole main table of both families must match what `ip` shows.
    if (!heard.await_view(kernel_routes, difference)) {
      std::fprintf(stderr, "%s\n", difference.c_str());
      return 12;
    }
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// One storm over the links of `storm`: links flap, lose and regain their
// addresses, are deleted and made again, and routes of both families come,
// change their metric and go; `ip -force` goes on past what fails.
std::string storm_commands(int links, unsigned round) {
  std::string out;
  // The seed depends only on `round`, so each round's commands are the same from run to run.
  unsigned seed = round * 2654435761u + 1;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // Each call yields 0 to 7. Calls made inside a case for a metric offset also advance the
    // sequence.
    return (seed >> 16) % 8;
  };
  for (int n = 0; n < links; ++n) {
    const std::string near = testing::LinkStorm::near_name(n);
    const std::string gateway = testing::LinkStorm::gateway(n);
    // A per-link IPv6 prefix: n = 3 gives "fd53::".
    const std::string v6 = "fd" + std::to_string(50 + n) + "::";
    // The gateway text without its last character; "1/24" is appended to it below for the near
    // side's address.
    const std::string prefix = gateway.substr(0, gateway.size() - 1);
    // Three random actions per link, so the same link can, for example, go down and then be
    // deleted within one round.
    for (int step = 0; step < 3; ++step) {
      switch (next()) {
        case 0:
          out += "link set " + near + " down\nlink set " + near + " up\n";
          break;
        case 1:
          out += "route add default via " + gateway + " dev " + near + " metric " +
                 std::to_string(10 + next()) + "\n";
          break;
        case 2:
          out += "route del default via " + gateway + " dev " + near + " metric " +
                 std::to_string(10 + next()) + "\n";
          break;
        case 3:
          out += "addr del " + prefix + "1/24 dev " + near + "\naddr add " + prefix + "1/24 dev " +
                 near + "\n";
          break;
        case 4:
          out += "addr add " + v6 + "1/64 dev " + near + " nodad\nroute add ::/0 via " + v6 +
                 "2 dev " + near + " metric " + std::to_string(20 + next()) + "\n";
          break;
        case 5:
          out += "route del ::/0 via " + v6 + "2 dev " + near + "\n";
          break;
        // Deletes the near link and makes it again with a new peer vrl-t<n>, both up, and gives it
        // back its IPv4 address. Routes through the old link are gone.
        case 6:
          out += "link del " + near + "\nlink add " + near + " type veth peer name vrl-t" +
                 std::to_string(n) + "\nlink set " + near + " up\nlink set vrl-t" +
                 std::to_string(n) + " up\naddr add " + prefix + "1/24 dev " + near + "\n";
          break;
        // Cases 7 and higher add a /1 route, a non-default route through the same gateway.
        default:
          out += "route add 0.0.0.0/1 via " + gateway + " dev " + near + " metric " +
                 std::to_string(30 + next()) + "\n";
          break;
      }
    }
  }
  return out;
}

bool run_batch(const std::string& commands) {
  std::string path = vrl::testing::temp_pattern("vrl-batch-");
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  const bool written =
      ::write(fd, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
  ::close(fd);
  const bool ran = written && testing::ip(std::string("-force -batch ") + path);
  ::unlink(path.c_str());
  // True whenever the batch file was written, even if `ip -force` reported failed commands. False
  // only when the file could not be made or fully written.
  return ran || written;  // some commands of a storm fail by design
}

TEST(NetlinkWatchRoot, TheRouteTableEqualsTheKernelsAfterEveryStorm) {
  const auto run = testing::run_in_private_network([] {
    testing::LinkStorm links(12);
    CHECK_OR_RETURN(1, links.ok());
    // One watch with the system's buffer, one whose buffer overflows.
    RouteEvents heard, overrun;
    watch routes, small;
    watch_options options;
    options.kind = watch_kind::routes;
    options.initial_notification = true;
    CHECK_OR_RETURN(2, routes.start(options, [&](const watch_event& e) { heard.add(e); }) == 0);
    // Set after the first watch has started, so only `small` gets the 2048-byte buffer.
    options.receive_buffer = 2048;
    CHECK_OR_RETURN(3, small.start(options, [&](const watch_event& e) { overrun.add(e); }) == 0);
    for (unsigned round = 0; round < 4; ++round) {
      // Each round is checked before the next one starts, so a difference is reported with the
      // round that caused it.
      CHECK_OR_RETURN(4, run_batch(storm_commands(links.count(), round)));
      std::string difference;
      if (!heard.await_view(kernel_routes, difference)) {
        std::fprintf(stderr, "round %u:%s\n", round, difference.c_str());
        return 5;
      }
      if (!overrun.await_view(kernel_routes, difference)) {
        std::fprintf(stderr, "round %u, small buffer:%s\n", round, difference.c_str());
        return 6;
      }
    }
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkWatchRoot, StopReturnsWhileEventsKeepComing) {
  const auto run = testing::run_in_private_network([] {
    testing::LinkStorm storm(40);
    CHECK_OR_RETURN(1, storm.ok());
    Seen seen;
    socket requests;
    CHECK_OR_RETURN(2, requests.open(NETLINK_ROUTE) == 0);
    watch links;
    // Each event costs a reading of every link, as a consumer that reads
    // its state again would: slower than the storm.
    CHECK_OR_RETURN(3, links.start({}, [&](const watch_event& e) {
      // Four full link dumps per event on a separate socket make the callback slower than the
      // storm, so events pile up.
      for (int i = 0; i < 4; ++i) {
        auto request = dump_request(watch_kind::links, AF_UNSPEC);
        dump_result result;
        requests.dump(request, result);
      }
      seen.add(e);
    }) == 0);
    // The storm is set to outlast the test, so events keep arriving through stop.
    CHECK_OR_RETURN(4, storm.start(storm.count(), vrl::testing::LinkStorm::kLongerThanTheTest));
    // Fifty events show that the callback is busy and the backlog is growing before stop is
    // called.
    CHECK_OR_RETURN(5, seen.wait([](const auto& events) { return events.size() >= 50; }));
    links.stop();
    // The storm still runs: the stop did not wait for the events to end.
    CHECK_OR_RETURN(6, storm.running());
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Links that did not change are not reported when lost events are read again.
TEST(NetlinkWatchRoot, AResyncReportsOnlyTheLinksThatChanged) {
  const auto run = testing::run_in_private_network([] {
    // Ten links that never change; the resync must not report them.
    testing::LinkStorm quiet(10);
    CHECK_OR_RETURN(1, quiet.ok() && testing::ip("link add vrl-x type veth peer name vrl-y"));
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool open = false;
    Seen seen;
    watch links;
    watch_options options;
    // Small buffer and no initial notification, so only changes are reported, and the gated
    // callback makes the socket overflow.
    options.receive_buffer = 1024;
    CHECK_OR_RETURN(2, links.start(options, [&](const watch_event& e) {
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return open; });
      seen.add(e);
    }) == 0);
    // Forty MTU changes, 1300 to 1339, on vrl-x while the callback is held.
    for (int mtu = 1300; mtu < 1340; ++mtu) {
      CHECK_OR_RETURN(3, testing::ip("link set vrl-x mtu " + std::to_string(mtu)));
    }
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate_changed.notify_all();
    // The last MTU, 1339, must arrive, whether as its own event or from the resync.
    CHECK_OR_RETURN(4, seen.wait([](const auto& e) { return saw_link(e, "vrl-x", false, 1339); }));
    CHECK_OR_RETURN(5, links.resyncs() >= 1);
    links.stop();
    // Every event reported, including those from the resync, must be a vrl-x link row; a row for
    // any quiet link fails the test.
    for (const auto& e : seen.events()) {
      const auto* row = std::get_if<link_row>(&e);
      CHECK_OR_RETURN(6, row && row->name == "vrl-x");
    }
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform::netlink
