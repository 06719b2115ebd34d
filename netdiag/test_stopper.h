// The cancellation token of the network diagnostics. A caller keeps a
// stopper for one or more tests; each test reads stopped() at its check
// points and registers at most one callback at a time that wakes or aborts
// its blocking wait, released before the test returns.
//
// Threads: stop() may be called from any thread while a test runs. A stop
// racing a registration is never lost: the callback is called exactly once
// for the stop, either at registration (the stop came first) or by stop()'s
// notification. Callbacks run on the thread that stops or destroys the
// stopper and must not call back into the stopper.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "netenv/reg_holder.h"

namespace vrl::net_diag {

class test_stopper {
 public:
  test_stopper();
  // Calls every callback still registered once. The tests must have returned
  // (and released their registrations) before.
  virtual ~test_stopper();
  test_stopper(const test_stopper&) = delete;
  test_stopper& operator=(const test_stopper&) = delete;

  // Registers `callback` until the returned token is released. When the
  // stopper is already stopped the callback is first called at once; an
  // empty callback then throws std::bad_function_call.
  std::shared_ptr<registrator_intf> register_callback(std::function<void()> callback);

  // Sets the flag, then calls every registered callback once. Later calls do
  // nothing.
  void stop();

  bool stopped() const noexcept { return state_->stopped.load(); }

 private:
  struct state {
    std::atomic<bool> stopped{false};
    reg_holder<> callbacks;
    // Orders stop() against register_callback().
    std::mutex stop_lock;
  };
  std::unique_ptr<state> state_;
};

}  // namespace vrl::net_diag
