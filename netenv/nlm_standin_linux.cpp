#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>

#include "netenv/adapter_identity.h"
#include "netenv/nlm_standin.h"
#include "platform/netlink_best_route.h"
#include "platform/netlink_identity.h"
#include "platform/netlink_socket.h"
#include "platform/netlink_watch.h"
#include "platform/netlink_wifi.h"
#include "platform/resolv_conf.h"
#include "platform/unique_fd.h"

namespace vrl::nevo {

namespace {

namespace nl = platform::netlink;

// The folders whose files the resolver reads: resolv.conf is replaced by a
// rename or made a symbolic link, so the folder is watched, not the file.
constexpr const char* kResolverFolders[] = {"/etc", "/run/systemd/resolve"};

// Matches by suffix, so "resolv.conf" and "stub-resolv.conf" both count while "resolv.conf.bak"
// does not; a name shorter than the suffix is false.
bool is_resolver_file(std::string_view name) {
  constexpr std::string_view suffix = "resolv.conf";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

class linux_system final : public nlm_standin_system {
 public:
  // Closes first, so a restart of NlaSvc begins from fresh sockets. Every failure after the route
  // socket opened goes through fail, which closes all sources, so none is left half open; a kernel
  // without nl80211 is no failure.
  int open_sources() override {
    close_sources();
    if (const int error = events_.open(NETLINK_ROUTE); error != 0) return error;
    for (const std::uint32_t group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                      RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, RTNLGRP_NEIGH}) {
      if (const int error = events_.join_group(group); error != 0) return fail(error);
    }
    // Wi-Fi associations, where the kernel has nl80211.
    if (const int error = wifi_events_.open(NETLINK_GENERIC); error != 0) return fail(error);
    std::uint32_t mlme = 0;
    if (nl::resolve_generic_group(wifi_events_, "nl80211", "mlme", mlme) == 0) {
      if (const int error = wifi_events_.join_group(mlme); error != 0) return fail(error);
    } else {
      // The family or group could not be resolved: the Wi-Fi socket is replaced by a default one,
      // and source_fds adds it only while is_open says so.
      wifi_events_ = nl::socket();
    }
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return fail(errno);
    for (const char* folder : kResolverFolders) {
      // A folder that does not exist (no systemd-resolved) is not followed.
      ::inotify_add_watch(inotify_.get(), folder,
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB);
    }
    return 0;
  }

  // Only the event sources close; the query sockets requests_ and wifi_requests_ stay open across
  // a reopen.
  void close_sources() override {
    events_ = nl::socket();
    wifi_events_ = nl::socket();
    inotify_.reset();
  }

  std::vector<int> source_fds() override {
    std::vector<int> fds{events_.fd(), inotify_.get()};
    if (wifi_events_.is_open()) fds.push_back(wifi_events_.fd());
    return fds;
  }

  // Reads until the socket answers EAGAIN, so one wake-up empties the whole queue. A descriptor
  // that is neither inotify nor the route socket is taken for the Wi-Fi socket, whose datagrams
  // all count as relevant without being decoded.
  int drain(int fd, bool& relevant) override {
    relevant = false;
    if (fd == inotify_.get()) return drain_inotify(relevant);
    nl::socket& s = fd == events_.fd() ? events_ : wifi_events_;
    std::vector<std::uint8_t> datagram;
    for (;;) {
      const int result = s.receive(datagram);
      if (result == EAGAIN) return 0;
      // ENOBUFS reports an overflowed receive buffer: events were lost, so the state must be read
      // whole, and reading goes on.
      if (result == ENOBUFS) {
        relevant = true;  // events were lost: read everything again
        continue;
      }
      if (result != 0) return result;
      if (&s == &wifi_events_) {
        relevant = true;
        continue;
      }
      nl::message_reader reader(datagram);
      nl::message m;
      while (reader.next(m)) {
        if (m.type == RTM_NEWNEIGH || m.type == RTM_DELNEIGH) {
          // Only the gateways' neighbours matter; others come and go often.
          const auto row = nl::decode_neighbour(m);
          // gateways_ holds the last reading's default gateways; until read_state has run it is
          // empty and no neighbour change counts.
          if (row && gateways_.count({row->index, row->address}) != 0) relevant = true;
        } else {
          relevant = true;
        }
      }
    }
  }

  // The query socket opens on the first call and stays open. A dump still interrupted adds what it
  // returned and turns the result into kStillChanging; any other dump error returns at once,
  // leaving out with only the kinds read before it.
  int read_state(nlm_standin::system_state& out) override {
    if (!requests_.is_open()) {
      if (const int error = requests_.open(NETLINK_ROUTE); error != 0) return error;
    }
    out = {};
    // A listing that changes keep interrupting does not end the reading:
    // the caller gets what the last passes gave, with kStillChanging.
    bool changing = false;
    for (const auto kind : {nl::watch_kind::links, nl::watch_kind::addresses,
                            nl::watch_kind::routes, nl::watch_kind::neighbours}) {
      auto request = nl::dump_request(kind, AF_UNSPEC);
      nl::dump_result result;
      if (const int error = requests_.dump(request, result); error != 0) {
        if (error != nl::socket::kDumpStillChanging) return error;
        changing = true;
      }
      result.for_each([&](const nl::message& m) {
        switch (kind) {
          case nl::watch_kind::links:
            if (auto row = nl::decode_link(m)) out.links.push_back(std::move(*row));
            break;
          case nl::watch_kind::addresses:
            if (auto row = nl::decode_address(m)) out.addresses.push_back(std::move(*row));
            break;
          case nl::watch_kind::routes:
            for (auto& row : nl::decode_route(m)) out.routes.push_back(std::move(row));
            break;
          case nl::watch_kind::neighbours:
            if (auto row = nl::decode_neighbour(m)) out.neighbours.push_back(std::move(*row));
            break;
        }
      });
    }
    // One row serves both families; a family whose best route cannot be asked keeps best_v4 or
    // best_v6 unset, since out was reset above.
    nl::route_row best;
    if (nl::best_default_route(requests_, AF_INET, best) == 0) out.best_v4 = best;
    if (nl::best_default_route(requests_, AF_INET6, best) == 0) out.best_v6 = best;
    out.dns_suffix = platform::read_resolv_conf().dns_suffix();
    read_ssids(out);

    gateways_.clear();
    for (const auto& r : out.routes) {
      if (r.prefix_length == 0 && r.gateway.family != 0) gateways_.insert({r.index, r.gateway});
    }
    return changing ? kStillChanging : 0;
  }

  // Read once and cached; an empty result is read again at the next call.
  std::string machine_id() override {
    if (machine_id_.empty()) machine_id_ = read_machine_id();
    return machine_id_;
  }

  ~linux_system() override { close_sources(); }

 private:
  int fail(int error) {
    close_sources();
    return error;
  }

  // Each inotify record is a fixed header followed by event.len name bytes padded with NULs: the
  // header is copied out, the name clamped to the bytes read and cut at its first NUL.
  // IN_Q_OVERFLOW means lost events and counts like a resolver file.
  int drain_inotify(bool& relevant) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof(buffer));
      if (n < 0) return errno == EAGAIN ? 0 : errno;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof(event));
        const std::size_t name_at = static_cast<std::size_t>(at) + sizeof(event);
        const std::size_t name_size = std::min<std::size_t>(event.len, n - name_at);
        const std::string_view name(buffer + name_at, ::strnlen(buffer + name_at, name_size));
        if ((event.mask & IN_Q_OVERFLOW) != 0 || is_resolver_file(name)) relevant = true;
        at = static_cast<ssize_t>(name_at + event.len);
      }
    }
  }

  // The query socket opens and resolves nl80211 on the first call; if it cannot open, the next
  // reading tries again, but a failed resolution leaves nl80211_ at 0 and no SSIDs are read again
  // while this object lives. Only wireless links are asked, and one without a connection gets no
  // entry.
  void read_ssids(nlm_standin::system_state& out) {
    if (!wifi_requests_.is_open()) {
      if (wifi_requests_.open(NETLINK_GENERIC) != 0) return;
      if (nl::resolve_generic_family(wifi_requests_, "nl80211", nl80211_) != 0) nl80211_ = 0;
    }
    if (nl80211_ == 0) return;
    for (const auto& link : out.links) {
      if (!nl::read_link_kind(link.name).wireless) continue;
      nl::wifi_connection connection;
      if (nl::read_wifi_connection(wifi_requests_, nl80211_, link.index, connection) == 0)
        out.ssids[link.index] = connection.ssid;
    }
  }

  nl::socket events_, wifi_events_, requests_, wifi_requests_;
  platform::unique_fd inotify_;
  std::uint16_t nl80211_ = 0;
  // Link index and gateway address of each default route in the last reading, checked by drain.
  std::set<std::tuple<std::uint32_t, nl::inet_address>> gateways_;
  std::string machine_id_;
};

}  // namespace

std::shared_ptr<nlm_standin_system> make_linux_nlm_standin_system() {
  return std::make_shared<linux_system>();
}

}  // namespace vrl::nevo
