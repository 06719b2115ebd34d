// Thread policies: what a task processor asks before it starts, keeps or
// ends a worker, at which priority work runs, and when a stall is worth a
// notice.
//
// A policy holds no state: any thread may call it at any time. The three
// policies of the tasks module differ only in their values; the decisions
// built on them (idle_wait_time, should_thread_exit, can_start_thread and the
// two reports) are shared, so a policy that overrides a value changes them
// too.
//
//                      standard     low priority   background
//   max_threads        30           20             20
//   kept_idle_threads  10           0              0
//   idle_exit_time     10 s         10 s           10 s
//   task_priority      normal       below normal   background mode
//   idle_priority      normal       normal         background mode off
//   task_wait_alarm    120 s        infinite       infinite
//   busy_alarm         60 s         60 s           60 s
#pragma once

#include <cstdint>
#include <string>

#include "core/process/module_interface.h"
#include "tasks/time.h"
#include "tasks/versioned.h"

namespace vrl::tasklib {

class task_processor_ifc;
class thread;

class task_processor_thread_policy_ifc : public InterfaceBase {
 public:
  static constexpr int version = 8;
  int own_version() const noexcept override { return version; }

  // Most worker threads; 0 means no limit.
  virtual std::uint32_t max_threads() = 0;
  // Nothing in this program calls it; the three policies ignore it.
  virtual void notify(void* what) = 0;
  // Idle workers that never exit.
  virtual std::uint32_t kept_idle_threads() = 0;
  virtual duration idle_exit_time() = 0;
  // How long a worker idle for `idle` sleeps before it looks again.
  virtual duration idle_wait_time(duration idle) = 0;
  virtual void on_task_taken(task_processor_ifc& processor, thread& worker) = 0;
  // `idle_count` counts the idle workers, the asking one included.
  virtual bool should_thread_exit(task_processor_ifc& processor, thread& worker, duration idle,
                                  std::uint32_t worker_count, std::uint32_t idle_count) = 0;
  virtual bool can_start_thread(std::uint32_t worker_count) = 0;
  // Priorities are THREAD_PRIORITY_* values or the background-mode switches.
  virtual std::int32_t start_priority() = 0;
  virtual std::int32_t task_priority() = 0;
  virtual std::int32_t idle_priority() = 0;
  // How long the first queued task may wait.
  virtual duration task_wait_alarm() = 0;
  // True asks the processor for an extra worker. The notice is made once per
  // process (for all policies and processors together).
  virtual bool report_task_not_processed(const std::string& processor_name) = 0;
  // How long no task may be taken while tasks wait.
  virtual duration busy_alarm() = 0;
  virtual bool report_all_threads_busy(const std::string& processor_name) = 0;
};

namespace detail {

// The decisions shared by every policy, built on its values.
class thread_policy_base : public mi::Exportable<task_processor_thread_policy_ifc> {
 public:
  void notify(void*) override {}
  void on_task_taken(task_processor_ifc&, thread&) override {}
  duration idle_exit_time() override { return seconds_to_duration(10); }
  std::int32_t start_priority() override { return 0; }
  std::int32_t idle_priority() override { return start_priority(); }
  duration busy_alarm() override { return seconds_to_duration(60); }

  duration idle_wait_time(duration idle) override;
  bool should_thread_exit(task_processor_ifc& processor, thread& worker, duration idle,
                          std::uint32_t worker_count, std::uint32_t idle_count) override;
  bool can_start_thread(std::uint32_t worker_count) override;
  bool report_task_not_processed(const std::string& processor_name) override;
  bool report_all_threads_busy(const std::string& processor_name) override;
};

// Lets the two once-per-process reports be made again, as in a fresh
// process, so that tests do not depend on which ran first.
void reset_reports_ForTesting();

class std_priority_thread_policy : public thread_policy_base {
 public:
  std::uint32_t max_threads() override { return 30; }
  std::uint32_t kept_idle_threads() override { return 10; }
  std::int32_t task_priority() override { return 0; }
  duration task_wait_alarm() override { return seconds_to_duration(120); }
};

class low_priority_thread_policy : public thread_policy_base {
 public:
  std::uint32_t max_threads() override { return 20; }
  std::uint32_t kept_idle_threads() override { return 0; }
  std::int32_t task_priority() override;
  duration task_wait_alarm() override { return duration::infinite(); }
};

class background_priority_thread_policy : public thread_policy_base {
 public:
  std::uint32_t max_threads() override { return 20; }
  std::uint32_t kept_idle_threads() override { return 0; }
  std::int32_t task_priority() override;
  std::int32_t idle_priority() override;
  duration task_wait_alarm() override { return duration::infinite(); }
};

}  // namespace detail
}  // namespace vrl::tasklib
