#include "tasks/tasks_module.h"

#include <mutex>
#include <vector>

#include "core/exceptions.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/debug_output.h"
#include "platform/win32.h"
#include "tasks/internal/log.h"
#include "tasks/internal/task_checker.h"
#include "tasks/internal/tasks_module_impl.h"
#include "tasks/perf_log.h"

namespace vrl::tasklib {

namespace detail {

namespace {

std::atomic<tasks_module_factory> g_factory{nullptr};
std::atomic<bool> g_module_checked{false};
std::atomic<bool> g_processor_checked{false};
std::atomic<std::int64_t> g_exit_budget_us{5'000'000};

constexpr std::uint32_t tasks_module_longevity = 201005;
using tasks_module_wrapper =
    mi::ModuleWrapper<tasks_module_impl, tasks_core_module, tasks_module_longevity>;

std::once_flag g_shut_down_registered;

// Pools whose workers would not end at exit stay alive here, so that no
// destructor waits for them for ever; reachable, so not a leak report.
void keep_for_ever(std::shared_ptr<task_processor> processor) {
  static std::mutex lock;
  static auto* const kept = new std::vector<std::shared_ptr<task_processor>>();
  std::lock_guard<std::mutex> guard(lock);
  kept->push_back(std::move(processor));
}

// The wrapper lets the module go only when nobody else holds it, but a
// worker may hold it for a call until its pool is cancelled: the pools end
// first, here, in an action of the wrapper's longevity pushed after the
// wrapper's own, so that it runs just before it.
void shut_down_module_at_exit() {
  if (!tasks_module_wrapper::is_created()) return;
  std::static_pointer_cast<tasks_module_impl>(tasks_module_wrapper::acquire())->shut_down();
}

}  // namespace

void set_module_exit_budget_ForTesting(duration budget) noexcept {
  g_exit_budget_us.store(budget.count(), std::memory_order_release);
}

std::shared_ptr<tasks_core_module> get_tasks_module() {
  if (tasks_module_factory factory = g_factory.load(std::memory_order_acquire)) return factory();
  std::shared_ptr<tasks_core_module> module = tasks_module_wrapper::acquire();
  std::call_once(g_shut_down_registered, [] {
    lifetime::impl::at_exit_actions::add_action(
        lifetime::create_at_exit_action_node(tasks_module_longevity, &shut_down_module_at_exit));
  });
  return module;
}

void set_tasks_module_factory_ForTesting(tasks_module_factory factory) noexcept {
  g_factory.store(factory, std::memory_order_release);
}

std::shared_ptr<tasks_core_module> checked_tasks_module(std::shared_ptr<tasks_core_module> module,
                                                        std::atomic<bool>& checked) {
  if (!module) throw exceptions::fatal("Tasks module already destroyed");
  if (!checked.load(std::memory_order_acquire)) {
    // Racing first calls may both check, with the same result.
    const tasks_core_module& m = *module;
    check_module_version(m);
    check_own_version(typeid(tasks_core_module), tasks_core_module::version, m.own_version(),
                      typeid(m), m.implementation_address());
    checked.store(true, std::memory_order_release);
  }
  return module;
}

std::shared_ptr<task_processor_ifc> checked_task_processor(
    std::shared_ptr<task_processor_ifc> processor, std::atomic<bool>& checked) {
  if (processor && !checked.load(std::memory_order_acquire)) {
    check_task_processor_version(*processor);
    checked.store(true, std::memory_order_release);
  }
  return processor;
}

// ---- The module ------------------------------------------------------------------------------

tasks_module_impl::tasks_module_impl()
    : global_(task_processor::create(std::make_shared<std_priority_thread_policy>(),
                                     "global_task_proc")),
      low_priority_(task_processor::create(std::make_shared<low_priority_thread_policy>(),
                                           "low_priority_task_proc")),
      background_(task_processor::create(std::make_shared<background_priority_thread_policy>(),
                                         "background_task_proc")),
      managed_(task_processor::create(std::make_shared<std_priority_thread_policy>(),
                                      "managed_task_proc")),
      scheduler_(task_scheduler::create()) {
  try {
    get_performance_logger_storage_module();  // made now, released at once
  } catch (const std::exception&) {
    log_caught_exception(std::current_exception());
  }
  // The checker holds what it checks weakly: the module's end decides.
  task_checker_hooks hooks;
  std::weak_ptr<task_processor> global = global_;
  std::weak_ptr<task_scheduler> scheduler = scheduler_;
  hooks.check = [global, scheduler] {
    if (const auto p = global.lock()) p->check_state();
    if (const auto s = scheduler.lock()) s->check_scheduler_state();
  };
  hooks.debugger_present = &platform::is_debugger_present;
  checker_ = thread::create("task checker", [hooks] { task_checker_loop(hooks); });
  try {
    checker_->start(0);
  } catch (const thread_start_failed&) {
    // A watchdog whose first check is minutes away: the pools serve
    // without it, and a thread that cannot start costs no work.
    checker_.reset();
    write_log(log::level::warning, log_source_tasks,
              "The task checker could not start; the pools run without it",
              std::current_exception());
  }
}

tasks_module_impl::~tasks_module_impl() { shut_down(); }

void tasks_module_impl::shut_down() {
  if (closed_.exchange(1, std::memory_order_acq_rel) != 0) return;
  const std::int64_t start = steady_clock_ns();
  const duration budget(g_exit_budget_us.load(std::memory_order_acquire));
  try {
    if (checker_ && !checker_->cancel_and_wait(budget))
      exceptions::report_fatal("task checker: still running at exit");
    close(start, budget);
  } catch (const std::exception&) {
    log_caught_exception(std::current_exception());
  }
}

void tasks_module_impl::close(std::int64_t start, duration budget) {
  if (scheduler_) {
    scheduler_->stop_accepting();
    if (!scheduler_->close_within(remaining_on_steady_clock(budget, start)))
      exceptions::report_fatal("task_scheduler: scheduler thread still running at exit");
  }
  // All pools are cancelled before any is waited for, so that a slow one
  // does not use up the others' time.
  const auto pools = {&global_, &low_priority_, &background_, &managed_};
  for (std::shared_ptr<task_processor>* p : pools) {
    if (!*p) continue;
    (*p)->stop_accepting();
    (*p)->close();
  }
  for (std::shared_ptr<task_processor>* p : pools)
    wait_processor(*p, remaining_on_steady_clock(budget, start));
}

void tasks_module_impl::wait_processor(const std::shared_ptr<task_processor>& processor,
                                       duration left) {
  if (!processor) return;
  if (!processor->wait_threads(left)) {
    // Its tasks ignore their cancellation: report them and let the exit go
    // on; the thread registry still waits for them, within its own budget.
    const std::vector<std::string> names = processor->running_task_names();
    exceptions::report_fatal(
        vrl::format("task_processor ({}): tasks still running at exit: {}", processor->name(),
                    names.empty() ? std::string("(unnamed)") : join_strings(names, ", "))
            .c_str());
    keep_for_ever(processor);
  }
}

void tasks_module_impl::throw_if_closed() const {
  if (closed_.load(std::memory_order_acquire) != 0)
    throw exceptions::error(-1, "Task module is already closed");
}

std::shared_ptr<ended_state_ifc> tasks_module_impl::create_ended_state() {
  return std::make_shared<task_ended_state>();
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::get_global_processor() {
  throw_if_closed();
  return global_;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::get_low_priority_processor() {
  throw_if_closed();
  return low_priority_;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::get_background_processor() {
  throw_if_closed();
  return background_;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::get_managed_processor() {
  throw_if_closed();
  return managed_;
}

std::shared_ptr<task_processor_ifc> tasks_module_impl::create_processor(
    std::shared_ptr<task_processor_thread_policy_ifc> policy, const std::string& name) {
  return task_processor::create(std::move(policy), name);
}

std::shared_ptr<task_scheduler_ifc> tasks_module_impl::get_scheduler() {
  throw_if_closed();
  return scheduler_;
}

std::shared_ptr<task_scheduler_ifc> tasks_module_impl::create_scheduler() {
  return task_scheduler::create();
}

wrappers::basic_shared_handle tasks_module_impl::register_wait_for_single_object(
    wrappers::basic_shared_handle object, wait_completion_ifc* context, duration timeout,
    std::uint32_t) {
  static constexpr const char* failure =
      "vrl::tasklib::detail::tasks_module_impl::register_wait_for_single_object";
  if (!object) throw exceptions::error(static_cast<int>(win::ERROR_INVALID_HANDLE), failure);
  const std::shared_ptr<thread> waiter =
      thread::create("registered wait", [object, context, timeout] {
        // On its own thread the wait is interruptible: a cancellation (at exit)
        // ends it without calling back.
        const std::int64_t start = steady_clock_ns();
        std::int32_t r = wait_woken;
        while (r == wait_woken)
          r = wait_event_cancellable(object, remaining_on_steady_clock(timeout, start));
        if (r == 0 || r == wait_timed_out) wait_callback(context, r == wait_timed_out);
      });
  try {
    waiter->start(0);
  } catch (const thread_start_failed& e) {
    throw exceptions::error(e.code(), failure);
  }
  return waiter->handle();
}

void tasks_module_impl::wait_callback(wait_completion_ifc* context, bool timed_out) {
  if (context == nullptr) return;
  std::shared_ptr<task_ifc> task = context->on_wait_completed(timed_out);
  if (!task) return;
  std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
  task.reset();  // as a worker does: the task may go before its end is told
  ended->set_ended();
}

}  // namespace detail

std::shared_ptr<tasks_core_module> get_tasks_module() {
  return detail::checked_tasks_module(detail::tasks_module_interface::get(),
                                      detail::g_module_checked);
}

std::shared_ptr<task_processor_ifc> get_global_task_processor() {
  return detail::checked_task_processor(get_tasks_module()->get_global_processor(),
                                        detail::g_processor_checked);
}

}  // namespace vrl::tasklib
