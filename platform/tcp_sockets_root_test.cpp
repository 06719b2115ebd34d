// Which listener the kernel hands a connection to, against what the
// socket diagnostics read of the same sockets and listeners_taking make of
// them: listeners of two accounts on one port, bound to the connection's
// own address and to the any address, of IPv4 and IPv6, IPv6 alone or not,
// held to links or not, in a network namespace of the test's own with a
// veth pair (vrl-ta holds 10.9.0.1 and fd09::1, vrl-tb 10.9.1.1). The
// kernel lets two owners listen on one port for one connection only where
// one takes IPv6 alone or their sockets are held to different links, but
// root may move a listening socket to another link.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/tcp_sockets.h"
#include "platform/testing/netlink_root_test_support.h"
#include "platform/testing/tcp_listener.h"
#include "platform/unique_fd.h"
#include "testing/netns.h"

namespace vrl::platform {
namespace {

using vrl::testing::tcp_listener_spec;

constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 65533;

TEST(TcpSocketsRoot, TheListenersTakingAConnectionAreTheOwnersOfTheOneTheKernelHandsItTo) {
  const struct {
    const char* what;
    std::vector<tcp_listener_spec> listeners;
    const char* to;
    std::optional<uid_t> owner;  // of the listener that takes it; none: refused
  } cases[] = {
      {"IPv6 alone on the wildcard beside IPv4 on the address itself",
       {{AF_INET6, "::", kOther, true}, {AF_INET, "127.0.0.1", kUser}},
       "127.0.0.1",
       kUser},
      {"the same, over IPv6",
       {{AF_INET6, "::", kOther, true}, {AF_INET, "127.0.0.1", kUser}},
       "::1",
       kOther},
      {"IPv6 alone on the wildcard beside IPv4's wildcard",
       {{AF_INET, "0.0.0.0", kUser}, {AF_INET6, "::", kOther, true}},
       "127.0.0.1",
       kUser},
      {"a dual-stack wildcard alone", {{AF_INET6, "::", kOther}}, "127.0.0.1", kOther},
      {"IPv4 alone, over IPv6", {{AF_INET, "0.0.0.0", kUser}}, "::1", std::nullopt},
      {"IPv6 on the IPv4 address itself beside IPv6 alone on the wildcard",
       {{AF_INET6, "::ffff:127.0.0.1", kUser}, {AF_INET6, "::", kOther, true}},
       "127.0.0.1",
       kUser},
      {"the address itself held to another link than the wildcard",
       {{AF_INET, "127.0.0.1", kOther, false, "vrl-ta"}, {AF_INET, "0.0.0.0", kUser, false, "lo"}},
       "127.0.0.1",
       kUser},
      {"the wildcard held to the link that holds the address",
       {{AF_INET, "0.0.0.0", kOther, false, "vrl-ta"}, {AF_INET, "127.0.0.1", kUser, false, "lo"}},
       "10.9.0.1",
       kOther},
      {"the same, to the address itself on its link",
       {{AF_INET, "0.0.0.0", kOther, false, "vrl-ta"}, {AF_INET, "127.0.0.1", kUser, false, "lo"}},
       "127.0.0.1",
       kUser},
      {"an address held to a link that does not hold it",
       {{AF_INET, "10.9.0.1", kOther, false, "vrl-tb"},
        {AF_INET, "0.0.0.0", kUser, false, "vrl-ta"}},
       "10.9.0.1",
       kUser},
      {"IPv6: the wildcard held to the link that holds the address",
       {{AF_INET6, "::", kOther, true, "vrl-ta"}, {AF_INET6, "::1", kUser, true, "lo"}},
       "fd09::1",
       kOther},
      {"IPv6: ::1 on its link beside the wildcard held to another",
       {{AF_INET6, "::", kOther, true, "vrl-ta"}, {AF_INET6, "::1", kUser, true, "lo"}},
       "::1",
       kUser},
      // Two owners on one link only where root moved a socket there once it
      // listened.
      {"the address itself before a wildcard held to the same link",
       {{AF_INET, "127.0.0.1", kUser, false, "lo"},
        {AF_INET, "0.0.0.0", kOther, false, "vrl-ta", false, "lo"}},
       "127.0.0.1",
       kUser},
      {"the address itself held to no link before a wildcard held to the link",
       {{AF_INET, "0.0.0.0", kUser, false, "lo"},
        {AF_INET, "127.0.0.1", kOther, false, "vrl-ta", false, ""}},
       "127.0.0.1",
       kOther},
      {"SO_REUSEPORT sockets of one owner, held to the link and to none",
       {{AF_INET, "0.0.0.0", kUser, false, "lo", true},
        {AF_INET, "0.0.0.0", kUser, false, "", true}},
       "127.0.0.1",
       kUser},
  };
  const auto run = vrl::testing::run_in_private_network([&] {
    using vrl::testing::ip;
    CHECK_OR_RETURN(1, ip("link add vrl-ta type veth peer name vrl-tb") &&
                           ip("link set vrl-ta up") && ip("link set vrl-tb up") &&
                           ip("addr add 10.9.0.1/24 dev vrl-ta") &&
                           ip("-6 addr add fd09::1/64 dev vrl-ta nodad") &&
                           ip("addr add 10.9.1.1/24 dev vrl-tb"));
    int failed = 0;
    std::uint16_t port = 6100;
    for (const auto& c : cases) {
      ++port;
      const auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", c.what, why.c_str());
        failed = 2;
      };
      std::vector<platform::unique_fd> listening;
      std::vector<pollfd> ready;
      for (const tcp_listener_spec& spec : c.listeners) {
        listening.push_back(vrl::testing::listen_tcp_as(spec, port));
        if (!listening.back()) fail(std::string("cannot listen: ") + std::strerror(errno));
        ready.push_back({listening.back().get(), POLLIN, 0});
      }
      const vrl::testing::tcp_target to = vrl::testing::tcp_target_of(c.to, port).value();
      const platform::unique_fd client(
          ::socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const bool connected =
          client &&
          ::connect(client.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0;
      std::optional<uid_t> took;
      if (connected) {
        const int waited =
            static_cast<int>(std::chrono::milliseconds(vrl::testing::kLabAnswerWait).count());
        if (::poll(ready.data(), ready.size(), waited) > 0) {
          for (std::size_t i = 0; i < ready.size(); ++i)
            if ((ready[i].revents & POLLIN) != 0) took = c.listeners[i].owner;
        }
      }
      if (took != c.owner) fail("the kernel handed it to another listener");
      std::vector<tcp_socket> sockets;
      if (read_tcp_sockets(port, sockets) != 0) fail("cannot read the sockets");
      const std::vector<tcp_socket> taking =
          listeners_taking(sockets, to.end, arrival_link(to.end.address));
      std::string owners;
      for (const tcp_socket& s : taking) owners += " " + std::to_string(s.uid);
      if (took ? taking.empty() : !taking.empty()) fail("taken by:" + owners);
      for (const tcp_socket& s : taking)
        if (s.uid != took) fail("taken by:" + owners);
    }
    return failed;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// The processes that hold a listening socket are those with a descriptor
// of it, as the socket diagnostics name it by its inode: this process, a
// child that inherited it, none once both closed it. An ordinary user, who
// cannot read root's descriptors, is told that it cannot be known. In a pid
// namespace of the test's own, where root reads every process's.
TEST(TcpSocketsRoot, TheProcessesHoldingASocketAreThoseWithADescriptorOfItAsRootSeesThem) {
  const auto failed = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
  };
  const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_mounts(
      [] { return true; },
      [&] {
        unique_fd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        std::vector<tcp_socket> sockets;
        struct stat file {};
        if (!listening ||
            ::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listening.get(), 1) != 0 ||
            ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            read_tcp_sockets(ntohs(address.sin_port), sockets) != 0 ||
            ::fstat(listening.get(), &file) != 0)
          return failed("no listener");
        if (sockets.size() != 1 || sockets[0].inode != file.st_ino)
          return failed("the diagnostics do not name the socket's inode");
        const std::uint64_t inode = file.st_ino;
        if (processes_holding_socket(inode) != std::vector<pid_t>{::getpid()})
          return failed("not this process alone");

        // A child that holds it too, until the pipe closes.
        int hold[2];
        if (::pipe2(hold, O_CLOEXEC) != 0) return failed("no pipe");
        const pid_t child = ::fork();
        if (child == 0) {
          char c = 0;
          ::close(hold[1]);
          (void)::read(hold[0], &c, 1);
          ::_exit(0);
        }
        ::close(hold[0]);
        std::optional<std::vector<pid_t>> both = processes_holding_socket(inode);
        if (both) std::sort(both->begin(), both->end());
        std::vector<pid_t> expected = {::getpid(), child};
        std::sort(expected.begin(), expected.end());
        if (both != expected) return failed("not this process and its child");

        // An ordinary user: 1 where it cannot be told, 0 where it could;
        // also where /proc hides root's processes from it (hidepid).
        for (const char* proc : {"", "hidepid=2"}) {
          if (*proc != '\0' && ::mount(nullptr, "/proc", nullptr,
                                       MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, proc) != 0)
            return failed("cannot hide processes");
          const pid_t user = ::fork();
          if (user == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
              ::_exit(2);
            ::_exit(processes_holding_socket(inode) ? 0 : 1);
          }
          int status = 0;
          if (::waitpid(user, &status, 0) != user || !WIFEXITED(status) || WEXITSTATUS(status) != 1)
            return failed(*proc == '\0' ? "an ordinary user was told who holds root's socket"
                                        : "hidden processes were taken for none");
        }

        ::close(hold[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        listening.reset();
        if (processes_holding_socket(inode) != std::vector<pid_t>{})
          return failed("a closed socket is still held");
        return 0;
      },
      true);
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform
