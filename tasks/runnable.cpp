/*
 * Runs a piece of work once and keeps track of how it went. run() claims the single run, names the
 * object, calls begin_run, executes the work inside a performance record, and always ends with
 * end_run and, when asked, the ended state. Exceptions from any step are stored, with the first
 * one kept, and passed to a process-wide handler or logged; a kept exception that no caller
 * fetched is reported again at destruction. The file also supplies the recursive mutex behind
 * atomic shared pointers, per-run CPU time samples, and the revert of a thread identity the work
 * left behind.
 */
#include "tasks/runnable.h"

#include <cxxabi.h>

#include <new>
#include <typeinfo>

#include "core/exceptions.h"
#include "core/process/lifetime.h"
#include "core/text/text.h"
#include "core/text/type_name.h"
#include "platform/gcc_restrict.h"
#include "platform/thread.h"
#include "tasks/internal/log.h"
#include "tasks/perf_log.h"

namespace vrl::tasklib {

// ---- The shared-pointer lock ---------------------------------------------------------------

namespace impl {

namespace {
constinit lifetime::basic_singleton<std::recursive_mutex, lifetime::const_longevity_traits<10>>
    g_shared_ptr_lock;
}  // namespace

std::recursive_mutex& shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex() {
  return g_shared_ptr_lock.get();
}

}  // namespace impl

// ---- Samples ------------------------------------------------------------------------------------

thread_time_sample thread_time_sample::take() noexcept {
  // Wall time is always taken; kernel and user keep the sample's defaults when
  // get_current_thread_times fails.
  thread_time_sample sample;
  sample.wall = steady_clock_ns();
  platform::thread_times times;
  if (platform::get_current_thread_times(times)) {
    sample.kernel = times.kernel;
    sample.user = times.user;
  }
  return sample;
}

// ---- The failure hook ---------------------------------------------------------------------------

namespace {

// runnable::LogExceptionFunctionData.
struct log_exception_function_data {
  // The lock is held while the handler runs (see log_exception_data), so a handler must not call
  // set_exception_handler.
  std::mutex lock;
  runnable::exception_handler handler;  // guarded by lock
};
constinit lifetime::basic_singleton<log_exception_function_data,
                                    lifetime::const_longevity_traits<200>>
    g_log_exception_data;

// Values outside the three listed kinds fall through to "Unknown runnable".
const char* kind_word(runnable::kind_type kind) {
  switch (kind) {
    case runnable::unspecified_kind:
      return "Unspecified runnable";
    case runnable::thread_kind:
      return "thread";
    case runnable::task_kind:
      return "task";
  }
  return "Unknown runnable";
}

}  // namespace

// An empty handler restores the default: cancellation is silent and other failures are logged.
void runnable::set_exception_handler(exception_handler handler) {
  log_exception_function_data& data = g_log_exception_data.get();
  std::lock_guard<std::mutex> lock(data.lock);
  data.handler = std::move(handler);
}

// ---- runnable
// ------------------------------------------------------------------------------------

runnable::runnable(kind_type kind, std::shared_ptr<ended_state_ifc> ended_state, std::string name)
    : kind_(kind), name_(std::move(name)), ended_state_(std::move(ended_state)) {
  g_log_exception_data.get();  // exists as long as runnables may report
}

// The first exception is copied under the lock and rethrown outside it, to tell cancellation,
// which stays silent, from a failure. Only an exception that was never marked observed is
// reported.
runnable::~runnable() {
  std::exception_ptr unobserved;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!exception_observed_.load(std::memory_order_acquire)) unobserved = first_exception_;
  }
  if (!unobserved) return;
  try {
    std::rethrow_exception(unobserved);
  } catch (const canceled_exception&) {
  } catch (...) {
    try {
      detail::write_log(log::level::error, detail::log_source_tasks,
                        failure_text(": failed without a caller check."), unobserved);
    } catch (const std::bad_alloc&) {
      // No memory for the line: unsaid, the end goes on.
    }
  }
}

// For example, a task named "scan" gives "task scan: failed.", and an unnamed thread gives
// "Unnamed thread" followed by the suffix.
std::string runnable::failure_text(const char* suffix) const {
  const std::string n = name();
  if (n.empty()) return std::string("Unnamed ") + kind_word(kind_) + suffix;
  return std::string(kind_word(kind_)) + " " + n + suffix;
}

std::string runnable::name() const {
  std::lock_guard<std::mutex> guard(lock_);
  return name_;
}

void runnable::rename(std::string name) {
  std::lock_guard<std::mutex> guard(lock_);
  name_ = std::move(name);
}

std::shared_ptr<ended_state_ifc> runnable::ended_state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ended_state_;
}

runnable::run_statistics runnable::statistics() const {
  std::lock_guard<std::mutex> guard(lock_);
  return statistics_;
}

void runnable::set_statistics(const run_statistics& statistics) {
  std::lock_guard<std::mutex> guard(lock_);
  statistics_ = statistics;
}

// Only the first caller gets true; every later call returns false.
bool runnable::try_claim() {
  std::lock_guard<std::mutex> guard(lock_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void runnable::set_self_reference(std::shared_ptr<runnable> self) {
  self_reference_.store(std::move(self));
}

// run_once_ makes every later call, concurrent ones included, return at once. shared_from_this
// keeps the object alive through the run, so the object must already be owned by a shared_ptr.
void runnable::run(bool signal_end) {
  if (run_once_.exchange(1, std::memory_order_acq_rel) != 0) return;
  std::shared_ptr<runnable> self = shared_from_this();

  // What the run's own steps throw (its name, its beginning and end, its
  // record, the report of a failure: memory that runs short there) fails
  // the work as an exception of the work does, and the run still ends.
  const auto fail = [this](std::exception_ptr e) noexcept {
    // If store_exception throws, for example while logging, the exception is still kept as the
    // first one unless an earlier one is already there.
    try {
      store_exception(e);
    } catch (...) {
      // Kept without its report.
      std::lock_guard<std::mutex> guard(lock_);
      if (!first_exception_) first_exception_ = std::move(e);
    }
  };
  // Ends the run whatever happened before: the end hook, then the ended
  // state, set after the last reference this run holds is gone (the object
  // may go with it).
  const auto finish = [&] {
    try {
      end_run(self);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      fail(std::current_exception());
    }
    // The state is copied while self still holds the object, so set_ended works on the local copy
    // even if dropping self destroys this runnable.
    if (signal_end) {
      std::shared_ptr<ended_state_ifc> state = ended_state();
      self.reset();
      state->set_ended();
    }
  };
  try {
    // The process's first release of a reference makes its lock.
    set_self_reference(nullptr);
    ensure_name();
    begin_run();
    // The run's performance record: reported only when the work was entered
    // and the process is not exiting.
    log_performance_wrapper record(
        [this]() -> std::shared_ptr<performance_logger_ifc> {
          // The getter runs at stop(). Before execute_entered_ is set, or during exit, the record
          // releases its sample but reports nothing.
          if (!execute_entered_.load(std::memory_order_acquire) ||
              lifetime::impl::at_exit_actions::exiting())
            return nullptr;
          return get_performance_logger();
        },
        kind_, name());
    execute_step();
    // Stopped explicitly, so the report comes before finish() runs end_run; if an exception leaves
    // the block, the record's destructor stops it instead.
    record.stop_noexcept();
  } catch (abi::__forced_unwind&) {
    finish();
    throw;
  } catch (...) {
    // Exceptions from the setup steps are stored like a failure of the work, and the run still
    // finishes.
    fail(std::current_exception());
  }
  finish();
}

// capture stores each step's exception, so after_execute runs even when execute throws. The guards
// run in reverse order of creation: thread times are added first, then impersonation is checked,
// and the cancellation registration is released last.
void runnable::execute_step() {
  // A guard that runs `f` at the end of the step and reports what it throws.
  struct end_guard {
    std::function<void()> f;
    ~end_guard() {
      try {
        f();
      } catch (...) {
        exceptions::report_seh_exception(std::current_exception());
      }
    }
  };
  const auto capture = [this](auto&& step) {
    try {
      step();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      store_exception(std::current_exception());
    }
  };

  capture([&] {
    const std::shared_ptr<keep_registered> cookie = register_cancellation_callback();
    // Set once the cancellation callback is registered, so the run's record reports from here on
    // even if execute throws.
    execute_entered_.store(true, std::memory_order_release);
    const bool check = wants_impersonation_check();
    const end_guard impersonation{[&] { check_impersonation(check); }};
    const thread_time_sample start = thread_time_sample::take();
    const end_guard times{[&] { add_thread_times(start, thread_time_sample::take()); }};
    capture([&] {
      before_execute();
      execute();
    });
    capture([&] { after_execute(); });
  });
}

// Runs only when wants_impersonation_check() returned true at the start of the step.
void runnable::check_impersonation(bool flag) {
  if (flag) detail::revert_leftover_impersonation(name());
}

// The name is filled in under the lock and only when empty, so a name given earlier by rename() is
// kept.
void runnable::ensure_name() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!name_.empty()) return;
  // The demangled name, without the "class " or "struct " that another
  // compiler's type information would put in front.
  name_ = type_name(typeid(*this));
}

// Only the first exception stored is kept on the object; later ones are not kept.
void runnable::store_exception(std::exception_ptr e) {
  std::exception_ptr first;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!first_exception_) first_exception_ = e;
    first = first_exception_;
  }
  log_exception_data(first ? first : e);
}

// Because the lock is held during the handler, calls from different runnables run one at a time.
// Without a handler, cancellation is silent and anything else is logged at info.
void runnable::log_exception_data(std::exception_ptr e) {
  log_exception_function_data& data = g_log_exception_data.get();
  std::lock_guard<std::mutex> lock(data.lock);
  if (data.handler) {
    data.handler(*this, e);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const canceled_exception&) {
  } catch (...) {
    // Anything else, standard or not, is a failure of the work.
    detail::write_log(log::level::info, detail::log_source_tasks, failure_text(": failed."), e);
  }
}

// Fetching a non-null exception marks it observed, which keeps the destructor from reporting it.
std::exception_ptr runnable::get_exception() {
  std::lock_guard<std::mutex> guard(lock_);
  if (first_exception_) exception_observed_.store(true, std::memory_order_release);
  return first_exception_;
}

void runnable::mark_exception_observed() noexcept {
  exception_observed_.store(true, std::memory_order_release);
}

bool runnable::wait_for(duration timeout) { return ended_state()->wait(timeout); }

bool runnable::cancel_and_wait(duration timeout) {
  cancel();
  return wait_for(timeout);
}

// The loop retries when ended_state() returns a different object after is_ended(), so a true
// answer belongs to the state that is current on return.
bool runnable::has_ended() {
  for (;;) {
    std::shared_ptr<ended_state_ifc> state = ended_state();
    if (!state->is_ended()) return false;
    if (ended_state() == state) return true;
  }
}

// Called from execute_step's guard: each step counts one run and adds its kernel, user and wall
// differences.
void runnable::add_thread_times(const thread_time_sample& start, const thread_time_sample& end) {
  std::lock_guard<std::mutex> guard(lock_);
  ++statistics_.run_count;
  statistics_.kernel_time += end.kernel - start.kernel;
  statistics_.user_time += end.user - start.user;
  statistics_.wall_time += end.wall - start.wall;
}

// ---- Leftover identities --------------------------------------------------------------------

namespace detail {

namespace {
// Set by the first report, so at most one fatal report is made per process however many runs leave
// an identity behind.
std::atomic<std::uint32_t> g_impersonation_reported{0};
}  // namespace

bool thread_has_no_token() noexcept { return !platform::get_thread_identity().own; }

// Nothing happens when the ids are unchanged. A change is acted on only when the earlier ids were
// the process's own.
void revert_identity_left_since(const platform::thread_fs_ids& before, const std::string& name) {
  if (platform::get_thread_fs_ids() == before) return;
  if (platform::are_process_ids(before)) revert_leftover_impersonation(name);
}

// For example, "class app::Job" with self_impersonated set gives "Still Impersonated
// (self-impersonated)- app.Job": removing the word leaves its space, and each "::" becomes ".".
std::string impersonation_report_text(const std::string& name, bool self_impersonated) {
  std::string text = "Still Impersonated";
  if (self_impersonated) text += " (self-impersonated)";
  std::string cleaned = name;
  for (const char* word : {"struct", "class"}) {
    for (auto at = cleaned.find(word); at != std::string::npos; at = cleaned.find(word))
      cleaned.erase(at, std::char_traits<char>::length(word));
  }
  for (auto at = cleaned.find("::"); at != std::string::npos; at = cleaned.find("::", at + 1)) {
    // GCC 12 takes the inlined copy for an overlapping one (gcc_restrict.h).
    VRL_GCC12_RESTRICT_OFF
    cleaned.replace(at, 2, ".");
    VRL_GCC12_RESTRICT_ON
  }
  if (!cleaned.empty()) text += "-" + cleaned;
  return text;
}

// A thread that has its own identity is always reverted; only the first such case in the process
// also goes to report_fatal.
void revert_leftover_impersonation(const std::string& name) {
  const platform::thread_identity identity = platform::get_thread_identity();
  if (!identity.own) return;
  if (!atomic_test_and_set(g_impersonation_reported))
    exceptions::report_fatal(impersonation_report_text(name, identity.same_user).c_str());
  platform::revert_thread_identity();
}

}  // namespace detail
}  // namespace vrl::tasklib
