// The machine's recent processor load, as the task processors' state check
// needs it: a slow pool is not reported while the machine is more than 95 %
// busy. Sampled from the processors' times at most every 30 seconds.
//
// One process-wide estimate, created at program start (init_cpu_load in
// tasks/task_processor.h) or on first use; never destroyed. Thread-safe.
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

  // Now, and the times of <proc_root>/stat.
  static cpu_times_sample take(const std::string& proc_root);
};

class cpu_load {
 public:
  static constexpr duration sample_interval = duration(30'000'000);

  // Takes the first sample; the next one is due at once.
  explicit cpu_load(std::string proc_root = "/proc");

  static cpu_load& instance();

  // Samples when one is due, then tells whether the idle share of the last
  // interval is below 5 %.
  bool is_busy(tick_time now);
  // Ignored before the next sample time. The share is idle ÷ (kernel + user),
  // 0 when nothing was counted; an unreadable sample changes nothing.
  void update(const cpu_times_sample& sample);
  double idle_share() const;

  // Reads another root from now on, starting again from a first sample.
  void set_proc_root_ForTesting(std::string proc_root);

 private:
  std::string root() const;

  mutable std::mutex lock_;
  std::string proc_root_;            // guarded by lock_
  cpu_times_sample last_;            // guarded by lock_
  cpu_times_sample deltas_;          // guarded by lock_
  double idle_share_ = 0;            // guarded by lock_
  tick_time next_sample_time_ = 0;   // guarded by lock_
};

}  // namespace vrl::tasklib::detail
