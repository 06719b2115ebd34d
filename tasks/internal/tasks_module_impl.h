// The tasks module's implementation (reach it through get_tasks_module()).
//
// It owns the four named pools, the scheduler and the "task checker"
// thread; no worker starts before the first submission. At exit (longevity
// 201005) it is shut down and then destroyed: the checker is cancelled, the
// scheduler closed and each pool closed, waiting for their threads within
// one budget of a few seconds in all. A pool whose tasks ignore their
// cancellation is reported by name ("tasks still running at exit") and left
// to the thread registry's own end-of-process wait rather than holding the
// exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/process/module_interface.h"
#include "platform/sync.h"
#include "tasks/task_processor.h"
#include "tasks/task_scheduler.h"
#include "tasks/tasks_module.h"
#include "tasks/thread.h"

namespace vrl::tasklib {

// What register_wait_for_single_object calls when its wait ends; no
// implementation exists in this program.
class wait_completion_ifc {
 public:
  virtual ~wait_completion_ifc() = default;
  // The task this completion ran (never empty); it is ended afterwards.
  virtual std::shared_ptr<task_ifc> on_wait_completed(bool timed_out) = 0;
};

namespace detail {

class tasks_module_impl final : public mi::Module<tasks_core_module> {
 public:
  tasks_module_impl();
  ~tasks_module_impl() override;

  std::shared_ptr<ended_state_ifc> create_ended_state() override;
  std::shared_ptr<task_processor_ifc> get_global_processor() override;
  std::shared_ptr<task_processor_ifc> get_low_priority_processor() override;
  std::shared_ptr<task_processor_ifc> get_background_processor() override;
  std::shared_ptr<task_processor_ifc> get_managed_processor() override;
  std::shared_ptr<task_processor_ifc> create_processor(
      std::shared_ptr<task_processor_thread_policy_ifc> policy, const std::string& name) override;
  std::shared_ptr<task_scheduler_ifc> get_scheduler() override;
  std::shared_ptr<task_scheduler_ifc> create_scheduler() override;

  // Waits once on `object` on a thread of its own (Linux has no pool of
  // registered waits; every registration behaves as WT_EXECUTEONLYONCE and
  // `flags` is not otherwise used), then calls wait_callback. The handle
  // returned is that thread's. The context must outlive the wait. Throws
  // exceptions::error with the Win32 code when the wait cannot be set up.
  wrappers::basic_shared_handle register_wait_for_single_object(
      wrappers::basic_shared_handle object, wait_completion_ifc* context, duration timeout,
      std::uint32_t flags);
  // Runs the completion's task's end: nothing for a null context.
  static void wait_callback(wait_completion_ifc* context, bool timed_out);

  // Closes the module, once: the getters throw from now on, and the checker,
  // the scheduler and the pools end, their threads waited for within the
  // exit budget. The members stay until destruction, as other threads may
  // still read them. Never on a worker of the module's pools (it would not
  // wait for itself).
  void shut_down();

 private:
  // Closes the scheduler and the pools; all their waits together take at
  // most `budget` from `start` (steady-clock nanoseconds).
  void close(std::int64_t start, duration budget);
  // Waits for a closed pool's workers; reports a pool whose tasks ignore
  // their cancellation and keeps it for ever, so that no destructor waits
  // for them.
  void wait_processor(const std::shared_ptr<task_processor>& processor, duration left);
  void throw_if_closed() const;

  std::atomic<std::int32_t> closed_{0};
  std::shared_ptr<task_processor> global_;
  std::shared_ptr<task_processor> low_priority_;
  std::shared_ptr<task_processor> background_;
  std::shared_ptr<task_processor> managed_;
  std::shared_ptr<task_scheduler> scheduler_;
  std::shared_ptr<thread> checker_;
};

// The whole wait of the module's end at exit (5 s).
void set_module_exit_budget_ForTesting(duration budget) noexcept;

}  // namespace detail
}  // namespace vrl::tasklib
