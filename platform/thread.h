// Threads as the task library sees them: ids, handles signalled when a
// thread has really ended, creation behind a gate, names and priorities,
// and the calling thread's CPU times.
//
// Thread ids are the process's own: unique, never 0 and never reused, so a
// map keyed by them never confuses a new thread with an ended one. They are
// not the kernel's thread ids.
//
// A thread's handle is signalled when the thread has ended: after its body
// and its C++ thread-local destructors have run (the thread's record ends
// with a key's destructor, which the C library runs after them); only the C
// library's own clean-up follows. A thread not created here gets its handle
// on its first call of current_thread_handle(). Nothing kept here for a
// thread registers a thread-local destructor, whose registration the C
// library allocates and, where it cannot, ends the process for.
//
// Linux cannot create a thread suspended: gated_thread creates it waiting at
// a gate, which open() lifts. A gate never opened lets the thread end
// without running its body.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sync.h"
#include "platform/win32.h"

namespace vrl::platform {

std::uint32_t current_thread_id() noexcept;
basic_shared_handle current_thread_handle();
// The id of the thread a handle names; 0 when the handle is not a thread's.
std::uint32_t thread_id_of(const basic_shared_handle& thread) noexcept;

// ---- Starts the system refuses ------------------------------------------------------------
// A thread start the system refuses fails with EAGAIN whether a limit of
// processes and threads or the memory for the thread's stack refused it.
// Which one is decided here, once, as the start fails, for every thread
// the program starts (gated_thread, start_thread): the start then fails
// with ENOMEM for memory, EAGAIN for the limit of processes and threads
// (platform/internal/thread_refusal.h says how they are told apart).

// The errno a start that failed with `error` fails with. Keeps errno.
int thread_start_error(int error) noexcept;

// The Win32 code of a start that failed with such an errno:
// ERROR_NOT_ENOUGH_MEMORY for ENOMEM, ERROR_NO_PROC_SLOTS for EAGAIN, else
// win::error_from_errno's. Notes nothing as what ran short: a thread that
// cannot start costs no work by itself; whoever loses work by it says so.
win::DWORD thread_start_code(int error) noexcept;

namespace detail {
// The errno a test makes the next start fail with; 0 to start.
int injected_start_error() noexcept;
// Throws std::system_error with thread_start_error's errno of `error`.
[[noreturn]] void throw_refused_start(int error);
// In the handler of an exception that ended a thread's body: notes a
// std::bad_alloc as memory that ran short and tells the end on the debug
// output.
void thread_body_failed() noexcept;

template <typename Body>
void run_thread_body(Body& body) {
  try {
    body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    thread_body_failed();
  }
}
}  // namespace detail

// A std::thread running `body`, as its constructor makes one; a start that
// fails throws std::system_error with thread_start_error's errno. Whatever
// the body throws ends the thread, never the process (thread_body_failed);
// a body whose work must be told as missing when it fails catches its own
// failures first.
template <typename Body>
std::thread start_thread(Body&& body) {
  if (const int error = detail::injected_start_error()) detail::throw_refused_start(error);
  try {
    return std::thread(
        [body = std::forward<Body>(body)]() mutable { detail::run_thread_body(body); });
  } catch (const std::system_error& e) {
    if (e.code().category() != std::generic_category() &&
        e.code().category() != std::system_category())
      throw;
    detail::throw_refused_start(e.code().value());
  }
}

// After `after` more thread starts (of gated_thread and start_thread), the
// next `count` fail (all of them while `count` is negative; none when 0)
// with `error`, as the system fails them, and are told as the system's
// would be. Returns how many starts failed since the last call. Tests only.
int fail_thread_starts_ForTesting(int error, int count, int after = 0);

class gated_thread {
 public:
  gated_thread() noexcept = default;
  gated_thread(gated_thread&& other) noexcept;
  gated_thread& operator=(gated_thread&& other) noexcept;
  gated_thread(const gated_thread&) = delete;
  gated_thread& operator=(const gated_thread&) = delete;
  // Abandons a thread whose gate was never opened.
  ~gated_thread();

  // Starts a thread that waits at its gate and then runs `body`, which must
  // not throw. Returns 0, or the errno value of the failure (the object then
  // stays empty). May throw std::bad_alloc.
  int create(std::function<void()> body);

  std::uint32_t id() const noexcept { return id_; }
  const basic_shared_handle& handle() const noexcept { return handle_; }

  // Lets the thread run its body. Once; later calls do nothing.
  void open() noexcept;
  // Lets the thread end without running its body.
  void abandon() noexcept;

 private:
  struct gate;
  void release(int state) noexcept;

  std::shared_ptr<gate> gate_;
  basic_shared_handle handle_;
  std::uint32_t id_ = 0;
};

// ---- Names ----------------------------------------------------------------------------
// The description is kept whole for the calling thread; the kernel, which
// keeps 15 bytes of a thread's name, gets the longest UTF-8 prefix that fits.

void set_thread_description(std::wstring_view description);
std::wstring get_thread_description();

// ---- Priorities ---------------------------------------------------------------------------
// A thread's priority is recorded as set (THREAD_PRIORITY_*) and applied to
// the kernel as a nice value where an ordinary user may: lowered priorities
// become nice 5 (below normal), 10 (lowest) and 19 (idle); normal is 0;
// priorities above normal are recorded but never applied, so the program
// never takes the processor from others. Background mode (only for the
// calling thread) is nice 19 with the idle I/O class. Going back up is
// refused to an ordinary user by the kernel; the record still changes. None
// of these ever fails for a priority the kernel refuses.

// THREAD_PRIORITY_ERROR_RETURN for a handle that is not a thread's; the
// idle priority while in background mode.
int get_thread_priority(const basic_shared_handle& thread) noexcept;
// False with ERROR_INVALID_HANDLE for a handle that is not a thread's, with
// ERROR_INVALID_PARAMETER for an unknown priority or a background switch of
// another thread.
bool set_thread_priority(const basic_shared_handle& thread, int priority) noexcept;
// Back to normal priority, out of background mode, normal I/O class: what
// cancelling asks so that a thread reaches its cancellation checks soon.
void restore_normal_priority(const basic_shared_handle& thread) noexcept;

// ---- CPU times of the calling thread ---------------------------------------------------------

struct thread_times {
  std::int64_t creation = 0;  // 100-ns ticks since 1970
  std::int64_t exit = 0;      // 0 while the thread runs
  std::int64_t kernel = 0;    // 100-ns units
  std::int64_t user = 0;      // 100-ns units
};
bool get_current_thread_times(thread_times& times) noexcept;
// Nanoseconds of CPU the calling thread has used (CLOCK_THREAD_CPUTIME_ID).
bool get_current_thread_cpu_ns(std::uint64_t& ns) noexcept;

// ---- Identity of the calling thread ------------------------------------------------------------
// The file-system identity (setfsuid, setfsgid) is the one identity a Linux
// thread can hold apart from its process, as an impersonating thread does on
// Windows.

struct thread_identity {
  bool own = false;        // the thread's identity differs from the process's
  bool same_user = false;  // ... in its group only
};
thread_identity get_thread_identity() noexcept;
// The calling thread's file-system user and group alone (half the system
// calls of get_thread_identity): enough to see whether work changed them.
struct thread_fs_ids {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const thread_fs_ids&, const thread_fs_ids&) = default;
};
thread_fs_ids get_thread_fs_ids() noexcept;
// Whether `ids` are the process's effective user and group (no identity of
// the thread's own).
bool are_process_ids(const thread_fs_ids& ids) noexcept;
// Back to the process's effective user and group.
void revert_thread_identity() noexcept;

}  // namespace vrl::platform
