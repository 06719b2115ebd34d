/*
 * Implements a thread object that runs a body on its own system thread, a process-wide registry of
 * started threads keyed by system id, interruptible sleeps and waits, and the cancelling of all
 * registered threads at exit. A shared thread_ended_state holds the flags start_claimed, entered,
 * cancelled_before_start and ended, plus an event, and it is the meeting point of start, cancel,
 * begin_run and end_run. start claims the start, creates a gated system thread, records its id and
 * handle, registers it and then opens the gate; end_run removes the entry and sets ended last. At
 * exit the registry's action cancels every thread and waits for each within a budget, reporting
 * the names still running if the budget runs out.
 */
#include "tasks/thread.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>

#include "core/process/lifetime.h"
#include "core/process/module_interface.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/loaded_module.h"
#include "platform/thread.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "tasks/internal/log.h"

namespace vrl::tasklib {

namespace {

// Each of these makes its fatal report happen only once per process, through atomic_test_and_set.
std::atomic<std::uint32_t> g_killed_reported{0};
std::atomic<std::uint32_t> g_unload_reported{0};

using shared_handle = wrappers::basic_shared_handle;

}  // namespace

// ---- thread_ended_state ------------------------------------------------------------------------

namespace impl {

thread_ended_state::thread_ended_state() : ended_event_(platform::create_event(true, false)) {}

// The flag is set before the event, so a waiter woken by the event sees ended.
void thread_ended_state::set_ended() {
  set_flags(ended);
  platform::set_event(ended_event_);
}

// Adds bits unless any of unless is already set; compare_exchange_weak reloads f on failure, so
// the unless test is repeated against the current value. On refusal nothing changes.
bool thread_ended_state::set_flags_unless(std::int32_t bits, std::int32_t unless) noexcept {
  std::int32_t f = flags_.load(std::memory_order_acquire);
  do {
    if ((f & unless) != 0) return false;
  } while (!flags_.compare_exchange_weak(f, f | bits, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  return true;
}

// Zero-timeout poll: result 0 means the ended event is set and a timeout means neither is
// signalled; any other result, such as the thread handle signalled without the event, counts as
// killed.
bool thread_ended_state::was_killed() {
  const shared_handle thread = get_running_thread_handle();
  if (!thread) return false;
  const std::array<shared_handle, 2> both = {ended_event_, thread};
  const std::uint32_t r = platform::wait_any(both, 0);
  return r != win::WAIT_TIMEOUT && r != win::WAIT_OBJECT_0;
}

void thread_ended_state::set_running_thread(std::uint32_t, shared_handle thread_handle) {
  std::lock_guard<std::mutex> lock(lock_);
  thread_ = std::move(thread_handle);
}

shared_handle thread_ended_state::get_running_thread_handle() {
  std::lock_guard<std::mutex> lock(lock_);
  return thread_;
}

// Waits first for at most entry_limit (or timeout if shorter). If that times out, it logs why the
// thread is late and waits for what is left. For example, with a 10 s timeout and a 5 s
// entry_limit, the first wait lasts 5 s and the second about 5 s.
bool thread_ended_state::wait(duration timeout) {
  // During DLL shutdown, handles cannot be waited on usefully, so the thread counts as ended.
  if (lifetime::is_dll_shutdown_in_progress()) return true;
  const shared_handle thread = get_running_thread_handle();
  if (!thread) throw thread_not_started();

  const std::int64_t start = steady_clock_ns();
  const std::array<shared_handle, 2> both = {ended_event_, thread};
  std::uint32_t r = platform::wait_any(
      both, duration_to_wait_ms(duration_less(timeout, entry_limit) ? timeout : entry_limit));
  if (r == win::WAIT_TIMEOUT) {
    const std::uint32_t remaining = duration_to_wait_ms(remaining_on_steady_clock(timeout, start));
    // The whole timeout was spent in the first wait.
    if (remaining == 0) return false;
    const std::int64_t limit_s = duration_to_seconds(entry_limit);
    if ((flags() & cancelled_before_start) != 0) {
      detail::write_log(
          log::level::error, detail::log_source_tasks,
          vrl::format("Thread was cancelled before start and was not ended even after {}s.",
                      limit_s));
    } else if (set_flags_unless(cancelled_before_start, entered)) {
      // Never terminated: when it does enter its run it skips its work.
      detail::write_log(
          log::level::error, detail::log_source_tasks,
          vrl::format("Thread has not started even after {}s: cancelled, not terminated.",
                      limit_s));
    }
    r = platform::wait_any(both, remaining);
    if (r == win::WAIT_TIMEOUT) return false;
  }
  // Either object ended the wait; if the ended flag is still unset the thread left without
  // end_run, which is reported once per process.
  if ((flags() & ended) == 0 && !atomic_test_and_set(g_killed_reported))
    exceptions::report_fatal(was_killed() ? "Thread was killed" : "Thread ended state mismatch");
  // The ended state is set just before the thread leaves: let it finish.
  if (r == win::WAIT_OBJECT_0) platform::wait_one(thread, 10);
  return true;
}

}  // namespace impl

// ---- The registry
// --------------------------------------------------------------------------------

namespace {

// The registry singleton; instance_if_alive lets late callers find out whether it still exists.
constinit lifetime::basic_singleton<thread::ClassData, lifetime::const_longevity_traits<200>>
    g_registry;

constexpr std::uint32_t registry_exit_longevity = 201002;

}  // namespace

// Does nothing when every thread ends within exit_wait_budget; otherwise reports, as fatal, the
// sorted names of the others, leaving out the calling thread.
void thread::ClassData::cancel_all_at_exit() {
  if (detail::cancel_threads_at_unload(detail::exit_wait_budget)) return;
  const std::vector<std::string> names = instance().running_names(platform::current_thread_id());
  exceptions::report_fatal(("Threads still running at exit: " + join_strings(names, ", ")).c_str());
}

thread::ClassData& thread::ClassData::instance() { return g_registry.get(); }

// Returns null when the singleton is not loaded or when get throws because it was destroyed.
thread::ClassData* thread::ClassData::instance_if_alive() noexcept {
  try {
    return g_registry.is_loaded() ? &g_registry.get() : nullptr;
  } catch (...) {
    return nullptr;  // destroyed meanwhile
  }
}

// Building the registry also registers its exit action, so the action is added once per registry.
thread::ClassData::ClassData() {
  lifetime::impl::at_exit_actions::add_action(
      lifetime::create_at_exit_action_node(registry_exit_longevity, &cancel_all_at_exit));
}

// Null for an unknown id or for a thread object already released.
std::shared_ptr<thread> thread::ClassData::find(std::uint32_t thread_id) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = threads_.find(thread_id);
  return it != threads_.end() ? it->second.object.lock() : nullptr;
}

// Copies the map under the lock, so callers can call cancel or wait on each thread without holding
// the registry lock.
thread::ClassData::map_type thread::ClassData::snapshot() {
  std::lock_guard<std::mutex> lock(lock_);
  return threads_;
}

// Skips the caller and ended threads. It returns the first thread that has entered its run or
// whose state is not a thread_ended_state. Failing that, it returns the first one that has not
// entered, and it returns none when no thread is left.
std::optional<thread::ClassData::entry> thread::ClassData::next_thread_to_wait(
    std::uint32_t caller) {
  std::lock_guard<std::mutex> lock(lock_);
  std::optional<entry> not_entered;
  for (const auto& [id, e] : threads_) {
    if (id == caller || (e.ended_state && e.ended_state->is_ended())) continue;
    const auto* state = dynamic_cast<const impl::thread_ended_state*>(e.ended_state.get());
    if (state == nullptr || (state->flags() & impl::thread_ended_state::entered) != 0) return e;
    if (!not_entered) not_entered = e;
  }
  return not_entered;
}

// An expired object yields an empty name; the list is sorted so that reports are stable.
std::vector<std::string> thread::ClassData::running_names(std::uint32_t caller) {
  std::vector<std::string> names;
  for (const auto& [id, e] : snapshot()) {
    if (id == caller || (e.ended_state && e.ended_state->is_ended())) continue;
    const std::shared_ptr<thread> t = e.object.lock();
    names.push_back(t ? t->name() : std::string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- thread
// --------------------------------------------------------------------------------------

namespace {

class thread_with_proc final : public thread {
 public:
  thread_with_proc(std::string name, std::function<void()> body)
      : thread(std::move(name)), body_(std::move(body)) {}

 protected:
  void execute() override { body_(); }

 private:
  std::function<void()> body_;
};

// The state every thread object is made with, shared with its runnable part.
std::shared_ptr<impl::thread_ended_state> new_thread_state() {
  return std::make_shared<impl::thread_ended_state>();
}

}  // namespace

thread::thread(std::string name) : thread(new_thread_state(), std::move(name)) {}

// The same state object goes to runnable and to thread_state_, so both see the same flags and
// event.
thread::thread(std::shared_ptr<impl::thread_ended_state> state, std::string name)
    : runnable(thread_kind, state, std::move(name)),
      thread_state_(std::move(state)),
      wake_event_(platform::create_event(true, false)) {}

thread::~thread() = default;

std::shared_ptr<thread> thread::create(std::string name, std::function<void()> body) {
  return std::make_shared<thread_with_proc>(std::move(name), std::move(body));
}

std::uint32_t thread::id() const {
  std::lock_guard<std::mutex> lock(thread_lock_);
  return id_;
}

shared_handle thread::handle() const {
  std::lock_guard<std::mutex> lock(thread_lock_);
  return handle_;
}

// versioned_ifc resolves to the cancellation_ifc subobject.
void* thread::query_interface(const interface_id& id) noexcept {
  if (id == cancellation_ifc::iid || id == versioned_ifc::iid)
    return static_cast<cancellation_ifc*>(this);
  if (id == sleep_ifc_2::iid) return static_cast<sleep_ifc_2*>(this);
  if (id == sleep_ifc::iid) return static_cast<sleep_ifc*>(this);
  return nullptr;
}

void thread::start(std::int32_t priority) {
  priority_.store(priority, std::memory_order_release);
  if (lifetime::impl::at_exit_actions::exiting()) {
    // This copy of the library lives in a shared object that is going away:
    // a thread started now would run code that is about to vanish.
    const void* here = reinterpret_cast<const void*>(&ClassData::cancel_all_at_exit);
    // The file holding this function is the executable itself unless the library was loaded as a
    // shared object.
    const std::string module = platform::module_file_name(here);
    if (module != platform::executable_path()) {
      // The fatal report happens once per process, the throw on every such start; the module name
      // is cut to 1023 characters.
      if (!atomic_test_and_set(g_unload_reported))
        exceptions::report_fatal("Thread started at dll unload.");
      throw thread_start_failed_dll_unload(module.substr(0, 1023), name());
    }
  }
  get_this_task_cancellation();  // the registry of current work outlives the thread

  // Claimed once; a thread cancelled before its start never runs.
  if (!state().set_flags_unless(impl::thread_ended_state::start_claimed,
                                impl::thread_ended_state::start_claimed |
                                    impl::thread_ended_state::cancelled_before_start))
    return;

  // Keeps the object alive while its system thread runs; abandon_start clears it when the start
  // fails.
  set_self_reference(shared_from_this());
  platform::gated_thread gated;
  int err = 0;
  try {
    // A forced unwind (thread cancellation or exit in the C library) must be rethrown, since
    // swallowing it aborts the process; other exceptions are reported.
    err = gated.create([this] {
      try {
        run(true);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        exceptions::report_seh_exception(std::current_exception());
      }
    });
  } catch (...) {
    abandon_start();
    throw;
  }
  // A nonzero err means no thread was created; the system code is also left as the last error for
  // callers that read it.
  if (err != 0) {
    abandon_start();
    // What the system refused it for, as the platform decided at the start.
    const win::DWORD code = platform::thread_start_code(err);
    win::set_last_error(code);
    throw thread_start_failed(static_cast<int>(code), name(), err);
  }

  {
    // Stored before register_thread, which reads id().
    std::lock_guard<std::mutex> lock(thread_lock_);
    id_ = gated.id();
    handle_ = gated.handle();
  }
  try {
    thread_state_->set_running_thread(gated.id(), gated.handle());
    register_thread();
  } catch (...) {
    gated.abandon();
    {
      std::lock_guard<std::mutex> lock(thread_lock_);
      id_ = 0;
      handle_.reset();
    }
    thread_state_->set_running_thread(0, shared_handle());
    abandon_start();
    throw;
  }
  // Opening the gate is the last step, after id, handle and registry entry are all recorded.
  gated.open();
}

// Clearing the claim lets a later start try again. A cancel that arrived meanwhile saw
// start_claimed and left ended unset, so ended is set here.
void thread::abandon_start() noexcept {
  set_self_reference(nullptr);
  state().clear_flags(impl::thread_ended_state::start_claimed);
  // A cancellation that came meanwhile left the ending to the thread, which
  // will never run.
  if ((state().flags() & impl::thread_ended_state::cancelled_before_start) != 0)
    thread_state_->set_ended();
}

// Checked under the registry lock, which end_run also takes to erase; a thread already ended gets
// no entry.
void thread::register_thread() {
  ClassData& registry = ClassData::instance();
  const std::uint32_t thread_id = id();
  std::lock_guard<std::mutex> lock(registry.lock_);
  if (has_ended()) return;
  registry.threads_[thread_id] = ClassData::entry{
      thread_id, std::static_pointer_cast<thread>(shared_from_this()), thread_state_};
}

// Besides the base cancel, it restores the thread's priority and wakes a sleeper. It then marks
// cancelled_before_start if the run was not entered; set_flags_unless fails only when entered or
// cancelled_before_start is set, after which the re-read flags end the loop. For example, a cancel
// before start() sets cancelled_before_start and ended, so start's claim fails and no thread is
// made.
bool thread::cancel() {
  const bool before = cancellation_base::cancel();
  if (const shared_handle h = handle()) platform::restore_normal_priority(h);
  wake();
  // Not entered yet: the entry will skip the work. Only a thread that was
  // never started counts as ended now; a started one ends when its thread
  // does, so that nothing it still uses goes away under it.
  impl::thread_ended_state& s = state();
  std::int32_t f = s.flags();
  while ((f & (impl::thread_ended_state::entered |
               impl::thread_ended_state::cancelled_before_start)) == 0) {
    if (s.set_flags_unless(
            impl::thread_ended_state::cancelled_before_start,
            impl::thread_ended_state::entered | impl::thread_ended_state::cancelled_before_start)) {
      if ((f & impl::thread_ended_state::start_claimed) == 0) s.set_ended();
      break;
    }
    f = s.flags();
  }
  return before;
}

// set_flags returns the earlier flags; a thread cancelled before it entered skips joining current
// work, naming and priority.
void thread::begin_run() {
  const std::int32_t before = state().set_flags(impl::thread_ended_state::entered);
  if ((before & impl::thread_ended_state::cancelled_before_start) != 0) return;
  get_this_task_cancellation()->enter(this);
  platform::set_thread_description(unicode::utf8_to_wide(name()));
  platform::set_thread_priority(platform::current_thread_handle(),
                                priority_.load(std::memory_order_acquire));
}

// A thread cancelled before it entered its run throws at once; otherwise there is nothing to keep
// registered.
std::shared_ptr<keep_registered> thread::register_cancellation_callback() {
  if ((state().flags() & impl::thread_ended_state::cancelled_before_start) != 0)
    throw canceled_exception();
  return {};
}

// The state and id are copied into locals before self is released. Setting ended comes last, so
// waiters see it only after the registry entry is gone.
void thread::end_run(std::shared_ptr<runnable> self) {
  const std::shared_ptr<impl::thread_ended_state> s = thread_state_;
  const std::uint32_t thread_id = id();
  self.reset();
  if ((s->flags() & impl::thread_ended_state::cancelled_before_start) == 0) {
    try {
      get_this_task_cancellation()->leave(this);
    } catch (const lifetime::object_already_destroyed&) {
      // Left behind at exit, after the registry of current work went.
    }
    // Raises the priority for the remaining exit work of this thread.
    platform::set_thread_priority(platform::current_thread_handle(), win::THREAD_PRIORITY_HIGHEST);
  }
  if (ClassData* registry = ClassData::instance_if_alive()) {
    std::lock_guard<std::mutex> lock(registry->lock_);
    registry->threads_.erase(thread_id);
  }
  s->set_ended();
}

// Cancellation is an expected end and is not reported; any other exception is reported as fatal
// with the thread's name. Either way it is marked observed and stored.
void thread::store_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const canceled_exception&) {
  } catch (...) {
    exceptions::report_fatal(("Unhandled exception in thread '" + name() + "'").c_str());
  }
  mark_exception_observed();
  runnable::store_exception(e);
}

// ---- Sleeping
// ---------------------------------------------------------------------------------------

void thread::wake() { platform::set_event(wake_event_); }

void thread::reset_wake() noexcept { platform::reset_event(wake_event_); }

// Resets the wake event and then checks again, so that a cancel landing between the first check
// and the reset, whose wake was just cleared, sets the event again and is not lost.
bool thread::cancellation_check() {
  this_task_cancellation_ifc* current = get_this_task_cancellation();
  if (current->is_cancelled()) return true;
  platform::reset_event(wake_event_);
  if (current->is_cancelled()) {
    platform::set_event(wake_event_);
    return true;
  }
  return false;
}

// True only when cancelled; a wake or timeout without cancellation gives false.
bool thread::sleep(std::uint32_t ms) {
  platform::wait_one(wake_event_, ms);
  return cancellation_check();
}

// Appends the wake event after the caller's handles. With too many handles nothing is waited and r
// stays WAIT_FAILED. With 3 handles the wake event is index 3: result 3 gives wait_woken,
// WAIT_ABANDONED + 1 gives 1, and anything beyond gives wait_failed. Cancellation takes precedence
// over every result.
std::int32_t thread::wait_any(std::span<const shared_handle> handles, std::uint32_t ms) {
  std::array<shared_handle, win::MAXIMUM_WAIT_OBJECTS> list;
  const std::size_t count = handles.size();
  std::uint32_t r = win::WAIT_FAILED;
  if (count < list.size()) {
    std::copy(handles.begin(), handles.end(), list.begin());
    list[count] = wake_event_;
    r = platform::wait_any(std::span<const shared_handle>(list.data(), count + 1), ms);
  }
  if (cancellation_check()) return wait_cancelled;
  if (r == win::WAIT_TIMEOUT) return wait_timed_out;
  if (r >= count + 1) {
    if (r >= win::WAIT_ABANDONED) r -= win::WAIT_ABANDONED;
    if (r >= count + 1) return wait_failed;
  }
  if (r == count) return wait_woken;
  return static_cast<std::int32_t>(r);
}

// ---- At exit
// ----------------------------------------------------------------------------------------

namespace detail {

// Each round cancels every registered thread, picks one to wait on and waits with what is left of
// the budget. It returns true when none is left and false when time runs out.
bool cancel_threads_at_unload(duration budget) {
  const std::uint32_t budget_ms =
      budget.is_infinite() ? win::INFINITE : duration_to_wait_ms(budget);
  const bool unlimited = budget_ms == win::INFINITE;
  const std::uint32_t deadline = platform::tick_count_ms() + budget_ms;
  const std::uint32_t self = platform::current_thread_id();
  thread::ClassData& registry = thread::ClassData::instance();
  for (;;) {
    const std::uint32_t now = platform::tick_count_ms();
    std::optional<thread::ClassData::entry> chosen;
    // During DLL shutdown nothing is cancelled or chosen, so the function returns true after the
    // grace wait.
    if (!lifetime::is_dll_shutdown_in_progress()) {
      for (const auto& [id, e] : registry.snapshot())
        if (const std::shared_ptr<thread> t = e.object.lock()) t->cancel();
      chosen = registry.next_thread_to_wait(self);
    }
    if (!chosen) {
      // Threads that set their ended state may still be leaving: give them a
      // moment to be gone (rather than a fixed 100 ms sleep).
      if (budget_ms != 0) {
        const std::uint32_t until = platform::tick_count_ms() + 100;
        for (const auto& [id, e] : registry.snapshot()) {
          const std::shared_ptr<thread> t = e.object.lock();
          if (id == self || !t) continue;
          // Unsigned arithmetic: once 100 ms have passed, left wraps to a huge value and the loop
          // stops.
          const std::uint32_t left = until - platform::tick_count_ms();
          if (left > 100) break;
          platform::wait_one(t->handle(), left);
        }
      }
      return true;
    }
    bool ended = false;
    if (unlimited) {
      ended = chosen->ended_state->wait(duration::infinite());
    } else {
      // Ticks wrap in unsigned arithmetic. With a 300 ms budget, at 350 ms after the start
      // deadline - now wraps above 300, so the budget counts as spent.
      const std::uint32_t left = deadline - now;
      if (left > budget_ms) return false;
      ended = chosen->ended_state->wait(milliseconds_to_duration(left));
    }
    if (!ended) return false;
  }
}

}  // namespace detail
}  // namespace vrl::tasklib
