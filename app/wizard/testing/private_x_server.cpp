#include "app/wizard/testing/private_x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vrl::testing {
namespace {

Display* Connection(void* connection) { return static_cast<Display*>(connection); }

}  // namespace

std::string PrivateXServer::unavailable() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (::access((folder + "/Xvfb").c_str(), X_OK) == 0) return {};
  return "Xvfb is not installed";
}

PrivateXServer::PrivateXServer(const std::string& logFile, const std::string& authorityFile) {
  constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
  char cookie[16] = {};
  if (!authorityFile.empty()) {
    // One entry of the file's format: a family that matches any address and
    // display (FamilyWild), then the cookie's name and data, each field
    // after its length in two bytes, most significant first.
    if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) {
      why_ = "no random cookie";
      return;
    }
    std::string entry = {'\xff', '\xff', 0, 0, 0, 0, 0, sizeof kCookieName - 1};
    entry += kCookieName;
    entry += {0, static_cast<char>(sizeof cookie)};
    entry.append(cookie, sizeof cookie);
    const int fd =
        ::open(authorityFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
      why_ = "the X authority file cannot be written";
      return;
    }
  }
  // Through the display tests' own script, which keeps the server outside
  // this process's tree and group, so that however the test ends (CTest
  // kills its tree past the time limit; Ctrl+C signals its group) the
  // server ends with SIGTERM and removes its socket. The command the script
  // runs on the server says the display and waits for the end of its
  // standard input: the end of `hold_`, which ends with this process.
  int hold[2];
  int said[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    why_ = "no pipe";
    return;
  }
  if (::pipe2(said, O_CLOEXEC) != 0) {
    ::close(hold[0]);
    ::close(hold[1]);
    why_ = "no pipe";
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("VRL_SCREEN=") && !entry.starts_with("VRL_DISPLAY_PAUSE=") &&
        !entry.starts_with("VRL_SERVER_AUTH="))
      env.push_back(entry);
  }
  env.push_back("VRL_SCREEN=1280x1024");
  if (!authorityFile.empty()) env.push_back("VRL_SERVER_AUTH=" + authorityFile);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* argv[] = {VRL_PRIVATE_DISPLAY_SCRIPT, "sh", "-c",
                        "printf '%s\\n' \"$DISPLAY\"; exec cat >/dev/null", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
  posix_spawn_file_actions_adddup2(&actions, said[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (::posix_spawn(&server_, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data()) !=
      0) {
    server_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(hold[0]);
  ::close(said[1]);
  hold_ = hold[1];
  std::string line;
  char c = 0;
  while (server_ > 0 && ::read(said[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(said[0]);
  if (line.empty()) {
    why_ = "Xvfb did not start (see " + logFile + ")";
    return;
  }
  display_ = line;
  if (!authorityFile.empty())
    XSetAuthorization(const_cast<char*>(kCookieName), sizeof kCookieName - 1, cookie,
                      sizeof cookie);
  Display* x = XOpenDisplay(display_.c_str());
  if (!authorityFile.empty()) XSetAuthorization(nullptr, 0, nullptr, 0);
  if (x == nullptr) {
    why_ = "cannot connect to " + display_;
    return;
  }
  // Told of every top-level window mapped from now on.
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XSync(x, False);
  connection_ = x;
}

PrivateXServer::~PrivateXServer() { End(); }

unsigned long PrivateXServer::WaitForMappedWindow(int endedFd, std::chrono::milliseconds bound) {
  Display* x = Connection(connection_);
  if (x == nullptr) return 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) return event.xmap.window;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd fds[2] = {{ConnectionNumber(x), POLLIN, 0}, {endedFd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 || fds[1].revents != 0) return 0;
  }
}

void PrivateXServer::Type(unsigned long window,
                          const std::vector<std::vector<unsigned long>>& chords) {
  Display* x = Connection(connection_);
  if (x == nullptr) return;
  // A window that the program hid or destroyed meanwhile cannot take the
  // focus: the server's error for that is no fault of the test's.
  XSync(x, False);
  const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSetInputFocus(x, window, RevertToPointerRoot, CurrentTime);
  for (const std::vector<unsigned long>& chord : chords) {
    for (const unsigned long key : chord)
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
    for (auto key = chord.rbegin(); key != chord.rend(); ++key)
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, *key), False, CurrentTime);
  }
  XSync(x, False);
  XSetErrorHandler(previous);
}

void PrivateXServer::SetRootProperty(const std::string& name, const std::string& value) {
  Display* x = Connection(connection_);
  if (x == nullptr) return;
  XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, name.c_str(), False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size()));
  XSync(x, False);
}

void PrivateXServer::ServeSessionSettings(
    const std::vector<std::pair<std::string, std::string>>& texts) {
  Display* x = Connection(connection_);
  if (x == nullptr) return;
  // The XSETTINGS layout in this machine's byte order: a header, then each
  // setting's type, name, serial and value, each part padded to 4 bytes.
  std::string blob;
  const auto card32 = [&](std::uint32_t value) {
    blob.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  const auto padded = [&](const std::string& text) {
    blob += text;
    blob.append((4 - text.size() % 4) % 4, '\0');
  };
  const std::uint16_t one = 1;
  blob.push_back(*reinterpret_cast<const char*>(&one) == 1 ? 0 : 1);  // LSBFirst : MSBFirst
  blob.append(3, '\0');
  card32(1);  // serial
  card32(static_cast<std::uint32_t>(texts.size()));
  for (const auto& [name, value] : texts) {
    blob.push_back(1);  // a string
    blob.push_back(0);
    const auto length = static_cast<std::uint16_t>(name.size());
    blob.append(reinterpret_cast<const char*>(&length), sizeof length);
    padded(name);
    card32(0);  // last change
    card32(static_cast<std::uint32_t>(value.size()));
    padded(value);
  }
  const Window manager = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const Atom settings = XInternAtom(x, "_XSETTINGS_SETTINGS", False);
  XChangeProperty(x, manager, settings, settings, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(blob.data()),
                  static_cast<int>(blob.size()));
  XSetSelectionOwner(x, XInternAtom(x, "_XSETTINGS_S0", False), manager, CurrentTime);
  XSync(x, False);
}

void PrivateXServer::End() {
  if (connection_ != nullptr) XCloseDisplay(Connection(connection_));
  connection_ = nullptr;
  // The command on the server ends, and the script once the server has.
  if (hold_ >= 0) ::close(hold_);
  hold_ = -1;
  if (server_ <= 0) return;
  while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
  }
  server_ = -1;
}

}  // namespace vrl::testing
