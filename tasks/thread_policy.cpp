/*
 * Implements the decisions every policy shares on top of its own values, the stall notices and the
 * non-default priorities of the low and background policies. Both report flags are file-wide, so a
 * stall reported by one processor silences that kind of notice for every other.
 */
#include "tasks/thread_policy.h"

#include <atomic>

#include "core/exceptions.h"
#include "platform/win32.h"

namespace vrl::tasklib::detail {

namespace {

// One flag per report, shared by every policy and processor.
std::atomic<std::uint32_t> g_not_processed_reported{0};
std::atomic<std::uint32_t> g_busy_reported{0};

// Only the first call for a flag makes the notice; every call returns true, so the processor is
// asked for an extra worker each time.
bool report_once(std::atomic<std::uint32_t>& flag, const std::string& name, const char* what) {
  if (atomic_test_and_set(flag)) return true;
  exceptions::report_fatal(("task_processor (" + name + "): " + what).c_str());
  return true;
}

}  // namespace

// Returns the whole exit time, not what remains of it: with 10 s, idle 4 s sleeps 10 s and idle
// 10.000001 s sleeps until woken.
duration thread_policy_base::idle_wait_time(duration idle) {
  // A kept worker past the exit time sleeps until it is woken.
  if (duration_less(idle_exit_time(), idle)) return duration::infinite();
  return idle_exit_time();
}

bool thread_policy_base::should_thread_exit(task_processor_ifc&, thread&, duration idle,
                                            std::uint32_t, std::uint32_t idle_count) {
  // The kept-workers check comes first, so even an infinite idle time never ends a worker while
  // fewer than kept_idle_threads are idle.
  if (idle_count < kept_idle_threads()) return false;
  if (idle.is_infinite()) return true;
  const duration limit = idle_exit_time();
  if (limit.is_infinite()) return false;
  return idle.count() >= limit.count();
}

bool thread_policy_base::can_start_thread(std::uint32_t worker_count) {
  const std::uint32_t limit = max_threads();
  // Strict, so a limit of 30 allows a start while 29 run.
  return limit == 0 || worker_count < limit;
}

bool thread_policy_base::report_task_not_processed(const std::string& processor_name) {
  return report_once(g_not_processed_reported, processor_name, "task not processed for long time.");
}

bool thread_policy_base::report_all_threads_busy(const std::string& processor_name) {
  return report_once(g_busy_reported, processor_name, "all threads are busy for long time.");
}

void reset_reports_ForTesting() {
  g_not_processed_reported.store(0);
  g_busy_reported.store(0);
}

std::int32_t low_priority_thread_policy::task_priority() {
  return win::THREAD_PRIORITY_BELOW_NORMAL;
}

std::int32_t background_priority_thread_policy::task_priority() {
  return win::THREAD_MODE_BACKGROUND_BEGIN;
}

std::int32_t background_priority_thread_policy::idle_priority() {
  return win::THREAD_MODE_BACKGROUND_END;
}

}  // namespace vrl::tasklib::detail
