/*
 * Implements basic_task on top of runnable's run hooks. A task is bound to one processor and kept
 * in one container, both held weakly. begin_run shows the task's name in the thread description
 * and enters the thread's current-work registry; end_run undoes both and removes the task from its
 * container. A cancel that the base cancel does not settle lifts the running thread's priority
 * and, if the task is still unclaimed, runs it on the cancelling thread.
 */
#include "tasks/task.h"

#include "platform/thread.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "tasks/tasks_module.h"

namespace vrl::tasklib {

basic_task::basic_task(std::string name, const void* module)
    : runnable(task_kind, get_tasks_module()->create_ended_state(), std::move(name)),
      module_(module) {}

basic_task::~basic_task() = default;

std::shared_ptr<task_ifc> basic_task::task_view() {
  // The aliasing constructor shares the runnable's ownership while pointing at the task_ifc
  // subobject; shared_from_this throws std::bad_weak_ptr when no shared pointer owns the task.
  return std::shared_ptr<task_ifc>(shared_from_this(), static_cast<task_ifc*>(this));
}

std::shared_ptr<task_container_low_level_ifc> basic_task::get_container() const {
  std::lock_guard<std::mutex> guard(lock());
  return container_.lock();
}

void basic_task::add_to_container(const std::shared_ptr<task_container_low_level_ifc>& container) {
  {
    std::lock_guard<std::mutex> guard(lock());
    container_ = container;
  }
  // Called after the lock is released: a closed container cancels the task inside add, and that
  // run reaches get_container, which takes lock() again.
  if (container) container->add(task_view());
}

void basic_task::bind_processor(const std::shared_ptr<task_processor_ifc>& processor) {
  std::lock_guard<std::mutex> guard(processor_lock_);
  const std::shared_ptr<task_processor_ifc> bound = processor_.lock();
  // Rebinding the same processor does nothing; an expired processor counts as unbound.
  if (bound == processor) return;
  if (bound) throw task_is_already_submitted();
  processor_ = processor;
}

std::shared_ptr<task_processor_ifc> basic_task::get_processor() const {
  std::lock_guard<std::mutex> guard(processor_lock_);
  return processor_.lock();
}

std::shared_ptr<task_processor_ifc> basic_task::take_processor() {
  std::lock_guard<std::mutex> guard(processor_lock_);
  std::shared_ptr<task_processor_ifc> bound = processor_.lock();
  // Clearing the binding lets a later bind_processor accept another processor.
  processor_.reset();
  return bound;
}

bool basic_task::cancel() {
  if (cancellation_base::cancel()) return true;
  boost_running_thread();
  on_cancel();
  return false;
}

void basic_task::boost_running_thread() {
  const wrappers::basic_shared_handle thread = get_ended_state()->get_running_thread_handle();
  if (thread && platform::get_thread_priority(thread) < win::THREAD_PRIORITY_NORMAL)
    platform::restore_normal_priority(thread);
}

void basic_task::on_cancel() {
  if (!try_start()) return;  // a worker or an earlier cancellation has it
  if (const std::shared_ptr<task_processor_ifc> processor = get_processor())
    processor->remove(task_view());
  run(true);
}

void basic_task::begin_run() {
  saved_description_ = platform::get_thread_description();
  std::wstring text = unicode::utf8_to_wide(name());
  // For a description "worker 3" and name "copy", the thread shows "worker 3 - copy".
  if (!saved_description_.empty()) text = saved_description_ + L" - " + text;
  platform::set_thread_description(text);
  get_this_task_cancellation()->enter(this);
  entered_ = true;
}

void basic_task::end_run(std::shared_ptr<runnable> self) {
  (void)self;
  if (entered_) get_this_task_cancellation()->leave(this);
  entered_ = false;
  if (const std::shared_ptr<task_container_low_level_ifc> container = get_container())
    container->remove(task_view());
  platform::set_thread_description(saved_description_);
}

std::shared_ptr<keep_registered> basic_task::register_cancellation_callback() {
  auto* registry = query<this_task_cancellation_ifc_2>(get_this_task_cancellation());
  sleep_ifc* sleeper = registry != nullptr ? registry->current_sleep() : nullptr;
  if (sleeper == nullptr) return {};
  std::shared_ptr<keep_registered> cookie =
      this_task::register_cancellation_callback_without_cancelation_check(
          [sleeper] { sleeper->wake(); });
  // A cancellation made before the callback was registered would otherwise never wake the sleeper.
  if (is_cancelled()) sleeper->wake();
  return cookie;
}

}  // namespace vrl::tasklib
