// The one way the program starts other programs: the health reports capture
// console tools with it, the plan's execute action runs its tools, and the
// application opens the user's browser.
//
// A child is started with posix_spawn from an argument vector whose first
// element is an absolute program path (no search of PATH, no shell). It runs
// in its own process group; standard streams the caller does not attach are
// /dev/null; no other descriptor reaches the child (ours are close-on-exec,
// and any the program inherited are closed in the child, except that a
// program "/proc/self/fd/N" keeps N until the exec). One poll loop feeds the input and reads both
// outputs, so a child that fills one pipe while the other is being read cannot stall.
//
// A child started for another user (as_user: the browser of a root run that
// user started) is forked instead, since posix_spawn cannot change
// identities: it takes the same steps, then the user's groups, group and
// user id (real, effective and saved alike) before the exec, and tells the
// parent through a close-on-exec pipe which step failed. Where the kernel
// refuses the switch (no CAP_SETUID or CAP_SETGID), or the child would keep
// a capability after it (so that it could become root again), nothing runs.
//
// Every run has a time limit: the caller's, never above the ceiling setting,
// which "no limit" also means. When the limit passes or the caller cancels,
// the whole group gets SIGTERM, SIGKILL after a grace period, and the child
// is reaped; the run answers 259 (still active). A run that does not wait
// (wait time 0) returns 259 at once and leaves its child to a background
// reaper that holds it to the same ceiling. The one exception is a detached
// start (the user's browser): its own session, reaped, never killed.
//
// A process object belongs to one thread; several threads may run their own
// objects at once. Failures to start raise vrl::exceptions::error with a
// Win32 code; a non-zero exit code is no failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_identity.h"

namespace vrl::systools {

// STILL_ACTIVE: the child was not waited for, or did not end in time.
inline constexpr std::uint32_t still_active = 259;
// Wait times in milliseconds; "no limit" means the ceiling.
inline constexpr std::uint32_t no_wait = 0;
inline constexpr std::uint32_t infinite_wait = 0xFFFFFFFF;

// Process-wide settings, read at each start; any thread.
struct launcher_settings {
  // The longest any run may take (10 minutes unless set).
  std::chrono::milliseconds ceiling{std::chrono::minutes(10)};
  // Between SIGTERM and SIGKILL to the group.
  std::chrono::milliseconds kill_grace{std::chrono::seconds(5)};
  // Bytes kept per captured stream; the rest is read and dropped so the
  // child never blocks on a full pipe (64 MiB unless set).
  std::size_t capture_limit = std::size_t{64} << 20;
};
launcher_settings get_launcher_settings();
void set_launcher_settings(const launcher_settings& settings);

// What a started child left the caller.
struct process_info {
  pid_t process_id = 0;
};

class process {
 public:
  // arguments[0] is the program's absolute path. wait_ms: 0 starts and
  // returns, infinite_wait waits up to the ceiling.
  process(std::vector<std::wstring> arguments, std::uint32_t wait_ms);
  // The command line split by the program's tokenizer (quotes group, no
  // expansion of any kind).
  process(const std::wstring& command_line, std::uint32_t wait_ms);

  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // Sinks are emptied when the run starts reading and must outlive run().
  process& capture_stdout(std::vector<std::uint8_t>& sink);
  process& capture_stderr(std::vector<std::uint8_t>& sink);
  // Stops reading standard output once `bytes` have arrived: the pipe is
  // closed (a child that writes on gets EPIPE or SIGPIPE) and the run waits
  // for the child as usual. Needs capture_stdout.
  process& stdout_limit(std::size_t bytes);
  // Written to the child's standard input, which is then closed.
  process& input(const std::vector<std::uint8_t>& bytes);
  // Empty: the caller's. "/proc/self/fd/N" names a directory open here: the
  // child changes into it before any of our descriptors is closed.
  process& current_directory(std::wstring directory);
  // Polled while the run waits (at least every 50 ms); true stops it like
  // the time limit. Called on the running thread.
  process& cancel_when(std::function<bool()> cancelled);
  // Its own session, never killed and never waited for (the user's browser):
  // run() returns 259 at once; the background reaper collects it.
  process& detached();
  // For a run that does not wait: told the child's exit code (128 + the
  // signal for one a signal ended) on the background reaper's thread, once
  // it is reaped. It must not start or wait for another child there.
  process& on_end(std::function<void(std::uint32_t)> ended);
  // The child's environment ("NAME=value" each) in place of this process's.
  process& environment(std::vector<std::string> variables);
  // The child runs as `user`: its supplementary groups, its group and its
  // user as real, effective and saved ids. Where that cannot be made, run()
  // raises "Unable to take the rights of uid {} for process '{}'!" with the
  // system's code and identity_refused() is true.
  process& as_user(platform::fs_identity user);

  // Starts the child and, unless wait time is 0, waits for it up to its
  // limit. The exit code, 128 + the signal for a child a signal ended, or
  // 259. Errors: "Unable to create process '{}'!" with the system's code
  // (2 for a missing program, 161 for a relative path), "Unable to create
  // pipe!", "Unable to wait for process '{}'!".
  std::uint32_t run();

  const process_info& info() const noexcept { return info_; }
  // The command as shown in messages: the arguments joined by blanks.
  const std::wstring& display_text() const noexcept { return display_; }
  // After run() raised: the child could not take the identity of as_user,
  // and nothing ran.
  bool identity_refused() const noexcept { return identity_refused_; }
  // After run() raised: the system's code (errno) of the step that failed,
  // 0 when none is known.
  int start_error() const noexcept { return start_error_; }

 private:
  // The child's start, its standard streams from `streams` (-1: /dev/null).
  pid_t spawn(char* const* argv, char* const* envp, const int (&streams)[3]);
  pid_t start_as_user(char* const* argv, char* const* envp, const int (&streams)[3]);

  std::vector<std::wstring> arguments_;
  std::wstring display_;
  std::wstring directory_;
  std::uint32_t wait_ms_;
  bool detached_ = false;
  std::optional<std::vector<std::string>> environment_;
  std::optional<platform::fs_identity> user_;
  bool identity_refused_ = false;
  int start_error_ = 0;
  std::vector<std::uint8_t>* stdout_sink_ = nullptr;
  std::vector<std::uint8_t>* stderr_sink_ = nullptr;
  std::size_t stdout_limit_ = SIZE_MAX;
  const std::vector<std::uint8_t>* input_ = nullptr;
  std::function<bool()> cancelled_;
  std::function<void(std::uint32_t)> ended_;
  process_info info_;
};

// Starts and waits as process does, without pipes.
std::uint32_t run_process(const std::wstring& command_line, std::uint32_t wait_ms);

// Children of runs that did not wait and are still running or unreaped.
std::size_t background_children();
// Blocks until background_children() is 0 or the timeout passes; true when
// it reached 0. For shutdown and tests.
bool wait_for_background_children(std::chrono::milliseconds timeout);

}  // namespace vrl::systools
