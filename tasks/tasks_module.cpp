#include "tasks/tasks_module.h"

#include "core/exceptions.h"
#include "platform/win32.h"

namespace vrl::tasklib {

namespace detail {

namespace {

std::atomic<tasks_module_factory> g_factory{nullptr};
std::atomic<bool> g_module_checked{false};
std::atomic<bool> g_processor_checked{false};

}  // namespace

std::shared_ptr<tasks_core_module> get_tasks_module() {
  if (tasks_module_factory factory = g_factory.load(std::memory_order_acquire)) return factory();
  throw exceptions::error(static_cast<int>(win::ERROR_CALL_NOT_IMPLEMENTED),
                          "The tasks module is not part of this program");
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
