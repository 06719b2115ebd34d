#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/netlink_socket.h"
#include "platform/netlink_watch.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

namespace vrl::platform::netlink {

namespace {

using address_key =
    std::tuple<inet_address, std::uint32_t, std::uint8_t>;  // address, index, prefix
using neighbour_key = std::tuple<std::uint32_t, inet_address>;

address_key key_of(const address_row& row) { return {row.address, row.index, row.prefix_length}; }
neighbour_key key_of(const neighbour_row& row) { return {row.index, row.address}; }
std::uint32_t key_of(const link_row& row) { return row.index; }

bool same(const address_row& a, const address_row& b) {
  return a.flags == b.flags && a.scope == b.scope;
}
bool same(const neighbour_row& a, const neighbour_row& b) {
  return a.state == b.state && a.flags == b.flags && a.link_address == b.link_address;
}

bool same(const link_row& a, const link_row& b) {
  return a.arphrd == b.arphrd && a.flags == b.flags && a.oper_state == b.oper_state &&
         a.mtu == b.mtu && a.name == b.name && a.alias == b.alias && a.kind == b.kind &&
         a.address == b.address && a.permanent_address == b.permanent_address && a.inet == b.inet &&
         a.inet6 == b.inet6;
}

// What a watch knows of the kernel's state.
struct known_state {
  std::map<std::uint32_t, link_row> links;
  std::map<address_key, address_row> addresses;
  route_table routes;
  std::map<neighbour_key, neighbour_row> neighbours;
};

// The row's change and its event go together: where memory runs short
// (std::bad_alloc) the map holds the change only when `out` holds its event.
template <class Map, class Row>
void apply_row(Map& map, const Row& row, std::vector<watch_event>* out) {
  const auto found = map.find(key_of(row));
  if (row.deleted) {
    if (found == map.end()) return;
    if (out) out->push_back(row);
    map.erase(found);
    return;
  }
  Row kept = row;
  if (out) out->push_back(row);
  try {
    if (found != map.end()) {
      found->second = std::move(kept);
    } else {
      map.emplace(key_of(row), std::move(kept));
    }
  } catch (const std::bad_alloc&) {
    if (out) out->pop_back();
    throw;
  }
}

// The rows gone since `before` as deletions, then those come or changed.
template <class Map>
void diff_rows(const Map& before, const Map& after, std::vector<watch_event>& out) {
  for (const auto& [key, row] : before) {
    if (after.count(key) == 0) {
      auto gone = row;
      gone.deleted = true;
      out.push_back(gone);
    }
  }
  for (const auto& [key, row] : after) {
    const auto old = before.find(key);
    if (old == before.end() || !same(old->second, row)) out.push_back(row);
  }
}

void diff_routes(const route_table& before, const route_table& after,
                 std::vector<route_table::event>& out) {
  const auto old_routes = before.routes();
  const auto new_routes = after.routes();
  auto find = [](const std::vector<route_row>& rows, const route_row& row) {
    for (const auto& r : rows) {
      if (r.identity() == row.identity()) return &r;
    }
    return static_cast<const route_row*>(nullptr);
  };
  for (const auto& row : old_routes) {
    if (!find(new_routes, row))
      out.push_back(route_table::event{route_table::change::deleted, row, {}});
  }
  for (const auto& row : new_routes) {
    const route_row* old = find(old_routes, row);
    if (!old) {
      out.push_back(route_table::event{route_table::change::added, {}, row});
    } else if (old->metric != row.metric || old->protocol != row.protocol) {
      out.push_back(route_table::event{route_table::change::changed, *old, row});
    }
  }
}

}  // namespace

message_builder link_request(std::uint32_t index) {
  message_builder b(RTM_GETLINK, 0);
  ifinfomsg header{};
  header.ifi_index = static_cast<int>(index);
  b.header(header);
  b.add_value(IFLA_EXT_MASK, std::uint32_t{RTEXT_FILTER_SKIP_STATS});
  return b;
}

message_builder dump_request(watch_kind kind, int family) {
  switch (kind) {
    case watch_kind::links:
      return link_request(0);
    case watch_kind::addresses: {
      message_builder b(RTM_GETADDR, 0);
      ifaddrmsg header{};
      header.ifa_family = static_cast<std::uint8_t>(family);
      b.header(header);
      return b;
    }
    case watch_kind::routes: {
      message_builder b(RTM_GETROUTE, 0);
      rtmsg header{};
      header.rtm_family = static_cast<std::uint8_t>(family);
      b.header(header);
      return b;
    }
    case watch_kind::neighbours:
    default: {
      message_builder b(RTM_GETNEIGH, 0);
      ndmsg header{};
      header.ndm_family = static_cast<std::uint8_t>(family);
      b.header(header);
      return b;
    }
  }
}

struct watch::state {
  watch_options options;
  callback on_change;
  socket events;
  socket requests;
  unique_fd cancel_fd;
  unique_fd check_timer;  // due silent-flush checks
  std::thread reader;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> resyncs{0};
  known_state known;
  bool resync_pending = false;
  // Links whose IPv4 routes the kernel may have removed without a message,
  // with the looks still to take at them.
  std::map<std::uint32_t, int> route_checks;
  bool check_armed = false;
  std::chrono::steady_clock::time_point check_due_at;
  // Changes made to `known` and not told yet, oldest first: those of a
  // routes watch in untold_routes, every other kind's in untold. Memory
  // that runs short while they are read or told keeps them for the next
  // wake-up.
  std::vector<watch_event> untold;
  std::vector<route_table::event> untold_routes;

  // The kernel sends a link's or address's message before it flushes the
  // routes, in the same operation: a reading right after the message may
  // still hold them. The first look waits for the operation to be over; a
  // second one later catches an operation that was held up in between.
  static constexpr std::chrono::milliseconds kFirstLook{25};
  static constexpr std::chrono::milliseconds kSecondLook{500};
  // After memory ran short, a moment for it to come back before the state
  // is read again.
  static constexpr std::chrono::milliseconds kAfterShortage{100};

  // Arms the check timer for `after` from now, unless it is due sooner.
  void arm_check(std::chrono::milliseconds after) {
    const auto due = std::chrono::steady_clock::now() + after;
    if (check_armed && check_due_at <= due) return;
    itimerspec when{};
    when.it_value.tv_sec = after.count() / 1000;
    when.it_value.tv_nsec = (after.count() % 1000) * 1'000'000;
    ::timerfd_settime(check_timer.get(), 0, &when, nullptr);
    check_armed = true;
    check_due_at = due;
  }

  void note_route_check(std::uint32_t index) {
    route_checks[index] = 2;
    arm_check(kFirstLook);
  }

  // Whether the check timer fired (and takes its expiry).
  bool check_due() {
    std::uint64_t expirations = 0;
    if (!check_armed ||
        ::read(check_timer.get(), &expirations, sizeof(expirations)) != sizeof(expirations)) {
      return false;
    }
    check_armed = false;
    return true;
  }

  bool wanted_family(int family) const {
    return options.family == AF_UNSPEC || family == options.family;
  }

  // A routes watch hears links and IPv4 addresses too: Linux removes the
  // IPv4 routes of a link that goes down or away, or loses its last IPv4
  // address, and says nothing of them (IPv6 reports its deletions).
  bool checks_silent_flushes() const {
    return options.kind == watch_kind::routes && wanted_family(AF_INET);
  }

  void note_silent_flush(const message& m) {
    if (m.type == RTM_NEWLINK || m.type == RTM_DELLINK) {
      if (auto row = decode_link(m); row && (row->deleted || (row->flags & IFF_UP) == 0)) {
        note_route_check(row->index);
      }
    } else if (m.type == RTM_DELADDR) {
      if (auto row = decode_address(m); row && row->address.family == AF_INET) {
        note_route_check(row->index);
      }
    }
  }

  // Applies the message to `into`; `tell`: its changes are told (into is
  // `known`).
  void apply(const message& m, known_state& into, bool tell) {
    std::vector<watch_event>* const out = tell ? &untold : nullptr;
    switch (options.kind) {
      case watch_kind::links:
        if (auto row = decode_link(m)) apply_row(into.links, *row, out);
        break;
      case watch_kind::addresses:
        if (auto row = decode_address(m); row && wanted_family(row->address.family)) {
          apply_row(into.addresses, *row, out);
        }
        break;
      case watch_kind::routes:
        if (checks_silent_flushes()) note_silent_flush(m);
        for (const auto& row : decode_route(m)) {
          if (!wanted_family(row.family)) continue;
          if (tell) {
            into.routes.apply(row, untold_routes);
          } else {
            into.routes.apply(row);
          }
        }
        break;
      case watch_kind::neighbours:
        if (auto row = decode_neighbour(m); row && wanted_family(row->address.family)) {
          apply_row(into.neighbours, *row, out);
        }
        break;
    }
  }

  int read_state(known_state& into) {
    message_builder request = dump_request(options.kind, options.family);
    dump_result result;
    if (const int error = requests.dump(request, result); error != 0) return error;
    result.for_each([&](const message& m) { apply(m, into, false); });
    return 0;
  }

  int join_groups() {
    const bool v4 = options.family != AF_INET6;
    const bool v6 = options.family != AF_INET;
    std::vector<std::uint32_t> groups;
    switch (options.kind) {
      case watch_kind::links:
        groups = {RTNLGRP_LINK};
        break;
      case watch_kind::addresses:
        if (v4) groups.push_back(RTNLGRP_IPV4_IFADDR);
        if (v6) groups.push_back(RTNLGRP_IPV6_IFADDR);
        break;
      case watch_kind::routes:
        if (v4)
          groups.insert(groups.end(), {RTNLGRP_IPV4_ROUTE, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR});
        if (v6) groups.push_back(RTNLGRP_IPV6_ROUTE);
        break;
      case watch_kind::neighbours:
        groups = {RTNLGRP_NEIGH};
        break;
    }
    for (const auto group : groups) {
      if (const int error = events.join_group(group); error != 0) return error;
    }
    return 0;
  }

  // Reads the IPv4 routes again and ends those of the noted links that are
  // gone. Only deletions: a route that came meanwhile has its own message
  // still to be read.
  void check_silent_flushes() {
    if (route_checks.empty() || stopping.load(std::memory_order_acquire)) return;
    message_builder request = dump_request(watch_kind::routes, AF_INET);
    dump_result result;
    if (requests.dump(request, result) != 0) {
      resync_pending = true;  // the whole state is compared instead
      route_checks.clear();
      return;
    }
    route_table current;
    result.for_each([&](const message& m) {
      for (const auto& row : decode_route(m)) current.apply(row);
    });
    std::set<std::uint32_t> indexes;
    for (auto it = route_checks.begin(); it != route_checks.end();) {
      indexes.insert(it->first);
      it = --it->second == 0 ? route_checks.erase(it) : std::next(it);
    }
    known.routes.drop_vanished(AF_INET, indexes, current, untold_routes);
    if (!route_checks.empty()) arm_check(kSecondLook);
  }

  // Tells the untold changes in order, each once; stops between two calls
  // once stop() was asked for. A call that throws leaves its change and the
  // later ones untold.
  void deliver() {
    deliver_from(untold);
    deliver_from(untold_routes);
  }

  template <class Event>
  void deliver_from(std::vector<Event>& events) {
    std::size_t told = 0;
    try {
      for (; told < events.size() && !stopping.load(std::memory_order_acquire); ++told) {
        if constexpr (std::is_same_v<Event, watch_event>) {
          on_change(events[told]);
        } else {
          on_change(watch_event(events[told]));
        }
      }
    } catch (...) {
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(told));
      throw;
    }
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(told));
  }

  // Reads the whole state again after lost events and reports what differs.
  void resync() {
    resyncs.fetch_add(1, std::memory_order_relaxed);
    known_state fresh;
    if (read_state(fresh) != 0) {
      resync_pending = true;  // tried again at the next wake-up
      return;
    }
    std::vector<watch_event> rows;
    std::vector<route_table::event> routes;
    diff_rows(known.links, fresh.links, rows);
    diff_rows(known.addresses, fresh.addresses, rows);
    diff_routes(known.routes, fresh.routes, routes);
    diff_rows(known.neighbours, fresh.neighbours, rows);
    // Room first: the reading replaces `known` only with its changes kept.
    untold.reserve(untold.size() + rows.size());
    untold_routes.reserve(untold_routes.size() + routes.size());
    untold.insert(untold.end(), std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
    untold_routes.insert(untold_routes.end(), routes.begin(), routes.end());
    known = std::move(fresh);
    resync_pending = false;
    deliver();
  }

  void initial() {
    std::vector<watch_event> rows;
    std::vector<route_table::event> routes;
    try {
      for (const auto& [index, row] : known.links) rows.push_back(row);
      for (const auto& [key, row] : known.addresses) rows.push_back(row);
      for (const auto& row : known.routes.routes()) {
        routes.push_back(route_table::event{route_table::change::added, {}, row});
      }
      for (const auto& [key, row] : known.neighbours) rows.push_back(row);
    } catch (const std::bad_alloc&) {
      // Nothing was told: the reading that follows compares with nothing
      // known and tells all of it.
      known = known_state{};
      throw;
    }
    untold = std::move(rows);
    untold_routes = std::move(routes);
    deliver();
  }

  // Memory ran short while the changes were read, told or compared: what
  // was read and not told stays to be told, and the whole state is read
  // again at the next wake-up, which the check timer brings soon, for what
  // was lost with it.
  void after_shortage() noexcept {
    resync_pending = true;
    arm_check(kAfterShortage);
  }

  // Datagrams read before their changes are reported: what arrives together
  // costs one reading of the routes for silent flushes, and the callback
  // hears about it in one go.
  static constexpr int kBatch = 64;

  void run() {
    if (options.initial_notification) {
      try {
        initial();
      } catch (const std::bad_alloc&) {
        after_shortage();
      }
    }
    std::vector<std::uint8_t> datagram;
    while (!stopping.load(std::memory_order_acquire)) {
      // Cancelled, or the socket cannot be waited on: either way the
      // thread ends, and stop() still joins it. The check timer wakes it too.
      const int waited = events.wait(cancel_fd.get(), check_timer.get());
      if (stopping.load(std::memory_order_acquire) || (waited != 0 && waited != ECANCELED)) return;
      try {
        serve(datagram);
      } catch (const std::bad_alloc&) {
        after_shortage();
      }
    }
  }

  // One wake-up: reads what waits, tells it, and reads the whole state
  // again where events were lost.
  void serve(std::vector<std::uint8_t>& datagram) {
    bool lost = false;
    for (int n = 0; n < kBatch && !stopping.load(std::memory_order_acquire); ++n) {
      const int result = events.receive(datagram);
      if (result == ENOBUFS) lost = true;
      if (result != 0) break;
      message_reader reader(datagram);
      message m;
      while (reader.next(m)) apply(m, known, true);
    }
    if (check_due()) check_silent_flushes();
    deliver();
    if (lost) {
      // What still waits predates the reading: drop it, the reading
      // holds its outcome.
      int drained;
      while (!stopping.load(std::memory_order_acquire) &&
             ((drained = events.receive(datagram)) == 0 || drained == ENOBUFS)) {
      }
      resync();
    } else if (resync_pending) {
      resync();
    }
  }
};

watch::watch() = default;

watch::~watch() { stop(); }

int watch::start(const watch_options& options, callback on_change) {
  stop();
  auto s = std::make_unique<state>();
  s->options = options;
  s->on_change = std::move(on_change);
  if (const int error = s->events.open(NETLINK_ROUTE); error != 0) return error;
  if (const int error = s->requests.open(NETLINK_ROUTE); error != 0) return error;
  if (options.receive_buffer > 0) {
    if (const int error = s->events.set_receive_buffer(options.receive_buffer); error != 0) {
      return error;
    }
  }
  // Joined before the state is read, so that no change falls between them;
  // events that the reading already holds apply again without effect.
  if (const int error = s->join_groups(); error != 0) return error;
  if (const int error = s->read_state(s->known); error != 0) return error;
  s->cancel_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->cancel_fd) return errno;
  s->check_timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!s->check_timer) return errno;
  state* raw = s.get();
  s->reader = start_thread([raw] { raw->run(); });
  state_ = std::move(s);
  return 0;
}

void watch::stop() {
  if (!state_) return;
  if (state_->reader.get_id() == std::this_thread::get_id()) {
    std::fputs("netlink watch stopped from inside its own callback\n", stderr);
    std::abort();
  }
  state_->stopping.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(state_->cancel_fd.get(), &one, sizeof(one));
  if (state_->reader.joinable()) state_->reader.join();
  state_.reset();
}

unsigned watch::resyncs() const noexcept {
  return state_ ? state_->resyncs.load(std::memory_order_relaxed) : 0;
}

}  // namespace vrl::platform::netlink
