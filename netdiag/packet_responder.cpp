/*
 * Runs packet-responder tests: each test, found by context and id in a catalogue, is a list of TCP
 * or UDP connections to the IPv4 address of the configured PacketResponder host, each sending
 * request bytes and comparing replies byte for byte. A single worker thread fills the catalogue.
 * It takes context names from pending_contexts_ under requests_lock_, calls source_ for each, and
 * writes the result under catalogue_lock_. The constructor queues "network-diagnostics" at once,
 * and execute_test queues a missing context and waits on request_done_ until the worker removes
 * it. Errors come back as a code and message, and stops end every wait through an eventfd.
 */
#include "netdiag/packet_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "core/files/file_handle.h"
#include "platform/endpoints.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "platform/unicode.h"

namespace vrl::net_diag {
namespace {

constexpr wchar_t kCancelledText[] = L"Cancel has been requested during test execution.";
constexpr std::chrono::milliseconds kResolveTimeout{1000};
constexpr std::uint32_t kWsaTimedOut = 10060;  // WSAETIMEDOUT

packet_responder_test_result failure(std::uint32_t code, std::wstring message) {
  return {code, std::move(message)};
}

std::uint32_t wsa_from_errno(int err) {
  return static_cast<std::uint32_t>(win::wsa_error_from_errno(err));
}

enum class wait_result { ready, timed_out, stopped, failed };

// Waits until `fd` is ready for `events`, the stop descriptor is signalled
// or `limit` passes. poll, not select: select writes past its set for a
// descriptor of 1024 or more.
wait_result wait_for(int fd, short events, int stop_fd, std::chrono::milliseconds limit,
                     int& error) {
  // One deadline for the whole call, so a wait interrupted by EINTR polls again only for the time
  // left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With no stop descriptor only the socket is polled; a negative time left is clamped to 0, so
    // poll returns at once.
    const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1,
                             static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return wait_result::failed;
    }
    // A stop wins over a socket that became ready in the same poll.
    if (stop_fd >= 0 && fds[1].revents != 0) return wait_result::stopped;
    if (ready > 0) return wait_result::ready;
    return wait_result::timed_out;
  }
}

}  // namespace

packet_responder::packet_responder(std::shared_ptr<log::ILogger> logger, catalogue_source source)
    : logging_base(logger, "net_diag"), resolver_(logger), source_(std::move(source)) {
  // The thread starts before the first context is queued; its wait tests the predicate first, so
  // the notify below is not lost.
  download_thread_ = platform::start_thread([this] { download_worker(); });
  std::lock_guard<std::mutex> lock(requests_lock_);
  pending_contexts_.insert(L"network-diagnostics");
  request_posted_.notify_one();
}

packet_responder::~packet_responder() {
  {
    // Under the lock, so that the worker cannot miss the wake between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(requests_lock_);
    shutdown_ = true;
    request_posted_.notify_all();
  }
  // The worker notifies request_done_ before it returns, so an execute_test still waiting sees
  // shutdown_ and returns cancelled.
  download_thread_.join();
}

void packet_responder::download_worker() {
  std::unique_lock<std::mutex> lock(requests_lock_);
  for (;;) {
    // Shutdown wins even with contexts still queued; those are never fetched.
    request_posted_.wait(lock, [this] { return shutdown_.load() || !pending_contexts_.empty(); });
    if (shutdown_.load()) {
      request_done_.notify_all();
      return;
    }
    // Only this thread takes contexts out: the entry stays while others
    // add theirs.
    const auto next = pending_contexts_.begin();
    try {
      // Copied under the lock, then unlocked, so source_ runs without blocking callers that queue
      // contexts.
      const std::wstring context = *next;
      lock.unlock();
      if (source_) {
        try {
          test_catalogue tests = source_(context);
          // Exclusive only for the store, and readers in execute_test hold the shared lock, so a
          // catalogue is never replaced under a running test.
          std::unique_lock<std::shared_timed_mutex> writing(catalogue_lock_);
          catalogue_[context] = std::move(tests);
        } catch (const std::exception& e) {
          warning("Packet-responder tests of context '{}' could not be read: {}",
                  unicode::wide_to_utf8(context), e.what());
        }
      }
    } catch (const std::bad_alloc&) {
      // The download failed: its tests end as not downloaded.
      warning("Packet-responder tests could not be read: not enough memory");
    }
    // Still locked only when bad_alloc was thrown copying the context before the unlock.
    if (!lock.owns_lock()) lock.lock();
    // Erasing is what ends the waits in execute_test, which test count(context) == 0. A context
    // queued again while pending is one entry, fetched once.
    pending_contexts_.erase(next);
    request_done_.notify_all();
  }
}

// The caller must hold catalogue_lock_. An unknown context gives null silently; an unknown id in a
// known context also logs a warning.
const test_definition* packet_responder::find_test(const std::wstring& context,
                                                   const std::wstring& test_id) const {
  const auto tests = catalogue_.find(context);
  if (tests == catalogue_.end()) return nullptr;
  const auto test = tests->second.find(test_id);
  if (test == tests->second.end()) {
    warning("packet-responder test_id '{}' haven't been found.", unicode::wide_to_utf8(test_id));
    return nullptr;
  }
  return &test->second;
}

packet_responder_test_result packet_responder::execute_test(const std::wstring& context,
                                                            const std::wstring& test_id,
                                                            test_stopper& stopper) {
  const platform::endpoint_lookup service =
      platform::find_endpoint(platform::packet_responder_key, 1);
  // Both a missing and a malformed setting give endpoint_not_configured, with different text.
  if (service.status == platform::endpoint_status::not_configured) {
    return failure(platform::endpoint_not_configured,
                   unicode::utf8_to_wide(
                       platform::endpoint_not_configured_text(platform::packet_responder_key)));
  }
  if (service.status == platform::endpoint_status::malformed) {
    return failure(
        platform::endpoint_not_configured,
        unicode::utf8_to_wide("The setting PacketResponder is not a host: '" + service.text + "'"));
  }
  const std::wstring host = unicode::utf8_to_wide(service.where.host);
  const resolve_test_result resolved = resolver_.execute(host, kResolveTimeout, 0, stopper);
  const ip::addr* address = nullptr;
  // The first IPv4 address is taken; IPv6 addresses are never used, since run_test connects over
  // IPv4.
  for (const ip::addr& a : resolved.addresses) {
    if (a.family == ip::addr::kIPv4) {
      address = &a;
      break;
    }
  }
  if (resolved.error != 0 || address == nullptr) {
    warning("Packet responder host wasn't resolved!");
    // Resolved without an IPv4 address is "host not found", never success.
    return failure(resolved.error != 0 ? resolved.error : kHostNotFound,
                   L"Couldn't resolve host: " + host);
  }

  // Held through run_test, so the test pointed to stays in place while it runs.
  std::shared_lock<std::shared_timed_mutex> reading(catalogue_lock_);
  const test_definition* test = find_test(context, test_id);
  if (test == nullptr) {
    write_format(log::level::debug, "Requesting download of test, context = '{}', config = '{}'",
                 unicode::wide_to_utf8(context), unicode::wide_to_utf8(test_id));
    // Released before queueing; otherwise the worker's exclusive lock would wait on this thread
    // while this thread waits on the worker.
    reading.unlock();
    {
      // Takes requests_lock_ before notifying, so the stop cannot land between the waiter's
      // predicate check and its sleep.
      const auto registration = stopper.register_callback([this] {
        std::lock_guard<std::mutex> lock(requests_lock_);
        request_done_.notify_all();
      });
      std::unique_lock<std::mutex> lock(requests_lock_);
      pending_contexts_.insert(context);
      request_posted_.notify_one();
      // The wait ends on a stop, on shutdown or when the worker has erased the context; whether
      // the download worked is not reported, so the test is looked up again below.
      request_done_.wait(lock, [&] {
        return stopper.stopped() || shutdown_.load() || pending_contexts_.count(context) == 0;
      });
      if (stopper.stopped() || shutdown_.load()) return failure(kCancelled, kCancelledText);
    }
    reading.lock();
    test = find_test(context, test_id);
    if (test == nullptr) {
      return failure(kNotFound,
                     L"Test hasn't been found in config, most likely not downloaded. Context: " +
                         context + L"ID: " + test_id);
    }
  }
  write_format(log::level::debug, "Executing packet_responder test, context = '{}', config = '{}'",
               unicode::wide_to_utf8(context), unicode::wide_to_utf8(test_id));
  // address points into resolved.addresses, which lives until this return.
  return run_test(*test, address->address, stopper);
}

packet_responder_test_result packet_responder::run_test(const test_definition& test,
                                                        const std::uint8_t* address,
                                                        test_stopper& stopper) {
  // The cancellation descriptor: a stop makes it readable, which ends every wait.
  const files::file_handle cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), {});
  std::shared_ptr<registrator_intf> registration;
  // Without the descriptor, waits poll only the socket, and a stop is seen only by the
  // stopper.stopped() checks between steps.
  if (cancel.fd() < 0) {
    error("Failed to create cancellation socket. (0x{:08X})", wsa_from_errno(errno));
    error("Creating of cancellation socket has failed. It won't be possible to cancel the test.");
  } else {
    const int fd = cancel.fd();
    registration = stopper.register_callback([fd] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  const auto cancelled = [&] {
    write_format(log::level::debug, "Packet-responder test has been cancelled.");
    return failure(kCancelled, kCancelledText);
  };

  for (const connection& c : test.connections) {
    // Any protocol other than IPPROTO_TCP gets a datagram socket.
    const bool tcp = c.protocol == IPPROTO_TCP;
    const files::file_handle socket(
        ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, c.protocol), {});
    if (socket.fd() < 0) {
      const std::uint32_t code = wsa_from_errno(errno);
      error("Failed to create socket (0x{:08X})", code);
      return failure(code, L"Failed to create socket");
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(c.port);
    std::memcpy(&destination.sin_addr, address, 4);
    // The limit applies to each wait, not to the connection; a negative timeout becomes 0, so
    // every wait returns at once.
    const std::chrono::milliseconds limit(std::max<std::int32_t>(c.timeout_ms, 0));
    const auto connect_failed = [&](std::uint32_t code) {
      warning("Failed to connect on packet-responder's socket (0x{:08X})", code);
      return failure(code, L"Failed to connect on packet-responder's socket");
    };

    if (tcp) {
      // Non-blocking, so that the connection's limit and a stop bound it.
      const int flags = ::fcntl(socket.fd(), F_GETFL);
      ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
      if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&destination),
                    sizeof destination) != 0) {
        // An immediate connect skips the wait; EINPROGRESS means the result comes later through
        // SO_ERROR.
        if (errno != EINPROGRESS) return connect_failed(wsa_from_errno(errno));
        int wait_error = 0;
        switch (wait_for(socket.fd(), POLLOUT, cancel.fd(), limit, wait_error)) {
          case wait_result::stopped:
            return cancelled();
          case wait_result::timed_out:
            return connect_failed(kWsaTimedOut);
          case wait_result::failed:
            return connect_failed(wsa_from_errno(wait_error));
          case wait_result::ready:
            break;
        }
        int so_error = 0;
        socklen_t size = sizeof so_error;
        ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &so_error, &size);
        // Read after POLLOUT: 0 is a made connection, any other value is connect's error.
        if (so_error != 0) return connect_failed(wsa_from_errno(so_error));
      }
      ::fcntl(socket.fd(), F_SETFL, flags);
    }

    for (const exchange& x : c.exchanges) {
      for (const std::vector<std::uint8_t>& request : x.requests) {
        // A stop is checked before each request, since sends are not bound by the cancel
        // descriptor.
        if (stopper.stopped()) return cancelled();
        // A stream send may take part of the data; the rest follows.
        std::size_t sent = 0;
        // An empty request still makes one sendto of 0 bytes, which for UDP is an empty datagram.
        do {
          // TCP sends on the connected socket; UDP names the destination each time. MSG_NOSIGNAL
          // turns a closed peer into an EPIPE error rather than SIGPIPE.
          const ssize_t n =
              ::sendto(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL,
                       tcp ? nullptr : reinterpret_cast<const sockaddr*>(&destination),
                       tcp ? 0 : sizeof destination);
          if (n < 0) {
            if (errno == EINTR) continue;
            const std::uint32_t code = wsa_from_errno(errno);
            warning("Failed to send data to packet responder's socket (0x{:08X})", code);
            return failure(code, L"Failed to send data to packet responder's socket");
          }
          sent += static_cast<std::size_t>(n);
        } while (sent < request.size());
      }
      for (const std::vector<std::uint8_t>& expected : x.responses) {
        // Reads stop at exactly the expected size, so extra TCP bytes stay for the next expected
        // response; a longer UDP datagram is cut, so with 4 bytes expected a 6-byte datagram fills
        // 4 and the other 2 are lost.
        std::vector<std::uint8_t> buffer(expected.size());
        std::size_t filled = 0;
        do {
          int wait_error = 0;
          // Each wait gets the full limit again, so a reply arriving in pieces is timed out only
          // by a single gap longer than the limit.
          const wait_result waited = wait_for(socket.fd(), POLLIN, cancel.fd(), limit, wait_error);
          if (waited == wait_result::timed_out) {
            write_format(log::level::debug, "'select' timed out.");
            return failure(kTimedOut, L"Communication with packet-responder timed out.");
          }
          if (waited == wait_result::failed) {
            const std::uint32_t code = wsa_from_errno(wait_error);
            error("'select' method failed. (0x{:08X})", code);
            return failure(code, L"Failed selecting data from response.");
          }
          if (waited == wait_result::stopped || stopper.stopped()) return cancelled();
          sockaddr_in from{};
          socklen_t from_size = sizeof from;
          // MSG_DONTWAIT because the socket was reported ready; EAGAIN goes back to the wait.
          const ssize_t n =
              ::recvfrom(socket.fd(), buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_size);
          if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            const std::uint32_t code = wsa_from_errno(errno);
            error("Failed to receive data from packet responder (0x{:08X})", code);
            return failure(code, L"Failed to receive data from packet responder");
          }
          // Only UDP checks the sender; a datagram from another address leaves filled unchanged
          // and the loop waits again.
          if (!tcp && std::memcmp(&from.sin_addr, address, 4) != 0) {
            // Only the service answers; the datagram is dropped.
            continue;
          }
          // On TCP 0 bytes means the peer closed; an empty datagram from the server ends the same
          // way.
          if (n == 0) {
            write_format(log::level::debug, "Connection to packet-responder has been closed.");
            return failure(kConnectionAborted, L"Connection to packet-responder has been closed.");
          }
          // A UDP reply from another port points later sends of this connection at that port.
          if (!tcp) destination.sin_port = from.sin_port;
          filled += static_cast<std::size_t>(n);
        } while (filled < buffer.size());
        // Byte-for-byte comparison of the whole response.
        if (buffer != expected) {
          write_format(log::level::debug, "Packet responder returned unexpected content");
          return failure(kInvalidData, L"Packet responder returned unexpected content");
        }
      }
    }
  }
  // A default result: success when every connection has run through, including a test with no
  // connections.
  return {};
}

}  // namespace vrl::net_diag
