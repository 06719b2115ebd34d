// Runs the probe of testing/test_process_probe.cpp for the tests of what a
// test process leaves behind (header only, for those tests).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_processes.h"

extern char** environ;

namespace vrl::testing {

class TestProcessProbe {
 public:
  // Starts the probe with `args`, its temporary folders in `temp` and
  // `memory`, and waits until it is ready; ready() is false when it could
  // not start or ended first. With a `launcher` (a program and its
  // arguments, as testing/with_private_display.sh), that runs the probe.
  // With `ownGroup` it starts in a process group of its own, as a shell
  // starts a job, for kill_group(). `extraEnv` ("NAME=value") is added to
  // its environment.
  TestProcessProbe(const std::string& temp, const std::string& memory,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& launcher = {}, bool ownGroup = false,
                   const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("VRL_MEMORY_TMPDIR=", 0) != 0)
        env.push_back(entry);
    }
    env.push_back("TMPDIR=" + temp);
    env.push_back("VRL_MEMORY_TMPDIR=" + memory);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv = launcher;
    argv.push_back(VRL_TEST_PROCESS_PROBE);
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (ownGroup) {
      ::posix_spawnattr_setpgroup(&attributes, 0);
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    const int error = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes,
                                    pointers(argv).data(), pointers(env).data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    char c;
    while (said_.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) said_ += c;
    ::close(out[0]);
    ready_ = said_.rfind("ready ", 0) == 0 && said_.back() == '\n';
    if (ready_) display_ = said_.substr(6, said_.size() - 7);
  }
  ~TestProcessProbe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  TestProcessProbe(const TestProcessProbe&) = delete;
  TestProcessProbe& operator=(const TestProcessProbe&) = delete;

  bool ready() const { return ready_; }
  // The first line the probe (or its launcher) wrote, with its newline.
  const std::string& said() const { return said_; }
  // The probe's $DISPLAY ("" without one).
  const std::string& display() const { return display_; }
  // SIGKILL to the probe (its launcher) and every process below it, as
  // CTest ends a test past its time limit, and reaps it. Processes that left
  // the tree (the keeper) live on, as they do there.
  void kill() {
    kill_tree(pid_);
    wait();
  }
  // SIGKILL to the probe's process group (it was started with `ownGroup`),
  // as a terminal's Ctrl+C or a supervisor ends a job, and reaps it.
  void kill_group() {
    ::kill(-pid_, SIGKILL);
    wait();
  }
  // Waits for the probe to end; its exit code.
  int wait() {
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  pid_t pid_ = -1;
  std::string said_;
  bool ready_ = false;
  std::string display_;
};

// The entries below `folder`, by their paths relative to it.
inline std::vector<std::string> entries_below(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    out.push_back(std::filesystem::relative(it->path(), folder, ignored).string());
  }
  return out;
}

// What `command` (run by the shell) writes to its standard output; `status`
// gets its exit status as pclose gives it.
inline std::string output_of(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int code = ::pclose(pipe);
  if (status != nullptr) *status = code;
  return out;
}

// Whether `done` came true within `bound`, asked every 10 ms: for what
// another process does after the one the test waited for has ended.
template <typename Done>
bool comes_true(Done&& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vrl::testing
