// Follows one kind of kernel state (links, addresses, routes or neighbours
// of one family) and reports each change to a callback, the way the
// operating-system change notifications do: a watch reads the state once,
// then follows the kernel's events on a reader thread of its own.
//
// Events lost to a full receive buffer (ENOBUFS) are not lost to the
// callback: the watch reads the whole state again and reports the
// differences from what it knew as ordinary changes (rows gone as deleted
// rows, rows come or changed), so callers need no path of their own for an
// overrun and hear nothing of what did not change.
//
// Memory that runs short on the reader thread (std::bad_alloc, in the
// watch's own work or in the callback) ends no watch: the changes read and
// not yet told are told later, in order (a call that threw hears its change
// again), and the whole state is read again soon after, as after an
// overrun, for what was lost with it.
//
// Routes are reported through a route_table: instances of one route that
// differ only in their metric are one route (see netlink_route.h). Linux
// removes the IPv4 routes of a link that goes down or away, or loses its
// last IPv4 address, without a message: a routes watch that follows IPv4
// hears those link and address events too, reads the IPv4 routes again
// once the kernel's operation is over (25 ms later, and once more 500 ms
// later) and reports the ones that vanished as deleted.
//
// Datagrams that wait together are read before their changes are
// reported, and links noted together share one reading, so a burst costs
// few of them.
//
// Threads: the callback runs on the watch's reader thread, one call at a
// time, never after stop() or the destructor returned. stop() (and the
// destructor) wait for a running callback but not for the events still
// queued: the reader looks at the stop between two datagrams and between
// two calls. Never call them from inside the callback, which is a fatal
// error.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <variant>

#include "platform/netlink_route.h"

namespace vrl::platform::netlink {

enum class watch_kind { links, addresses, routes, neighbours };

using watch_event = std::variant<link_row, address_row, route_table::event, neighbour_row>;

struct watch_options {
  watch_kind kind = watch_kind::links;
  int family = AF_UNSPEC;  // AF_INET or AF_INET6 for addresses, routes and neighbours
  // Reports the state read at the start as additions before any change.
  bool initial_notification = false;
  // SO_RCVBUF of the event socket, 0 for the system's; tests make it small.
  int receive_buffer = 0;
};

// The dump request that reads the whole state of one kind (AF_UNSPEC: both
// families). Links come without their traffic counters, which nothing here
// reads and which cost the kernel most of a link's answer.
message_builder dump_request(watch_kind kind, int family);
// The request for link `index` alone, without its counters as above.
message_builder link_request(std::uint32_t index);

class watch {
 public:
  using callback = std::function<void(const watch_event&)>;

  // Opens the sockets, reads the state and starts the reader thread. 0 on
  // success, else the errno of the step that failed (and nothing runs).
  int start(const watch_options& options, callback on_change);
  // Ends the reader thread; idempotent.
  void stop();

  watch();
  ~watch();
  watch(const watch&) = delete;
  watch& operator=(const watch&) = delete;

  // The number of state re-reads after lost events (for tests and logs).
  unsigned resyncs() const noexcept;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace vrl::platform::netlink
