/*
 * Tests how co_initializer scopes change platform::co_initialize_count. Nested scopes in the same
 * mode each add one and remove one. A scope that asks for the other mode reports not initialized
 * and leaves the count as it was. Destroying a scope on another thread produces one
 * "CoUninitialize" notice and does not lower the count.
 */
#include "core/process/co_initializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/testing/notice_recorder.h"
#include "platform/com.h"
#include "platform/win32.h"

namespace vrl::wrappers {
namespace {

TEST(CoInitializer, NestedScopesEachUndoTheirOwnInitialisation) {
  {
    co_initializer outer(win::COINIT_MULTITHREADED);
    {
      co_initializer inner(win::COINIT_MULTITHREADED);  // S_FALSE: still a success
      EXPECT_TRUE(inner.initialized());
      EXPECT_EQ(platform::co_initialize_count(), 2u);
    }
    EXPECT_EQ(platform::co_initialize_count(), 1u);
  }
  EXPECT_EQ(platform::co_initialize_count(), 0u);
}

TEST(CoInitializer, ThreadInTheOtherModeIsNeitherRefusedNorUninitialised) {
  co_initializer apartment(win::COINIT_APARTMENTTHREADED);
  {
    co_initializer other(win::COINIT_MULTITHREADED);
    // The thread is already in apartment mode, so this scope fails, and the count of 1 checked
    // below shows that its destructor does not uninitialise.
    EXPECT_FALSE(other.initialized());
  }
  EXPECT_EQ(platform::co_initialize_count(), 1u);
}

TEST(CoInitializer, ScopeEndingOnAnotherThreadReportsAndLeavesTheFirstThreadInitialised) {
  testing::NoticeRecorder notices;
  auto scope = std::make_unique<co_initializer>(win::COINIT_MULTITHREADED);
  std::thread([&] { scope.reset(); }).join();
  EXPECT_EQ(notices.taken(), std::vector<std::string>{"CoUninitialize"});
  EXPECT_EQ(platform::co_initialize_count(), 1u);
  // The scope left the first thread initialised, so the test removes that initialisation itself to
  // bring the count back to zero.
  platform::co_uninitialize();
}

}  // namespace
}  // namespace vrl::wrappers
