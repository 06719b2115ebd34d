#include "netdiag/test_stopper.h"

#include <utility>

namespace vrl::net_diag {

test_stopper::test_stopper() : state_(std::make_unique<state>()) {}

test_stopper::~test_stopper() { state_->callbacks.notify(); }

std::shared_ptr<registrator_intf> test_stopper::register_callback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(state_->stop_lock);
  if (state_->stopped.load()) callback();
  return state_->callbacks.register_impl(std::move(callback));
}

void test_stopper::stop() {
  // Held across the notification, so that a registration either sees the
  // flag or is in the snapshot the notification calls.
  std::lock_guard<std::mutex> lock(state_->stop_lock);
  if (state_->stopped.exchange(true)) return;
  state_->callbacks.notify();
}

}  // namespace vrl::net_diag
