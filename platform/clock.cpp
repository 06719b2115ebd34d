#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <cstdlib>

#include "platform/internal/sync_object.h"

namespace vrl::platform {

namespace {

// One storage for every manual clock, so that a reader that saw a clock just
// before it went away still reads valid memory.
constinit manual_time g_manual_time;
std::atomic<bool> g_manual_active{false};

std::int64_t read_ns(clockid_t id) noexcept {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

manual_time* current_manual_time() noexcept {
  return g_manual_active.load(std::memory_order_acquire) ? &g_manual_time : nullptr;
}

std::int64_t steady_clock_ns() noexcept {
  if (manual_time* m = current_manual_time()) return m->steady_ns.load(std::memory_order_acquire);
  return read_ns(CLOCK_MONOTONIC);
}

std::int64_t system_clock_ticks() noexcept {
  if (manual_time* m = current_manual_time())
    return m->system_ticks.load(std::memory_order_acquire);
  return read_ns(CLOCK_REALTIME) / 100;
}

std::int64_t suspended_ns() noexcept {
  // Read monotonic first: any suspend between the two reads shows up now
  // rather than as a negative amount.
  const std::int64_t monotonic = read_ns(CLOCK_MONOTONIC);
  const std::int64_t boottime = read_ns(CLOCK_BOOTTIME);
  return boottime > monotonic ? boottime - monotonic : 0;
}

std::uint32_t tick_count_ms() noexcept {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(steady_clock_ns() / 1'000'000));
}

manual_clock::manual_clock() {
  // A second manual clock would make the first one's waits meaningless.
  if (g_manual_active.load(std::memory_order_acquire)) std::abort();
  g_manual_time.steady_ns.store(read_ns(CLOCK_MONOTONIC), std::memory_order_release);
  g_manual_time.system_ticks.store(read_ns(CLOCK_REALTIME) / 100, std::memory_order_release);
  g_manual_active.store(true, std::memory_order_release);
}

manual_clock::~manual_clock() {
  g_manual_active.store(false, std::memory_order_release);
  dispatcher::wake_timed_waiters();
}

void manual_clock::advance_ns(std::int64_t ns) {
  if (ns <= 0) return;
  manual_time* time = &g_manual_time;
  time->steady_ns.fetch_add(ns, std::memory_order_acq_rel);
  time->system_ticks.fetch_add(ns / 100, std::memory_order_acq_rel);
  dispatcher::wake_timed_waiters();
}

void manual_clock::wait_for_timed_waiters(std::size_t count) const {
  dispatcher::wait_for_timed_waiters(count);
}

}  // namespace vrl::platform
