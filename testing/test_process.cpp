// Linked into every test binary, set up before anything else of the process
// runs.
//
// A test process never sends through a proxy of the machine's. Its requests
// go where the test points them (loopback or namespaces it made); the
// built-in service hosts are unset in test builds.
//
// A test process that is killed (CTest's timeout kills the whole process
// tree with SIGKILL; Ctrl+C and supervisors signal its process group)
// leaves nothing behind in the suite's temporary folders: the process makes
// folders of its own inside $TMPDIR and $VRL_MEMORY_TMPDIR and points the
// variables at them, and a keeper outside its process tree and group
// removes them, with the network namespaces its labs name there
// (testing/netns.h), once every process holding the test's end of a pipe is
// gone without the test having said that it ended. A test that ends removes
// its folders itself when they are empty: what it left in them stays, for
// the suite to name.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace {

const bool proxy_variables_cleared = [] {
  for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  return true;
}();

// Run by the keeper, a shell started in the background of another that ends
// at once (so that the keeper is no child of the test): $1 is the test's
// process id, the other arguments its folders; fd 3 the pipe. What is left
// mounted below a folder is unmounted first, and the removal stays on the
// folder's own file system.
constexpr const char* kKeeper = R"(
  ended=0
  while IFS= read -r line; do
    if [ "$line" = "ended $1" ]; then ended=1; fi
  done <&3
  shift
  for folder in "$@"; do
    if [ "$ended" = 1 ]; then rmdir "$folder"; continue; fi
    for lab in "$folder"/vrl-lab-*/*; do
      [ -e "$lab" ] || continue
      ip netns delete "${lab##*/}"
      rm -rf "/etc/netns/${lab##*/}"
    done
    awk -v f="$folder/" 'index($2, f) == 1 { print $2 }' /proc/self/mounts | sort -r |
      while IFS= read -r point; do umount -l "$point"; done
    rm -rf --one-file-system "$folder"
  done
)";

struct kept_folders {
  pid_t owner = 0;
  int pipe = -1;  // the test's end; closing it (or dying) lets the keeper go on
  std::vector<std::string> folders;
};

kept_folders& kept() {
  static kept_folders* const folders = new kept_folders;
  return *folders;
}

// A folder of this process inside the folder `variable` names, which the
// variable then names; 1777 as the suite's own (some tests run as another
// user). Nothing when the variable names no absolute path.
void own_folder(const char* variable) {
  const char* base = std::getenv(variable);
  if (base == nullptr || base[0] != '/') return;
  std::string folder = std::string(base) + "/vrl-p" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return;
  if (::chmod(folder.c_str(), 01777) != 0 || ::setenv(variable, folder.c_str(), 1) != 0) {
    ::rmdir(folder.c_str());
    return;
  }
  kept().folders.push_back(folder);
}

void ended() {
  kept_folders& k = kept();
  // A forked child that exits is not the test ending.
  if (k.owner != ::getpid()) return;
  for (auto it = k.folders.rbegin(); it != k.folders.rend(); ++it) ::rmdir(it->c_str());
  const std::string line = "ended " + std::to_string(k.owner) + "\n";
  (void)!::write(k.pipe, line.data(), line.size());
}

bool start_keeper(int read_end) {
  kept_folders& k = kept();
  const std::string script = std::string("(") + kKeeper + ") </dev/null >/dev/null 2>&1 &";
  std::vector<std::string> args{"/bin/sh", "-c", script, "keeper", std::to_string(k.owner)};
  args.insert(args.end(), k.folders.begin(), k.folders.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  ::posix_spawn_file_actions_adddup2(&actions, read_end, 3);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own: a signal to the test's process group (Ctrl+C, a
  // supervisor's kill) does not reach the keeper.
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t shell = 0;
  const int error = ::posix_spawn(&shell, "/bin/sh", &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

__attribute__((constructor(101))) void keep_the_temporary_folders() {
  kept_folders& k = kept();
  k.owner = ::getpid();
  own_folder("TMPDIR");
  own_folder("VRL_MEMORY_TMPDIR");
  if (k.folders.empty()) return;
  ::atexit(ended);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  // Not at 3, where the keeper's end goes: a descriptor moved onto itself
  // would keep its close-on-exec.
  const int read_end = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
  ::close(ends[0]);
  if (read_end >= 0 && start_keeper(read_end)) {
    k.pipe = ends[1];
  } else {
    ::close(ends[1]);
  }
  if (read_end >= 0) ::close(read_end);
}

}  // namespace
