/*
 * Keeps the process-wide processor load estimate. Each sample reads the system's user, kernel and
 * idle times, and the idle share of the interval between two valid samples decides whether the
 * machine counts as busy. is_busy checks under the lock whether a sample is due and takes it
 * outside the lock in take_and_update. update then folds it in under the lock, at most once per
 * sample_interval. A change of the host's /proc path restarts the estimate from the new sample.
 */
#include "tasks/internal/cpu_load.h"

#include "platform/host_paths.h"
#include "platform/system_times.h"
#include "tasks/task_processor.h"

namespace vrl::tasklib::detail {

namespace {
// Counters that went back (a processor taken offline) count as no time.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) {
  // Example: a counter going from 900 to 800 gives 0 rather than a wrapped huge value.
  return now > before ? now - before : 0;
}
}  // namespace

cpu_times_sample cpu_times_sample::take() {
  cpu_times_sample sample;
  sample.time = monotonic_clock::now();
  platform::system_times times;
  if (platform::read_system_times(times)) {
    sample.user = times.user;
    sample.kernel = times.kernel;
    sample.idle = times.idle;
    // A failed read leaves valid false and the counters 0; update then only moves the next sample
    // time.
    sample.valid = true;
  }
  return sample;
}

cpu_load::cpu_load() : proc_(platform::current_host_paths()->proc) {
  last_ = cpu_times_sample::take();
  // The next sample is due at the first sample's own time, so the first is_busy samples at once.
  next_sample_time_ = last_.time;
}

cpu_load& cpu_load::instance() {
  // Never destroyed: a state check may run while the process exits.
  static cpu_load* const load = new cpu_load();
  return *load;
}

bool cpu_load::is_busy(tick_time now) {
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A changed /proc path also forces a sample, whatever the time.
    due = now >= next_sample_time_ || proc_ != platform::current_host_paths()->proc;
  }
  if (due) take_and_update();
  // The share starts at 0, so until a valid interval has been measured the machine counts as busy.
  return idle_share() < 0.05;
}

void cpu_load::take_and_update() {
  std::string proc = platform::current_host_paths()->proc;
  const cpu_times_sample sample = cpu_times_sample::take();  // read outside the lock
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Another /proc: the old counters are not comparable, so the new sample becomes the base and
    // the next call samples again.
    if (proc != proc_) {
      proc_ = std::move(proc);
      last_ = sample;
      deltas_ = {};
      idle_share_ = 0;
      next_sample_time_ = sample.time;
      return;
    }
  }
  update(sample);
}

void cpu_load::update(const cpu_times_sample& sample) {
  std::lock_guard<std::mutex> lock(lock_);
  // When two threads find a sample due at once, the later one is dropped here.
  if (sample.time < next_sample_time_) return;
  next_sample_time_ = add_duration(sample.time, sample_interval);
  if (!sample.valid) return;
  if (last_.valid) {
    deltas_.time = sample.time - last_.time;
    deltas_.user = grown(sample.user, last_.user);
    deltas_.kernel = grown(sample.kernel, last_.kernel);
    deltas_.idle = grown(sample.idle, last_.idle);
    const double counted = static_cast<double>(deltas_.kernel) + static_cast<double>(deltas_.user);
    // Example: user 300 and kernel 700, of which idle is 600, give 600 ÷ 1000 = 0.6, far from
    // busy.
    idle_share_ = counted > 0 ? static_cast<double>(deltas_.idle) / counted : 0;
  }
  // Kept as the base even after an invalid last_, so the next valid sample yields a delta.
  last_ = sample;
}

double cpu_load::idle_share() const {
  std::lock_guard<std::mutex> lock(lock_);
  return idle_share_;
}

void init_cpu_load() { cpu_load::instance(); }

}  // namespace vrl::tasklib::detail
