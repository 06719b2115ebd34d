/*
 * Checks nesting, mode clashes, per-thread counts and extra uninitialisations of the COM
 * bookkeeping.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <thread>

namespace vrl::platform {
namespace {

TEST(ComStandIn, CountsPerThreadAndRefusesTheOtherMode) {
  EXPECT_EQ(co_initialize_ex(win::COINIT_APARTMENTTHREADED), win::S_OK);
  EXPECT_EQ(co_initialize_ex(win::COINIT_APARTMENTTHREADED), win::S_FALSE);
  EXPECT_EQ(co_initialize_ex(win::COINIT_MULTITHREADED), win::RPC_E_CHANGED_MODE);
  EXPECT_EQ(co_initialize_count(), 2u);
  // A new thread starts at zero, so the other mode succeeds there.
  std::thread([] { EXPECT_EQ(co_initialize_ex(win::COINIT_MULTITHREADED), win::S_OK); }).join();
  co_uninitialize();
  co_uninitialize();
  co_uninitialize();  // one too many: ignored
  EXPECT_EQ(co_initialize_count(), 0u);
  // With the count back at zero, the stored mode no longer matters.
  EXPECT_EQ(co_initialize_ex(win::COINIT_MULTITHREADED), win::S_OK);  // a fresh start, any mode
  co_uninitialize();
}

}  // namespace
}  // namespace vrl::platform
