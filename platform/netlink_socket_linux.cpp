/*
 * Implements the netlink socket over a nonblocking raw AF_NETLINK socket. send stamps each request
 * with a fresh sequence number, receive_from_kernel sizes each datagram by peeking and drops any
 * not sent by the kernel, and receive_blocking pairs it with wait. request and dump both read
 * until a message carrying their own sequence ends the exchange, skipping all others, and dump
 * repeats its pass while the kernel marks it interrupted. The generic family and group lookups are
 * built on request, asking the controller family about a name.
 */
#include <linux/genetlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/netlink_socket.h"
#include "platform/thread_cancel.h"

namespace vrl::platform::netlink {

namespace {

// Interrupted dumps are read again this often before giving up, as the
// adapter list is asked for again after an overflow.
constexpr int kDumpPasses = 4;

// Dumps asked for, by rtnetlink type (all of them below RTM_MAX).
std::atomic<std::uint64_t> g_dumps[RTM_MAX + 1];

}  // namespace

std::uint64_t socket::dumps_ForTesting(std::uint16_t type) noexcept {
  // Types above RTM_MAX have no counter and read as 0.
  return type <= RTM_MAX ? g_dumps[type].load() : 0;
}

void dump_result::for_each(const std::function<void(const message&)>& each) const {
  for (const auto& datagram : datagrams) {
    message_reader reader(datagram);
    message m;
    while (reader.next(m)) {
      if (m.type != NLMSG_DONE) each(m);
    }
  }
}

int socket::open(int protocol) noexcept {
  // Closing first means a failed open leaves the socket closed rather than on the old descriptor.
  fd_.reset();
  unique_fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return errno;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // A zero nl_pid lets the kernel choose this socket's port id.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return errno;
  fd_ = std::move(fd);
  protocol_ = protocol;
  // Distinct starting points keep a reopened socket from taking a stale
  // answer for its first request.
  next_sequence_ = static_cast<std::uint32_t>(::time(nullptr)) | 1;
  return 0;
}

int socket::join_group(std::uint32_t group) noexcept {
  if (::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
    return errno;
  }
  return 0;
}

int socket::set_receive_buffer(int bytes) noexcept {
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0 ? 0 : errno;
}

int socket::send(message_builder& request, std::uint16_t extra_flags,
                 std::uint32_t& sequence) noexcept {
  sequence = next_sequence_++;
  if (next_sequence_ == 0) next_sequence_ = 1;  // 0 is what events carry
  // finish returns the builder's own buffer by reference, so the flags patched into its header are
  // part of the bytes sent.
  auto& data = request.finish(sequence);
  nlmsghdr header;
  std::memcpy(&header, data.data(), sizeof(header));
  header.nlmsg_flags |= NLM_F_REQUEST | extra_flags;
  std::memcpy(data.data(), &header, sizeof(header));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(fd_.get(), data.data(), data.size(), 0,
                                  reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    if (sent >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int socket::receive_from_kernel(std::vector<std::uint8_t>& datagram, int flags) {
  for (;;) {
    // The size first, so that no datagram is cut.
    const ssize_t size = ::recv(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | flags);
    if (size < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // With MSG_TRUNC the peek reports the datagram's full length even into an empty buffer, and
    // MSG_PEEK leaves it queued, so the buffer sized here takes the whole datagram.
    datagram.resize(static_cast<std::size_t>(size));
    sockaddr_nl from{};
    socklen_t from_size = sizeof(from);
    const ssize_t got = ::recvfrom(fd_.get(), datagram.data(), datagram.size(), flags,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    datagram.resize(static_cast<std::size_t>(got));
    // Only the kernel sends from port 0; any other datagram is discarded and the loop reads the
    // next, so with MSG_DONTWAIT an empty queue then returns EAGAIN.
    if (from.nl_family == AF_NETLINK && from.nl_pid == 0) return 0;
    // Sent by a local process, not the kernel: not ours to believe.
  }
}

int socket::wait(int cancel_fd, int other_cancel_fd) noexcept {
  pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}, {other_cancel_fd, POLLIN, 0}};
  for (;;) {
    // poll passes over entries of a negative descriptor.
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A cancel descriptor wins over a readable socket when both are ready; any event on the socket
    // itself, an error or hangup included, returns 0 and leaves the next read to report it.
    if (fds[1].revents != 0 || fds[2].revents != 0) return ECANCELED;
    return 0;
  }
}

int socket::receive(std::vector<std::uint8_t>& datagram) {
  return receive_from_kernel(datagram, MSG_DONTWAIT);
}

int socket::receive_blocking(std::vector<std::uint8_t>& datagram) {
  for (;;) {
    // A nonblocking read first, then a wait on the socket alone only when the queue is empty; no
    // cancel descriptor is given, so only a poll error ends the wait early.
    const int error = receive_from_kernel(datagram, MSG_DONTWAIT);
    if (error != EAGAIN) return error;
    if (const int waited = wait(-1); waited != 0) return waited;
  }
}

int socket::request(message_builder& request, const std::function<void(const message&)>& each) {
  std::uint32_t sequence = 0;
  if (const int error = send(request, NLM_F_ACK, sequence); error != 0) return error;
  std::vector<std::uint8_t> datagram;
  for (;;) {
    if (const int error = receive_blocking(datagram); error != 0) return error;
    message_reader reader(datagram);
    message m;
    while (reader.next(m)) {
      if (m.sequence != sequence) continue;
      // An acknowledgement is an NLMSG_ERROR with code 0, so success and failure both leave here,
      // with what error_code reads or EPROTO when the payload holds none.
      if (m.type == NLMSG_ERROR) return error_code(m.payload).value_or(EPROTO);
      each(m);
    }
    // Messages read before the bad one were already handed to `each`.
    if (reader.malformed()) return EPROTO;
  }
}

int socket::dump(message_builder& request, dump_result& out) {
  for (int pass = 0; pass < kDumpPasses; ++pass) {
    // Each pass starts from an empty result, so nothing of an interrupted pass survives into the
    // next.
    out.datagrams.clear();
    // A pass of a large table takes long on a loaded machine, while a storm
    // of changes keeps interrupting it.
    if (thread_cancelled()) return ECANCELED;
    std::uint32_t sequence = 0;
    // Every pass sends the request again under a new sequence number, so late answers to an
    // abandoned pass are skipped as foreign.
    if (const int error = send(request, NLM_F_DUMP, sequence); error != 0) return error;
    // Counted on the first pass only and only on route sockets, where message types are rtnetlink
    // types; finish returns the buffer just sent, from which the type is read.
    if (pass == 0 && protocol_ == NETLINK_ROUTE) {
      nlmsghdr sent;
      std::memcpy(&sent, request.finish(sequence).data(), sizeof(sent));
      if (sent.nlmsg_type <= RTM_MAX) g_dumps[sent.nlmsg_type].fetch_add(1);
    }
    bool done = false;
    bool interrupted = false;
    std::vector<std::uint8_t> datagram;
    while (!done) {
      if (const int error = receive_blocking(datagram); error != 0) {
        out.datagrams.clear();
        return error;
      }
      message_reader reader(datagram);
      message m;
      bool ours = false;
      while (reader.next(m)) {
        if (m.sequence != sequence) continue;
        ours = true;
        // The mark may come on any message of the pass; the pass is still read to NLMSG_DONE
        // before it is repeated.
        if (m.flags & NLM_F_DUMP_INTR) interrupted = true;
        if (m.type == NLMSG_ERROR) {
          out.datagrams.clear();
          return error_code(m.payload).value_or(EPROTO);
        }
        if (m.type == NLMSG_DONE) done = true;
      }
      if (reader.malformed()) {
        out.datagrams.clear();
        return EPROTO;
      }
      // Datagrams holding only other sequences are not kept; the moved-from vector is resized by
      // the next read.
      if (ours) out.datagrams.push_back(std::move(datagram));
    }
    if (!interrupted) return 0;
  }
  // Every pass was interrupted; `out` holds the last, read to its NLMSG_DONE.
  return kDumpStillChanging;
}

namespace {

// Asks the controller for family `name`; `each` sees its attributes.
int ask_family(socket& generic, const char* name,
               const std::function<void(const std::vector<std::optional<attribute>>&)>& each) {
  genlmsghdr header{};
  header.cmd = CTRL_CMD_GETFAMILY;
  header.version = 1;
  message_builder request(GENL_ID_CTRL, 0);
  // The name goes with its terminating NUL, hence strlen + 1.
  request.header(header).add(CTRL_ATTR_FAMILY_NAME, name, std::strlen(name) + 1);
  return generic.request(request, [&](const message& m) {
    // Only controller answers are read; their attributes follow the genlmsghdr, indexed by type up
    // to CTRL_ATTR_MCAST_GROUPS, the highest type either caller looks up.
    if (m.type != GENL_ID_CTRL) return;
    each(index_attributes(after_struct<genlmsghdr>(m.payload), CTRL_ATTR_MCAST_GROUPS));
  });
}

}  // namespace

int resolve_generic_family(socket& generic, const char* name, std::uint16_t& id) {
  std::optional<std::uint16_t> found;
  const int error = ask_family(generic, name, [&](const auto& attributes) {
    // An answer without CTRL_ATTR_FAMILY_ID leaves `found` empty, which becomes ENOENT; an error
    // from the kernel is returned unchanged.
    if (const auto& family = attributes[CTRL_ATTR_FAMILY_ID]) found = family->u16();
  });
  if (error != 0) return error;
  if (!found) return ENOENT;
  id = *found;
  return 0;
}

int resolve_generic_group(socket& generic, const char* family, const char* group,
                          std::uint32_t& id) {
  std::optional<std::uint32_t> found;
  const int error = ask_family(generic, family, [&](const auto& attributes) {
    // The groups attribute nests one entry per group, each nesting its name and id; a family
    // without it leaves `found` empty.
    const auto& groups = attributes[CTRL_ATTR_MCAST_GROUPS];
    if (!groups) return;
    attribute_reader entries(groups->payload);
    attribute entry;
    while (entries.next(entry)) {
      const auto fields = index_attributes(entry.payload, CTRL_ATTR_MCAST_GRP_ID);
      if (fields[CTRL_ATTR_MCAST_GRP_NAME] && fields[CTRL_ATTR_MCAST_GRP_ID] &&
          fields[CTRL_ATTR_MCAST_GRP_NAME]->string() == group) {
        found = fields[CTRL_ATTR_MCAST_GRP_ID]->u32();
      }
    }
  });
  if (error != 0) return error;
  if (!found) return ENOENT;
  id = *found;
  return 0;
}

}  // namespace vrl::platform::netlink
