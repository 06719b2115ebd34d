// Test helper: work run in child processes, for what holds for a whole
// process (a resource limit, another user's identity, a mount namespace) or
// needs several processes at once. A child must end with its own exit code
// and never report through gtest.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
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

// The processes whose parent is one of `parents`, read from /proc.
inline std::vector<pid_t> children_of(const std::vector<pid_t>& parents) {
  std::vector<pid_t> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (command) state ppid ...": the command may hold blanks and ")".
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    if (std::find(parents.begin(), parents.end(), parent) != parents.end())
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// SIGKILL to `pid` and every process below it, as CTest ends a test past
// its time limit; the caller reaps `pid`. Processes that left the tree (a
// keeper, a private X server's watcher) live on, as they do there.
inline void kill_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  for (std::size_t known = 0; known != tree.size();) {
    known = tree.size();
    for (const pid_t child : children_of(tree))
      if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
  }
  // Stopped first, so that none of them starts another or leaves the tree
  // (a parent killed first hands its children to init).
  for (const pid_t each : tree) ::kill(each, SIGSTOP);
  for (const pid_t each : tree) ::kill(each, SIGKILL);
}

}  // namespace vrl::testing
