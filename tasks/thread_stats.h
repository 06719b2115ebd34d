// Samples of what a thread and the process have used, for the performance
// records of tasks and jobs, and the clock rates they are measured in.
//
//   cycles   the thread's CPU time (CLOCK_THREAD_CPUTIME_ID) expressed in
//            cycles of the processor's nominal clock; absent when that clock
//            is unknown (Linux has no per-thread cycle counter)
//   times    creation time (100-ns ticks since 1970), exit time (0 while
//            running), kernel and user time (100-ns units, getrusage)
//   io       read and write operations and bytes (/proc/self/io)
//
// ThreadStats keeps one record per thread for the length of nested
// measurements on it (a use count); no operation of this program stores I/O
// figures in it, so a thread sample carries no I/O part.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/process_io.h"
#include "platform/thread.h"

namespace vrl::perfstats {

using thread_times = platform::thread_times;
using io_counters = platform::io_counters;

struct thread_stats_snapshot {
  std::optional<std::uint64_t> cycles;
  std::optional<thread_times> times;
  std::optional<io_counters> io;
};

class ThreadStats {
 public:
  // Created on first use; destroyed at exit (longevity 10). Throws
  // lifetime::object_already_destroyed afterwards.
  static ThreadStats& instance();
  // False once destroyed at exit.
  static bool is_alive() noexcept;

  // The calling thread's entry, made if missing, with one more user.
  thread_stats_snapshot acquire(std::uint32_t thread_id);
  // The entry with one user less, erased with the last; nullopt when none.
  std::optional<thread_stats_snapshot> release(std::uint32_t thread_id);
  std::size_t size_ForTesting();

 private:
  struct entry {
    thread_stats_snapshot snapshot;
    std::int32_t uses = 0;
  };
  std::shared_mutex lock_;
  std::unordered_map<std::uint32_t, entry> entries_;
};

// The performance counter: steady-clock nanoseconds, so its frequency is
// 1e9 per second.
std::int64_t query_performance_counter() noexcept;
double qpc_frequency() noexcept;

// The processor's clock in Hz, read once per process from the registry
// (HKLM "HARDWARE\DESCRIPTION\System\CentralProcessor\0", "~MHz"); NaN when
// it cannot be read.
double cpu_frequency();
double read_cpu_frequency();

// Samples of the calling thread: the first also counts one more user of
// the thread's entry, the second one less.
thread_stats_snapshot get_thread_stats();
thread_stats_snapshot release_thread_stats();
// Fresh cycles and times of the calling thread over `snapshot`; parts that
// cannot be read keep their value, the I/O part is passed through.
thread_stats_snapshot sample_thread(thread_stats_snapshot snapshot);
// Only the I/O part: the process's counters (platform/process_io.h).
thread_stats_snapshot get_process_io();

}  // namespace vrl::perfstats
