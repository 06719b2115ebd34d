// Test helper: work run in child processes, for what holds for a whole
// process (a resource limit, another user's identity, a mount namespace) or
// needs several processes at once. A child must end with its own exit code
// and never report through gtest.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace vrl::testing {

// The exit code of the child, or -1 when it did not exit (a signal ended it,
// or it could not be started or waited for).
inline int wait_for_child(pid_t child) {
  if (child < 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `work` in a child process and returns its exit code (wait_for_child).
inline int run_in_child(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work());
  return wait_for_child(child);
}

// Runs each of `works` in a child process of its own, all released at the
// same moment once every one is started; their exit codes in order.
inline std::vector<int> run_children_together(const std::vector<std::function<int()>>& works) {
  int start[2];
  if (::pipe(start) != 0) return std::vector<int>(works.size(), -1);
  std::vector<pid_t> children;
  for (const std::function<int()>& work : works) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      char go = 0;
      (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
      ::_exit(work());
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  std::vector<int> codes;
  for (const pid_t child : children) codes.push_back(wait_for_child(child));
  return codes;
}

}  // namespace vrl::testing
