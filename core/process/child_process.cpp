#include "core/process/child_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/exceptions.h"
#include "core/process/command_line.h"
#include "platform/last_error.h"
#include "platform/shortages.h"
#include "platform/thread.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace vrl::systools {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t read_block = 102400;
constexpr milliseconds cancel_poll_period{50};

std::mutex settings_mutex;
launcher_settings current_settings;

int win_code(int err) { return static_cast<int>(win::error_from_errno(err)); }

// The code of a process that could not start: EAGAIN there is the limit of
// processes (or the memory a new one needs), which the run tells, unless
// the program is not there to start anyway.
int start_code(int err, const char* program) {
  if (err != EAGAIN) return win_code(err);
  if (::access(program, X_OK) != 0 && errno == ENOENT) return win_code(ENOENT);
  platform::note_shortage(platform::shortage::processes);
  return static_cast<int>(win::ERROR_NO_PROC_SLOTS);
}

using platform::unique_fd;

// A descriptor of ours must never sit on 0 to 2: a caller started with a
// closed standard stream would otherwise hand the child our pipe end as
// that stream, or dup2 onto itself would keep its close-on-exec flag.
void lift_above_standard(unique_fd& fd) {
  if (fd.get() > 2) return;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    const int code = win_code(errno);
    throw exceptions::error(code, "Unable to create pipe!");
  }
  fd.reset(moved);
}

// Both ends close-on-exec, above 2; the parent's end non-blocking.
void make_pipe(unique_fd& read_end, unique_fd& write_end, bool parent_reads) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int code = win_code(errno);
    throw exceptions::error(code, "Unable to create pipe!");
  }
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  lift_above_standard(read_end);
  lift_above_standard(write_end);
  const int parent = parent_reads ? read_end.get() : write_end.get();
  ::fcntl(parent, F_SETFL, ::fcntl(parent, F_GETFL) | O_NONBLOCK);
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// How an ended child ended, read without reaping it: the zombie keeps its
// process-group id taken until the group has been signalled.
std::uint32_t ended_code(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// True when the pidfd became readable (the child ended) within `timeout`.
bool wait_pidfd(int pidfd, milliseconds timeout) {
  const auto until = clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// SIGTERM to the group, SIGKILL to whatever of it is left after the grace
// (grandchildren too, even when the child itself obeyed), then reap. 259
// unless the child had ended before (only its descendants held the pipes).
std::uint32_t end_group(pid_t pid, int pidfd, milliseconds grace, bool child_ended) {
  ::kill(-pid, SIGTERM);
  if (!child_ended) wait_pidfd(pidfd, grace);
  ::kill(-pid, SIGKILL);
  const std::uint32_t code = child_ended ? ended_code(pid) : still_active;
  reap(pid);
  return code;
}

// Writes to a pipe whose reader may be gone without SIGPIPE reaching the
// process: the signal is blocked on this thread and a pending one consumed.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// Children nobody waits for: a thread polls their pidfds, holds killable
// ones to their deadline and reaps every one. Started on first use.
class background_reaper {
 public:
  static background_reaper& instance() {
    static background_reaper reaper;
    return reaper;
  }

  // Takes the pidfd. A zero deadline: never killed. `ended` is told the
  // child's code once it is reaped.
  void adopt(pid_t pid, unique_fd pidfd, std::optional<clock::time_point> deadline,
             milliseconds grace, std::function<void(std::uint32_t)> ended) {
    {
      std::lock_guard lock(mutex_);
      children_.push_back(child{pid, std::move(pidfd), deadline, grace, false, std::move(ended)});
    }
    wake();
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return children_.size();
  }

  bool wait_empty(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [&] { return children_.empty(); });
  }

 private:
  struct child {
    pid_t pid;
    unique_fd pidfd;
    std::optional<clock::time_point> deadline;
    milliseconds grace;
    bool terminated;
    std::function<void(std::uint32_t)> ended;
  };

  background_reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = platform::start_thread([this] { loop(); });
  }
  ~background_reaper() {
    stopping_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    while (!stopping_.load()) {
      fds.clear();
      pids.clear();
      int timeout = -1;
      // Where memory runs short for the room to poll the children, the
      // round polls the wake-up alone and the next tries again shortly;
      // the deadlines still hold.
      pollfd wake_only{wake_fd_.get(), POLLIN, 0};
      bool room = true;
      {
        std::lock_guard lock(mutex_);
        try {
          fds.reserve(children_.size() + 1);
          pids.reserve(children_.size());
          fds.push_back(wake_only);
        } catch (const std::bad_alloc&) {
          room = false;
          timeout = kRetryAfterShortage;
        }
        const auto now = clock::now();
        for (child& c : children_) {
          if (c.deadline && now >= *c.deadline) {
            // First the polite signal, then the grace, then the end.
            ::kill(-c.pid, c.terminated ? SIGKILL : SIGTERM);
            c.deadline = c.terminated ? std::nullopt : std::optional(now + c.grace);
            c.terminated = true;
          }
          if (c.deadline) {
            const auto left = std::chrono::duration_cast<milliseconds>(*c.deadline - now).count();
            const int ms = static_cast<int>(std::clamp<milliseconds::rep>(left + 1, 0, 60000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
          }
          if (!room) continue;
          fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
          pids.push_back(c.pid);
        }
      }
      if (!room) {
        if (::poll(&wake_only, 1, timeout) > 0 && wake_only.revents) {
          std::uint64_t value;
          [[maybe_unused]] const ssize_t r = ::read(wake_fd_.get(), &value, sizeof value);
        }
        continue;
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) continue;
      if (fds[0].revents) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_.get(), &value, sizeof value);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const std::uint32_t code = ended_code(pids[i - 1]);
        reap(pids[i - 1]);
        std::function<void(std::uint32_t)> ended;
        {
          std::lock_guard lock(mutex_);
          for (child& c : children_)
            if (c.pid == pids[i - 1]) ended = std::move(c.ended);
        }
        // Told before the child stops counting, so that a wait for the
        // background children covers it. A callback that throws loses its
        // own telling only: the reaper serves the other children.
        if (ended) {
          try {
            ended(code);
          } catch (...) {
          }
        }
        std::lock_guard lock(mutex_);
        children_.remove_if([&](const child& c) { return c.pid == pids[i - 1]; });
      }
      std::lock_guard lock(mutex_);
      if (children_.empty()) emptied_.notify_all();
    }
  }

  static constexpr int kRetryAfterShortage = 100;  // ms

  unique_fd wake_fd_;
  std::mutex mutex_;
  std::condition_variable emptied_;
  std::list<child> children_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The descriptor a program "/proc/self/fd/N" names, -1 for any other.
int named_descriptor(const std::string& program) {
  constexpr std::string_view own_fd = "/proc/self/fd/";
  if (!program.starts_with(own_fd)) return -1;
  const std::string number = program.substr(own_fd.size());
  if (number.empty() || number.size() >= 10 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(number);
}

// Our descriptors are all close-on-exec, but the program may have been
// started with others open: none above 2 reaches the child. A program named
// "/proc/self/fd/N" keeps N until the exec has opened it (it is close-on-exec
// itself, so the child does not keep it either).
void close_inherited(posix_spawn_file_actions_t& actions, const std::string& program) {
  const int keep = named_descriptor(program);
  if (keep < 3) {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    return;
  }
  for (int fd = 3; fd < keep; ++fd) {
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags >= 0 && !(fd_flags & FD_CLOEXEC)) posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, keep + 1);
}

// What a child started for another user tells its parent when it does not
// reach its program: the step that failed and the system's code.
enum child_step : int { step_directory = 1, step_streams, step_identity, step_exec };
struct child_failure {
  int step;
  int error;
};

// Everything the child needs between the fork and the exec, made before the
// fork: the child calls no allocator and takes no lock (another thread may
// have held one at the fork).
struct child_plan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* directory;  // null: the caller's
  int streams[3];         // -1: /dev/null
  int keep;               // a descriptor the program names, -1 for none
  bool detached;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  std::size_t group_count;
};

// Whether the calling process holds any capability in its permitted or
// effective set. Only system calls.
bool holds_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  for (const __user_cap_data_struct& d : data)
    if (d.permitted != 0 || d.effective != 0) return true;
  return false;
}

// The identity of the plan as real, effective and saved ids; false with
// errno when the kernel refuses a part of it, or when the process could
// still become root again (a capability kept, as PR_SET_KEEPCAPS or the
// securebits allow). Raw system calls: glibc's would signal threads that
// the child does not have.
bool take_identity(const child_plan& plan) {
  if (::syscall(SYS_setgroups, plan.group_count, plan.groups) != 0 ||
      ::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
      ::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0)
    return false;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 ||
      ::syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0 || ruid != plan.uid || euid != plan.uid ||
      suid != plan.uid || rgid != plan.gid || egid != plan.gid || sgid != plan.gid ||
      (plan.uid != 0 && holds_capabilities())) {
    errno = EPERM;
    return false;
  }
  return true;
}

// Closes every descriptor from `from` up, except the two kept ones (-1 for
// none). Our own are close-on-exec already; this is for those the program
// inherited.
void close_from(int from, int keep_a, int keep_b) {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  for (const int keep : {keep_a, keep_b}) {
    if (keep < from) continue;
    if (keep > from) ::syscall(SYS_close_range, from, keep - 1, 0);
    from = keep + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
}

[[noreturn]] void fail_in_child(int report, int step) {
  const child_failure failure{step, errno};
  [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// The child: the steps posix_spawn takes for the other children, in their
// order, then the identity, then the exec. `report` is close-on-exec: the
// parent reads its end of the pipe closing without a word once the exec
// has been made.
[[noreturn]] void run_child(const child_plan& plan, int report) {
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0)
    fail_in_child(report, step_directory);
  static constexpr int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    int from = plan.streams[target];
    if (from < 0) {
      // A closed standard stream gets its number at once (no close-on-exec
      // then); another number is closed below.
      from = ::open("/dev/null", null_flags[target]);
      if (from < 0) fail_in_child(report, step_streams);
    }
    if (from != target && ::dup2(from, target) < 0) fail_in_child(report, step_streams);
  }
  close_from(3, report, plan.keep);
  if (plan.detached) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
  }
  if (!take_identity(plan)) fail_in_child(report, step_identity);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(report, step_exec);
}

std::wstring join_arguments(const std::vector<std::wstring>& arguments) {
  std::wstring text;
  for (const std::wstring& a : arguments) {
    if (!text.empty()) text += L' ';
    text += a;
  }
  return text;
}

// Reads what the pipe holds now into the sink, keeping at most `limit`
// bytes; false at its end or on an error (the caller closes it).
bool drain(int fd, std::vector<std::uint8_t>* sink, std::size_t limit,
           std::vector<std::uint8_t>& block, bool stop_at_limit = false) {
  for (;;) {
    // Never read past what a stopping sink may still take.
    const std::size_t room = stop_at_limit && sink ? limit - sink->size() : block.size();
    const ssize_t n = ::read(fd, block.data(), std::min(room, block.size()));
    if (n > 0) {
      if (sink && sink->size() < limit) {
        const std::size_t keep =
            std::min<std::size_t>(static_cast<std::size_t>(n), limit - sink->size());
        sink->insert(sink->end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(keep));
      }
      if (stop_at_limit && sink && sink->size() >= limit) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

launcher_settings get_launcher_settings() {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

void set_launcher_settings(const launcher_settings& settings) {
  std::lock_guard lock(settings_mutex);
  current_settings = settings;
}

process::process(std::vector<std::wstring> arguments, std::uint32_t wait_ms)
    : arguments_(std::move(arguments)), display_(join_arguments(arguments_)), wait_ms_(wait_ms) {}

process::process(const std::wstring& command_line, std::uint32_t wait_ms)
    : arguments_(split_command_line(command_line.c_str())),
      display_(command_line),
      wait_ms_(wait_ms) {}

process& process::capture_stdout(std::vector<std::uint8_t>& sink) {
  stdout_sink_ = &sink;
  return *this;
}

process& process::capture_stderr(std::vector<std::uint8_t>& sink) {
  stderr_sink_ = &sink;
  return *this;
}

process& process::stdout_limit(std::size_t bytes) {
  stdout_limit_ = bytes;
  return *this;
}

process& process::input(const std::vector<std::uint8_t>& bytes) {
  input_ = &bytes;
  return *this;
}

process& process::current_directory(std::wstring directory) {
  directory_ = std::move(directory);
  return *this;
}

process& process::cancel_when(std::function<bool()> cancelled) {
  cancelled_ = std::move(cancelled);
  return *this;
}

process& process::detached() {
  detached_ = true;
  return *this;
}

process& process::on_end(std::function<void(std::uint32_t)> ended) {
  ended_ = std::move(ended);
  return *this;
}

process& process::environment(std::vector<std::string> variables) {
  environment_ = std::move(variables);
  return *this;
}

process& process::as_user(platform::fs_identity user) {
  user_ = std::move(user);
  return *this;
}

pid_t process::spawn(char* const* argv, char* const* envp, const int (&streams)[3]) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // First, while the child still holds our descriptors: a directory named
  // "/proc/self/fd/N" is one of them.
  std::string directory;
  if (!directory_.empty()) {
    directory = unicode::wide_to_path(directory_);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  }
  static constexpr int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags[target], 0);
    }
  }
  close_inherited(actions, argv[0]);
  // The child starts with default dispositions and nothing blocked, whatever
  // this thread has set up.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  flags |= detached_ ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    start_error_ = spawned;
    throw exceptions::error(start_code(spawned, argv[0]), "Unable to create process '{}'!",
                            unicode::wide_to_utf8(display_));
  }
  return pid;
}

pid_t process::start_as_user(char* const* argv, char* const* envp, const int (&streams)[3]) {
  const std::string shown = unicode::wide_to_utf8(display_);
  const platform::fs_identity& user = *user_;
  const std::string directory =
      directory_.empty() ? std::string() : unicode::wide_to_path(directory_);
  unique_fd report_read, report_write;
  make_pipe(report_read, report_write, true);
  // Blocking for the read below: the child answers at once.
  ::fcntl(report_read.get(), F_SETFL, ::fcntl(report_read.get(), F_GETFL) & ~O_NONBLOCK);
  const child_plan plan{argv[0],
                        argv,
                        envp,
                        directory.empty() ? nullptr : directory.c_str(),
                        {streams[0], streams[1], streams[2]},
                        named_descriptor(argv[0]),
                        detached_,
                        user.uid,
                        user.gid,
                        user.groups.data(),
                        user.groups.size()};
  // No handler of this process may run in the child before it has set them
  // all to their defaults.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan, report_write.get());
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    start_error_ = fork_error;
    throw exceptions::error(start_code(fork_error, argv[0]), "Unable to create process '{}'!",
                            shown);
  }
  report_write.reset();
  child_failure failure{};
  ssize_t got;
  while ((got = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == 0) return pid;
  // The child ended without reaching its program.
  reap(pid);
  if (got != static_cast<ssize_t>(sizeof failure)) failure = {step_exec, EIO};
  start_error_ = failure.error;
  if (failure.step == step_identity) {
    identity_refused_ = true;
    throw exceptions::error(win_code(failure.error),
                            "Unable to take the rights of uid {} for process '{}'!", user.uid,
                            shown);
  }
  throw exceptions::error(win_code(failure.error), "Unable to create process '{}'!", shown);
}

std::uint32_t process::run() {
  identity_refused_ = false;
  start_error_ = 0;
  const launcher_settings settings = get_launcher_settings();
  const std::string shown = unicode::wide_to_utf8(display_);
  const auto refuse = [&](int code) {
    return exceptions::error(code, "Unable to create process '{}'!", shown);
  };

  if (arguments_.empty() || arguments_[0].empty() || arguments_[0][0] != L'/') {
    throw refuse(
        static_cast<int>(arguments_.empty() ? win::ERROR_FILE_NOT_FOUND : win::ERROR_BAD_PATHNAME));
  }
  std::vector<std::string> narrow;
  narrow.reserve(arguments_.size());
  for (const std::wstring& a : arguments_) {
    // An embedded zero would cut the argument short without a word.
    if (a.find(L'\0') != std::wstring::npos) throw refuse(win::ERROR_INVALID_PARAMETER);
    narrow.push_back(unicode::wide_to_path(a));
  }
  std::vector<char*> argv;
  for (std::string& a : narrow) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A run that does not wait reads nothing: its streams go to /dev/null, so
  // the child never writes into a pipe nobody reads.
  const bool waits = wait_ms_ != no_wait && !detached_;
  unique_fd in_read, in_write, out_read, out_write, err_read, err_write;
  const bool feed = waits && input_ != nullptr;
  if (feed) make_pipe(in_read, in_write, false);
  if (waits && stdout_sink_) make_pipe(out_read, out_write, true);
  if (waits && stderr_sink_) make_pipe(err_read, err_write, true);

  std::vector<char*> envp;
  if (environment_) {
    for (std::string& variable : *environment_) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }
  char* const* const child_environment = environment_ ? envp.data() : environ;
  const int streams[3] = {in_read ? in_read.get() : -1, out_write ? out_write.get() : -1,
                          err_write ? err_write.get() : -1};
  pid_t pid = 0;
  if (user_) {
    pid = start_as_user(argv.data(), child_environment, streams);
  } else {
    pid = spawn(argv.data(), child_environment, streams);
  }
  info_.process_id = pid;

  // Only the child holds its ends from here on.
  in_read.reset();
  out_write.reset();
  err_write.reset();

  unique_fd pidfd(open_pidfd(pid));
  if (!pidfd) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    reap(pid);
    throw exceptions::error(win_code(err), "Unable to wait for process '{}'!", shown);
  }

  const milliseconds limit = wait_ms_ == infinite_wait || wait_ms_ == no_wait
                                 ? settings.ceiling
                                 : std::min<milliseconds>(milliseconds(wait_ms_), settings.ceiling);
  if (!waits) {
    std::optional<clock::time_point> deadline;
    if (!detached_) deadline = clock::now() + limit;
    background_reaper::instance().adopt(pid, std::move(pidfd), deadline, settings.kill_grace,
                                        std::move(ended_));
    return still_active;
  }

  if (stdout_sink_) stdout_sink_->clear();
  if (stderr_sink_) stderr_sink_->clear();
  const auto deadline = clock::now() + limit;
  std::vector<std::uint8_t> block(read_block);
  std::size_t written = 0;
  if (feed && input_->empty()) in_write.reset();
  bool child_ended = false;

  for (;;) {
    if (child_ended && !out_read && !err_read) break;
    const auto now = clock::now();
    if (now >= deadline || (cancelled_ && cancelled_())) {
      const std::uint32_t code = end_group(pid, pidfd.get(), settings.kill_grace, child_ended);
      // What the child wrote before it ended is kept: read what the pipes
      // still hold, without waiting for writers outside the group.
      if (out_read) drain(out_read.get(), stdout_sink_, settings.capture_limit, block);
      if (err_read) drain(err_read.get(), stderr_sink_, settings.capture_limit, block);
      return code;
    }
    auto wait = std::chrono::ceil<milliseconds>(deadline - now);
    if (cancelled_) wait = std::min(wait, cancel_poll_period);

    pollfd fds[4];
    nfds_t count = 0;
    const auto watch = [&](const unique_fd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(in_write, POLLOUT);
    watch(out_read, POLLIN);
    watch(err_read, POLLIN);
    if (!child_ended) watch(pidfd, POLLIN);
    const int ready = ::poll(fds, count,
                             static_cast<int>(std::min<milliseconds::rep>(
                                 wait.count(), std::numeric_limits<int>::max())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      end_group(pid, pidfd.get(), settings.kill_grace, child_ended);
      throw exceptions::error(win_code(err), "Unable to wait for process '{}'!", shown);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (in_write && fd == in_write.get()) {
        const ssize_t n = write_no_sigpipe(fd, input_->data() + written, input_->size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A child that closed its input (or ended) reads no more of it.
        if (written == input_->size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          in_write.reset();
        }
      } else if (out_read && fd == out_read.get()) {
        const bool stops = stdout_limit_ < settings.capture_limit;
        if (!drain(fd, stdout_sink_, stops ? stdout_limit_ : settings.capture_limit, block, stops))
          out_read.reset();
      } else if (err_read && fd == err_read.get()) {
        if (!drain(fd, stderr_sink_, settings.capture_limit, block)) err_read.reset();
      } else if (fd == pidfd.get()) {
        child_ended = true;
        in_write.reset();
      }
    }
  }
  const std::uint32_t code = ended_code(pid);
  reap(pid);
  return code;
}

std::uint32_t run_process(const std::wstring& command_line, std::uint32_t wait_ms) {
  return process(command_line, wait_ms).run();
}

std::size_t background_children() { return background_reaper::instance().count(); }

bool wait_for_background_children(milliseconds timeout) {
  return background_reaper::instance().wait_empty(timeout);
}

}  // namespace vrl::systools
