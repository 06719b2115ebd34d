// Runs the probe of testing/test_process_probe.cpp for the tests of what a
// test process leaves behind (header only, for those tests).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vrl::testing {

class TestProcessProbe {
 public:
  // Starts the probe with `args`, its temporary folders in `temp` and
  // `memory`, and waits until it is ready; running() is false when it
  // could not start or ended first.
  TestProcessProbe(const std::string& temp, const std::string& memory,
                   const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("VRL_MEMORY_TMPDIR=", 0) != 0)
        env.push_back(entry);
    }
    env.push_back("TMPDIR=" + temp);
    env.push_back("VRL_MEMORY_TMPDIR=" + memory);
    std::vector<std::string> argv{VRL_TEST_PROCESS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int error = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr,
                                    pointers(argv).data(), pointers(env).data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
    ::close(out[0]);
    ready_ = said == "ready\n";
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
  // SIGKILL, as CTest ends a test past its time limit, and reaps it.
  void kill() {
    ::kill(pid_, SIGKILL);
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
  bool ready_ = false;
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
