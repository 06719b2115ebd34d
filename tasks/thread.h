// A thread object: a runnable that owns one thread of the system.
//
// It is started once, runs its work on its thread (named after it, at the
// priority given to start), can be woken and cancelled, and reports its end
// through its ended state. Its sleep view (sleep_ifc_2) lets work on the
// thread sleep and wait interruptibly: cancelling the thread, or a task it
// runs, wakes those waits. Every started thread is listed in a process-wide
// registry until it ends; at exit every thread still listed is cancelled and
// waited for, within a budget (longevity 201002).
//
// Nothing here ever kills a thread. A thread cancelled before it entered its
// run skips its work; it counts as ended at once only when it was never
// started, else when its thread has really ended.
//
// Make threads with thread::create (or make_shared of a class that
// implements execute()).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/exceptions.h"
#include "platform/sync.h"
#include "tasks/ended_state.h"
#include "tasks/runnable.h"

namespace vrl::tasklib {

class thread_start_failed : public exceptions::error {
 public:
  // "Thread <name>: start failed." with the Win32 code and the C library's
  // errno of the failure.
  [[gnu::noinline]] thread_start_failed(int code, const std::string& name, int crt_errno)
      : error(VRL_RAISE_ADDRESS(), code, "Thread " + name + ": start failed."),
        crt_errno_(crt_errno) {}
  int crt_errno() const noexcept { return crt_errno_; }

 protected:
  thread_start_failed(std::uintptr_t address, int code, std::string message, int crt_errno)
      : error(address, code, std::move(message)), crt_errno_(crt_errno) {}

 private:
  int crt_errno_;
};

class thread_start_failed_dll_unload : public thread_start_failed {
 public:
  [[gnu::noinline]] thread_start_failed_dll_unload(const std::string& module_path,
                                                   const std::string& name)
      : thread_start_failed(
            VRL_RAISE_ADDRESS(), -1,
            "Module " + module_path + ", thread " + name + ": started during module unloading", 0) {
  }
};

class thread_not_started : public exceptions::error {
 public:
  [[gnu::noinline]] thread_not_started()
      : error(VRL_RAISE_ADDRESS(), -1, "Thread not started yet.") {}
};

namespace impl {

// The ended state of a thread object: its flags, its ended event and the
// handle of its system thread.
class thread_ended_state final : public ended_state_ifc {
 public:
  static constexpr std::int32_t ended = 0x1;
  static constexpr std::int32_t entered = 0x2;  // the thread reached its run
  static constexpr std::int32_t cancelled_before_start = 0x4;
  static constexpr std::int32_t start_claimed = 0x8;  // start() is making the thread

  thread_ended_state();

  void set_ended() override;
  // Throws thread_not_started for a thread that has no system thread. A
  // thread that has not entered its run 30 seconds into the wait is
  // cancelled (it will skip its work) and reported, never terminated; the
  // wait goes on within its limit.
  bool wait(duration timeout) override;
  bool is_ended() override { return wait(duration::zero()); }
  bool was_killed() override;
  void set_running_thread(std::uint32_t thread_id,
                          wrappers::basic_shared_handle thread_handle) override;
  wrappers::basic_shared_handle get_running_thread_handle() override;

  std::int32_t flags() const noexcept { return flags_.load(std::memory_order_acquire); }
  // Sets `bits`; the flags before.
  std::int32_t set_flags(std::int32_t bits) noexcept {
    return flags_.fetch_or(bits, std::memory_order_acq_rel);
  }
  // Sets `bits` unless one of `unless` is set; true when set.
  bool set_flags_unless(std::int32_t bits, std::int32_t unless) noexcept;
  void clear_flags(std::int32_t bits) noexcept {
    flags_.fetch_and(~bits, std::memory_order_acq_rel);
  }

  // How long a wait lets a thread take to enter its run.
  static constexpr duration entry_limit = duration(30'000'000);

 private:
  wrappers::basic_shared_handle ended_event_;
  std::atomic<std::int32_t> flags_{0};
  std::mutex lock_;
  wrappers::basic_shared_handle thread_;  // guarded by lock_
};

}  // namespace impl

class thread : public runnable, public sleep_ifc_2 {
 public:
  // The registry of started threads (longevity 200).
  class ClassData {
   public:
    struct entry {
      std::uint32_t thread_id = 0;
      std::weak_ptr<thread> object;
      std::shared_ptr<ended_state_ifc> ended_state;
    };
    using map_type = std::unordered_map<std::uint32_t, entry>;

    ClassData();

    static ClassData& instance();
    // Null once the registry is gone (at exit).
    static ClassData* instance_if_alive() noexcept;

    // The registered thread, or null (also when its object is gone).
    std::shared_ptr<thread> find(std::uint32_t thread_id);
    map_type snapshot();
    // A registered thread other than `caller` that has not ended: one that
    // entered its run if any, else one that has not.
    std::optional<entry> next_thread_to_wait(std::uint32_t caller);
    // The names of registered threads other than `caller` not yet ended.
    std::vector<std::string> running_names(std::uint32_t caller);

    // The registry's at-exit action: cancels every registered thread and
    // waits for them within detail::exit_wait_budget; the threads left
    // running are reported as a fatal-condition notice.
    static void cancel_all_at_exit();

   private:
    friend class thread;
    std::mutex lock_;
    map_type threads_;
  };

  explicit thread(std::string name);
  ~thread() override;

  // A thread (not started) whose work is `body`.
  static std::shared_ptr<thread> create(std::string name, std::function<void()> body);

  // Starts the system thread. Throws thread_start_failed, or
  // thread_start_failed_dll_unload while the library holding this code is
  // being unloaded. A second start, or one after a cancellation, does
  // nothing.
  void start(std::int32_t priority);

  bool cancel() override;
  void* query_interface(const interface_id& id) noexcept override;

  // sleep_ifc_2
  bool sleep(std::uint32_t ms) override;
  void wake() override;
  std::int32_t wait_any(std::span<const wrappers::basic_shared_handle> handles,
                        std::uint32_t ms) override;

  std::uint32_t id() const;
  wrappers::basic_shared_handle handle() const;

 protected:
  // On the new thread, before the work (the thread's entry).
  void begin_run() override;
  // On the thread, after the work (on_end).
  void end_run(std::shared_ptr<runnable> self) override;
  // check_cancel: a thread cancelled before its entry skips its
  // work.
  std::shared_ptr<keep_registered> register_cancellation_callback() override;
  void store_exception(std::exception_ptr e) override;

  // Forgets a wake meant for an earlier sleep. On the thread itself.
  void reset_wake() noexcept;

 private:
  impl::thread_ended_state& state() const noexcept { return *thread_state_; }
  // After a wake: is the current work cancelled? Keeps the wake event set
  // while it is.
  bool cancellation_check();
  thread(std::shared_ptr<impl::thread_ended_state> state, std::string name);
  void register_thread();
  // Undoes a start that failed after the start was claimed.
  void abandon_start() noexcept;

  const std::shared_ptr<impl::thread_ended_state> thread_state_;
  std::atomic<std::int32_t> priority_{0};
  wrappers::basic_shared_handle wake_event_;
  mutable std::mutex thread_lock_;
  std::uint32_t id_ = 0;                  // guarded by thread_lock_
  wrappers::basic_shared_handle handle_;  // guarded by thread_lock_
};

namespace detail {

// Cancels every registered thread and waits until each (other than the
// calling thread) has ended, within `budget` (infinite: no limit). True when
// all ended in time.
bool cancel_threads_at_unload(duration budget);

// The budget of the at-exit action: a thread that ignores its cancellation
// is reported and left behind rather than holding the exit for ever.
inline constexpr duration exit_wait_budget = duration(30'000'000);

}  // namespace detail
}  // namespace vrl::tasklib
