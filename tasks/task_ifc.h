// The exported views of the task library's work and pools: a task, the
// processor that runs it and the container that tracks it. The classes
// implementing them are basic_task (tasks/task.h) and, in the tasks module,
// the task processors and containers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tasks/ended_state.h"
#include "tasks/time.h"
#include "tasks/versioned.h"

namespace vrl::tasklib {

class task_processor_ifc;
class task_container_low_level_ifc;

// Totals over the runs of a runnable; times in 100-ns units, wall time in
// steady-clock nanoseconds.
struct run_statistics {
  std::uint32_t run_count = 0;
  std::int64_t kernel_time = 0;
  std::int64_t user_time = 0;
  std::int64_t wall_time = 0;
};

// One sample of the running thread's clocks.
struct thread_time_sample {
  std::int64_t wall = 0;    // steady clock, nanoseconds
  std::int64_t kernel = 0;  // 100-ns units
  std::int64_t user = 0;    // 100-ns units

  // The calling thread now (times stay 0 when they cannot be read).
  static thread_time_sample take() noexcept;
};

class task_ifc : public InterfaceBase {
 public:
  static constexpr int version = 6;
  int own_version() const noexcept override { return version; }

  virtual std::string get_name() const = 0;
  virtual void set_name(std::string name) = 0;
  // The task's cancellation source.
  virtual cancellation_ifc& get_cancellation() noexcept = 0;
  // The module that made the task (opaque here).
  virtual const void* get_module() const = 0;
  virtual std::shared_ptr<task_container_low_level_ifc> get_container() const = 0;
  // Runs the task once; later calls (from any thread) return at once. With
  // signal_end the ended state is set afterwards; pool workers pass false
  // and set it themselves.
  virtual void run(bool signal_end) = 0;
  // Binds the task to the processor it is submitted to; throws
  // task_is_already_submitted when another live processor holds it.
  virtual void bind_processor(const std::shared_ptr<task_processor_ifc>& processor) = 0;
  virtual std::shared_ptr<task_processor_ifc> get_processor() const = 0;
  virtual std::shared_ptr<task_processor_ifc> take_processor() = 0;
  virtual std::shared_ptr<ended_state_ifc> get_ended_state() const = 0;
  // Claims the task for running: true for the first caller only (a worker
  // or a cancellation).
  virtual bool try_start() = 0;
  virtual void set_user_value(std::int32_t value) = 0;
  virtual void add_thread_times(const thread_time_sample& start, const thread_time_sample& end) = 0;
  virtual void set_run_statistics(const run_statistics& statistics) = 0;
  virtual run_statistics get_run_statistics() const = 0;
};

class task_processor_observer_ifc {
 public:
  virtual ~task_processor_observer_ifc() = default;
  // After each task a worker ran (its name), and with an empty name when the
  // processor closes.
  virtual void on_task_done(const std::string& name) = 0;
};

// A named pool of worker threads (built by the tasks module).
class task_processor_ifc : public InterfaceBase {
 public:
  static constexpr int version = 4;
  int own_version() const noexcept override { return version; }

  virtual void submit(const std::shared_ptr<task_ifc>& task, std::uint8_t priority) = 0;
  virtual void run_inline(const std::shared_ptr<task_ifc>& task, bool signal_end) = 0;
  // True when the task was queued and is removed (it is not cancelled).
  virtual bool remove(const std::shared_ptr<task_ifc>& task) = 0;
  virtual void stop_accepting() = 0;
  virtual bool is_closed() const = 0;
  virtual void close() = 0;
  virtual bool close_and_wait(duration timeout) = 0;
  virtual bool wait_threads(duration timeout) = 0;
  virtual void touch() = 0;
  virtual std::shared_ptr<task_processor_observer_ifc> get_observer() const = 0;
  virtual void set_observer(std::shared_ptr<task_processor_observer_ifc> observer) = 0;
  virtual std::shared_ptr<task_processor_observer_ifc> set_observer_if_none(
      std::shared_ptr<task_processor_observer_ifc> observer) = 0;
};

// Throws WrongIfcVersion unless the processor reports the versions this
// library was built with.
inline void check_task_processor_version(const task_processor_ifc& processor) {
  check_interface_version<task_processor_ifc>(processor);
}

// Keeps the tasks a client started, so that it can cancel and wait for all
// of them (built with the task containers).
class task_container_low_level_ifc : public InterfaceBase {
 public:
  static constexpr int version = 2;
  int own_version() const noexcept override { return version; }

  virtual void add(const std::shared_ptr<task_ifc>& task) = 0;
  virtual void remove(const std::shared_ptr<task_ifc>& task) = 0;
  virtual void close() = 0;
  // report 1: a time-out is also reported as a fatal-condition notice.
  virtual bool wait_all(duration timeout, std::int32_t report) = 0;
};

}  // namespace vrl::tasklib
