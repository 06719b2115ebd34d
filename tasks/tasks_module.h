// The client side of the tasks module, the task library's one process-wide
// object: it owns the named task processors and the scheduler and makes the
// ended state of every task.
//
//   get_tasks_module()            the module, created on first use
//   get_global_task_processor()   its "global_task_proc" pool
//
// The first successful call of each in the process checks the versions the
// module and the processor report (WrongIfcVersion on a mismatch; a failed
// check is made again by the next call). Hold what they return only for the
// duration of a call: the module goes at exit (longevity 201005), once the
// workers of its pools have ended.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/process/module_interface.h"
#include "tasks/ended_state.h"
#include "tasks/task_ifc.h"

namespace vrl::tasklib {

class task_scheduler_ifc;
class task_processor_thread_policy_ifc;

class tasks_core_module : public ModuleInterfaceBase,
                          public std::enable_shared_from_this<tasks_core_module> {
 public:
  static constexpr int version = 6;
  virtual int own_version() const noexcept { return version; }

  virtual std::shared_ptr<ended_state_ifc> create_ended_state() = 0;
  // The four pools and the scheduler; after the module closed these throw
  // exceptions::error "Task module is already closed".
  virtual std::shared_ptr<task_processor_ifc> get_global_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> get_low_priority_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> get_background_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> get_managed_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> create_processor(
      std::shared_ptr<task_processor_thread_policy_ifc> policy, const std::string& name) = 0;
  virtual std::shared_ptr<task_scheduler_ifc> get_scheduler() = 0;
  virtual std::shared_ptr<task_scheduler_ifc> create_scheduler() = 0;
};

// Throws exceptions::fatal "Tasks module already destroyed" when the module
// is gone (or could not be created).
std::shared_ptr<tasks_core_module> get_tasks_module();
std::shared_ptr<task_processor_ifc> get_global_task_processor();

namespace detail {

// The acquire function of the module client: makes the module on first use.
std::shared_ptr<tasks_core_module> get_tasks_module();

struct tasks_library_descriptor {
  static constexpr const char* file_name = "tasks_core.dll";
};

using tasks_module_interface =
    mi::ModuleInterface<tasks_core_module, &detail::get_tasks_module, &mi::GetModuleLifetimeObject,
                        tasks_library_descriptor>;

// The checks of get_tasks_module() and get_global_task_processor() on what
// they obtained; `checked` is the once-per-process flag, set after a check
// passed.
std::shared_ptr<tasks_core_module> checked_tasks_module(std::shared_ptr<tasks_core_module> module,
                                                        std::atomic<bool>& checked);
std::shared_ptr<task_processor_ifc> checked_task_processor(
    std::shared_ptr<task_processor_ifc> processor, std::atomic<bool>& checked);

// Tests of code that only needs tasks may hand out another module (a fake
// without threads) instead of the real one. Install before the first use.
using tasks_module_factory = std::shared_ptr<tasks_core_module> (*)();
void set_tasks_module_factory_ForTesting(tasks_module_factory factory) noexcept;

}  // namespace detail
}  // namespace vrl::tasklib
