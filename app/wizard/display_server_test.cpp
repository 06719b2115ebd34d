// Who serves a TCP connection, from the sockets of the peer's port as the
// kernel's socket diagnostics list them, and whether a display opens on the
// kernel's own word for connections of this process's and of servers of
// other accounts (root needed for those), with the login manager's records
// made by the test (testing/login_records.h).
#include "app/wizard/display_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment_user.h"
#include "platform/testing/tcp_listener.h"
#include "platform/testing/temp_paths.h"
#include "platform/unique_fd.h"
#include "testing/login_records.h"

namespace vrl {
namespace {

// `address` (IPv4 or IPv6, as written) and `port`.
TcpEnd End(const std::string& address, std::uint16_t port) {
  const auto target = vrl::testing::tcp_target_of(address, port);
  EXPECT_TRUE(target) << address;
  return target ? target->end : TcpEnd{};
}

// A socket of `family` listening at `at`, owned by `uid`.
platform::tcp_socket Listening(sa_family_t family, const TcpEnd& at, uid_t uid) {
  platform::tcp_socket s;
  s.family = family;
  s.local = at;
  s.listening = true;
  s.uid = uid;
  return s;
}

// A socket of `family` at `local` connected to `remote`; the server's end
// of a connection not accepted yet has root as its owner, whoever listens.
platform::tcp_socket Connected(sa_family_t family, const TcpEnd& local, const TcpEnd& remote) {
  platform::tcp_socket s;
  s.family = family;
  s.local = local;
  s.remote = remote;
  return s;
}

TEST(ServerOfTcpConnection, TheListenersOwnerWhereTheServerIsOnThisMachine) {
  const TcpEnd client4 = End("127.0.0.1", 54321);
  const TcpEnd server4 = End("127.0.0.1", 6010);
  const TcpEnd client6 = End("::1", 54321);
  const TcpEnd server6 = End("::1", 6010);
  const platform::tcp_socket serverEnd4 = Connected(AF_INET, server4, client4);
  const std::optional<std::uint32_t> lo = 1;
  const struct {
    const char* what;
    std::vector<platform::tcp_socket> sockets;
    TcpEnd local;
    TcpEnd peer;
    bool onThisMachine;
    std::optional<uid_t> uid;
  } cases[] = {
      {"IPv4's any address",
       {Listening(AF_INET, End("0.0.0.0", 6010), 1000), serverEnd4},
       client4,
       server4,
       true,
       1000},
      {"a listener of another address and one of another port do not count",
       {Listening(AF_INET, End("127.0.0.2", 6010), 666),
        Listening(AF_INET, End("127.0.0.1", 6011), 667), Listening(AF_INET, server4, 1000),
        serverEnd4},
       client4,
       server4,
       true,
       1000},
      {"IPv6's any address takes IPv4, the server's end an IPv6 socket",
       {Listening(AF_INET6, End("::", 6010), 1000), Connected(AF_INET6, server4, client4)},
       client4,
       server4,
       true,
       1000},
      {"IPv6",
       {Listening(AF_INET6, server6, 1000), Connected(AF_INET6, server6, client6)},
       client6,
       server6,
       true,
       1000},
      {"the listener on the address itself before a wildcard one of another owner",
       {Listening(AF_INET, server4, 1000), serverEnd4, Listening(AF_INET6, End("::", 6010), 1001)},
       client4,
       server4,
       true,
       1000},
      {"listeners of two owners that may both take it",
       {Listening(AF_INET, End("0.0.0.0", 6010), 1000), serverEnd4,
        Listening(AF_INET6, End("::", 6010), 1001)},
       client4,
       server4,
       true,
       std::nullopt},
      {"no listener any longer", {serverEnd4}, client4, server4, true, std::nullopt},
      {"a loopback address without the server's end",
       {Listening(AF_INET, server4, 1000)},
       client4,
       server4,
       true,
       std::nullopt},
      {"another host",
       {Listening(AF_INET, End("0.0.0.0", 6010), 1000)},
       End("192.0.2.1", 54321),
       End("192.0.2.7", 6010),
       false,
       std::nullopt},
      {"another host on a port this machine listens on too",
       {Listening(AF_INET, End("0.0.0.0", 6010), 1000),
        Connected(AF_INET, End("10.0.0.1", 54321), End("10.0.0.7", 6010))},
       End("10.0.0.1", 54321),
       End("10.0.0.7", 6010),
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TcpServer server = ServerOfTcpConnection(c.sockets, c.local, c.peer, lo);
    EXPECT_EQ(server.on_this_machine, c.onThisMachine);
    EXPECT_EQ(server.uid, c.uid);
  }
}

// A connection to a socket of this process's that listens on the loopback
// address of `family`, and the socket it was accepted as; all none where
// the family has no loopback here.
struct Loopback {
  platform::unique_fd listening;
  platform::unique_fd client;
  platform::unique_fd accepted;
};
Loopback ConnectOverLoopback(int family) {
  Loopback l;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  l.listening.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  l.client.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto* any = reinterpret_cast<sockaddr*>(&address);
  if (!l.listening || !l.client || ::bind(l.listening.get(), any, length) != 0 ||
      ::listen(l.listening.get(), 1) != 0 || ::getsockname(l.listening.get(), any, &length) != 0 ||
      ::connect(l.client.get(), any, length) != 0)
    return {};
  l.accepted.reset(::accept4(l.listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return l;
}

// Connections whose server is this process, which serves this run whoever
// runs the test: a Unix socket's peer, and a TCP listener on loopback of
// IPv4 and IPv6. Once the TCP listener is gone, whose server the accepted
// connection reaches cannot be told: it is refused.
TEST(DisplayRefusal, TheServersOwnerOnThisMachineDecidesAndOneThatCannotBeToldIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const platform::unique_fd unixClient(pair[0]);
  const platform::unique_fd unixServer(pair[1]);
  EXPECT_EQ(DisplayRefusal(unixClient.get(), ":5"), "");
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Loopback l = ConnectOverLoopback(family);
    if (!l.accepted && family == AF_INET6) {
      std::cout << "IPv6 left out: no loopback of IPv6 here\n";
      continue;
    }
    ASSERT_TRUE(l.accepted);
    EXPECT_EQ(DisplayRefusal(l.client.get(), "localhost:5"), "");
    l.listening.reset();
    EXPECT_EQ(DisplayRefusal(l.client.get(), "localhost:5"),
              "The wizard cannot open the display \"localhost:5\": which account serves it "
              "cannot be told.");
  }
}

// However DISPLAY names a display of this machine, as X's libraries reach
// it, its number; none for another host's and for what names no X display.
TEST(LocalDisplayNumber, ADisplayOfThisMachineByAnyOfItsNames) {
  const struct {
    const char* name;
    std::optional<unsigned> number;
  } cases[] = {
      {":0", 0},
      {":0.0", 0},
      {"unix:0", 0},
      {"unix/unix:0", 0},
      {"localhost:0", 0},
      {"LocalHost:0.1", 0},
      {"tcp/localhost:0", 0},
      {"127.0.0.1:0", 0},
      {"127.1.2.3:0", 0},
      {"[::1]:0", 0},
      {"::1:0", 0},
      {"[::ffff:127.0.0.1]:0", 0},
      {"inet6/[::1]:0", 0},
      {"caddiwex-host:0", 0},
      {"Caddiwex-Host:0", 0},
      {":12", 12},
      {"localhost:10.0", 10},
      {"other-host:0", std::nullopt},
      {"caddiwex-host.example:0", std::nullopt},
      {"192.0.2.7:0", std::nullopt},
      {"[::2]:0", std::nullopt},
      {"[2001:db8::1]:0", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {":x", std::nullopt},
      {":0.", std::nullopt},
      {":0.x", std::nullopt},
      {":-1", std::nullopt},
      {"wayland-0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalDisplayNumber(c.name, "caddiwex-host"), c.number);
  }
}

constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 65533;

// Whose display servers serve a run: root's and the run's user's, and
// where the evidence of a root run names no one user, root's alone.
TEST(ServesThisRun, RootsAndTheRunsUsersAlone) {
  const platform::run_starter user{platform::fs_identity{kUser, kUser, {}}, "the test's user"};
  const platform::run_starter noOne{std::nullopt, "SUDO_UID is not a user id"};
  const uid_t own = ::geteuid();
  const uid_t notOwn = own == kThird ? kUser : kThird;
  const struct {
    const char* what;
    std::optional<platform::run_starter> starter;
    std::vector<std::pair<uid_t, bool>> serves;
  } cases[] = {
      {"a run the user started", user, {{0, true}, {kUser, true}, {kThird, false}}},
      {"a run whose evidence names no one user",
       noOne,
       {{0, true}, {kUser, false}, {kThird, false}}},
      {"this process's own run", std::nullopt, {{0, true}, {own, true}, {notOwn, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::scoped_environment_user run(std::nullopt, c.starter);
    for (const auto& [uid, serves] : c.serves) EXPECT_EQ(ServesThisRun(uid), serves) << uid;
  }
}

// A display server's stand-in in a child process: a Unix socket listening
// under an abstract name as `uid` with the primary group `gid` and no
// other groups, the credentials the kernel gives its clients.
class ServerAs {
 public:
  ServerAs(uid_t uid, gid_t gid) {
    static int made = 0;
    name_ = "vrl-display-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      const platform::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address = Address();
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || !fd ||
          ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0 ||
          ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), Length()) != 0 ||
          ::listen(fd.get(), 8) != 0 || ::write(ready[1], "r", 1) != 1)
        ::_exit(1);
      for (;;) ::close(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ServerAs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerAs(const ServerAs&) = delete;
  ServerAs& operator=(const ServerAs&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // A connection to it; none where it cannot be made.
  platform::unique_fd Connect() const {
    platform::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = Address();
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), Length()) != 0) return {};
    return fd;
  }

 private:
  sockaddr_un Address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name_.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    return address;
  }
  socklen_t Length() const {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
  }

  std::string name_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The server's account is its uid, not its primary group: in a run that
// the user started, the user's own server with the group "users" (100)
// opens, and another account's whose primary group has the user's number
// does not.
TEST(DisplayRefusal, TheServersAccountIsItsUidWhateverItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run servers of other accounts";
  const platform::scoped_environment_user run(
      std::nullopt, platform::run_starter{platform::fs_identity{kUser, kUser, {}}, "test"});
  const ServerAs users(kUser, 100);
  const ServerAs thirds(kThird, kUser);
  ASSERT_TRUE(users.ok() && thirds.ok());
  EXPECT_EQ(DisplayRefusal(users.Connect().get(), ":5"), "");
  EXPECT_EQ(DisplayRefusal(thirds.Connect().get(), ":6"),
            "The wizard cannot open the display \":6\": another account serves it (uid 65533).");
}

// Root's display server with the login manager's records: a session of
// another account on its display (whichever name of this machine the
// record or DISPLAY gives it), or root's server in such a session (startx
// through a root wrapper), makes it that account's. Root's and the run's
// user's sessions leave it root's, and so do another host's display of
// the same number, a session on another display, and a server no record
// gives to anyone. The records count for root's server alone: the run's
// user's own server opens whoever's session its display is recorded for.
TEST(DisplayRefusal, RootsServerIsAnotherAccountsWhereItsSessionIsOnIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to put login records of its own in place";
  const testing::ScratchFolder dir("vrl_display_records_");
  ASSERT_FALSE(dir.path().empty());
  const std::string records = dir.path("records");
  const std::string other = "another account's session is on it (uid 65533).";
  // The run, a DISPLAY name, the server, and what is said after the
  // display's name; empty: it opens.
  enum class Run { startedByTheUser, startedByNoOne, rootsOwn };
  enum class Server { roots, rootsInAThirdsSession, users };
  const struct {
    Run run;
    std::string display;
    Server server;
    std::string said;
  } cases[] = {
      {Run::startedByTheUser, ":7", Server::roots, other},
      {Run::startedByTheUser, "unix:8.0", Server::roots, other},
      {Run::startedByTheUser, "localhost:9", Server::roots, other},
      {Run::startedByTheUser, ":10", Server::roots, ""},
      {Run::startedByTheUser, ":11", Server::roots, ""},
      {Run::startedByTheUser, ":12", Server::roots, ""},
      {Run::startedByTheUser, ":13", Server::roots, ""},
      {Run::startedByTheUser, ":13", Server::rootsInAThirdsSession, other},
      {Run::startedByTheUser, ":7", Server::users, ""},
      {Run::startedByNoOne, ":10", Server::roots,
       "another account's session is on it (uid 65534)."},
      {Run::rootsOwn, ":10", Server::roots, "another account's session is on it (uid 65534)."},
      {Run::rootsOwn, ":11", Server::roots, ""},
  };
  const testing::RecordsRun result = testing::run_with_login_records(
      dir.path(),
      [&] {
        return testing::write_login_session(records, "c1", kThird, ":7") &&
               testing::write_login_session(records, "2", kThird, ":8") &&
               testing::write_login_session(records, "3", kThird, "127.0.0.1:9.0") &&
               testing::write_login_session(records, "4", kUser, "unix:10") &&
               testing::write_login_session(records, "5", 0, ":11") &&
               testing::write_login_session(records, "6", kThird, "other-host:12") &&
               testing::write_login_session(records, "7", kThird, ":14") &&
               testing::write_login_session(records, "8", kThird, "");
      },
      [&] {
        std::vector<std::string> said;
        const ServerAs roots(0, 0);
        const ServerAs rootsInAThirdsSession(0, 0);
        const ServerAs users(kUser, kUser);
        if (!roots.ok() || !rootsInAThirdsSession.ok() || !users.ok() ||
            !testing::put_in_login_session(rootsInAThirdsSession.pid(), kThird, "8",
                                           dir.path("cgroup")))
          return said;
        for (const auto& c : cases) {
          std::optional<platform::run_starter> starter;
          if (c.run == Run::startedByTheUser)
            starter = platform::run_starter{platform::fs_identity{kUser, kUser, {}}, "test"};
          if (c.run == Run::startedByNoOne) starter = platform::run_starter{std::nullopt, "test"};
          const platform::scoped_environment_user run(std::nullopt, starter);
          const ServerAs& server = c.server == Server::roots   ? roots
                                   : c.server == Server::users ? users
                                                               : rootsInAThirdsSession;
          said.push_back(DisplayRefusal(server.Connect().get(), c.display));
        }
        return said;
      });
  if (!result.ran) GTEST_SKIP() << "needs a mount namespace of its own: " << result.why;
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.lines.size(), std::size(cases)) << "the servers did not start";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].display);
    EXPECT_EQ(result.lines[i], cases[i].said.empty()
                                   ? ""
                                   : "The wizard cannot open the display \"" + cases[i].display +
                                         "\": " + cases[i].said);
  }
}

}  // namespace
}  // namespace vrl
