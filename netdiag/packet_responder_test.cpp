#include "netdiag/packet_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "platform/testing/allocation_failures.h"
#include "platform/unicode.h"

namespace vrl::net_diag {
namespace {

using bytes = std::vector<std::uint8_t>;

// Takes the characters as bytes with no terminator added: b("ping") is four bytes.
bytes b(const std::string& text) { return bytes(text.begin(), text.end()); }

// Returns -1 when bind fails; port 0 lets the system pick a free port, which port_of reads back.
int bound_socket(int type, const char* address, std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &local.sin_addr);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

// A stand-in of the service on 127.0.0.1: one TCP or UDP socket whose
// script runs on a thread of its own with the accepted connection (TCP) or
// the bound socket (UDP).
class Peer {
 public:
  // The socket is bound, and for TCP listening, before the thread starts, so port() is valid as
  // soon as the constructor returns and a client's connect cannot come too early.
  Peer(bool tcp, std::function<void(int fd)> script) : tcp_(tcp) {
    fd_ = bound_socket(tcp ? SOCK_STREAM : SOCK_DGRAM, "127.0.0.1");
    if (tcp) ::listen(fd_, 4);
    thread_ = std::thread([this, script = std::move(script)] {
      // A UDP script gets the bound socket itself; a TCP script gets one accepted connection,
      // closed when the script returns.
      if (!tcp_) return script(fd_);
      const int connection = ::accept(fd_, nullptr, nullptr);
      // accept fails once the destructor shuts the socket down, so a peer that no client reached
      // still ends.
      if (connection < 0) return;
      script(connection);
      ::close(connection);
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a waiting accept
    // Joined before close, because the thread may still be using fd_.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_of(fd_); }

 private:
  bool tcp_;
  int fd_ = -1;
  std::thread thread_;
};

// Reads exactly `n` bytes of a stream, or the next datagram (into `from`).
std::string receive(int fd, std::size_t n, sockaddr_in* from = nullptr) {
  std::string data(n, '\0');
  // With `from`, a single recvfrom takes one datagram of at most n bytes; a failure gives an empty
  // string.
  if (from != nullptr) {
    socklen_t size = sizeof *from;
    const ssize_t got = ::recvfrom(fd, data.data(), n, 0, reinterpret_cast<sockaddr*>(from), &size);
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return data;
  }
  std::size_t filled = 0;
  // A stream may deliver the bytes in pieces, so reads repeat until n bytes arrive; end of stream
  // or an error ends it early with a shorter result.
  while (filled < n) {
    const ssize_t got = ::recv(fd, data.data() + filled, n - filled, 0);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  data.resize(filled);
  return data;
}

void send_to(int fd, const std::string& data, const sockaddr_in& to) {
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Waits until the client has gone (its end closed), without a time limit of its own.
void until_closed(int fd) {
  char c;
  // Returns on end of stream or an error; the responder closing its socket is what ends it.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// Builds one connection with one exchange: send "ping", expect "pong"; the limit applies to each
// wait.
test_definition exchange_test(bool tcp, std::uint16_t port, std::int32_t timeout_ms = 5000) {
  connection c;
  c.protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  c.port = port;
  c.timeout_ms = timeout_ms;
  c.exchanges.push_back({{b("ping")}, {b("pong")}});
  return {{c}};
}

class PacketResponderTest : public ::testing::Test {
 protected:
  // Every test starts with the service on loopback; configure may replace the settings within a
  // test.
  void SetUp() override { configure("PacketResponder=127.0.0.1\n"); }
  void TearDown() override { platform::set_services_settings_file(L""); }

  void configure(const std::string& services) {
    std::ofstream(folder_.native("Support.ini")) << "[Services]\n" << services;
    platform::set_services_settings_file(folder_.path("Support.ini"));
  }

  // Runs test "t1" of context "ctx" with `test` in the catalogue.
  packet_responder_test_result run(const test_definition& test, test_stopper& stopper) {
    // A fresh responder per run. Its catalogue holds `test` under "ctx"/"t1" and is empty for any
    // other context, including "network-diagnostics", which is asked for at construction.
    packet_responder responder(nullptr, [&](const std::wstring& context) {
      test_catalogue tests;
      if (context == L"ctx") tests[L"t1"] = test;
      return tests;
    });
    // The responder is destroyed on return, which ends its download thread before the next run.
    return responder.execute_test(L"ctx", L"t1", stopper);
  }
  packet_responder_test_result run(const test_definition& test) {
    test_stopper stopper;
    return run(test, stopper);
  }

  vrl::testing::TempFolder folder_;
};

TEST_F(PacketResponderTest, ExchangesEndWithTheCodeOfWhatTheServiceAnswered) {
  struct Case {
    const char* what;
    bool tcp;
    std::function<void(int fd)> script;
    std::uint32_t error;
    const wchar_t* message;
  };
  const Case cases[] = {
      {"TCP answer in two pieces", true,
       [](int fd) {
         // The four request bytes are read before answering, so the answer follows the request.
         receive(fd, 4);
         ::send(fd, "po", 2, 0);
         ::send(fd, "ng", 2, 0);
         // Holding the connection open until the client closes shows that the client stops on a
         // complete answer, not on end of stream.
         until_closed(fd);
       },
       0, L""},
      {"UDP answer", false,
       [](int fd) {
         sockaddr_in client{};
         // 16 bytes is more than the four-byte request; the sender's address is kept so the answer
         // can go back to it.
         receive(fd, 16, &client);
         send_to(fd, "pong", client);
       },
       0, L""},
      {"TCP silence", true, [](int fd) { until_closed(fd); }, 1460,
       L"Communication with packet-responder timed out."},
      {"UDP silence", false,
       [](int fd) {
         sockaddr_in client{};
         // The request is read but never answered, so the 300 ms limit ends the wait.
         receive(fd, 16, &client);
       },
       1460, L"Communication with packet-responder timed out."},
      {"TCP short answer, then closed", true,
       [](int fd) {
         // Two of the four expected bytes, then the script returns and the connection closes; that
         // gives 1236 rather than a timeout.
         receive(fd, 4);
         ::send(fd, "po", 2, 0);
       },
       1236, L"Connection to packet-responder has been closed."},
      {"TCP one byte differs", true,
       [](int fd) {
         // The answer has the expected length with one byte changed, which ends the test with 13
         // while the connection is still open.
         receive(fd, 4);
         ::send(fd, "pobg", 4, 0);
         until_closed(fd);
       },
       13, L"Packet responder returned unexpected content"},
      {"UDP one byte differs", false,
       [](int fd) {
         sockaddr_in client{};
         receive(fd, 16, &client);
         // Only the case of one letter differs, and that is already unexpected content.
         send_to(fd, "pOng", client);
       },
       13, L"Packet responder returned unexpected content"},
      {"UDP datagram from another address ignored", false,
       [](int fd) {
         sockaddr_in client{};
         receive(fd, 16, &client);
         const int other = bound_socket(SOCK_DGRAM, "127.0.0.2");
         send_to(other, "evil", client);
         ::close(other);
         send_to(fd, "pong", client);
       },
       0, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer per case; its destructor runs at the end of the iteration, after the responder
    // has closed its side.
    Peer peer(c.tcp, c.script);
    // A 300 ms limit keeps the silent cases short.
    const packet_responder_test_result r = run(exchange_test(c.tcp, peer.port(), 300));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(PacketResponderTest, UdpExchangesFollowTheServicesNewPort) {
  // The second request reaches the test through a promise, read after the responder has finished.
  std::promise<std::string> second_request;
  Peer peer(false, [&](int fd) {
    sockaddr_in client{};
    receive(fd, 16, &client);
    // The answer comes from a new socket on the same address but another port. The client must
    // send its next request to that port, or `moved` never receives it.
    const int moved = bound_socket(SOCK_DGRAM, "127.0.0.1");
    send_to(moved, "pong", client);
    second_request.set_value(receive(moved, 16, &client));
    send_to(moved, "done", client);
    ::close(moved);
  });
  test_definition test = exchange_test(false, peer.port());
  // A second exchange on the same connection: "again" must go to the new port and "done" come back
  // from it.
  test.connections[0].exchanges.push_back({{b("again")}, {b("done")}});
  const packet_responder_test_result r = run(test);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(second_request.get_future().get(), "again");
}

TEST_F(PacketResponderTest, StopEndsEitherWaitWith1223) {
  const std::wstring cancelled = L"Cancel has been requested during test execution.";
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "waiting for a TCP answer" : "waiting for a UDP answer");
    test_stopper stopper;
    // The peer stops the test only after the request has arrived, so the stop lands while the
    // responder waits for the answer.
    Peer peer(tcp, [&](int fd) {
      if (tcp) {
        receive(fd, 4);
        stopper.stop();
        // The TCP connection stays open, so only the stop can end the client's wait.
        until_closed(fd);
      } else {
        sockaddr_in client{};
        receive(fd, 16, &client);
        stopper.stop();
      }
    });
    // The limit is far beyond the test's life: only the stop ends the wait.
    const packet_responder_test_result r = run(exchange_test(tcp, peer.port(), 600000), stopper);
    EXPECT_EQ(r.error, 1223u);
    EXPECT_EQ(r.message, cancelled);
  }
  {
    SCOPED_TRACE("waiting for the download");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    test_stopper stopper;
    // The source runs on the download thread: it stops the test and then blocks, so execute_test
    // is still waiting for the download when the stop comes.
    packet_responder responder(nullptr, [&](const std::wstring& context) {
      if (context == L"ctx") {
        stopper.stop();
        released.wait();
      }
      return test_catalogue{};
    });
    const packet_responder_test_result r = responder.execute_test(L"ctx", L"t1", stopper);
    // Released only after execute_test has returned, which shows the stop, not the download, ended
    // the wait; the responder's destructor can then join its thread.
    release.set_value();
    EXPECT_EQ(r.error, 1223u);
    EXPECT_EQ(r.message, cancelled);
  }
}

TEST_F(PacketResponderTest, WithoutATestOrAServiceNothingIsExchanged) {
  test_stopper stopper;
  {
    SCOPED_TRACE("empty catalogue");
    // With no source the catalogue stays empty, so the test is not found and the message names the
    // context and id.
    packet_responder responder(nullptr);
    const packet_responder_test_result r = responder.execute_test(L"ctx", L"t1", stopper);
    EXPECT_EQ(r.error, 1168u);
    EXPECT_EQ(r.message,
              L"Test hasn't been found in config, most likely not downloaded. Context: ctxID: t1");
  }
  struct Case {
    const char* services;
    std::uint32_t error;
    const wchar_t* message;
  } cases[] = {
      {"", 1168,
       L"No host is configured for the PacketResponder service (section \"Services\" of the "
       L"settings file)."},
      // Refused and quoted, its password hidden.
      {"PacketResponder=ann:S3cret@127.0.0.1\n", 1168,
       L"The setting PacketResponder is not a host: 'ann:***@127.0.0.1'"},
      // Resolved, but no IPv4 address: never the first bytes of an IPv6 one.
      {"PacketResponder=[::1]\n", 11001, L"Couldn't resolve host: ::1"},
  };
  // Each case rewrites the settings and fails at the setting or at the lookup, so port 1 is never
  // connected to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.services);
    configure(c.services);
    const packet_responder_test_result r = run(exchange_test(true, 1), stopper);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(PacketResponderTest, RefusedConnectionGivesItsWinsockCode) {
  // Binding a socket and then closing it gives a loopback port with no listener, so the connect is
  // refused.
  const int closed = bound_socket(SOCK_STREAM, "127.0.0.1");
  const std::uint16_t port = port_of(closed);
  ::close(closed);
  const packet_responder_test_result r = run(exchange_test(true, port));
  EXPECT_EQ(r.error, 10061u);  // WSAECONNREFUSED
  EXPECT_EQ(r.message, L"Failed to connect on packet-responder's socket");
}

// Stops `stopper` after `limit` unless it ends first: a test that would
// otherwise wait without end ends cancelled.
class StopAfter {
 public:
  // The thread waits until the destructor sets done_ or the limit passes; only when the limit
  // passes does it stop the test.
  StopAfter(test_stopper& stopper, std::chrono::seconds limit)
      : thread_([this, &stopper, limit] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) stopper.stop();
        }) {}
  // done_ is set under the mutex before notifying, so the thread cannot miss the wake between
  // checking the flag and waiting.
  ~StopAfter() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// A download that runs out of memory fails as a failed download fails:
// the tests that wait for it end at once as not downloaded, and the next
// download still runs. Memory runs short for the copy of the context, or
// for the words of the warning of a source that failed (the context's
// text): a long context, whose copies alone the refusal of their size
// takes.
TEST_F(PacketResponderTest, ADownloadShortOfMemoryEndsItsTestsAsNotDownloaded) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  static const std::wstring context(20000, L'c');
  const std::wstring not_downloaded =
      L"Test hasn't been found in config, most likely not downloaded. Context: " + context +
      L"ID: t1";
  struct Case {
    const char* name;
    catalogue_source source;
  };
  const Case cases[] = {
      {"the context's copy",
       [](const std::wstring& asked) {
         // The first download arms the refusal for the next one's copy.
         if (asked == L"network-diagnostics")
           vrl::testing::RefusedAllocation::arm(context.size() * sizeof(wchar_t));
         return test_catalogue{};
       }},
      {"the failed source's warning",
       [](const std::wstring& asked) {
         if (asked != context) return test_catalogue{};
         const std::runtime_error unreadable("unreadable");
         // Armed with the context's length, 20000, only after the exception object is built, so
         // building it is not the allocation that gets refused.
         vrl::testing::RefusedAllocation::arm(context.size());
         throw unreadable;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_stopper stopper;
    // If the responder would wait forever, the stop after 20 s ends execute_test with 1223, which
    // fails the checks instead of hanging.
    const StopAfter bound(stopper, std::chrono::seconds(20));
    packet_responder responder(nullptr, c.source);
    packet_responder_test_result r = responder.execute_test(context, L"t1", stopper);
    EXPECT_EQ(r.error, 1168u);
    // Compared with == and only the first 60 characters printed, because the full message holds
    // 20000 characters of context.
    EXPECT_TRUE(r.message == not_downloaded) << unicode::wide_to_utf8(r.message.substr(0, 60));
    // A second context on the same responder shows the download thread still serves requests after
    // the failure.
    r = responder.execute_test(L"next", L"t1", stopper);
    EXPECT_EQ(r.error, 1168u);
  }
}

}  // namespace
}  // namespace vrl::net_diag
