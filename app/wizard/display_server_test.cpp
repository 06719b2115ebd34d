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
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <span>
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
// under an abstract name, or with `tcp` a TCP socket on 127.0.0.1 at a port
// the kernel picks (or `reusedPort`, shared through SO_REUSEPORT with a
// socket of root's there), as `uid` with the primary group `gid` and no
// other groups, the credentials the kernel gives its clients. With
// `twoHolders`, a second process of its holds the socket too.
class ServerAs {
 public:
  ServerAs(uid_t uid, gid_t gid, bool tcp = false, std::uint16_t reusedPort = 0,
           bool twoHolders = false)
      : tcp_(tcp), port_(reusedPort) {
    static int made = 0;
    name_ = "vrl-display-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      const platform::unique_fd fd(
          ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_storage address{};
      socklen_t length = Address(address);
      const int on = 1;
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || !fd ||
          ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0 ||
          (reusedPort != 0 &&
           ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
          ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
          ::listen(fd.get(), 8) != 0 ||
          ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ::_exit(1);
      Ready said{tcp ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port) : std::uint16_t{0},
                 -1};
      if (twoHolders) {
        const pid_t server = ::getpid();
        said.second = ::fork();
        if (said.second == 0) {
          if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != server) ::_exit(1);
          for (;;) ::pause();
        }
      }
      if (::write(ready[1], &said, sizeof said) != sizeof said) ::_exit(1);
      for (;;) ::close(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    ::close(ready[1]);
    Ready said{};
    ok_ = pid_ > 0 && ::read(ready[0], &said, sizeof said) == sizeof said;
    port_ = said.port;
    second_ = said.second;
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
  // The second process that holds its socket; -1: none.
  pid_t second() const { return second_; }
  // Over TCP, the display whose port it listens on: "127.0.0.1:<port - 6000>".
  std::string TcpDisplay() const { return "127.0.0.1:" + std::to_string(port_ - 6000); }
  // A connection to it; none where it cannot be made.
  platform::unique_fd Connect() const {
    platform::unique_fd fd(::socket(tcp_ ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    const socklen_t length = Address(address);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
    return fd;
  }

 private:
  // What the server's child says once it listens.
  struct Ready {
    std::uint16_t port;
    pid_t second;
  };

  socklen_t Address(sockaddr_storage& storage) const {
    if (tcp_) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4.sin_port = htons(port_);
      return sizeof v4;
    }
    auto& address = reinterpret_cast<sockaddr_un&>(storage);
    address.sun_family = AF_UNIX;
    name_.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
  }

  bool tcp_;
  std::uint16_t port_;
  std::string name_;
  pid_t pid_ = -1;
  pid_t second_ = -1;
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

// The kinds of run: one the user started (sudo, plain or -E: the display's
// check is the same), one whose evidence names no one user, root's own, and
// the user's own (an ordinary process of the user's).
enum class RunKind { startedByTheUser, startedByNoOne, rootsOwn, usersOwn };

// What DisplayRefusal says to `run` of `server` reached as `display`, from
// a child process of that run's own; "(no connection)" where the server
// could not be reached.
std::string RefusalIn(RunKind run, const ServerAs& server, const std::string& display) {
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(said[0]);
    std::optional<platform::run_starter> starter;
    if (run == RunKind::startedByTheUser)
      starter = platform::run_starter{platform::fs_identity{kUser, kUser, {}}, "test"};
    if (run == RunKind::startedByNoOne) starter = platform::run_starter{std::nullopt, "test"};
    if (run == RunKind::usersOwn &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
         ::setresuid(kUser, kUser, kUser) != 0))
      ::_exit(1);
    const platform::scoped_environment_user scoped(std::nullopt, starter);
    const platform::unique_fd fd = server.Connect();
    const std::string sentence = fd ? DisplayRefusal(fd.get(), display) : "(no connection)";
    ::_exit(::write(said[1], sentence.data(), sentence.size()) ==
                    static_cast<ssize_t>(sentence.size())
                ? 0
                : 1);
  }
  ::close(said[1]);
  std::string sentence;
  char buffer[512];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;)
    sentence.append(buffer, static_cast<std::size_t>(n));
  ::close(said[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? sentence : "(the run failed)";
}

// Root's display server opens for a run only on evidence that only root and
// the run's account can write, in every kind of run: its process in a
// session of the run's account (over TCP, every process that holds the
// listener the kernel hands the connection to, which root alone can tell),
// or a session of the run's account, not a closing one, on its display
// (compared by number, however the record names it). Another account's
// records decide nothing: the third account's session on a display manager's
// server whose record its owner moved to another display, emptied, or
// followed by a UID line of the user's is refused in every run, as root's
// server in the third account's session is, over a Unix socket and over
// TCP; and the third account's record naming the user's display does not
// close it. Where the machine keeps records, root's server with no such
// evidence (a greeter's, a kiosk's) is refused; where it keeps none, it
// opens. In a pid namespace of the test's own, where root reads every
// process's descriptors.
TEST(DisplayRefusal, RootsServerServesARunOnlyOnEvidenceThatNoOtherAccountCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to put login records of its own in place";
  const testing::ScratchFolder dir("vrl_display_records_");
  ASSERT_FALSE(dir.path().empty());
  const std::string records = dir.path("records");
  enum class Server {
    roots,
    inThirds,
    inUsers,
    inRoots,
    tcpInThirds,
    tcpInUsers,
    tcpInUsersAndThirds,
    tcpInUsersBesideUnseen,
    tcp
  };
  struct Case {
    const char* what;
    RunKind run;
    std::string display;  // "tcp": the TCP server's
    Server server;
    bool opens;
  };
  const Case kept[] = {
      {"the third's record moved", RunKind::startedByTheUser, ":20", Server::roots, false},
      {"the third's record moved", RunKind::usersOwn, ":20", Server::roots, false},
      {"the third's record moved", RunKind::rootsOwn, ":20", Server::roots, false},
      {"the third's record emptied", RunKind::startedByTheUser, ":21", Server::roots, false},
      {"the third's record emptied", RunKind::usersOwn, ":21", Server::roots, false},
      {"the third's record emptied", RunKind::rootsOwn, ":21", Server::roots, false},
      {"the third's record with the user's UID", RunKind::startedByTheUser, ":22", Server::roots,
       false},
      {"the third's record with the user's UID", RunKind::usersOwn, ":22", Server::roots, false},
      {"the third's record with the user's UID", RunKind::rootsOwn, ":22", Server::roots, false},
      {"the user's own session beside the third's record", RunKind::startedByTheUser, ":23",
       Server::roots, true},
      {"the user's own session beside the third's record", RunKind::usersOwn, ":23", Server::roots,
       true},
      {"the user's session, root's own run", RunKind::rootsOwn, ":23", Server::roots, false},
      {"the user's session, a run of no one", RunKind::startedByNoOne, ":23", Server::roots, false},
      {"the user's closing session", RunKind::startedByTheUser, ":24", Server::roots, false},
      {"the user's session by another name", RunKind::startedByTheUser, "unix:25.0", Server::roots,
       true},
      {"root's own session", RunKind::rootsOwn, ":26", Server::roots, true},
      {"root's own session, a run of no one", RunKind::startedByNoOne, ":26", Server::roots, true},
      {"root's own session, a run the user started", RunKind::startedByTheUser, ":26",
       Server::roots, false},
      {"a greeter's or a kiosk's", RunKind::startedByTheUser, ":27", Server::roots, false},
      {"in the third's session", RunKind::startedByTheUser, ":30", Server::inThirds, false},
      {"in the third's session", RunKind::usersOwn, ":30", Server::inThirds, false},
      {"in the third's session", RunKind::rootsOwn, ":30", Server::inThirds, false},
      {"in the user's session", RunKind::startedByTheUser, ":30", Server::inUsers, true},
      {"in the user's session", RunKind::usersOwn, ":30", Server::inUsers, true},
      {"in the user's session", RunKind::rootsOwn, ":30", Server::inUsers, false},
      {"in root's session", RunKind::rootsOwn, ":30", Server::inRoots, true},
      {"in root's session", RunKind::startedByTheUser, ":30", Server::inRoots, false},
      {"over TCP in the third's session", RunKind::startedByTheUser, "tcp", Server::tcpInThirds,
       false},
      {"over TCP in the third's session", RunKind::rootsOwn, "tcp", Server::tcpInThirds, false},
      {"over TCP in the third's session", RunKind::usersOwn, "tcp", Server::tcpInThirds, false},
      {"over TCP in the user's session", RunKind::startedByTheUser, "tcp", Server::tcpInUsers,
       true},
      // Root's descriptors are not the user's to read.
      {"over TCP in the user's session", RunKind::usersOwn, "tcp", Server::tcpInUsers, false},
      {"over TCP in the user's session", RunKind::rootsOwn, "tcp", Server::tcpInUsers, false},
      {"over TCP held in the user's session and in the third's", RunKind::startedByTheUser, "tcp",
       Server::tcpInUsersAndThirds, false},
      {"over TCP in the user's session beside a listener held where no process here shows it",
       RunKind::startedByTheUser, "tcp", Server::tcpInUsersBesideUnseen, false},
  };
  const Case none[] = {
      {"no records", RunKind::startedByTheUser, ":20", Server::roots, true},
      {"no records", RunKind::usersOwn, ":20", Server::roots, true},
      {"no records", RunKind::rootsOwn, ":20", Server::roots, true},
      {"no records", RunKind::startedByNoOne, ":20", Server::roots, true},
      {"no records, over TCP", RunKind::startedByTheUser, "tcp", Server::tcp, true},
  };
  // The lines of `cases`, each "<display> opens" or "<display>: <sentence>".
  const auto refusals = [](std::span<const Case> cases,
                           const std::map<Server, const ServerAs*>& servers) {
    std::vector<std::string> lines;
    for (const auto& c : cases) {
      const ServerAs& server = *servers.at(c.server);
      const std::string display = c.display == "tcp" ? server.TcpDisplay() : c.display;
      const std::string said = RefusalIn(c.run, server, display);
      lines.push_back(std::string(c.what) + " " + std::to_string(static_cast<int>(c.run)) + ": " +
                      (said.empty() ? "opens" : said));
    }
    return lines;
  };
  const auto expected = [](std::span<const Case> cases) {
    std::vector<std::string> lines;
    for (const auto& c : cases)
      lines.push_back(std::string(c.what) + " " + std::to_string(static_cast<int>(c.run)) + ": " +
                      (c.opens ? "opens"
                               : "The wizard cannot open the display \"" +
                                     (c.display == "tcp" ? "127.0.0.1:" : c.display) +
                                     "\": its X server is root's and no session of yours is on "
                                     "it."));
    return lines;
  };
  // The TCP display's number is the port's; it is not known before.
  const auto sameButTcpNumber = [](std::vector<std::string> lines) {
    for (std::string& line : lines)
      if (const std::size_t at = line.find("\"127.0.0.1:"); at != std::string::npos)
        line.erase(at + 11, line.find('"', at + 1) - (at + 11));
    return lines;
  };

  // A listener of root's that a process outside the test's pid namespace
  // holds, on a port that a server in there listens on too.
  const platform::unique_fd unseen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in unseenAt{};
  unseenAt.sin_family = AF_INET;
  unseenAt.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t unseenLength = sizeof unseenAt;
  const int on = 1;
  ASSERT_TRUE(unseen);
  ASSERT_EQ(::setsockopt(unseen.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  ASSERT_EQ(::bind(unseen.get(), reinterpret_cast<sockaddr*>(&unseenAt), unseenLength), 0);
  ASSERT_EQ(::listen(unseen.get(), 1), 0);
  ASSERT_EQ(::getsockname(unseen.get(), reinterpret_cast<sockaddr*>(&unseenAt), &unseenLength), 0);

  const testing::RecordsRun withRecords = testing::run_with_login_records(
      dir.path(),
      [&] {
        // Held outside alone.
        ::close(unseen.get());
        return testing::write_login_session(records, "3", kThird, ":20") &&
               testing::set_login_session_display(records, "3", ":99") &&
               testing::write_login_session(records, "4", kThird, ":21") &&
               testing::set_login_session_display(records, "4", "") &&
               testing::write_login_session(records, "5", kThird, ":22") &&
               testing::set_login_session_display(records, "5",
                                                  ":22\nUID=" + std::to_string(kUser)) &&
               testing::write_login_session(records, "6", kThird, ":23") &&
               testing::write_login_session(records, "7", kUser, ":23") &&
               testing::write_login_session(records, "8", kUser, ":24", "closing") &&
               testing::write_login_session(records, "9", kUser, "localhost:25") &&
               testing::write_login_session(records, "c1", 0, ":26") &&
               testing::write_login_session(records, "c2", kThird, "") &&
               testing::write_login_session(records, "c3", kUser, "") &&
               testing::write_login_session(records, "c4", 0, "");
      },
      [&] {
        const ServerAs roots(0, 0);
        const ServerAs inThirds(0, 0);
        const ServerAs inUsers(0, 0);
        const ServerAs inRoots(0, 0);
        const ServerAs tcpInThirds(0, 0, true);
        const ServerAs tcpInUsers(0, 0, true);
        const ServerAs tcpInUsersAndThirds(0, 0, true, 0, true);
        const ServerAs tcpInUsersBesideUnseen(0, 0, true, ntohs(unseenAt.sin_port));
        for (const ServerAs* server : {&roots, &inThirds, &inUsers, &inRoots, &tcpInThirds,
                                       &tcpInUsers, &tcpInUsersAndThirds, &tcpInUsersBesideUnseen})
          if (!server->ok()) return std::vector<std::string>{"a server did not start"};
        const std::string cgroups = dir.path("cgroup");
        if (!testing::put_in_login_session(inThirds.pid(), kThird, "c2", cgroups + "1") ||
            !testing::put_in_login_session(inUsers.pid(), kUser, "c3", cgroups + "2") ||
            !testing::put_in_login_session(inRoots.pid(), 0, "c4", cgroups + "3") ||
            !testing::put_in_login_session(tcpInThirds.pid(), kThird, "c2", cgroups + "4") ||
            !testing::put_in_login_session(tcpInUsers.pid(), kUser, "c3", cgroups + "5") ||
            !testing::put_in_login_session(tcpInUsersAndThirds.pid(), kUser, "c3", cgroups + "6") ||
            !testing::put_in_login_session(tcpInUsersAndThirds.second(), kThird, "c2",
                                           cgroups + "7") ||
            !testing::put_in_login_session(tcpInUsersBesideUnseen.pid(), kUser, "c3",
                                           cgroups + "8"))
          return std::vector<std::string>{"a server was not put in its session"};
        return refusals(kept, {{Server::roots, &roots},
                               {Server::inThirds, &inThirds},
                               {Server::inUsers, &inUsers},
                               {Server::inRoots, &inRoots},
                               {Server::tcpInThirds, &tcpInThirds},
                               {Server::tcpInUsers, &tcpInUsers},
                               {Server::tcpInUsersAndThirds, &tcpInUsersAndThirds},
                               {Server::tcpInUsersBesideUnseen, &tcpInUsersBesideUnseen}});
      },
      true);
  if (!withRecords.ran) GTEST_SKIP() << "needs namespaces of its own: " << withRecords.why;
  EXPECT_EQ(withRecords.exit_code, 0);
  EXPECT_EQ(sameButTcpNumber(withRecords.lines), sameButTcpNumber(expected(kept)));

  std::filesystem::remove_all(records);
  const testing::RecordsRun withNone = testing::run_with_login_records(
      dir.path(), [] { return true; },
      [&] {
        const ServerAs roots(0, 0);
        const ServerAs tcp(0, 0, true);
        if (!roots.ok() || !tcp.ok()) return std::vector<std::string>{"a server did not start"};
        return refusals(none, {{Server::roots, &roots}, {Server::tcp, &tcp}});
      },
      true);
  EXPECT_EQ(withNone.exit_code, 0);
  EXPECT_EQ(withNone.lines, expected(none));
}

}  // namespace
}  // namespace vrl
