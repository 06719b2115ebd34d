/*
 * Keeps a use-counted snapshot per thread id in a singleton and samples the calling thread's
 * cycles and times over it. get_thread_stats adds a use and release_thread_stats removes one, so
 * nested measurements share an entry erased with the last release. After the store is destroyed at
 * exit, both still return a fresh sample.
 */
#include "tasks/thread_stats.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/process/lifetime.h"
#include "core/registry/registry.h"
#include "platform/clock.h"
#include "platform/process_io.h"
#include "platform/thread.h"

namespace vrl::perfstats {

namespace {

// Set in destroy before the delete, so is_alive turns false before the object goes away.
std::atomic<bool> g_destroyed{false};

struct stats_traits {
  using object_type = ThreadStats;
  static ThreadStats* create() { return new ThreadStats(); }
  static void destroy(ThreadStats* stats) {
    g_destroyed.store(true, std::memory_order_release);
    delete stats;
  }
};

constinit lifetime::basic_singleton<ThreadStats, lifetime::const_longevity_traits<10>, stats_traits>
    g_stats;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---- ThreadStats -------------------------------------------------------------------------------

ThreadStats& ThreadStats::instance() { return g_stats.get(); }

bool ThreadStats::is_alive() noexcept { return !g_destroyed.load(std::memory_order_acquire); }

// operator[] makes a missing entry with 0 uses, so the first acquire leaves it at 1 and returns
// its default snapshot.
thread_stats_snapshot ThreadStats::acquire(std::uint32_t thread_id) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  entry& e = entries_[thread_id];
  ++e.uses;
  return e.snapshot;
}

std::optional<thread_stats_snapshot> ThreadStats::release(std::uint32_t thread_id) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  const auto it = entries_.find(thread_id);
  if (it == entries_.end()) return std::nullopt;
  // Copied before the erase invalidates the iterator; after two acquires, the first release keeps
  // the entry and the second erases it.
  thread_stats_snapshot snapshot = it->second.snapshot;
  if (--it->second.uses <= 0) entries_.erase(it);
  return snapshot;
}

std::size_t ThreadStats::size_ForTesting() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  return entries_.size();
}

// ---- Clock rates ------------------------------------------------------------------------------

std::int64_t query_performance_counter() noexcept { return platform::steady_clock_ns(); }

double qpc_frequency() noexcept { return 1e9; }

double read_cpu_frequency() {
  try {
    const registry::key processor(win::HKEY_LOCAL_MACHINE,
                                  L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
    // The registry value is in MHz: 3000 gives 3e9 Hz. Registry errors give NaN; other exceptions
    // propagate.
    return static_cast<double>(processor.get_dword(L"~MHz")) * 1'000'000.0;
  } catch (const registry::exceptions::registry_error&) {
    return not_a_number;
  }
}

double cpu_frequency() {
  // A NaN result is cached too, so a failed read is never retried.
  static const double frequency = read_cpu_frequency();
  return frequency;
}

// ---- Samples ------------------------------------------------------------------------------------

thread_stats_snapshot sample_thread(thread_stats_snapshot snapshot) {
  std::uint64_t cpu_ns = 0;
  const double hz = cpu_frequency();
  // A NaN or zero frequency, or an unreadable CPU time, leaves cycles as passed in. The product is
  // formed in long double rather than 64-bit integers, whose range it could exceed: 2'000'000 ns
  // at 3e9 Hz gives 6'000'000 cycles.
  if (std::isfinite(hz) && hz > 0 && platform::get_current_thread_cpu_ns(cpu_ns))
    snapshot.cycles = static_cast<std::uint64_t>(static_cast<long double>(cpu_ns) * hz / 1e9L);
  thread_times times;
  if (platform::get_current_thread_times(times)) snapshot.times = times;
  return snapshot;
}

thread_stats_snapshot get_thread_stats() {
  thread_stats_snapshot snapshot;
  if (ThreadStats::is_alive()) {
    try {
      // The catch covers the store being destroyed between the is_alive check and this call.
      snapshot = ThreadStats::instance().acquire(platform::current_thread_id());
    } catch (const lifetime::object_already_destroyed&) {
    }
  }
  // Sampled even without the store, over an empty snapshot.
  return sample_thread(snapshot);
}

thread_stats_snapshot release_thread_stats() {
  thread_stats_snapshot snapshot;
  if (ThreadStats::is_alive()) {
    try {
      // An absent entry leaves the snapshot empty.
      if (auto stored = ThreadStats::instance().release(platform::current_thread_id()))
        snapshot = *stored;
    } catch (const lifetime::object_already_destroyed&) {
    }
  }
  return sample_thread(snapshot);
}

thread_stats_snapshot get_process_io() {
  thread_stats_snapshot snapshot;
  io_counters counters;
  // A failed read leaves the I/O part empty.
  if (platform::read_process_io(counters)) snapshot.io = counters;
  return snapshot;
}

}  // namespace vrl::perfstats
