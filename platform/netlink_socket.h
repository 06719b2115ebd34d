// A netlink socket to the kernel: requests with their answers, dumps, and
// the events of joined groups. Route (NETLINK_ROUTE) and generic
// (NETLINK_GENERIC) sockets are the same class.
//
// Only the kernel is heard: any local process may send to our port, so
// datagrams from another port are dropped, as are answers whose sequence
// number is not the one of the request in flight. One socket belongs to one
// thread at a time; keep requests and events on separate sockets, so that
// events never wait behind a request's answer. Results are 0 or a positive
// errno; nothing throws but std::bad_alloc.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/netlink_message.h"
#include "platform/unique_fd.h"

namespace vrl::platform::netlink {

// The messages of one finished dump, datagram by datagram.
struct dump_result {
  std::vector<std::vector<std::uint8_t>> datagrams;

  // Calls `each` for every message but the closing NLMSG_DONE.
  void for_each(const std::function<void(const message&)>& each) const;
};

class socket {
 public:
  socket() = default;
  socket(socket&& other) noexcept = default;
  socket& operator=(socket&& other) noexcept = default;
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Opens and binds a socket of `protocol`; a socket already open is closed
  // first.
  int open(int protocol) noexcept;
  bool is_open() const noexcept { return static_cast<bool>(fd_); }
  int fd() const noexcept { return fd_.get(); }

  // Joins a multicast group (RTNLGRP_LINK and the like, or a generic
  // family's group id).
  int join_group(std::uint32_t group) noexcept;
  // Sets the receive buffer (SO_RCVBUF; the kernel doubles it). Tests make
  // it small to force lost events (ENOBUFS from receive).
  int set_receive_buffer(int bytes) noexcept;

  // Sends the request with NLM_F_ACK added and reads until its
  // acknowledgement or error; `each` sees the answer's other messages.
  int request(message_builder& request, const std::function<void(const message&)>& each);

  // Sends a dump request (NLM_F_DUMP added) and collects the answer. A dump
  // that the kernel marks as interrupted by a change (NLM_F_DUMP_INTR) is
  // read again, four passes in all; when the fourth is interrupted too the
  // result is kDumpStillChanging and `out` holds that last pass, which may
  // miss or repeat what changed meanwhile (a caller that needs a listing at
  // any price may take it). On any other error `out` is empty. The calling
  // thread's cancel (thread_cancel.h) ends it before its next pass, with
  // ECANCELED.
  static constexpr int kDumpStillChanging = EAGAIN;
  int dump(message_builder& request, dump_result& out);
  // The dumps of rtnetlink type `type` (RTM_GETLINK, ...) this process has
  // asked for, each counted once however many passes it took: for tests
  // that hold a piece of work to the listings it makes.
  static std::uint64_t dumps_ForTesting(std::uint16_t type) noexcept;

  // Waits until a datagram can be read or a cancel descriptor (an eventfd,
  // timerfd or pipe end; -1 for none) becomes readable. 0 when the socket
  // is readable, ECANCELED for a cancel descriptor.
  int wait(int cancel_fd, int other_cancel_fd = -1) noexcept;
  // Reads the next datagram from the kernel without blocking: 0 with the
  // datagram, EAGAIN when none waits, ENOBUFS when events were lost (the
  // caller reads the state again), another errno on failure.
  int receive(std::vector<std::uint8_t>& datagram);

 private:
  int send(message_builder& request, std::uint16_t extra_flags, std::uint32_t& sequence) noexcept;
  // Reads the next datagram from the kernel, blocking.
  int receive_blocking(std::vector<std::uint8_t>& datagram);
  int receive_from_kernel(std::vector<std::uint8_t>& datagram, int flags);

  unique_fd fd_;
  int protocol_ = -1;
  std::uint32_t next_sequence_ = 1;
};

// The id of a generic netlink family ("nl80211"): 0 with the id, ENOENT
// when the kernel has no such family, another errno on failure (EINVAL for
// a name of 16 bytes or more, which no family has).
int resolve_generic_family(socket& generic, const char* name, std::uint16_t& id);

// The id of a multicast group of a generic family ("nl80211", "mlme"):
// ENOENT when the family or the group does not exist.
int resolve_generic_group(socket& generic, const char* family, const char* group,
                          std::uint32_t& id);

}  // namespace vrl::platform::netlink
