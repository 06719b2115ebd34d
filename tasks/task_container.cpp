#include "tasks/task_container.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/text/text.h"

namespace vrl::tasklib {

void low_level_task_container::add(const std::shared_ptr<task_ifc>& task) {
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    tasks_.push_back(task);
    closed = closed_;
  }
  if (closed) task->get_cancellation().cancel();
}

void low_level_task_container::remove(const std::shared_ptr<task_ifc>& task) {
  std::shared_ptr<task_ifc> dropped;  // released after the lock
  std::vector<std::shared_ptr<ended_state_ifc>> ended;
  std::lock_guard<std::mutex> lock(lock_);
  const auto finished = std::stable_partition(kept_.begin(), kept_.end(),
                                              [](const auto& s) { return !s->is_ended(); });
  ended.assign(std::make_move_iterator(finished), std::make_move_iterator(kept_.end()));
  kept_.erase(finished, kept_.end());
  // The task may still be finishing its run: wait_all waits for this.
  kept_.push_back(task->get_ended_state());
  const auto it = std::find(tasks_.begin(), tasks_.end(), task);
  if (it != tasks_.end()) {
    dropped = std::move(*it);
    *it = std::move(tasks_.back());
    tasks_.pop_back();
  }
}

void low_level_task_container::close() {
  std::vector<std::shared_ptr<task_ifc>> copy;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return;
    closed_ = true;
    copy = tasks_;
  }
  for (const auto& task : copy) task->get_cancellation().cancel();
}

bool low_level_task_container::wait_all(duration timeout, std::int32_t report) {
  const std::int64_t start = system_clock_ticks();
  auto* current = query<this_task_cancellation_ifc_3>(get_this_task_cancellation());

  for (;;) {
    std::shared_ptr<task_ifc> chosen;
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (const auto& task : tasks_) {
        if (current == nullptr || !current->is_registered(&task->get_cancellation())) {
          chosen = task;
          break;
        }
      }
    }
    if (!chosen) break;
    if (!detail::wait_task_ended(*chosen, remaining_on_system_clock(timeout, start))) {
      if (report != 1) return false;
      std::vector<std::string> names;
      {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& task : tasks_) names.push_back(task->get_name());
      }
      if (names.empty()) continue;  // they all left meanwhile
      std::sort(names.begin(), names.end());
      exceptions::report_fatal(("task container timed out: " + join_strings(names, ", ")).c_str());
      return false;
    }
    std::shared_ptr<task_ifc> dropped;
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = std::find(tasks_.begin(), tasks_.end(), chosen);
    if (it != tasks_.end()) {
      dropped = std::move(*it);
      tasks_.erase(it);
    }
  }

  for (;;) {
    std::shared_ptr<ended_state_ifc> state;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (kept_.empty()) return true;
      state = kept_.back();
    }
    if (!state->wait(remaining_on_system_clock(timeout, start))) {
      if (report == 1) exceptions::report_fatal("ended state timed out");
      return false;
    }
    std::vector<std::shared_ptr<ended_state_ifc>> dropped;
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (*it == state) {
        dropped.push_back(std::move(*it));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::shared_ptr<task_container> task_container::create(std::string name) {
  return std::make_shared<task_container>(std::move(name));
}

task_container::task_container(std::string name)
    : low_level_(std::make_shared<low_level_task_container>(std::move(name))) {}

task_container::~task_container() {
  low_level_->close();
  low_level_->wait_all(duration::infinite(), 0);
}

namespace detail {

bool wait_task_ended(task_ifc& task, duration d) {
  const std::int64_t start = steady_clock_ns();
  std::shared_ptr<ended_state_ifc> state = task.get_ended_state();
  for (;;) {
    const duration r = remaining_on_steady_clock(d, start);
    if (r.count() <= 0) return state->is_ended();
    state->wait(r);
    std::shared_ptr<ended_state_ifc> now = task.get_ended_state();
    if (now == state) return state->is_ended();
    state = std::move(now);
  }
}

}  // namespace detail
}  // namespace vrl::tasklib
