// Test helper: tells when another thread of this process has gone to sleep
// (blocked on a lock or a condition), so that a test can show a call waits
// without sleeping itself.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vrl::nevo::testing {

// The calling thread's kernel id, for the helper below.
inline pid_t kernel_thread_id() { return ::gettid(); }

// True once thread `tid` is sleeping; false when it does not within ten
// seconds (a thread that never blocks).
inline bool wait_until_sleeping(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // "tid (name) S ...": the state follows the last ')'.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
      return true;
    std::this_thread::yield();
  }
  return false;
}

// True once thread `tid` of this process has ended; false when it has not
// within ten seconds.
inline bool wait_until_ended(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(path.c_str(), F_OK) != 0) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace vrl::nevo::testing
