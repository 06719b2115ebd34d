#include "core/process/main_exit.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/notice_recorder.h"
#include "platform/debug_output.h"
#include "platform/testing/allocation_failures.h"

namespace vrl::main::impl {
namespace {

TEST(ExitList, RunsNewestFirstReportsAThrowingEntryAndGoesOn) {
  testing::NoticeRecorder notices;
  exit_list list;
  std::vector<std::string> ran;
  list.push([&] { ran.push_back("first pushed"); });
  list.push([&] { throw std::runtime_error("store entry failed"); });
  list.push([&] {
    ran.push_back("last pushed");
    list.push([&] { ran.push_back("pushed while running"); });
  });
  list.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"last pushed", "pushed while running", "first pushed"}));
  EXPECT_EQ(notices.taken(),
            std::vector<std::string>{"Atexit action throws exception! | store entry failed"});

  ran.clear();
  list.run();  // empty now
  EXPECT_TRUE(ran.empty());
}

// Whatever an entry throws, and wherever memory runs short as its failure is
// reported (one allocation refused in turn: the failure's making, the notice
// hook's), the run returns, the entry pushed before it still runs, and the
// failure is reported or, where the hook found no memory, noted.
TEST(ExitList, AFailureWhoseReportFindsNoMemoryIsNotedAndTheLaterEntriesStillRun) {
  if (!testing::RefusedAllocation::usable())
    GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
  struct Case {
    const char* name;
    std::function<void()> fail;  // allocates nothing
    const char* notice;
  };
  const Case cases[] = {
      {"a standard exception",
       [failure = std::runtime_error("store entry failed")] { throw failure; },
       "Atexit action throws exception! | store entry failed"},
      {"an int", [] { throw 42; }, "Atexit action throws exception! | unknown"},
  };
  for (const Case& c : cases) {
    for (std::size_t after = 0;; ++after) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(after + 1) +
                   " after the throw refused");
      std::string debugOutput;
      platform::set_debug_output_capture([&](std::string_view text) { debugOutput += text; });
      testing::NoticeRecorder notices;
      exit_list list;
      bool laterRan = false;
      list.push([&] { laterRan = true; });
      list.push(c.fail);
      bool refused = false;
      {
        const testing::RefusedAllocation refusal(1, after);
        EXPECT_NO_THROW(list.run());
        refused = refusal.refused();
      }
      platform::set_debug_output_capture({});
      EXPECT_TRUE(laterRan);
      const std::vector<std::string> taken = notices.taken();
      if (list.unreported_failures() == 0) {
        EXPECT_EQ(taken, std::vector<std::string>{c.notice});
        EXPECT_EQ(debugOutput, "");
      } else {
        EXPECT_EQ(list.unreported_failures(), 1u);
        EXPECT_TRUE(taken.empty());
        EXPECT_NE(debugOutput.find("Atexit action throws exception! (no memory"),
                  std::string::npos);
      }
      // Every allocation the report asks for was refused once.
      if (!refused) break;
    }
  }
}

// A thread that ends inside an entry (pthread_exit) unwinds out of the run,
// as its ending requires; a later run takes the entries left.
TEST(ExitList, AThreadEndingInsideAnEntryLeavesTheRestToALaterRun) {
  exit_list list;
  bool laterRan = false;
  list.push([&] { laterRan = true; });
  list.push([] { ::pthread_exit(nullptr); });
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, nullptr,
                [](void* ran) -> void* {
                  static_cast<exit_list*>(ran)->run();
                  return nullptr;
                },
                &list),
            0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  EXPECT_FALSE(laterRan);
  list.run();
  EXPECT_TRUE(laterRan);
}

}  // namespace
}  // namespace vrl::main::impl
