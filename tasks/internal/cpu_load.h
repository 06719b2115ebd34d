// The machine's recent processor load, as the task processors' state check
// needs it: a slow pool is not reported while the machine is more than 95 %
// busy. Sampled from the processors' times at most every 30 seconds.
//
// One process-wide estimate, created at program start (init_cpu_load in
// tasks/task_processor.h) or on first use; never destroyed. Thread-safe.
// The times come from the host's /proc (platform/host_paths.h); when a test
// points that elsewhere, the estimate starts again from a first sample.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "tasks/time.h"

namespace vrl::tasklib::detail {

struct cpu_times_sample {
  tick_time time = 0;
  std::uint64_t user = 0;
  std::uint64_t kernel = 0;  // idle time included
  std::uint64_t idle = 0;
  bool valid = false;

  // Now, and the processors' times (platform/system_times.h).
  static cpu_times_sample take();
};

class cpu_load {
 public:
  static constexpr duration sample_interval = duration(30'000'000);

  // Takes the first sample; the next one is due at once.
  cpu_load();

  static cpu_load& instance();

  // Samples when one is due, then tells whether the idle share of the last
  // interval is below 5 %.
  bool is_busy(tick_time now);
  // Ignored before the next sample time. The share is idle ÷ (kernel + user),
  // 0 when nothing was counted; an unreadable sample changes nothing.
  void update(const cpu_times_sample& sample);
  double idle_share() const;

 private:
  // A sample of the host's /proc; one of another /proc than the last
  // sample's starts again from it.
  void take_and_update();

  mutable std::mutex lock_;
  std::string proc_;                // guarded by lock_: the /proc of last_
  cpu_times_sample last_;           // guarded by lock_
  cpu_times_sample deltas_;         // guarded by lock_
  double idle_share_ = 0;           // guarded by lock_
  tick_time next_sample_time_ = 0;  // guarded by lock_
};

}  // namespace vrl::tasklib::detail
