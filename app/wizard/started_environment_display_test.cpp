// The wizard run as root on a user's display: what of that user's
// environment and display reaches the toolkit. Modules named by GTK_MODULES
// and in a GIO_EXTRA_MODULES folder (the load marker, which marks beside
// itself that it was loaded, and by whom) and an X authority file in a third
// user's private folder: root's own environment loads the modules and opens
// the file, a run that another user started (SUDO_UID) neither. The user's
// own X authority reaches the toolkit on a display that asks for a cookie,
// and nothing of it is left on a disk. The user's folders are as the run
// found them after the file chooser opened, and the display's accessibility
// bus runs nothing. Themes the display names by ways into the user's
// folders, and files its X resources include, are opened by root's own
// run and by no run that another user started. A link's program runs as
// the user on a display that asks for a cookie, and its failure is told; a
// root that may not take the user's rights says so where the display does
// not open. The toolkit tries a Wayland display, then X11, and no other
// display server: none where a local user may listen under a name of
// root's (broadway's abstract socket). An X server of another account on
// a display nobody else serves, through its abstract socket, its file
// socket or TCP, gets no window of the wizard's, and a Wayland socket
// another account listens on nothing at all, in root's own run, one that
// another user started and an ordinary user's; the run's own user's and
// root's servers show it, the user's on TCP over IPv4 alone also beside
// another account's socket on its port that takes IPv6 alone, and root's
// only where the login manager's records show the run's account on it in a
// way no other account can write, or keep no sessions at all. Needs root,
// and an X server of the test's own.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/roots_own_run.h"
#include "app/wizard/testing/private_x_server.h"
#include "core/testing/temp_folder.h"
#include "platform/environment_user.h"
#include "platform/testing/tcp_listener.h"
#include "platform/unique_fd.h"
#include "testing/login_records.h"
#include "testing/netns.h"

namespace vrl::started_environment_test {
namespace {

using testing::PrivateXServer;

constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 65533;
// How long the wizard may take to show before the test gives up on it.
constexpr std::chrono::seconds kPatience{60};

// The inotify events of one watch, as "<event> <name>" lines.
class Watch {
 public:
  Watch(const std::string& path, std::uint32_t events) : fd_(::inotify_init1(IN_CLOEXEC)) {
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), events) >= 0;
  }
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool ok() const { return ok_; }
  // What has come so far, without waiting.
  std::vector<std::string> Events() {
    std::vector<std::string> seen;
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) return seen;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        for (const auto& [mask, text] : {std::pair{IN_CREATE, "create"},
                                         {IN_OPEN, "open"},
                                         {IN_CLOSE_WRITE, "close-write"},
                                         {IN_CLOSE_NOWRITE, "close-read"},
                                         {IN_DELETE, "delete"}})
          if ((event->mask & mask) != 0) seen.push_back(std::string(text) + " " + name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Makes the calling process `uid` alone (its group the same number, no
// other groups). False where the kernel refused.
bool BecomeUid(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// How an X server of a test listens: on its abstract socket alone, its file
// socket alone, or on TCP alone (reached over IPv4 or IPv6 loopback), or on
// TCP over IPv4 alone (as sshd's forwarding with AddressFamily inet does).
enum class Listening { abstractSocket, fileSocket, tcp4, tcp6, ipv4Alone };

// An X server (Xvfb, 1280 x 1024) of `uid`, on a display number that no
// other server has, listening `way` alone, with no access control (-ac),
// as an account that took the names of a display nobody served would run
// it. For a test's own network and mount namespaces (the abstract names,
// the ports and /tmp/.X11-unix are the test's there): it ends with the
// process that made it, at the latest as that process ends.
class XServerOf {
 public:
  XServerOf(uid_t uid, Listening way, const std::string& log) : way_(way) {
    int number[2];
    if (::pipe2(number, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
          ::dup2(number[1], 3) < 0)
        ::_exit(127);
      if (!BecomeUid(uid) || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
        ::_exit(126);
      std::vector<const char*> argv = {"Xvfb", "-displayfd",   "3",   "-screen",
                                       "0",    "1280x1024x24", "-ac", "-noreset"};
      switch (way) {
        case Listening::abstractSocket:
          argv.insert(argv.end(), {"-nolisten", "unix"});
          break;
        case Listening::fileSocket:
          argv.insert(argv.end(), {"-nolisten", "local"});
          break;
        case Listening::tcp4:
        case Listening::tcp6:
          argv.insert(argv.end(), {"-listen", "tcp", "-nolisten", "local", "-nolisten", "unix"});
          break;
        case Listening::ipv4Alone:
          argv.insert(argv.end(), {"-listen", "tcp", "-nolisten", "inet6", "-nolisten", "local",
                                   "-nolisten", "unix"});
          break;
      }
      argv.push_back(nullptr);
      ::execvp(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(number[1]);
    char c = 0;
    while (pid_ > 0 && ::read(number[0], &c, 1) == 1 && c != '\n') number_ += c;
    ::close(number[0]);
  }
  ~XServerOf() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  XServerOf(const XServerOf&) = delete;
  XServerOf& operator=(const XServerOf&) = delete;

  // Whether it runs and has said its display number.
  bool ok() const { return !number_.empty(); }
  const std::string& number() const { return number_; }
  pid_t pid() const { return pid_; }
  // Its TCP port, where it listens on TCP.
  std::uint16_t port() const { return static_cast<std::uint16_t>(6000 + std::stoi(number_)); }
  // The display's name, which reaches it the way it listens.
  std::string display() const {
    switch (way_) {
      case Listening::tcp4:
      case Listening::ipv4Alone:
        return "127.0.0.1:" + number_;
      case Listening::tcp6:
        return "[::1]:" + number_;
      default:
        return ":" + number_;
    }
  }

 private:
  Listening way_;
  pid_t pid_ = -1;
  std::string number_;
};

// Watches an X display for the top-level windows mapped on it, from a child
// process of `uid`: a client of the server's own account, opening the
// display as an ordinary program of that account (or root's own, for uid
// 0) would.
class MapWatch {
 public:
  MapWatch(const std::string& display, uid_t uid) {
    int control[2];
    int said[2];
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    if (::pipe2(said, O_CLOEXEC) != 0) {
      ::close(control[0]);
      ::close(control[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(said[0]);
      ::_exit(Watch(display, uid, control[0], said[1]));
    }
    ::close(control[0]);
    ::close(said[1]);
    control_ = control[1];
    said_ = said[0];
    char c = 0;
    ready_ = pid_ > 0 && ::read(said_, &c, 1) == 1 && c == 'r';
  }
  ~MapWatch() {
    if (control_ >= 0) ::close(control_);
    if (said_ >= 0) ::close(said_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // Connected, and told of every window mapped from then on.
  bool ready() const { return ready_; }
  // Whether a window was mapped: waits for one, or for `ended` (a pidfd
  // of the program) to become readable, and then asks the server once
  // more; the patience bounds the wait.
  bool WaitForMapped(int ended) {
    pollfd both[2] = {{said_, POLLIN, 0}, {ended, POLLIN, 0}};
    ::poll(both, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    if ((both[0].revents & POLLIN) == 0) {
      ::close(control_);
      control_ = -1;
    }
    char c = 0;
    return ::read(said_, &c, 1) == 1 && c == 'm';
  }

 private:
  // The watching child: "r" once watching, then "m" at the first window
  // mapped, or "n" where `control` ends first and none had been.
  static int Watch(const std::string& display, uid_t uid, int control, int said) {
    // Its own rules for displays are an ordinary user's run's.
    const platform::scoped_environment_user ordinary(std::nullopt, std::nullopt);
    if (uid != 0 && !BecomeUid(uid)) return 1;
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return 1;
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);
    if (::write(said, "r", 1) != 1) return 1;
    const auto mapped = [x] {
      while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        if (event.type == MapNotify && !event.xmap.override_redirect) return true;
      }
      return false;
    };
    for (;;) {
      if (mapped()) return ::write(said, "m", 1) == 1 ? 0 : 1;
      pollfd both[2] = {{ConnectionNumber(x), POLLIN, 0}, {control, POLLIN, 0}};
      if (::poll(both, 2, -1) < 0 && errno != EINTR) return 1;
      if (both[1].revents != 0) {
        // Every event the server sent before this round trip is in.
        XSync(x, False);
        return ::write(said, mapped() ? "m" : "n", 1) == 1 ? 0 : 1;
      }
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int said_ = -1;
  bool ready_ = false;
};

// A Wayland display's stand-in at `path` in a child process: a socket bound
// there and listened on as `uid` (whose credentials its clients see, and
// who owns the file), which takes one connection and tells whether anything
// came on it before the client hung up.
class WaylandStandInOf {
 public:
  WaylandStandInOf(const std::string& path, uid_t uid) {
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(said[0]);
      ::_exit(Serve(path, uid, said[1]));
    }
    ::close(said[1]);
    said_ = said[0];
    char c = 0;
    ready_ = pid_ > 0 && ::read(said_, &c, 1) == 1 && c == 'r';
  }
  ~WaylandStandInOf() {
    if (said_ >= 0) ::close(said_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  WaylandStandInOf(const WaylandStandInOf&) = delete;
  WaylandStandInOf& operator=(const WaylandStandInOf&) = delete;

  bool ready() const { return ready_; }
  // "sent" where the client sent something, "hung up" where it hung up
  // without; "" where `ended` (a pidfd of the program) became readable
  // first, or the patience ran out.
  std::string WaitForClient(int ended) {
    pollfd both[2] = {{said_, POLLIN, 0}, {ended, POLLIN, 0}};
    ::poll(both, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    char c = 0;
    if ((both[0].revents & POLLIN) == 0 || ::read(said_, &c, 1) != 1) return "";
    return c == 's' ? "sent" : "hung up";
  }

 private:
  static int Serve(const std::string& path, uid_t uid, int said) {
    const platform::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path) return 1;
    path.copy(address.sun_path, path.size());
    // Bound as root, in the user's runtime folder; the file is the
    // listener's, open to everyone.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chown(path.c_str(), uid, uid) != 0 || ::chmod(path.c_str(), 0777) != 0 ||
        (uid != 0 && !BecomeUid(uid)) || ::listen(fd.get(), 4) != 0 || ::write(said, "r", 1) != 1)
      return 1;
    const platform::unique_fd client(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char byte = 0;
    const bool sent = client && ::read(client.get(), &byte, 1) == 1;
    return ::write(said, sent ? "s" : "h", 1) == 1 ? 0 : 1;
  }

  pid_t pid_ = -1;
  int said_ = -1;
  bool ready_ = false;
};

class WizardStartedEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the wizard as root for a user";
    if (const std::string why = PrivateXServer::unavailable(); !why.empty())
      GTEST_SKIP() << "display test skipped: " << why;
    ASSERT_EQ(::chmod(dir_.native().c_str(), 0755), 0);
    dir_.mkdir_owned("tmp", 0, 01777);
    // Root's private temporary folder, made here so that it can be watched.
    dir_.mkdir_owned("tmp/caddiwex-0", 0, 0700);
    dir_.mkdir_owned("root", 0, 0700);
    // Root's home of the account database as a fresh machine has it, in
    // place of the machine's own for every run the test starts: a run that
    // another user started gives the toolkit root's own folders, where its
    // file chooser makes what it keeps.
    dir_.mkdir_owned("roots-home", 0, 0700);
    rootsHome_ = platform::roots_home();
    ASSERT_FALSE(rootsHome_.empty()) << "root has no home in the account database";
    dir_.mkdir_owned("home", kUser, 0700);
    dir_.mkdir_owned("third", kThird, 0700);
    dir_.mkdir_owned("modules", 0, 0755);
    dir_.mkdir_owned("modules/gio", 0, 0755);
    dir_.mkdir_owned("prefix", 0, 0755);
    std::filesystem::copy_file(VRL_LOAD_MARKER, dir_.native("modules/gtk-module.so"));
    std::filesystem::copy_file(VRL_LOAD_MARKER, dir_.native("modules/gio/libmarker.so"));
    std::filesystem::copy_file(VRL_LOAD_MARKER, dir_.native("modules/xsettings-module.so"));
    server_ = std::make_unique<PrivateXServer>(dir_.native("xvfb.log"));
    ASSERT_TRUE(server_->ok()) << server_->why();
  }

  // In place of the fixture's server, one that asks for a cookie, and the
  // user's X authority file with it: "home/xauth", the user's (0600).
  void UseServerAskingForACookie() {
    server_.reset();
    const std::string cookie = dir_.native("server-xauth");
    server_ = std::make_unique<PrivateXServer>(dir_.native("xvfb.log"), cookie);
    ASSERT_TRUE(server_->ok()) << server_->why();
    dir_.write_owned("home/xauth", testing::read_file(cookie), kUser);
  }

  // Root's own environment, or the user's as sudo -E hands it to root, with
  // the modules and `xauthority` (none when empty).
  std::vector<std::string> Environment(bool startedByTheUser, const std::string& xauthority) const {
    const std::string home = dir_.native(startedByTheUser ? "home" : "root");
    std::vector<std::string> env = {
        "HOME=" + home,
        "TMPDIR=" + dir_.native("tmp"),
        "VRL_REGISTRY_ROOT=" + home + "/registry",
        "VRL_FOLDER_PREFIX=" + dir_.native("prefix"),
        "PATH=/usr/bin:/bin",
        "DISPLAY=" + server_->display(),
        "LC_ALL=C",
        "NO_AT_BRIDGE=1",
        "GTK_MODULES=" + dir_.native("modules/gtk-module.so"),
        "GIO_EXTRA_MODULES=" + dir_.native("modules/gio"),
    };
    if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
    if (startedByTheUser) env.push_back("SUDO_UID=" + std::to_string(kUser));
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    return env;
  }

  // Who runs the wizard: root in its own run, root in a run that the user
  // started (sudo -E), or the user in an ordinary run of its own.
  enum class Run { rootsOwn, startedByTheUser, usersOwn };

  // The environment of such a run, with no display named and no modules,
  // and runAs_ for it.
  std::vector<std::string> EnvironmentOf(Run run) {
    std::vector<std::string> env = Environment(run != Run::rootsOwn, "");
    std::erase_if(env, [&](const std::string& e) {
      return e.starts_with("DISPLAY=") || e.starts_with("GTK_MODULES=") ||
             e.starts_with("GIO_EXTRA_MODULES=") ||
             (run == Run::usersOwn && e.starts_with("SUDO_UID="));
    });
    runAs_ = run == Run::usersOwn ? std::optional<uid_t>(kUser) : std::nullopt;
    return env;
  }

  // The isolated run's exit codes besides the wizard's, and where no
  // namespaces could be made (noNamespaces_ says why).
  static constexpr int kNoServer = 99;
  static constexpr int kShown = 100;
  static constexpr int kNoNamespaces = -2;

  // The login manager's records there: sessions, each an account, the
  // display as its record names it ("{}" stands for the display's number)
  // and the display its owner set in place of it afterwards (SetDisplay),
  // if any; and the account whose text console's session the server's
  // process runs in (none: no one's).
  struct RecordedSession {
    uid_t uid;
    std::string display;
    std::optional<std::string> setTo = std::nullopt;
  };
  struct LoginRecords {
    std::vector<RecordedSession> sessions;
    std::optional<uid_t> serverInSessionOf;
  };

  // The records of a third account's session on root's server, whose owner
  // set its display to another one, to none, or to the server's display
  // followed by a UID line of the user's.
  static std::vector<LoginRecords> ThirdsRecordsRewritten() {
    return {{{{kThird, ":{}", ":99"}}},
            {{{kThird, ":{}", ""}}},
            {{{kThird, ":{}", ":{}\nUID=" + std::to_string(kUser)}}}};
  }

  // Runs the wizard as `run` on an X server of `server`'s that listens
  // `way` alone (XServerOf), in network and mount namespaces of the test's
  // own, where no other server has the display's names and `records` are
  // the login manager's records (testing/login_records.h); with
  // `ipv6AloneBeside`, that account listens on the server's TCP port over
  // IPv6 alone (IPV6_V6ONLY on ::) too. kShown where a window of the
  // wizard's was mapped there (the wizard is then ended), else the wizard's
  // exit code; kNoServer where the server did not start, kNoNamespaces
  // where the namespaces could not be made. `display` gets the display's
  // name, and "stderr" what the wizard said.
  int ShowOnXServerOf(Run run, uid_t server, Listening way, std::string& display,
                      const LoginRecords& records = {},
                      std::optional<uid_t> ipv6AloneBeside = std::nullopt) {
    dir_.mkdir_owned("x11", 0, 01777);
    const std::string named = dir_.native("display");
    std::filesystem::remove(named);
    const std::string login = dir_.native("login");
    std::filesystem::remove_all(login);
    const testing::IsolatedRun isolated = testing::run_in_private_network([&] {
      if (!testing::bind_mount(dir_.native("x11"), "/tmp/.X11-unix") ||
          !testing::serve_login_records(login))
        return kNoServer;
      const XServerOf x(server, way, dir_.native("xvfb-of-uid.log"));
      if (!x.ok()) return kNoServer;
      platform::unique_fd beside;
      if (ipv6AloneBeside) {
        beside = testing::listen_tcp_as({AF_INET6, "::", *ipv6AloneBeside, true}, x.port());
        if (!beside) return kNoServer;
      }
      std::ofstream(named) << x.display();
      // Watching before the records are made: the watch is a client of the
      // test's program, which would take them as the wizard does.
      MapWatch watch(x.display(), server);
      if (!watch.ready()) return kNoServer;
      const auto numbered = [&](std::string form) {
        if (const std::size_t at = form.find("{}"); at != std::string::npos)
          form.replace(at, 2, x.number());
        return form;
      };
      int session = 0;
      for (const RecordedSession& recorded : records.sessions) {
        const std::string id = std::to_string(++session);
        if (!testing::write_login_session(login, id, recorded.uid, numbered(recorded.display)) ||
            (recorded.setTo &&
             !testing::set_login_session_display(login, id, numbered(*recorded.setTo))))
          return kNoServer;
      }
      if (records.serverInSessionOf &&
          (!testing::write_login_session(login, "c9", *records.serverInSessionOf, "") ||
           !testing::put_in_login_session(x.pid(), *records.serverInSessionOf, "c9",
                                          dir_.native("cgroup"))))
        return kNoServer;
      std::vector<std::string> env = EnvironmentOf(run);
      env.push_back("DISPLAY=" + x.display());
      const int ended = Start(env);
      const bool shown = ended >= 0 && watch.WaitForMapped(ended);
      const int code = Stop(ended, shown);
      return shown ? kShown : code;
    });
    std::filesystem::remove_all(dir_.native("x11"));
    display = testing::read_file(named);
    if (!isolated.ran) {
      noNamespaces_ = isolated.why;
      return kNoNamespaces;
    }
    if (isolated.exit_code == kNoServer)
      ADD_FAILURE() << "the server did not start: "
                    << testing::read_file(dir_.native("xvfb-of-uid.log"));
    return isolated.exit_code;
  }

  // An X server of a uid that listens one way alone, the login manager's
  // records, and whether the wizard shows there; with `ipv6AloneBeside`,
  // beside that account's socket on its port that takes IPv6 alone.
  struct XServerCase {
    uid_t server;
    Listening way;
    bool shows;
    LoginRecords records = {};
    std::optional<uid_t> ipv6AloneBeside = std::nullopt;
  };
  // Runs the wizard as `run` on each server (ShowOnXServerOf): it shows
  // where it should, and elsewhere says that another account serves the
  // display, and which, or that root's serves no session of the run's
  // account, and exits as where no display opens. Its log in the work folder, where
  // such a run's log goes, says that too.
  void ExpectShownOnTheRunsOwnXServersAlone(Run run, const std::vector<XServerCase>& cases) {
    constexpr const char* kWays[] = {"abstract socket", "file socket", "TCP", "TCP over IPv6",
                                     "TCP over IPv4 alone"};
    const std::string home = dir_.native(run == Run::rootsOwn ? "root" : "home");
    const std::string work = home + "/.local/share/VorelSupport";
    for (const XServerCase& c : cases) {
      SCOPED_TRACE(std::string("uid ") + std::to_string(c.server) + ", " +
                   kWays[static_cast<int>(c.way)] + ", " +
                   std::to_string(c.records.sessions.size()) + " sessions recorded");
      std::filesystem::remove_all(home + "/.local");
      std::string display;
      const int code = ShowOnXServerOf(run, c.server, c.way, display, c.records, c.ipv6AloneBeside);
      if (code == kNoNamespaces) GTEST_SKIP() << "needs namespaces of its own: " << noNamespaces_;
      const std::string said = testing::read_file(dir_.native("stderr"));
      if (c.shows) {
        EXPECT_EQ(code, kShown) << said;
        continue;
      }
      EXPECT_EQ(code, 64) << (code == kShown ? "a window was mapped" : said);
      const std::string refusal =
          "The wizard cannot open the display \"" + display +
          (c.server != 0 ? "\": another account serves it (uid " + std::to_string(c.server) + ")."
                         : "\": its X server is root's and no session of yours is on it.");
      EXPECT_NE(said.find(refusal + "\nThe wizard cannot open a display."), std::string::npos)
          << said;
      const std::string log = testing::read_file(work + "/Caddiwex.log");
      EXPECT_NE(log.find(refusal), std::string::npos) << log;
      // Made as the user where the user's home holds it; the log itself is
      // root's in a root run.
      struct stat folder {};
      struct stat file {};
      if (::stat(work.c_str(), &folder) == 0 &&
          ::stat((work + "/Caddiwex.log").c_str(), &file) == 0) {
        EXPECT_EQ(folder.st_uid, run == Run::rootsOwn ? 0 : kUser);
        EXPECT_EQ(file.st_uid, run == Run::usersOwn ? kUser : 0);
      }
    }
  }

  // Starts the wizard, or `program` (in a child that first gives up
  // `dropped`, the capabilities root keeps across the exec, and with
  // runAs_ becomes that uid alone) with its standard output in "stdout"
  // and its standard error in "stderr", and SIGHUP ignored with
  // hangupIgnored_ (as nohup starts it), else at its default; its pidfd.
  // It runs in a mount namespace of its own, where root's home is the
  // test's "roots-home".
  int Start(std::vector<std::string> env, const std::vector<int>& dropped = {},
            const char* program = CADDIWEX_TEST_PROGRAM_PATH) {
    std::vector<std::string> args = {program};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string said = dir_.native("stdout");
    const std::string err = dir_.native("stderr");
    const std::string rootsHome = dir_.native("roots-home");
    program_ = ::fork();
    if (program_ == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(rootsHome.c_str(), rootsHome_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(123);
      const int in = ::open("/dev/null", O_RDWR);
      const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || errors < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::dup2(errors, 2) < 0)
        ::_exit(126);
      for (const int capability : dropped)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) ::_exit(125);
      if (runAs_ && !BecomeUid(*runAs_)) ::_exit(124);
      ::signal(SIGHUP, hangupIgnored_ ? SIG_IGN : SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return program_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, program_, 0)) : -1;
  }
  // Ends the wizard as a session's end does (SIGKILL where it did not
  // show), and reaps it; its exit code, -1 where a signal ended it (the
  // wait status in `status`).
  int Stop(int ended, bool shown, int* status = nullptr) {
    if (program_ > 0) ::kill(program_, shown ? SIGTERM : SIGKILL);
    int reaped = 0;
    const bool done = program_ > 0 && ::waitpid(program_, &reaped, 0) == program_;
    program_ = -1;
    if (ended >= 0) ::close(ended);
    if (status != nullptr) *status = reaped;
    return done && WIFEXITED(reaped) ? WEXITSTATUS(reaped) : -1;
  }

  // Waits for the program to end by itself (at most the patience; it is
  // then killed) and reaps it, as Stop does.
  int WaitForEnd(int ended, int* status = nullptr) {
    pollfd done{ended, POLLIN, 0};
    ::poll(&done, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    return Stop(ended, false, status);
  }

  // Starts the wizard, waits for its window and ends it as a session's end
  // does. False when the window did not show.
  bool ShowWizard(std::vector<std::string> env) {
    const int ended = Start(std::move(env));
    const bool shown = ended >= 0 && server_->WaitForMappedWindow(ended, kPatience) != 0;
    Stop(ended, shown);
    return shown;
  }

  // Who loaded `module` (the marks it left), and the marks removed.
  std::vector<std::string> LoadedBy(const std::string& module) const {
    std::vector<std::string> by;
    const std::filesystem::path path = dir_.native(module);
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(path.filename().string() + ".loaded-by-")) continue;
      by.push_back(name.substr(name.rfind('-') + 1));
      std::filesystem::remove(entry.path());
    }
    return by;
  }

  testing::TempFolder dir_;
  std::unique_ptr<PrivateXServer> server_;
  pid_t program_ = -1;
  bool hangupIgnored_ = false;
  std::optional<uid_t> runAs_;
  std::string rootsHome_;
  std::string noNamespaces_;
};

// Every file and folder below `folder`: its path, owner, mode and time of
// change, and a file's bytes.
std::vector<std::string> TreeBelow(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string line = entry.path().string() + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) line += " " + testing::read_file(entry.path().string());
    found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A socket listening on `name`: a path, or with `abstract` a name of the
// abstract namespace (a zero byte, then the name, as long as it is). None
// where it cannot be bound.
platform::unique_fd ListeningAt(const std::string& name, bool abstract = false) {
  platform::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  if (!fd || at + name.size() >= sizeof address.sun_path) return {};
  name.copy(address.sun_path + at, name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), 4) != 0)
    return {};
  return fd;
}

// Without XAUTHORITY the X library reads ~/.Xauthority, here a link of the
// user's to the third user's file. The display's session settings name a
// module too ("Gtk/Modules"), which GTK loads as the display opens.
TEST_F(WizardStartedEnvironment, ARunAnotherUserStartedLoadsNoToolkitModuleOfTheirs) {
  dir_.mkdir_owned("third/x", kThird, 0700);
  const std::string thirds =
      dir_.write_owned("third/x/Xauthority", "a third user's cookies", kThird);
  const std::string link = dir_.native("home/.Xauthority");
  ASSERT_EQ(::symlink(thirds.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  const struct {
    const char* what;
    bool startedByTheUser;
    std::string xauthority;
    std::vector<std::string> loadedBy;  // uids
    std::vector<std::string> thirdsOpened;
  } cases[] = {
      {"root's own", false, thirds, {"0"}, {"open ", "close-read "}},
      {"another user's", true, thirds, {}, {}},
      {"another user's, through ~/.Xauthority", true, "", {}, {}},
  };
  // The user's desktop serves the modules GTK is to load.
  server_->ServeSessionSettings({{"Gtk/Modules", dir_.native("modules/xsettings-module.so")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.startedByTheUser && !testing::RootsOwnRunsCanBeHad()) {
      std::cout << c.what << " left out: this process has the login uid of another user\n";
      continue;
    }
    Watch watch(thirds, IN_OPEN | IN_CLOSE_NOWRITE);
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(ShowWizard(Environment(c.startedByTheUser, c.xauthority)))
        << "the wizard did not show: " << testing::read_file(dir_.native("stderr"));
    EXPECT_EQ(LoadedBy("modules/gtk-module.so"), c.loadedBy) << "GTK_MODULES";
    EXPECT_EQ(LoadedBy("modules/gio/libmarker.so"), c.loadedBy) << "GIO_EXTRA_MODULES";
    EXPECT_EQ(LoadedBy("modules/xsettings-module.so"), c.loadedBy) << "XSETTINGS Gtk/Modules";
    EXPECT_EQ(watch.Events(), c.thirdsOpened) << "the third user's X authority file";
  }
}

// The user's own X authority file, named by XAUTHORITY or found in HOME as
// the X library would, on a display that asks for a cookie: the wizard
// shows, and nothing is made in root's private temporary folder (nothing
// of the file is on a disk, so that a kill at any moment leaves nothing
// there). A copy that an earlier run left there is removed; one that a run
// may still be reading (changed a moment ago) is not.
TEST_F(WizardStartedEnvironment, TheUsersOwnXauthorityReachesTheToolkitAndNothingOfItIsOnADisk) {
  UseServerAskingForACookie();
  const std::string named = dir_.native("home/xauth");
  dir_.write_owned("home/.Xauthority", testing::read_file(named), kUser);
  const std::string privateFolder = dir_.native("tmp/caddiwex-0");
  const std::string left =
      dir_.write_owned("tmp/caddiwex-0/xauthority-0123456789abcdef.tmp", "left", 0, 0600);
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), hourAgo, 0), 0);
  const std::string live =
      dir_.write_owned("tmp/caddiwex-0/xauthority-fedcba9876543210.tmp", "live", 0, 0600);
  for (const std::string& xauthority : {named, std::string()}) {
    SCOPED_TRACE(xauthority);
    Watch watch(privateFolder, IN_CREATE);
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(ShowWizard(Environment(true, xauthority)))
        << "the wizard did not show: " << testing::read_file(dir_.native("stderr"));
    EXPECT_EQ(watch.Events(), std::vector<std::string>{});
  }
  EXPECT_FALSE(std::filesystem::exists(left)) << "a killed run's copy is left";
  EXPECT_TRUE(std::filesystem::exists(live)) << "a live run's copy is gone";
}

// Under sudo -E the toolkit runs with root's own folders: the file chooser
// of "Add files" neither makes nor changes anything in the user's home and
// runtime folders (dconf's, the recent files), nor opens the user's GTK
// settings and style sheet (where a background image could name another
// account's file for root to read and paint). The display's accessibility
// bus (the root window's AT_SPI_BUS, an address that runs a program) is
// never asked.
TEST_F(WizardStartedEnvironment, TheToolkitLeavesTheUsersFoldersAndTheDisplaysBusAlone) {
  dir_.mkdir_owned("home/run", kUser, 0700);
  dir_.mkdir_owned("home/.config", kUser, 0700);
  dir_.mkdir_owned("home/.config/gtk-3.0", kUser, 0700);
  dir_.mkdir_owned("third/secret", kThird, 0700);
  const std::string secret = dir_.write_owned("third/secret/picture.png", "", kThird, 0600);
  dir_.write_owned("home/.config/gtk-3.0/gtk.css",
                   "window { background-image: url('file://" + secret + "'); }\n", kUser);
  dir_.write_owned("home/.config/gtk-3.0/settings.ini", "[Settings]\n", kUser);
  const std::string ran = dir_.native("bus-ran");
  const std::string bus =
      dir_.write_owned("bus.sh", "#!/bin/sh\nid -u >>'" + ran + "'\n", kUser, 0755);
  server_->SetRootProperty("AT_SPI_BUS", "unixexec:path=" + bus);
  const std::vector<std::string> before = TreeBelow(dir_.native("home"));
  Watch settings(dir_.native("home/.config/gtk-3.0"), IN_OPEN);
  ASSERT_TRUE(settings.ok());
  std::vector<std::string> env = Environment(true, "");
  env.push_back("XDG_RUNTIME_DIR=" + dir_.native("home/run"));
  const int ended = Start(env);
  ASSERT_GE(ended, 0);
  const unsigned long wizard = server_->WaitForMappedWindow(ended, kPatience);
  // A key whose window is not up yet (the page, the dialog) does nothing:
  // typed again until the next window shows.
  const auto open = [&](unsigned long window, std::vector<std::vector<unsigned long>> keys) {
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    unsigned long shown = 0;
    while (window != 0 && shown == 0 && std::chrono::steady_clock::now() < giveUp) {
      server_->Type(window, keys);
      shown = server_->WaitForMappedWindow(ended, std::chrono::seconds(1));
      keys.erase(keys.begin(), keys.end() - 1);
    }
    return shown;
  };
  const unsigned long attachments = open(wizard, {{XK_Alt_L, XK_n}, {XK_Alt_L, XK_f}});
  const unsigned long chooser = open(attachments, {{XK_Alt_L, XK_a}});
  Stop(ended, true);
  ASSERT_NE(chooser, 0u) << "the file chooser did not show: "
                         << testing::read_file(dir_.native("stderr"));
  EXPECT_EQ(settings.Events(), std::vector<std::string>{});
  EXPECT_EQ(TreeBelow(dir_.native("home")), before);
  EXPECT_FALSE(std::filesystem::exists(ran))
      << "the display's bus ran as uid " << testing::read_file(ran);
}

// `path` (absolute) as a name that leads there from any folder a library
// looks it up in: up to "/" first.
std::string FromAnyFolder(const std::string& path) {
  std::string up;
  for (int i = 0; i < 32; ++i) up += "../";
  return up + path.substr(1);
}

// A settings manager of the user's names each theme by a way out of the
// folders where GTK and libXcursor look for themes, into the user's
// folders, and the display's X resources name such a cursor theme and
// include a third user's file. Root's own run takes the display's word and
// opens them all. A run that another user started, with their environment
// (sudo -E) or root's own (sudo), opens none of them and answers that none
// of those themes is set; a theme named by its name alone it answers as
// before, and root's own run finds such themes in its own folders.
TEST_F(WizardStartedEnvironment, TheDisplaysThemesAreTakenByTheirNamesAlone) {
  // Each theme's folder, and the file GTK or libXcursor reads there first.
  const std::vector<std::pair<std::string, std::string>> themes = {
      {"home/.themes/Evil/gtk-3.0", "gtk.css"},  {"home/.themes/EvilKeys/gtk-3.0", "gtk-keys.css"},
      {"home/.icons/EvilIcons", "index.theme"},  {"home/.icons/EvilCursors", "index.theme"},
      {"root/.themes/Plain/gtk-3.0", "gtk.css"}, {"root/.themes/PlainKeys/gtk-3.0", "gtk-keys.css"},
      {"root/.icons/PlainIcons", "index.theme"}, {"root/.icons/PlainCursors", "index.theme"},
  };
  for (const auto& [folder, file] : themes) {
    dir_.mkdir(folder);
    const std::string content =
        file == "index.theme" ? "[Icon Theme]\nName=Marker\nDirectories=\n" : "* {}\n";
    dir_.write_owned(folder + "/" + file, content, folder.starts_with("home") ? kUser : 0, 0644);
  }
  dir_.mkdir_owned("third/x", kThird, 0700);
  const std::string included = dir_.write_owned("third/x/resources", "Xft.dpi: 96\n", kThird);
  const auto out = [&](const std::string& theme) { return FromAnyFolder(dir_.native(theme)); };
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"Net/ThemeName", "Plain"},
      {"Gtk/KeyThemeName", "PlainKeys"},
      {"Net/IconThemeName", "PlainIcons"},
      {"Gtk/CursorThemeName", "PlainCursors"},
      {"Net/SoundThemeName", "freedesktop"},
  };
  // The cursor theme comes from the X resources here.
  const std::vector<std::pair<std::string, std::string>> outOfTheFolders = {
      {"Net/ThemeName", out("home/.themes/Evil")},
      {"Gtk/KeyThemeName", out("home/.themes/EvilKeys")},
      {"Net/IconThemeName", out("home/.icons/EvilIcons")},
      {"Net/SoundThemeName", "../sounds"},
  };
  const std::string includingResources = "Xft.antialias: 1\n  #include \"" + included +
                                         "\"\nXcursor.theme: " + out("home/.icons/EvilCursors") +
                                         "\n";
  // The cursor theme comes from the session settings here, and a sound
  // theme by its name.
  auto allOut = outOfTheFolders;
  allOut.back() = {"Net/SoundThemeName", "freedesktop"};
  allOut.emplace_back("Gtk/CursorThemeName", out("home/.icons/EvilCursors"));
  enum class Run { rootsOwn, usersEnvironment, rootsEnvironment };
  const auto answer = [](const std::string& setting, const std::string& value) {
    return value.empty() ? setting + " is not set" : setting + ": " + value;
  };
  const struct {
    const char* what;
    Run run;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string resources;
    std::vector<std::string> answers;
    std::vector<std::string> opened;  // theme folders, and "third/x"
  } cases[] = {
      {"root's own, themes named by their names",
       Run::rootsOwn,
       plain,
       "",
       {answer("gtk-theme-name", "Plain"), answer("gtk-key-theme-name", "PlainKeys"),
        answer("gtk-icon-theme-name", "PlainIcons"),
        answer("gtk-cursor-theme-name", "PlainCursors"),
        answer("gtk-sound-theme-name", "freedesktop")},
       {"root/.icons/PlainCursors", "root/.icons/PlainIcons", "root/.themes/Plain/gtk-3.0",
        "root/.themes/PlainKeys/gtk-3.0"}},
      {"root's own, themes named by ways out of their folders",
       Run::rootsOwn,
       outOfTheFolders,
       includingResources,
       {answer("gtk-theme-name", out("home/.themes/Evil")),
        answer("gtk-key-theme-name", out("home/.themes/EvilKeys")),
        answer("gtk-icon-theme-name", out("home/.icons/EvilIcons")),
        answer("gtk-cursor-theme-name", ""), answer("gtk-sound-theme-name", "../sounds")},
       {"home/.icons/EvilCursors", "home/.icons/EvilIcons", "home/.themes/Evil/gtk-3.0",
        "home/.themes/EvilKeys/gtk-3.0", "third/x"}},
      {"another user's (sudo -E)",
       Run::usersEnvironment,
       outOfTheFolders,
       includingResources,
       {answer("gtk-theme-name", ""), answer("gtk-key-theme-name", ""),
        answer("gtk-icon-theme-name", ""), answer("gtk-cursor-theme-name", ""),
        answer("gtk-sound-theme-name", "")},
       {}},
      {"another user's with root's environment (sudo), a sound theme by its name",
       Run::rootsEnvironment,
       allOut,
       "#include \"" + included + "\"\n",
       {answer("gtk-theme-name", ""), answer("gtk-key-theme-name", ""),
        answer("gtk-icon-theme-name", ""), answer("gtk-cursor-theme-name", ""),
        answer("gtk-sound-theme-name", "freedesktop")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.run == Run::rootsOwn && !testing::RootsOwnRunsCanBeHad()) {
      std::cout << c.what << " left out: this process has the login uid of another user\n";
      continue;
    }
    server_->ServeSessionSettings(c.settings);
    server_->SetRootProperty("RESOURCE_MANAGER", c.resources);
    std::vector<std::string> env;
    if (c.run == Run::rootsEnvironment) {
      env = {"HOME=" + platform::roots_home(), "PATH=/usr/bin:/bin",
             "DISPLAY=" + server_->display(), "LC_ALL=C", "SUDO_UID=" + std::to_string(kUser)};
      for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    } else {
      env = Environment(c.run == Run::usersEnvironment, "");
    }
    std::vector<std::unique_ptr<Watch>> watches;
    std::vector<std::string> folders = {"third/x"};
    for (const auto& theme : themes) folders.push_back(theme.first);
    for (const std::string& folder : folders) {
      watches.push_back(std::make_unique<Watch>(dir_.native(folder), IN_OPEN));
      ASSERT_TRUE(watches.back()->ok());
    }
    const int ended = Start(env, {}, VRL_DISPLAY_SETTINGS_PROGRAM_PATH);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(WaitForEnd(ended), 0) << testing::read_file(dir_.native("stderr"));
    std::vector<std::string> lines;
    std::istringstream said(testing::read_file(dir_.native("stdout")));
    for (std::string line; std::getline(said, line);) lines.push_back(line);
    EXPECT_EQ(lines, c.answers);
    std::vector<std::string> opened;
    for (std::size_t i = 0; i < folders.size(); ++i)
      if (!watches[i]->Events().empty()) opened.push_back(folders[i]);
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, c.opened);
  }
}

// A Wayland display without X, which sudo -E hands over by its socket's
// name in the user's runtime folder, where root has no runtime folder of
// its own (none below the test's folder prefix): GTK tries a Wayland
// display only with a runtime folder, and the toolkit gets one of root's
// (0700) made for the run. It is there as GTK connects, and gone after,
// once the display has failed to open or where a signal that ends the
// wizard (SIGINT, SIGTERM, SIGHUP) ends the run as it connects; a run
// started with SIGHUP ignored (nohup) goes on ignoring it. Where none can
// be made, the run says why. Nothing is made where root has a runtime
// folder of its own, nor with X as well (the wizard keeps to X, as
// before), nor in root's own run.
TEST_F(WizardStartedEnvironment, AWaylandDisplayOpensWithARuntimeFolderOfRootsMadeForTheRun) {
  dir_.mkdir_owned("home/run", kUser, 0700);
  const std::string display = dir_.native("home/run/wayland-7");
  const platform::unique_fd listening = ListeningAt(display);
  ASSERT_TRUE(listening);
  // What is in the system's folder of runtime folders: "<name> <uid> <mode>".
  const std::string run = dir_.native("prefix/run");
  const auto made = [&] {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(run, error)) {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      found.push_back(entry.path().filename().string() + " " + std::to_string(st.st_uid) + " " +
                      std::to_string(st.st_mode));
    }
    return found;
  };
  const std::string runtimeFolder = " 0 " + std::to_string(S_IFDIR | 0700);
  const std::string cannot = "The wizard cannot open a display.";
  enum class Run { usersEnvironment, withX, rootsOwnFolder, rootsOwn };
  const struct {
    const char* what;
    Run run;
    bool runFolder;  // the system's folder of runtime folders is there
    int signal;      // sent as GTK connects; 0: none
    bool hangupIgnored;
    int endedBy;  // the signal that ends the run; 0: the display fails
    bool connects;
    std::string made;  // the name of what is in that folder as GTK connects
    std::string said;
  } cases[] = {
      {"the display fails", Run::usersEnvironment, true, 0, false, 0, true, "caddiwex-runtime-",
       cannot},
      {"SIGTERM as it connects", Run::usersEnvironment, true, SIGTERM, false, SIGTERM, true,
       "caddiwex-runtime-", ""},
      {"SIGINT as it connects", Run::usersEnvironment, true, SIGINT, false, SIGINT, true,
       "caddiwex-runtime-", ""},
      {"SIGHUP as it connects", Run::usersEnvironment, true, SIGHUP, false, SIGHUP, true,
       "caddiwex-runtime-", ""},
      {"SIGHUP as it connects, started with SIGHUP ignored", Run::usersEnvironment, true, SIGHUP,
       true, 0, true, "caddiwex-runtime-", cannot},
      {"no folder can be made", Run::usersEnvironment, false, 0, false, 0, false, "",
       "The toolkit has no runtime folder, and GTK opens no Wayland display without one: none "
       "could be made in \"" +
           run + "\": No such file or directory.\n" + cannot},
      {"root has a runtime folder of its own", Run::rootsOwnFolder, true, 0, false, 0, true, "user",
       cannot},
      {"root's own run", Run::rootsOwn, true, 0, false, 0, false, "", cannot},
      {"with X as well", Run::withX, true, 0, false, 0, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.run == Run::rootsOwn && !testing::RootsOwnRunsCanBeHad()) {
      std::cout << c.what << " left out: this process has the login uid of another user\n";
      continue;
    }
    std::filesystem::remove_all(run);
    if (c.runFolder) dir_.mkdir_owned("prefix/run", 0, 0755);
    if (c.run == Run::rootsOwnFolder) {
      dir_.mkdir_owned("prefix/run/user", 0, 0755);
      dir_.mkdir_owned("prefix/run/user/0", 0, 0700);
    }
    std::vector<std::string> env = Environment(c.run != Run::rootsOwn, "");
    if (c.run != Run::withX)
      std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    if (c.run == Run::rootsOwn) {
      env.push_back("WAYLAND_DISPLAY=" + display);
    } else {
      env.push_back("XDG_RUNTIME_DIR=" + dir_.native("home/run"));
      env.push_back("WAYLAND_DISPLAY=wayland-7");
    }
    hangupIgnored_ = c.hangupIgnored;
    const int ended = Start(env);
    ASSERT_GE(ended, 0);
    if (c.run == Run::withX) {
      // GTK tries a Wayland display before X: by the time the window shows.
      const bool shown = server_->WaitForMappedWindow(ended, kPatience) != 0;
      pollfd connecting{listening.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&connecting, 1, 0), 0) << "GTK tried the Wayland display";
      EXPECT_EQ(made(), std::vector<std::string>{});
      Stop(ended, shown);
      EXPECT_TRUE(shown) << testing::read_file(dir_.native("stderr"));
      continue;
    }
    // GTK connects, or the run ends.
    pollfd both[2] = {{listening.get(), POLLIN, 0}, {ended, POLLIN, 0}};
    ::poll(both, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    const bool connected = (both[0].revents & POLLIN) != 0;
    EXPECT_EQ(connected, c.connects) << testing::read_file(dir_.native("stderr"));
    platform::unique_fd accepted;
    if (connected) accepted.reset(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::vector<std::string> folders = made();
    if (c.made.empty()) {
      EXPECT_EQ(folders, std::vector<std::string>{});
    } else if (c.made == "user") {
      EXPECT_EQ(folders, std::vector<std::string>{"user 0 " + std::to_string(S_IFDIR | 0755)});
    } else {
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_TRUE(folders[0].starts_with(c.made)) << folders[0];
      EXPECT_TRUE(folders[0].ends_with(runtimeFolder)) << folders[0];
    }
    int status = 0;
    // Ignored, it is gone at once: the run goes on to the display's failure.
    if (c.signal != 0) ::kill(program_, c.signal);
    if (c.endedBy != 0) {
      WaitForEnd(ended, &status);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedBy) << status;
    } else {
      // The display fails: the compositor hangs up.
      accepted.reset();
      EXPECT_EQ(WaitForEnd(ended), 64);
      const std::string said = testing::read_file(dir_.native("stderr"));
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    std::erase_if(folders, [](const std::string& f) { return f.starts_with("caddiwex-runtime-"); });
    EXPECT_EQ(made(), folders) << "left after the run";
  }
}

// Where both are named, GTK tries the Wayland display first and X11 after
// it, as it did by itself before the wizard named the backends it may try:
// a compositor that hangs up leaves the wizard to show on X. In root's own
// run, and in one that another user started where root has a runtime
// folder of its own.
TEST_F(WizardStartedEnvironment, AWaylandDisplayIsTriedBeforeX11AsGtkTriesThem) {
  dir_.mkdir_owned("home/run", kUser, 0700);
  for (const char* folder : {"prefix/run", "prefix/run/user"}) dir_.mkdir_owned(folder, 0, 0755);
  const std::string roots = dir_.mkdir_owned("prefix/run/user/0", 0, 0700);
  const std::string display = dir_.native("home/run/wayland-7");
  const platform::unique_fd listening = ListeningAt(display);
  ASSERT_TRUE(listening);
  for (const bool startedByTheUser : {false, true}) {
    SCOPED_TRACE(startedByTheUser ? "another user's" : "root's own");
    if (!startedByTheUser && !testing::RootsOwnRunsCanBeHad()) {
      std::cout << "root's own left out: this process has the login uid of another user\n";
      continue;
    }
    std::vector<std::string> env = Environment(startedByTheUser, "");
    if (startedByTheUser) {
      env.push_back("XDG_RUNTIME_DIR=" + dir_.native("home/run"));
      env.push_back("WAYLAND_DISPLAY=wayland-7");
    } else {
      env.push_back("XDG_RUNTIME_DIR=" + roots);
      env.push_back("WAYLAND_DISPLAY=" + display);
    }
    const int ended = Start(env);
    ASSERT_GE(ended, 0);
    pollfd both[2] = {{listening.get(), POLLIN, 0}, {ended, POLLIN, 0}};
    ::poll(both, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    const bool tried = (both[0].revents & POLLIN) != 0;
    // The compositor hangs up.
    if (tried) ::close(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const bool shown = server_->WaitForMappedWindow(ended, kPatience) != 0;
    Stop(ended, shown);
    EXPECT_TRUE(tried) << "GTK did not try the Wayland display first";
    EXPECT_TRUE(shown) << testing::read_file(dir_.native("stderr"));
  }
}

// Where no X11 or Wayland display opens (none is named, or the X server
// DISPLAY names is gone), GTK by itself goes on to broadway, which connects
// to an abstract socket named after the runtime folder ("@<runtime
// folder>/broadway<BROADWAY_DISPLAY's number + 1>.socket", ~/.cache where
// XDG_RUNTIME_DIR is unset). Such a name has no file permissions: any local
// user may bind it first and be handed the wizard's window and keys. The
// wizard tries no display server but X11 and Wayland, whatever GDK_BACKEND
// and BROADWAY_DISPLAY say, in root's own run and in those another user
// started, and says that it cannot open a display; with no display
// refused, it makes no work folder for a log. In network and mount
// namespaces of the test's own: the abstract names there are the test's
// alone, and no X server can be reached.
TEST_F(WizardStartedEnvironment, NoDisplayServerButX11AndWaylandIsTriedWhereNoneOpens) {
  dir_.mkdir_owned("no-x", 0, 0755);
  for (const char* folder : {"prefix/run", "prefix/run/user"}) dir_.mkdir_owned(folder, 0, 0755);
  // Every name broadway connects to in these runs.
  std::vector<std::string> names;
  for (const std::string& folder :
       {dir_.native("root/.cache"), dir_.native("home/.cache"), platform::roots_home() + "/.cache",
        dir_.native("prefix/run/user/0")})
    for (const char* socket : {"/broadway1.socket", "/broadway6.socket"})
      names.push_back(folder + socket);
  // The isolated run's exit codes besides the wizard's.
  constexpr int kNotBound = 99;
  constexpr int kConnectedTo = 100;  // + the name's index
  enum class Run { rootsOwn, usersEnvironment, rootsEnvironment };
  const struct {
    const char* what;
    Run run;
    bool display;             // DISPLAY names the test's X server, gone there
    bool rootsRuntimeFolder;  // /run/user/0
    std::vector<std::string> more;
  } cases[] = {
      {"root's own, no display named", Run::rootsOwn, false, false, {}},
      {"root's own, a display that is gone", Run::rootsOwn, true, false, {}},
      {"root's own, GDK_BACKEND and BROADWAY_DISPLAY naming broadway",
       Run::rootsOwn,
       false,
       false,
       {"GDK_BACKEND=broadway", "BROADWAY_DISPLAY=:5"}},
      {"another user's (sudo -E), no display named", Run::usersEnvironment, false, false, {}},
      {"another user's (sudo -E), a display that is gone", Run::usersEnvironment, true, false, {}},
      {"another user's (sudo -E), root with a runtime folder",
       Run::usersEnvironment,
       true,
       true,
       {}},
      {"another user's with root's environment (sudo)", Run::rootsEnvironment, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.run == Run::rootsOwn && !testing::RootsOwnRunsCanBeHad()) {
      std::cout << c.what << " left out: this process has the login uid of another user\n";
      continue;
    }
    std::filesystem::remove(dir_.native("prefix/run/user/0"));
    if (c.rootsRuntimeFolder) dir_.mkdir_owned("prefix/run/user/0", 0, 0700);
    std::vector<std::string> env;
    if (c.run == Run::rootsEnvironment) {
      env = {"HOME=" + platform::roots_home(), "PATH=/usr/bin:/bin", "LC_ALL=C",
             "VRL_FOLDER_PREFIX=" + dir_.native("prefix"), "SUDO_UID=" + std::to_string(kUser)};
      for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    } else {
      env = Environment(c.run == Run::usersEnvironment, "");
    }
    if (!c.display)
      std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    env.insert(env.end(), c.more.begin(), c.more.end());
    const testing::IsolatedRun isolated = testing::run_in_private_network([&] {
      // No X server's socket, as where the server is gone.
      if (!testing::bind_mount(dir_.native("no-x"), "/tmp/.X11-unix")) return kNotBound;
      std::vector<platform::unique_fd> listening;
      std::vector<pollfd> ready;
      for (const std::string& name : names) {
        listening.push_back(ListeningAt(name, true));
        if (!listening.back()) return kNotBound;
        ready.push_back({listening.back().get(), POLLIN, 0});
      }
      const int ended = Start(env);
      if (ended < 0) return kNotBound;
      // A connection, or the run's end.
      ready.push_back({ended, POLLIN, 0});
      ::poll(ready.data(), ready.size(),
             static_cast<int>(std::chrono::milliseconds(kPatience).count()));
      for (std::size_t i = 0; i < names.size(); ++i) {
        if ((ready[i].revents & POLLIN) == 0) continue;
        Stop(ended, false);
        return kConnectedTo + static_cast<int>(i);
      }
      return WaitForEnd(ended);
    });
    if (!isolated.ran) GTEST_SKIP() << "needs namespaces of its own: " << isolated.why;
    ASSERT_NE(isolated.exit_code, kNotBound) << "the test's names could not be bound";
    const std::size_t to = static_cast<std::size_t>(isolated.exit_code - kConnectedTo);
    const std::string said = testing::read_file(dir_.native("stderr"));
    if (isolated.exit_code >= kConnectedTo && to < names.size())
      ADD_FAILURE() << "the wizard connected to @" << names[to];
    else
      EXPECT_EQ(isolated.exit_code, 64) << said;
    EXPECT_NE(said.find("The wizard cannot open a display."), std::string::npos) << said;
    for (const char* home : {"root", "home"})
      EXPECT_FALSE(std::filesystem::exists(dir_.native(home) + "/.local")) << home;
  }
}

// A display that no server of the run's own serves: DISPLAY kept from an
// ended `ssh -X` in a tmux session, whose names any local user may take
// first (the abstract socket "@/tmp/.X11-unix/X<n>", the file of that name
// in a folder every user may write, TCP port 6000 + n). An X server of
// another account there gets no window of the wizard's, whichever way it
// listens: the wizard says that another account serves the display, and
// which, and exits as where no display opens. The run's own user's and
// root's show it (a display manager's server is root's, a rootless Xorg or
// Xwayland the user's, and so is the sshd that listens for `ssh -X`), but
// root's server only on evidence that no other account can write, where
// the machine keeps login records: a session of the run's account on its
// display, or its process in such a session (startx through a root
// wrapper). A third account's records decide nothing: its session on the
// server whose record it moved to another display, emptied, or followed by
// a UID line of the user's gets no window, nor does root's server over TCP
// in its session, and its record naming the user's display does not keep
// the window from the user's session there. Each refusal is in the run's
// log too.

// Root's own run: root's server where root's session is on it or its
// process is in one, or where no records are kept; not where the user's
// session alone is on it, nor a third account's however rewritten, nor in
// a third account's session over TCP.
TEST_F(WizardStartedEnvironment, InRootsOwnRunOnlyRootsXServerShowsTheWizardWhicheverWayItListens) {
  if (!testing::RootsOwnRunsCanBeHad())
    GTEST_SKIP() << "this process has the login uid of another user";
  std::vector<XServerCase> cases = {{kUser, Listening::abstractSocket, false},
                                    {kUser, Listening::fileSocket, false},
                                    {kUser, Listening::tcp4, false},
                                    {0, Listening::tcp4, true},
                                    {0, Listening::fileSocket, false, {{{kUser, ":{}"}}}},
                                    {0, Listening::abstractSocket, true, {{{0, ":{}"}}}},
                                    {0, Listening::fileSocket, true, {{}, 0}},
                                    {0, Listening::tcp4, false, {{}, kThird}}};
  for (const LoginRecords& records : ThirdsRecordsRewritten())
    cases.push_back({0, Listening::abstractSocket, false, records});
  ExpectShownOnTheRunsOwnXServersAlone(Run::rootsOwn, cases);
}

// A run that the user started (sudo -E): the user's and root's servers,
// root's where the user's session is on it (also beside a third account's
// record of that display), not where a third account's session alone is
// on it however its owner rewrote the record, nor where its process is in
// a third account's session, over a Unix socket or TCP.
TEST_F(WizardStartedEnvironment,
       InARunAnotherUserStartedOnlyThatUsersAndRootsXServersShowTheWizard) {
  std::vector<XServerCase> cases = {
      {kThird, Listening::abstractSocket, false},
      {kThird, Listening::fileSocket, false},
      {kThird, Listening::tcp4, false},
      {kThird, Listening::tcp6, false},
      {kUser, Listening::abstractSocket, true},
      {kUser, Listening::fileSocket, true},
      {kUser, Listening::tcp4, true},
      {kUser, Listening::tcp6, true},
      {0, Listening::tcp6, true},
      {0, Listening::fileSocket, false, {{{kThird, ":{}.0"}}}},
      {0, Listening::abstractSocket, false, {{}, kThird}},
      {0, Listening::tcp4, false, {{}, kThird}},
      {0, Listening::abstractSocket, true, {{{kUser, "unix:{}"}, {kThird, "other-host:{}"}}}},
      {0, Listening::fileSocket, true, {{{kThird, ":{}"}, {kUser, ":{}"}}}}};
  for (const LoginRecords& records : ThirdsRecordsRewritten())
    cases.push_back({0, Listening::abstractSocket, false, records});
  ExpectShownOnTheRunsOwnXServersAlone(Run::startedByTheUser, cases);
}

// An ordinary user's own run: its own server and root's, root's where the
// user's session is on it (also beside a third account's record of that
// display) or no records are kept, not where a third account's session
// alone is on it however rewritten. Its own server on IPv4 alone shows it
// beside the third user's socket that takes IPv6 alone on that port, which
// the kernel never hands an IPv4 connection to.
TEST_F(WizardStartedEnvironment, InAnOrdinaryUsersOwnRunOnlyItsOwnAndRootsXServersShowTheWizard) {
  std::vector<XServerCase> cases = {
      {kThird, Listening::abstractSocket, false},
      {kThird, Listening::fileSocket, false},
      {kThird, Listening::tcp4, false},
      {kUser, Listening::abstractSocket, true},
      {kUser, Listening::tcp4, true},
      {kUser, Listening::ipv4Alone, true, {}, kThird},
      {0, Listening::fileSocket, true},
      {0, Listening::tcp4, false, {{{kThird, "localhost:{}"}}}},
      {0, Listening::abstractSocket, true, {{{kUser, ":{}"}}}},
      {0, Listening::fileSocket, true, {{{kThird, ":{}"}, {kUser, ":{}"}}}}};
  for (const LoginRecords& records : ThirdsRecordsRewritten())
    cases.push_back({0, Listening::abstractSocket, false, records});
  ExpectShownOnTheRunsOwnXServersAlone(Run::usersOwn, cases);
}

// A Wayland display whose socket another account listens on (one it could
// make where the display names a folder it may write) is hung up on before
// anything is sent, and the wizard says that another account serves it, on
// standard error and in its log; the run's own user's and root's get the
// toolkit's requests. In root's
// own run, a run that another user started (sudo -E) and an ordinary
// user's own run, each with a runtime folder.
TEST_F(WizardStartedEnvironment, AWaylandDisplayOfAnotherAccountIsHungUpOnBeforeAnythingIsSent) {
  dir_.mkdir_owned("home/run", kUser, 0700);
  for (const char* folder : {"prefix/run", "prefix/run/user"}) dir_.mkdir_owned(folder, 0, 0755);
  const std::string roots = dir_.mkdir_owned("prefix/run/user/0", 0, 0700);
  const std::string display = dir_.native("home/run/wayland-7");
  const struct {
    const char* what;
    Run run;
    uid_t listener;
    std::string client;  // what the stand-in saw
  } cases[] = {
      {"root's own, the user's", Run::rootsOwn, kUser, "hung up"},
      {"another user's, a third user's", Run::startedByTheUser, kThird, "hung up"},
      {"another user's, the user's", Run::startedByTheUser, kUser, "sent"},
      {"the user's own, a third user's", Run::usersOwn, kThird, "hung up"},
      {"the user's own, its own", Run::usersOwn, kUser, "sent"},
      {"the user's own, root's", Run::usersOwn, 0, "sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.run == Run::rootsOwn && !testing::RootsOwnRunsCanBeHad()) {
      std::cout << c.what << " left out: this process has the login uid of another user\n";
      continue;
    }
    std::filesystem::remove(display);
    const std::string home = dir_.native(c.run == Run::rootsOwn ? "root" : "home");
    std::filesystem::remove_all(home + "/.local");
    WaylandStandInOf compositor(display, c.listener);
    ASSERT_TRUE(compositor.ready());
    std::vector<std::string> env = EnvironmentOf(c.run);
    // The name the toolkit is handed: a path in the user's runtime folder
    // where root runs.
    std::string named = display;
    if (c.run == Run::rootsOwn) {
      env.push_back("XDG_RUNTIME_DIR=" + roots);
      env.push_back("WAYLAND_DISPLAY=" + display);
    } else {
      env.push_back("XDG_RUNTIME_DIR=" + dir_.native("home/run"));
      env.push_back("WAYLAND_DISPLAY=wayland-7");
      if (c.run == Run::usersOwn) named = "wayland-7";
    }
    const int ended = Start(env);
    ASSERT_GE(ended, 0);
    const std::string client = compositor.WaitForClient(ended);
    // The display fails where the stand-in hangs up: no X is named.
    EXPECT_EQ(WaitForEnd(ended), 64);
    runAs_.reset();
    const std::string said = testing::read_file(dir_.native("stderr"));
    EXPECT_EQ(client, c.client) << said;
    const std::string refused = "The wizard cannot open the display \"" + named +
                                "\": another account serves it (uid " + std::to_string(c.listener) +
                                ").\n";
    EXPECT_EQ(said.find(refused) != std::string::npos, c.client == "hung up") << said;
    const std::string log = testing::read_file(home + "/.local/share/VorelSupport/Caddiwex.log");
    EXPECT_EQ(log.find(refused.substr(0, refused.size() - 1)) != std::string::npos,
              c.client == "hung up")
        << log;
  }
}

// On a display that asks for a cookie, the desktop's opener that the privacy
// policy link starts runs as the user who started the run, with the
// display's key the run was started with (by then the program's own
// environment holds none the user could read): a program it runs reaches
// the display. An opener that ends with a failure is told, in a message box
// over the wizard and on standard error.
TEST_F(WizardStartedEnvironment, ALinksOpenerReachesADisplayThatAsksForACookieAndItsFailureIsTold) {
  UseServerAskingForACookie();
  const std::string paste = dir_.native("paste");
  std::filesystem::copy_file(VRL_PASTE_PROGRAM, paste);
  ASSERT_EQ(::chmod(paste.c_str(), 0755), 0);
  dir_.mkdir_owned("home/.config", kUser, 0700);
  dir_.write_owned("home/.config/Support.ini", "[Services]\nWebSite=127.0.0.1\n", kUser);
  for (const char* folder : {"prefix/usr", "prefix/usr/bin"}) dir_.mkdir_owned(folder, 0, 0755);
  const std::string opened = dir_.native("home/opened");
  // The paste program's code: 1 for an empty clipboard, 2 without a display.
  const std::string opener = dir_.write_owned(
      "prefix/usr/bin/xdg-open",
      "#!/bin/sh\n'" + paste + "' >/dev/null 2>&1\necho $? >'" + opened + "'\nexit 3\n", 0, 0755);
  const int ended = Start(Environment(true, dir_.native("home/xauth")));
  ASSERT_GE(ended, 0);
  const unsigned long wizard = server_->WaitForMappedWindow(ended, kPatience);
  ASSERT_NE(wizard, 0u) << testing::read_file(dir_.native("stderr"));
  // Back from the first control to the last, then on round to the first:
  // the link.
  server_->Type(wizard, {{XK_Shift_L, XK_Tab}, {XK_Tab}, {XK_Return}});
  const unsigned long told = server_->WaitForMappedWindow(ended, kPatience);
  Stop(ended, true);
  EXPECT_NE(told, 0u) << "no message box";
  EXPECT_EQ(testing::read_file(opened), "1\n") << "the opener's program did not reach the display";
  const std::string said = testing::read_file(dir_.native("stderr"));
  EXPECT_NE(said.find("The browser was not started: '" + opener +
                      "', run as uid 65534, who started the run, ended with exit code 3."),
            std::string::npos)
      << said;
}

// Root without CAP_SETUID and CAP_SETGID (as in a container that dropped
// them) may not take the rights of the user who started the run, and so
// reads no X authority of theirs: on a display that asks for a cookie the
// wizard says that, before that no display opens.
TEST_F(WizardStartedEnvironment, ARootThatMayNotTakeTheUsersRightsSaysSoWhereNoDisplayOpens) {
  UseServerAskingForACookie();
  const std::string xauthority = dir_.native("home/xauth");
  const int ended = Start(Environment(true, xauthority), {CAP_SETUID, CAP_SETGID});
  ASSERT_GE(ended, 0);
  // Its end, else the patience's: it is then killed.
  pollfd done{ended, POLLIN, 0};
  ::poll(&done, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  const int code = Stop(ended, false);
  const std::string said = testing::read_file(dir_.native("stderr"));
  EXPECT_EQ(code, 64) << said;
  EXPECT_NE(said.find("The X authority file \"" + xauthority +
                      "\" is not used: root may not take the rights of uid 65534, who started "
                      "the run (Operation not permitted).\nThe wizard cannot open a display."),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace vrl::started_environment_test
