#include "netenv/monitor/recovery_clock.h"

namespace vrl::nevo {

namespace {

class steady final : public recovery_clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<recovery_clock> steady_recovery_clock() { return std::make_shared<steady>(); }

}  // namespace vrl::nevo
