#include "platform/thread_cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace vrl::platform {
namespace {

// A check counts on its own thread while its scope lives, whichever of the
// nested scopes holds it; other threads, and the thread after the scope,
// never see it.
TEST(ThreadCancel, AScopesCheckCountsOnItsThreadWhileItLives) {
  bool outer = false, inner = false;
  EXPECT_FALSE(thread_cancelled());
  {
    const scoped_thread_cancel outer_scope([&] { return outer; });
    EXPECT_FALSE(thread_cancelled());
    {
      const scoped_thread_cancel inner_scope([&] { return inner; });
      const scoped_thread_cancel empty_scope({});
      EXPECT_FALSE(thread_cancelled());
      outer = true;
      EXPECT_TRUE(thread_cancelled());
      bool elsewhere = true;
      std::thread([&] { elsewhere = thread_cancelled(); }).join();
      EXPECT_FALSE(elsewhere);
      outer = false;
      inner = true;
      EXPECT_TRUE(thread_cancelled());
    }
    EXPECT_FALSE(thread_cancelled());
    outer = true;
    EXPECT_TRUE(thread_cancelled());
  }
  EXPECT_FALSE(thread_cancelled());
}

}  // namespace
}  // namespace vrl::platform
