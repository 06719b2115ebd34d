#include <pthread.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/debug_output.h"
#include "platform/host_paths.h"
#include "platform/internal/sync_object.h"
#include "platform/internal/thread_refusal.h"
#include "platform/last_error.h"
#include "platform/shortages.h"
#include "platform/thread.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::platform {

namespace {

std::atomic<std::uint32_t> g_next_id{0};

std::uint32_t new_thread_id() noexcept {
  std::uint32_t id = 0;
  do {
    id = g_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);  // 0 means "no thread" after a wrap
  return id;
}

pid_t kernel_tid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What this module keeps of a thread until the thread ends: its record,
// whose end signals the thread's handle, and its names.
struct thread_state {
  std::shared_ptr<thread_object> object;
  std::wstring description;
  // The name last given to the kernel for this thread (empty: none yet).
  std::string kernel_name;
};

// Thread-locals of this module have no destructor: glibc allocates the
// registration of a thread-local's destructor as a thread first uses it,
// and ends the process where that allocation fails. A thread's state ends
// with the destructor of a key instead, which glibc runs after the thread's
// C++ thread-local destructors and which registers nothing.
thread_local std::uint32_t t_id = 0;
thread_local thread_state* t_state = nullptr;
thread_local bool t_state_gone = false;

void end_thread_state(void* state) noexcept {
  const std::unique_ptr<thread_state> ended(static_cast<thread_state*>(state));
  t_state = nullptr;
  t_state_gone = true;
  if (!ended->object) return;
  // The kernel hands the id to new threads and processes once this one is
  // gone: nothing may change priorities through it any more.
  ended->object->kernel_tid.store(0, std::memory_order_release);
  dispatcher::signal(*ended->object);
}

pthread_key_t state_key() noexcept {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    if (pthread_key_create(&made, &end_thread_state) != 0) std::abort();
    return made;
  }();
  return key;
}

// Made as the program loads, so that it is among the first keys, whose
// values glibc keeps in each thread without allocating.
[[maybe_unused]] const pthread_key_t g_early_state_key = state_key();

// Makes `state` the calling thread's, to end with it. Throws std::bad_alloc
// (the state then stays the caller's).
void adopt_state(std::unique_ptr<thread_state>& state) {
  if (pthread_setspecific(state_key(), state.get()) != 0) throw std::bad_alloc();
  t_state = state.release();
}

// The calling thread's state, made on its first use. Throws std::bad_alloc.
thread_state& own_state() {
  if (t_state == nullptr) {
    auto state = std::make_unique<thread_state>();
    adopt_state(state);
  }
  return *t_state;
}

std::uint32_t ensure_id() noexcept {
  if (t_id == 0) t_id = new_thread_id();
  return t_id;
}

thread_object* thread_of(const basic_shared_handle& handle) noexcept {
  sync_object* o = handle.get();
  if (o == nullptr || o->type() != sync_object::kind::thread) return nullptr;
  return static_cast<thread_object*>(o);
}

// ---- Priorities -------------------------------------------------------------------------

constexpr int ioprio_who_process = 1;
constexpr int ioprio_class_shift = 13;
constexpr int ioprio_class_none = 0;
constexpr int ioprio_class_idle = 3;

bool nice_for(int priority, int& nice) noexcept {
  switch (priority) {
    case win::THREAD_PRIORITY_IDLE:
      nice = 19;
      return true;
    case win::THREAD_PRIORITY_LOWEST:
      nice = 10;
      return true;
    case win::THREAD_PRIORITY_BELOW_NORMAL:
      nice = 5;
      return true;
    case win::THREAD_PRIORITY_NORMAL:
    case win::THREAD_PRIORITY_ABOVE_NORMAL:
    case win::THREAD_PRIORITY_HIGHEST:
    case win::THREAD_PRIORITY_TIME_CRITICAL:
      nice = 0;
      return true;
    default:
      return false;
  }
}

// Applies the recorded state to the kernel; refusals are ignored (an
// ordinary user cannot lower a nice value again).
void apply_priority(thread_object& t) noexcept {
  const pid_t tid = t.kernel_tid.load(std::memory_order_acquire);
  if (tid == 0) return;  // applied when the thread starts
  const bool background = t.background.load(std::memory_order_acquire);
  int nice = 0;
  if (background)
    nice = 19;
  else
    nice_for(t.priority.load(std::memory_order_acquire), nice);
  const int saved_errno = errno;
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
  const int io_class = background ? ioprio_class_idle : ioprio_class_none;
  syscall(SYS_ioprio_set, ioprio_who_process, tid, io_class << ioprio_class_shift);
  errno = saved_errno;
}

// ---- Creation time ------------------------------------------------------------------------

// The calling thread's start, from the kernel's start time in clock ticks
// since boot; 0 when /proc cannot tell.
std::int64_t read_creation_time() noexcept {
  std::FILE* f = std::fopen("/proc/thread-self/stat", "re");
  if (f == nullptr) return 0;
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  // The name (field 2) may hold anything, spaces and ")" included: fields
  // after it are counted from its last ")".
  const char* p = std::strrchr(buffer, ')');
  if (p == nullptr) return 0;
  ++p;
  // Field 22 (starttime) is the 20th after the name.
  for (int field = 3; field < 22 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
  if (p == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long start_ticks = std::strtoull(p + 1, &end, 10);
  if (end == p + 1) return 0;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return 0;
  timespec boot{};
  timespec real{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &real);
  const std::int64_t boot_at_ticks =
      (static_cast<std::int64_t>(real.tv_sec) - boot.tv_sec) * 10'000'000 +
      (static_cast<std::int64_t>(real.tv_nsec) - boot.tv_nsec) / 100;
  return boot_at_ticks + static_cast<std::int64_t>(start_ticks) * (10'000'000 / hz);
}

thread_local std::int64_t t_creation_time = -1;

}  // namespace

// ---- Ids and handles ------------------------------------------------------------------------

std::uint32_t current_thread_id() noexcept { return ensure_id(); }

basic_shared_handle current_thread_handle() {
  if (t_state_gone) {
    // Asked from a thread-local destructor after the record went: the thread
    // is as good as ended.
    auto ended = std::make_shared<thread_object>(ensure_id());
    dispatcher::signal(*ended);
    return basic_shared_handle(std::move(ended));
  }
  thread_state& state = own_state();
  if (!state.object) {
    auto object = std::make_shared<thread_object>(ensure_id());
    object->kernel_tid.store(kernel_tid(), std::memory_order_release);
    state.object = std::move(object);
  }
  return basic_shared_handle(state.object);
}

std::uint32_t thread_id_of(const basic_shared_handle& thread) noexcept {
  thread_object* t = thread_of(thread);
  return t != nullptr ? t->id() : 0;
}

// ---- gated_thread ------------------------------------------------------------------------------

struct gated_thread::gate {
  enum state_type { closed, opened, abandoned };
  std::mutex mutex;
  std::condition_variable cv;
  state_type state = closed;
};

namespace {

struct start_block {
  std::shared_ptr<thread_object> object;
  // Made by the creator, where a shortage fails the start.
  std::unique_ptr<thread_state> state;
  std::function<void()> body;
  std::function<bool()> wait_at_gate;
};

void* thread_start(void* argument) {
  std::unique_ptr<start_block> block(static_cast<start_block*>(argument));
  t_id = block->object->id();
  std::unique_ptr<thread_state> unkept = std::move(block->state);
  thread_state* const state = unkept.get();
  try {
    adopt_state(unkept);
  } catch (const std::bad_alloc&) {
    // No key holds it: the thread ends it itself, after its body.
    t_state = state;
  }
  block->object->kernel_tid.store(kernel_tid(), std::memory_order_release);
  // The kernel starts a thread at its creator's nice value, which an ordinary
  // user could not lower again anyway; only a priority set before the start
  // is applied.
  if (block->object->priority.load(std::memory_order_acquire) != win::THREAD_PRIORITY_NORMAL)
    apply_priority(*block->object);
  if (block->wait_at_gate()) block->body();
  // The body and everything it captured go before the handle is signalled.
  block.reset();
  if (unkept) end_thread_state(unkept.release());
  return nullptr;
}

}  // namespace

gated_thread::gated_thread(gated_thread&& other) noexcept
    : gate_(std::move(other.gate_)), handle_(std::move(other.handle_)), id_(other.id_) {
  other.id_ = 0;
}

gated_thread& gated_thread::operator=(gated_thread&& other) noexcept {
  if (this != &other) {
    abandon();
    gate_ = std::move(other.gate_);
    handle_ = std::move(other.handle_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

gated_thread::~gated_thread() { abandon(); }

namespace {

std::atomic<int> g_failing_start_error{0};
std::atomic<int> g_failing_starts{0};
std::atomic<int> g_starts_before_failing{0};
std::atomic<int> g_starts_failed{0};

// The errno a test makes this start fail with; 0 to start.
int failing_start() noexcept {
  if (g_failing_starts.load() == 0) return 0;
  for (int before = g_starts_before_failing.load(); before > 0;) {
    if (g_starts_before_failing.compare_exchange_weak(before, before - 1)) return 0;
  }
  for (int left = g_failing_starts.load(); left != 0;) {
    if (left < 0 || g_failing_starts.compare_exchange_weak(left, left - 1)) {
      g_starts_failed.fetch_add(1);
      return g_failing_start_error.load();
    }
  }
  return 0;
}

}  // namespace

int fail_thread_starts_ForTesting(int error, int count, int after) {
  g_failing_starts.store(0);
  g_failing_start_error.store(error);
  g_starts_before_failing.store(after);
  const int failed = g_starts_failed.exchange(0);
  g_failing_starts.store(count);
  return failed;
}

int thread_start_error(int error) noexcept {
  if (error != EAGAIN) return error;
  const internal::process_limits limits = internal::own_process_limits();
  // Without a limit of memory the answer is EAGAIN whatever is near.
  if (!limits.memory_limited) return EAGAIN;
  const int saved = errno;
  bool near = false;
  try {
    near = internal::task_ceiling_near(*current_host_paths(), limits);
  } catch (const std::bad_alloc&) {
    // The record could not be made: nothing shows a ceiling near.
  }
  errno = saved;
  return internal::refused_start_cause(near, limits.memory_limited);
}

win::DWORD thread_start_code(int error) noexcept {
  switch (error) {
    case ENOMEM:
      return win::ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:
      return win::ERROR_NO_PROC_SLOTS;
    default:
      return win::error_from_errno(error);
  }
}

namespace detail {

int injected_start_error() noexcept { return failing_start(); }

void thread_body_failed() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    note_shortage(shortage::memory);
    output_debug_string("a thread's work ended for want of memory\n");
  } catch (...) {
    output_debug_string("a thread's work ended by an exception\n");
  }
}

void throw_refused_start(int error) {
  throw std::system_error(thread_start_error(error), std::generic_category(),
                          "a thread could not start");
}

}  // namespace detail

int gated_thread::create(std::function<void()> body) {
  if (const int error = failing_start()) return thread_start_error(error);
  auto g = std::make_shared<gate>();
  auto object = std::make_shared<thread_object>(new_thread_id());
  auto block = std::make_unique<start_block>();
  block->object = object;
  block->state = std::make_unique<thread_state>();
  block->state->object = object;
  block->body = std::move(body);
  block->wait_at_gate = [g] {
    std::unique_lock<std::mutex> lock(g->mutex);
    g->cv.wait(lock, [&] { return g->state != gate::closed; });
    return g->state == gate::opened;
  };

  pthread_attr_t attributes;
  if (const int err = pthread_attr_init(&attributes); err != 0) return err;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  const int err = pthread_create(&thread, &attributes, &thread_start, block.get());
  pthread_attr_destroy(&attributes);
  if (err != 0) return thread_start_error(err);
  block.release();  // the thread owns it now

  abandon();  // a thread this object held before
  gate_ = std::move(g);
  id_ = object->id();
  handle_ = basic_shared_handle(std::move(object));
  return 0;
}

void gated_thread::release(int state) noexcept {
  if (!gate_) return;
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    if (gate_->state == gate::closed) gate_->state = static_cast<gate::state_type>(state);
  }
  gate_->cv.notify_all();
}

void gated_thread::open() noexcept { release(gate::opened); }
void gated_thread::abandon() noexcept { release(gate::abandoned); }

// ---- Names
// ---------------------------------------------------------------------------------------

void set_thread_description(std::wstring_view description) {
  thread_state& state = own_state();
  state.description.assign(description);
  std::string name = unicode::wide_to_utf8(description);
  constexpr std::size_t kernel_limit = 15;
  if (name.size() > kernel_limit) {
    std::size_t cut = kernel_limit;
    // Never split a character: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  // A pool worker renames its thread around every task, mostly to names that
  // the kernel's 15 bytes cannot tell apart: skip the system call then.
  if (!state.kernel_name.empty() && name == state.kernel_name) return;
  if (pthread_setname_np(pthread_self(), name.c_str()) == 0) state.kernel_name = name;
}

std::wstring get_thread_description() {
  return t_state != nullptr ? t_state->description : std::wstring();
}

// ---- Priorities
// ----------------------------------------------------------------------------------

int get_thread_priority(const basic_shared_handle& thread) noexcept {
  thread_object* t = thread_of(thread);
  if (t == nullptr) {
    win::set_last_error(win::ERROR_INVALID_HANDLE);
    return win::THREAD_PRIORITY_ERROR_RETURN;
  }
  if (t->background.load(std::memory_order_acquire)) return win::THREAD_PRIORITY_IDLE;
  return t->priority.load(std::memory_order_acquire);
}

bool set_thread_priority(const basic_shared_handle& thread, int priority) noexcept {
  thread_object* t = thread_of(thread);
  if (t == nullptr) {
    win::set_last_error(win::ERROR_INVALID_HANDLE);
    return false;
  }
  if (priority == win::THREAD_MODE_BACKGROUND_BEGIN ||
      priority == win::THREAD_MODE_BACKGROUND_END) {
    if (t->id() != current_thread_id()) {
      win::set_last_error(win::ERROR_INVALID_PARAMETER);
      return false;
    }
    t->background.store(priority == win::THREAD_MODE_BACKGROUND_BEGIN, std::memory_order_release);
  } else {
    int nice = 0;
    if (!nice_for(priority, nice)) {
      win::set_last_error(win::ERROR_INVALID_PARAMETER);
      return false;
    }
    t->priority.store(priority, std::memory_order_release);
  }
  apply_priority(*t);
  return true;
}

void restore_normal_priority(const basic_shared_handle& thread) noexcept {
  thread_object* t = thread_of(thread);
  if (t == nullptr) return;
  t->priority.store(win::THREAD_PRIORITY_NORMAL, std::memory_order_release);
  t->background.store(false, std::memory_order_release);
  apply_priority(*t);
}

// ---- CPU times
// ---------------------------------------------------------------------------------------

bool get_current_thread_times(thread_times& times) noexcept {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
  if (t_creation_time < 0) t_creation_time = read_creation_time();
  times.creation = t_creation_time;
  times.exit = 0;
  times.kernel = static_cast<std::int64_t>(usage.ru_stime.tv_sec) * 10'000'000 +
                 static_cast<std::int64_t>(usage.ru_stime.tv_usec) * 10;
  times.user = static_cast<std::int64_t>(usage.ru_utime.tv_sec) * 10'000'000 +
               static_cast<std::int64_t>(usage.ru_utime.tv_usec) * 10;
  return true;
}

bool get_current_thread_cpu_ns(std::uint64_t& ns) noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return false;
  ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
       static_cast<std::uint64_t>(ts.tv_nsec);
  return true;
}

// ---- Identity
// ----------------------------------------------------------------------------------------

thread_fs_ids get_thread_fs_ids() noexcept {
  // An invalid id changes nothing and answers the current one.
  thread_fs_ids ids;
  ids.uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  ids.gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  return ids;
}

bool are_process_ids(const thread_fs_ids& ids) noexcept {
  return ids.uid == geteuid() && ids.gid == getegid();
}

thread_identity get_thread_identity() noexcept {
  const thread_fs_ids ids = get_thread_fs_ids();
  thread_identity identity;
  identity.same_user = ids.uid == geteuid();
  identity.own = !identity.same_user || ids.gid != getegid();
  return identity;
}

void revert_thread_identity() noexcept {
  setfsuid(geteuid());
  setfsgid(getegid());
}

}  // namespace vrl::platform
