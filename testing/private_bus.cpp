#include "testing/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/testing/temp_paths.h"

extern char** environ;

namespace vrl::testing {
namespace {

constexpr const char* dbus_daemon = "/usr/bin/dbus-daemon";

}  // namespace

std::string PrivateBus::unavailable() {
  if (access(dbus_daemon, X_OK) != 0) return "dbus-daemon is not installed";
  return {};
}

PrivateBus::PrivateBus() {
  try {
    std::string pattern = temp_pattern("vrl_bus_");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>custom</type>\n  <listen>unix:path="
        << folder_
        << "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           "</busconfig>\n";

    // The daemon prints its address on a pipe once it listens.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string config = "--config-file=" + folder_ + "/bus.conf";
    const char* argv[] = {dbus_daemon,   config.c_str(),      "--nofork",
                          "--nopidfile", "--print-address=3", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    const int rc = posix_spawn(&daemon_, dbus_daemon, &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (rc != 0) {
      close(pipe_fds[0]);
      daemon_ = -1;
      throw std::runtime_error("dbus-daemon could not start");
    }
    char c;
    while (true) {
      const ssize_t n = read(pipe_fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      address_ += c;
    }
    close(pipe_fds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
  } catch (...) {
    stop();
    throw;
  }
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (daemon_ > 0) {
    kill(daemon_, SIGTERM);
    int status = 0;
    while (waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
    }
    daemon_ = -1;
  }
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  folder_.clear();
}

}  // namespace vrl::testing
