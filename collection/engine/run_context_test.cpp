// Memory that runs short at any point of what a run goes through as it
// ends: the run outside every run, made on its first use, the closing of
// its archive, its folder's making and removal, the temporary package, the
// package given its final name and taken by its holder, and the work
// shared with the processor's workers. Each step runs in a program of its own whose
// allocations fail from the n-th on, for every n the step reaches, as SQLite's malloc tests sweep
// theirs (collection/testing/clean_up_program.cpp): the step ends without
// a signal, answers as it must, and leaves nothing, and no leak either where
// the leak check runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"

namespace vrl::support_fwk {
// Named: the test files of a folder are built together.
namespace run_context_test {
namespace {

// Beyond any step's allocations: a sweep that reaches it never ends.
constexpr int kMostPoints = 2000;

TEST(CleanUpWithoutMemory, EveryStepEndsAndLeavesNothingWhereverAllocationsStartFailing) {
  for (const char* step : {"outside-run", "run-folder", "package", "finished", "shared-run"}) {
    SCOPED_TRACE(step);
    for (int from = 1;; ++from) {
      ASSERT_LT(from, kMostPoints) << "the step never ran out of allocations to refuse";
      SCOPED_TRACE("allocations refused from the " + std::to_string(from) + ". on");
      const testing::TempFolder folder;
      const testing::ChildResult child =
          testing::run_child(std::string(COLLECTION_CLEAN_UP_PROGRAM_PATH) + " " + step + " '" +
                             folder.native() + "' " + std::to_string(from) + " 2>&1");
      std::string said;
      for (const std::string& line : child.lines) said += line + "\n";
      ASSERT_TRUE(WIFEXITED(child.status)) << said;
      if (WEXITSTATUS(child.status) == 77)
        GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
      ASSERT_EQ(WEXITSTATUS(child.status), 0) << said;
      ASSERT_EQ(child.lines.size(), 3u) << said;
      EXPECT_EQ(child.lines[1], "ok");
      EXPECT_EQ(child.lines[2], "nothing left");
      // The step asked for fewer allocations than that: it is swept.
      if (child.lines[0] == "refused 0") break;
    }
  }
}

}  // namespace
}  // namespace run_context_test
}  // namespace vrl::support_fwk
