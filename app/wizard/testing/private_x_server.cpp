#include "app/wizard/testing/private_x_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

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

PrivateXServer::PrivateXServer(const std::string& logFile) {
  int number[2];
  if (::pipe2(number, O_CLOEXEC) != 0) {
    why_ = "no pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, number[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                        "1280x1024x24", "-nolisten",  "tcp", "-noreset", nullptr};
  if (::posix_spawnp(&server_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) !=
      0) {
    server_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(number[1]);
  std::string line;
  char c = 0;
  while (server_ > 0 && ::read(number[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(number[0]);
  if (line.empty()) {
    why_ = "Xvfb did not start (see " + logFile + ")";
    return;
  }
  display_ = ":" + line;
  Display* x = XOpenDisplay(display_.c_str());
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
  XSetInputFocus(x, window, RevertToPointerRoot, CurrentTime);
  for (const std::vector<unsigned long>& chord : chords) {
    for (const unsigned long key : chord)
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
    for (auto key = chord.rbegin(); key != chord.rend(); ++key)
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, *key), False, CurrentTime);
  }
  XSync(x, False);
}

void PrivateXServer::End() {
  if (connection_ != nullptr) XCloseDisplay(Connection(connection_));
  connection_ = nullptr;
  if (server_ <= 0) return;
  ::kill(server_, SIGTERM);
  ::waitpid(server_, nullptr, 0);
  server_ = -1;
}

}  // namespace vrl::testing
