#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/last_error.h"
#include "platform/netlink_neighbour.h"
#include "platform/netlink_socket.h"
#include "platform/unique_fd.h"

namespace vrl::platform::netlink {

namespace {

bool is_the_neighbour(const neighbour_row& row, std::uint32_t index, const inet_address& address) {
  return !row.deleted && row.index == index && row.address == address;
}

// The row the neighbour table holds for the address, if any: asked for
// alone, since the table may hold thousands and a question is asked per
// gateway. A kernel that cannot answer for one entry (before Linux 4.19) is
// read whole.
std::optional<neighbour_row> look_up(socket& requests, std::uint32_t index,
                                     const inet_address& address, int& error) {
  std::optional<neighbour_row> found;
  const auto take = [&](const message& m) {
    if (auto row = decode_neighbour(m); row && is_the_neighbour(*row, index, address)) found = row;
  };
  ndmsg header{};
  header.ndm_family = static_cast<std::uint8_t>(address.family);
  header.ndm_ifindex = static_cast<int>(index);
  message_builder one(RTM_GETNEIGH, 0);
  one.header(header).add(NDA_DST, address.octets, address.size());
  error = requests.request(one, take);
  if (error == ENOENT) error = 0;  // not in the table
  if (error != EINVAL && error != EOPNOTSUPP) return found;
  header.ndm_ifindex = 0;
  message_builder all(RTM_GETNEIGH, 0);
  all.header(header);
  dump_result result;
  error = requests.dump(all, result);
  if (error == 0) result.for_each(take);
  return found;
}

// A descriptor that becomes readable once `wait` has passed.
class bounded_wait {
 public:
  explicit bounded_wait(std::chrono::milliseconds wait)
      : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    itimerspec when{};
    const auto ms = std::max<std::int64_t>(wait.count(), 1);
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = (ms % 1000) * 1'000'000;
    if (timer_) ::timerfd_settime(timer_.get(), 0, &when, nullptr);
  }
  int fd() const { return timer_.get(); }

 private:
  unique_fd timer_;
};

}  // namespace

bool is_resolved(const neighbour_row& row) noexcept {
  return !row.link_address.empty() && (row.state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY |
                                                    NUD_PROBE | NUD_PERMANENT | NUD_NOARP)) != 0;
}

namespace {

// Looks the neighbour up and, when the table does not know it, asks for it:
// 0 with the address, ERROR_IO_PENDING once asked, or the failure.
win::DWORD look_up_or_ask(socket& requests, std::uint32_t index, const inet_address& address,
                          std::vector<std::uint8_t>& link_address) {
  if (address.family == 0 || index == 0) return win::ERROR_INVALID_PARAMETER;
  int error = 0;
  const auto known = look_up(requests, index, address, error);
  if (error == ENODEV) return win::ERROR_NOT_FOUND;
  if (error != 0) return win::error_from_errno(error);
  if (known && is_resolved(*known)) {
    link_address = known->link_address;
    return 0;
  }
  ndmsg header{};
  header.ndm_family = static_cast<std::uint8_t>(address.family);
  header.ndm_ifindex = static_cast<int>(index);
  header.ndm_flags = NTF_USE;
  message_builder probe(RTM_NEWNEIGH, NLM_F_CREATE);
  probe.header(header).add(NDA_DST, address.octets, address.size());
  error = requests.request(probe, [](const message&) {});
  if (error == ENODEV) return win::ERROR_NOT_FOUND;
  if (error != 0) return win::ERROR_BAD_NET_NAME;  // not ours to ask (EPERM) or refused
  return win::ERROR_IO_PENDING;
}

}  // namespace

win::DWORD request_neighbour(std::uint32_t index, const inet_address& address,
                             std::vector<std::uint8_t>& link_address) {
  socket requests;
  if (const int error = requests.open(NETLINK_ROUTE); error != 0) {
    return win::error_from_errno(error);
  }
  return look_up_or_ask(requests, index, address, link_address);
}

win::DWORD resolve_neighbour(std::uint32_t index, const inet_address& address,
                             std::vector<std::uint8_t>& link_address,
                             std::chrono::milliseconds wait, int cancel_fd) {
  if (address.family == 0 || index == 0) return win::ERROR_INVALID_PARAMETER;
  socket events;
  socket requests;
  int error = events.open(NETLINK_ROUTE);
  if (error == 0) error = requests.open(NETLINK_ROUTE);
  // Joined before the table is read, so that an answer between the two is
  // not missed.
  if (error == 0) error = events.join_group(RTNLGRP_NEIGH);
  if (error != 0) return win::error_from_errno(error);
  if (const win::DWORD asked = look_up_or_ask(requests, index, address, link_address);
      asked != win::ERROR_IO_PENDING) {
    return asked;
  }

  const bounded_wait bound(wait);
  std::vector<std::uint8_t> datagram;
  for (;;) {
    if (events.wait(bound.fd(), cancel_fd) != 0) return win::ERROR_BAD_NET_NAME;
    for (;;) {
      const int result = events.receive(datagram);
      if (result == EAGAIN) break;
      if (result == ENOBUFS) {
        // Lost events may hold the answer: the table has it then.
        const auto now = look_up(requests, index, address, error);
        if (now && is_resolved(*now)) {
          link_address = now->link_address;
          return 0;
        }
        continue;
      }
      if (result != 0) return win::ERROR_BAD_NET_NAME;
      message_reader reader(datagram);
      message m;
      while (reader.next(m)) {
        const auto row = decode_neighbour(m);
        if (!row || !is_the_neighbour(*row, index, address)) continue;
        if (is_resolved(*row)) {
          link_address = row->link_address;
          return 0;
        }
        if (row->state & NUD_FAILED) return win::ERROR_BAD_NET_NAME;
      }
    }
  }
}

}  // namespace vrl::platform::netlink
