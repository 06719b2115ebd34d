#include "tasks/task_container.h"

#include <time.h>

#include <algorithm>
#include <new>

#include "core/exceptions.h"
#include "core/text/text.h"

namespace vrl::tasklib {

namespace {

// Where memory runs short for a wait, a container still waits for its
// tasks (its end must not come before theirs): it looks every 10 ms, a look
// that finds no memory counting as "not yet", until `ended` or the time is
// up.
template <typename Ended>
bool poll_until(Ended ended, duration timeout, std::int64_t start) noexcept {
  for (;;) {
    try {
      if (ended()) return true;
    } catch (const std::bad_alloc&) {
    }
    if (remaining_on_system_clock(timeout, start).count() <= 0) return false;
    const timespec step{0, 10'000'000};
    ::nanosleep(&step, nullptr);
  }
}

}  // namespace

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
  bool copied = true;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (closed_) return;
    closed_ = true;
    try {
      copy = tasks_;
    } catch (const std::bad_alloc&) {
      copied = false;
    }
  }
  if (copied) {
    for (const auto& task : copy) task->get_cancellation().cancel();
    return;
  }
  // No memory for the list: one task at a time, the first not yet
  // cancelled (a closed container takes no new ones, and a cancel may
  // remove any of them meanwhile).
  for (;;) {
    std::shared_ptr<task_ifc> next;
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (const auto& task : tasks_) {
        if (!task->get_cancellation().is_cancelled()) {
          next = task;
          break;
        }
      }
    }
    if (!next) return;
    next->get_cancellation().cancel();
  }
}

bool low_level_task_container::wait_all(duration timeout, std::int32_t report) {
  const std::int64_t start = system_clock_ticks();
  // The registry of current work is made on first use: where memory for it
  // runs short no thread has entered any work yet, so none is this one's.
  this_task_cancellation_ifc_3* current = nullptr;
  try {
    current = query<this_task_cancellation_ifc_3>(get_this_task_cancellation());
  } catch (const std::bad_alloc&) {
  }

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
    bool ended = false;
    try {
      ended = detail::wait_task_ended(*chosen, remaining_on_system_clock(timeout, start));
    } catch (const std::bad_alloc&) {
      ended = poll_until([&] { return chosen->get_ended_state()->is_ended(); }, timeout, start);
    }
    if (!ended) {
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
    bool ended = false;
    try {
      ended = state->wait(remaining_on_system_clock(timeout, start));
    } catch (const std::bad_alloc&) {
      ended = poll_until([&] { return state->is_ended(); }, timeout, start);
    }
    if (!ended) {
      if (report == 1) exceptions::report_fatal("ended state timed out");
      return false;
    }
    // `state` holds it past the lock: nothing is released under it.
    std::lock_guard<std::mutex> lock(lock_);
    std::erase(kept_, state);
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
