// The "has ended" latch of a task or a thread.
//
// The runner of the work sets it once; any number of threads test it without
// blocking or wait on it with a time limit. A waiter also watches the thread
// recorded as running the work: when that thread ends without setting the
// latch (it was killed, or a raw thread simply returned), the work counts as
// ended and waiters are released rather than blocked for ever.
//
// Any thread may call any operation. No operation blocks while holding the
// state's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sync.h"
#include "tasks/cancellation.h"
#include "tasks/time.h"

namespace vrl::tasklib {

class ended_state_ifc {
 public:
  virtual ~ended_state_ifc() = default;
  virtual void set_ended() = 0;
  // True when ended within `timeout`.
  virtual bool wait(duration timeout) = 0;
  virtual bool is_ended() = 0;
  // The recorded thread has ended while the work has not.
  virtual bool was_killed() = 0;
  // Records the thread that runs the work (id 0 and an empty handle: none).
  virtual void set_running_thread(std::uint32_t thread_id,
                                  wrappers::basic_shared_handle thread_handle) = 0;
  virtual wrappers::basic_shared_handle get_running_thread_handle() = 0;
};

namespace detail {

// The ended state of a task (the tasks module creates one for every task).
class task_ended_state final : public ended_state_ifc {
 public:
  task_ended_state();
  ~task_ended_state() override;

  void set_ended() override;
  bool wait(duration timeout) override;
  bool is_ended() override;
  bool was_killed() override;
  void set_running_thread(std::uint32_t thread_id,
                          wrappers::basic_shared_handle thread_handle) override;
  wrappers::basic_shared_handle get_running_thread_handle() override;

  // Registers an event set whenever a running thread is recorded, while the
  // cookie is held. One entry per event however often it is registered; the
  // first cookie released removes it.
  // REQUIRES: the state outlives the cookie.
  std::shared_ptr<keep_registered> AddChangeEvent(wrappers::basic_shared_handle event);

 private:
  static bool present(const wrappers::basic_shared_handle& handle) noexcept {
    return handle.get() != nullptr;
  }

  wrappers::basic_shared_handle ended_event_;
  std::atomic<std::uint8_t> ended_{0};
  std::mutex lock_;
  std::uint32_t running_thread_id_ = 0;                       // guarded by lock_
  wrappers::basic_shared_handle running_thread_;              // guarded by lock_
  std::vector<wrappers::basic_shared_handle> change_events_;  // guarded by lock_
};

}  // namespace detail
}  // namespace vrl::tasklib
