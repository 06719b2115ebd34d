#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/netlink_socket.h"
#include "platform/netlink_watch.h"

namespace vrl::platform::netlink {

namespace {

using address_key = std::tuple<inet_address, std::uint32_t, std::uint8_t>;  // address, index, prefix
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

bool same(const link_row&, const link_row&) { return false; }  // links are always reported

// What a watch knows of the kernel's state.
struct known_state {
  std::map<std::uint32_t, link_row> links;
  std::map<address_key, address_row> addresses;
  route_table routes;
  std::map<neighbour_key, neighbour_row> neighbours;
};

template <class Map, class Row>
void apply_row(Map& map, const Row& row, std::vector<watch_event>* out) {
  if (row.deleted) {
    if (map.erase(key_of(row)) == 0) return;
  } else {
    map[key_of(row)] = row;
  }
  if (out) out->push_back(row);
}

// The rows gone since `before` as deletions, then those come or changed.
template <class Map>
void diff_rows(const Map& before, const Map& after, bool report_unchanged,
               std::vector<watch_event>& out) {
  for (const auto& [key, row] : before) {
    if (after.count(key) == 0) {
      auto gone = row;
      gone.deleted = true;
      out.push_back(gone);
    }
  }
  for (const auto& [key, row] : after) {
    const auto old = before.find(key);
    if (report_unchanged || old == before.end() || !same(old->second, row)) out.push_back(row);
  }
}

void diff_routes(const route_table& before, const route_table& after,
                 std::vector<watch_event>& out) {
  const auto old_routes = before.routes();
  const auto new_routes = after.routes();
  auto find = [](const std::vector<route_row>& rows, const route_row& row) {
    for (const auto& r : rows) {
      if (r.identity() == row.identity()) return &r;
    }
    return static_cast<const route_row*>(nullptr);
  };
  for (const auto& row : old_routes) {
    if (!find(new_routes, row)) out.push_back(route_table::event{route_table::change::deleted, row, {}});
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

message_builder dump_request(watch_kind kind, int family) {
  switch (kind) {
    case watch_kind::links: {
      message_builder b(RTM_GETLINK, 0);
      b.header(ifinfomsg{});
      return b;
    }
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
  int cancel_fd = -1;
  std::thread reader;
  std::atomic<unsigned> resyncs{0};
  known_state known;
  bool resync_pending = false;

  ~state() {
    if (cancel_fd >= 0) ::close(cancel_fd);
  }

  bool wanted_family(int family) const {
    return options.family == AF_UNSPEC || family == options.family;
  }

  void apply(const message& m, known_state& into, std::vector<watch_event>* out) {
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
        for (const auto& row : decode_route(m)) {
          if (!wanted_family(row.family)) continue;
          for (auto& e : into.routes.apply(row)) {
            if (out) out->push_back(std::move(e));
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
    result.for_each([&](const message& m) { apply(m, into, nullptr); });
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
        if (v4) groups.push_back(RTNLGRP_IPV4_ROUTE);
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

  void deliver(const std::vector<watch_event>& changes) {
    for (const auto& change : changes) on_change(change);
  }

  // Reads the whole state again after lost events and reports what differs.
  void resync() {
    resyncs.fetch_add(1, std::memory_order_relaxed);
    known_state fresh;
    if (read_state(fresh) != 0) {
      resync_pending = true;  // tried again at the next wake-up
      return;
    }
    resync_pending = false;
    std::vector<watch_event> changes;
    diff_rows(known.links, fresh.links, true, changes);
    diff_rows(known.addresses, fresh.addresses, false, changes);
    diff_routes(known.routes, fresh.routes, changes);
    diff_rows(known.neighbours, fresh.neighbours, false, changes);
    known = std::move(fresh);
    deliver(changes);
  }

  void initial() {
    std::vector<watch_event> changes;
    for (const auto& [index, row] : known.links) changes.push_back(row);
    for (const auto& [key, row] : known.addresses) changes.push_back(row);
    for (const auto& row : known.routes.routes()) {
      changes.push_back(route_table::event{route_table::change::added, {}, row});
    }
    for (const auto& [key, row] : known.neighbours) changes.push_back(row);
    deliver(changes);
  }

  void run() {
    if (options.initial_notification) initial();
    std::vector<std::uint8_t> datagram;
    for (;;) {
      // Cancelled, or the socket cannot be waited on: either way the
      // thread ends, and stop() still joins it.
      if (events.wait(cancel_fd) != 0) return;
      for (;;) {
        const int result = events.receive(datagram);
        if (result == EAGAIN) break;
        if (result == ENOBUFS) {
          // What still waits predates the reading: drop it, the reading
          // holds its outcome.
          int drained;
          while ((drained = events.receive(datagram)) == 0 || drained == ENOBUFS) {
          }
          resync();
          continue;
        }
        if (result != 0) break;
        if (resync_pending) resync();
        std::vector<watch_event> changes;
        message_reader reader(datagram);
        message m;
        while (reader.next(m)) apply(m, known, &changes);
        deliver(changes);
      }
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
  s->cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->cancel_fd < 0) return errno;
  state* raw = s.get();
  s->reader = std::thread([raw] { raw->run(); });
  state_ = std::move(s);
  return 0;
}

void watch::stop() {
  if (!state_) return;
  if (state_->reader.get_id() == std::this_thread::get_id()) {
    std::fputs("netlink watch stopped from inside its own callback\n", stderr);
    std::abort();
  }
  const std::uint64_t one = 1;
  (void)!::write(state_->cancel_fd, &one, sizeof(one));
  if (state_->reader.joinable()) state_->reader.join();
  state_.reset();
}

unsigned watch::resyncs() const noexcept {
  return state_ ? state_->resyncs.load(std::memory_order_relaxed) : 0;
}

}  // namespace vrl::platform::netlink
