// The objects behind platform/sync.h and the dispatcher that signals and
// waits on them. Private to platform/.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vrl::platform {

namespace internal {
struct wait_block;
}  // namespace internal

class sync_object {
 public:
  enum class kind : std::uint8_t { manual_event, auto_event, thread };

  sync_object(kind k, bool signalled) noexcept : kind_(k), signalled_(signalled) {}
  virtual ~sync_object() = default;
  sync_object(const sync_object&) = delete;
  sync_object& operator=(const sync_object&) = delete;

  kind type() const noexcept { return kind_; }

 private:
  friend struct dispatcher;

 public:
  // One waiter registered with the object (dispatcher only).
  struct waiter {
    internal::wait_block* block;
    std::uint32_t index;
  };

 private:
  const kind kind_;
  bool signalled_;               // guarded by the dispatcher lock
  std::vector<waiter> waiters_;  // guarded by the dispatcher lock; in arrival order
};

// A thread handle: signalled once, when the thread has ended. Also carries
// what other threads may ask of the thread: its ids and its priority.
class thread_object final : public sync_object {
 public:
  explicit thread_object(std::uint32_t id) noexcept : sync_object(kind::thread, false), id_(id) {}

  std::uint32_t id() const noexcept { return id_; }

  // The kernel's id of the thread; 0 until the thread runs.
  std::atomic<pid_t> kernel_tid{0};
  // The priority last set (THREAD_PRIORITY_*), and whether the thread is in
  // background mode.
  std::atomic<int> priority{0};
  std::atomic<bool> background{false};

 private:
  const std::uint32_t id_;
};

struct dispatcher {
  // Signals `object`: releases its waiters (one, for an auto-reset event).
  static void signal(sync_object& object) noexcept;
  static void reset(sync_object& object) noexcept;
  // The wait of platform/sync.h over validated objects; `count` may be 0.
  static std::uint32_t wait(sync_object* const* objects, std::size_t count,
                            std::uint32_t ms) noexcept;
  // Under the dispatcher's lock: the index of the first of `objects` that is
  // signalled, taken (an auto-reset event reset), or kNone.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static std::uint32_t take_signalled(sync_object* const* objects, std::size_t count) noexcept;
  // The same wait without registering with the objects (no memory), holding
  // `lock` (the dispatcher's) but while it sleeps.
  static std::uint32_t poll(std::unique_lock<std::mutex>& lock, sync_object* const* objects,
                            std::size_t count, std::uint32_t ms) noexcept;
  // Wakes every wait with a time limit to look at the clock again.
  static void wake_timed_waiters() noexcept;
  static void wait_for_timed_waiters(std::size_t count) noexcept;
};

// The manual clock's time while one lives (platform/clock.h).
struct manual_time {
  std::atomic<std::int64_t> steady_ns{0};
  std::atomic<std::int64_t> system_ticks{0};
};
manual_time* current_manual_time() noexcept;

}  // namespace vrl::platform
