#include "netenv/monitor/internal/manager_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

namespace vrl::nevo::internal {
namespace {

// Work that throws (here out of memory) ends neither the process nor the
// thread: the next wake runs the work again.
TEST(ManagerThread, WorkThatThrowsLeavesTheThreadServingTheNextWake) {
  std::atomic<int> runs{0};
  manager_thread thread([&] {
    if (runs++ == 0) throw std::bad_alloc();
  });
  thread.start();
  thread.wake();
  thread.flush_ForTesting();
  thread.wake();
  thread.flush_ForTesting();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace vrl::nevo::internal
