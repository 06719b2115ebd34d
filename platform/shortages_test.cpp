#include "platform/shortages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <thread>

namespace vrl::platform {
namespace {

// A note counts process-wide and in each scope open on its thread, an inner
// one's outer scopes too; another thread's note counts in none of them.
TEST(Shortages, ANoteCountsProcessWideAndInTheScopesOpenOnItsThread) {
  const shortage_counts before = shortages();
  shortage_counts outerMet, innerMet;
  {
    const shortage_scope outer;
    {
      const shortage_scope inner;
      note_shortage(shortage::memory);
      innerMet = inner.counts();
    }
    note_shortage(shortage::processes);
    std::thread([] { note_shortage(shortage::descriptors); }).join();
    EXPECT_EQ(shortage_scope::current(), &outer);
    outerMet = outer.counts();
  }
  EXPECT_EQ(shortage_scope::current(), nullptr);
  EXPECT_EQ(innerMet[shortage::memory], 1u);
  EXPECT_EQ(innerMet[shortage::processes], 0u);
  EXPECT_EQ(outerMet[shortage::memory], 1u);
  EXPECT_EQ(outerMet[shortage::processes], 1u);
  EXPECT_EQ(outerMet[shortage::descriptors], 0u);
  const shortage_counts met = shortages().since(before);
  EXPECT_TRUE(met.any());
  for (const shortage kind : {shortage::memory, shortage::processes, shortage::descriptors})
    EXPECT_GE(met[kind], 1u);
}

TEST(Shortages, AnErrnoOfAFailedCallTellsWhatRanShort) {
  const struct {
    int error;
    bool told;
    shortage kind;
  } cases[] = {
      {EMFILE, true, shortage::descriptors},
      {ENFILE, true, shortage::descriptors},
      {ENOMEM, true, shortage::memory},
      {EAGAIN, false, {}},
      {ENOENT, false, {}},
      {0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const shortage_scope scope;
    EXPECT_EQ(note_shortage_of_errno(c.error), c.told);
    EXPECT_EQ(scope.counts().any(), c.told);
    if (c.told) {
      EXPECT_EQ(scope.counts()[c.kind], 1u);
    }
  }
}

// The program's handler of failed allocations notes memory, then fails as
// operator new does without one.
TEST(Shortages, AFailedAllocationIsNotedAndStillFails) {
  const std::new_handler before = std::get_new_handler();
  note_failed_allocations();
  const std::new_handler handler = std::get_new_handler();
  std::set_new_handler(before);
  ASSERT_NE(handler, nullptr);
  const shortage_scope scope;
  EXPECT_THROW(handler(), std::bad_alloc);
  EXPECT_EQ(scope.counts()[shortage::memory], 1u);
}

}  // namespace
}  // namespace vrl::platform
