// Task containers: the tasks a client has started, kept so that it can
// cancel them all and wait until every one has ended, also those that have
// already left the list and are still finishing.
//
//   auto container = task_container::create();
//   task->add_to_container(container->get_low_level());   // before submitting
//   ...
//   container.reset();   // cancels what is unfinished and waits for all of it
//
// A task leaves the list at the end of its run; its ended state is kept
// until the task has really ended, so wait_all also covers the last steps
// of a run. After close() every task added is cancelled at once.
//
// Any thread may use a container. Its lock guards only its lists:
// cancellations and waits happen outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/process/module_interface.h"
#include "tasks/ended_state.h"
#include "tasks/task_ifc.h"
#include "tasks/time.h"

namespace vrl::tasklib {

class low_level_task_container final : public task_container_low_level_ifc {
 public:
  explicit low_level_task_container(std::string name = {}) : name_(std::move(name)) {}

  // Appends the task; on a closed container it is cancelled at once (and
  // stays listed until its run ends).
  void add(const std::shared_ptr<task_ifc>& task) override;
  // Takes the task off the list and keeps its ended state for wait_all.
  void remove(const std::shared_ptr<task_ifc>& task) override;
  // Cancels every listed task; later additions are cancelled as they come.
  void close() override;
  // Waits until every task, listed or kept, has ended (a task that is the
  // calling thread's own current work is not waited for). False on
  // time-out; with report 1 the time-out is also a fatal-condition notice
  // naming the unfinished tasks. Never throws on time-out.
  bool wait_all(duration timeout, std::int32_t report) override;

  const std::string& name() const noexcept { return name_; }

 private:
  std::mutex lock_;
  const std::string name_;
  bool closed_ = false;                                 // guarded by lock_
  std::vector<std::shared_ptr<task_ifc>> tasks_;        // guarded by lock_
  std::vector<std::shared_ptr<ended_state_ifc>> kept_;  // guarded by lock_
};

class task_container_ifc : public InterfaceBase {
 public:
  static constexpr int version = 2;
  int own_version() const noexcept override { return version; }
  virtual std::shared_ptr<task_container_low_level_ifc> get_low_level() = 0;
};

class task_container final : public task_container_ifc {
 public:
  // A container with an empty name (the name only tells containers apart in
  // a debugger).
  static std::shared_ptr<task_container> create(std::string name = {});

  explicit task_container(std::string name);
  // Closes the container and waits, without a limit, until every task in it
  // has ended.
  ~task_container() override;

  std::shared_ptr<task_container_low_level_ifc> get_low_level() override { return low_level_; }

 private:
  std::shared_ptr<low_level_task_container> low_level_;
};

namespace detail {

// Waits up to `d` for the task's end, following its ended state when the
// task replaces it meanwhile.
bool wait_task_ended(task_ifc& task, duration d);

}  // namespace detail
}  // namespace vrl::tasklib
