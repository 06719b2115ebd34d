#include "app/program_init.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/testing/child_output.h"

namespace vrl {
namespace {

using vrl::testing::ChildResult;

// Runs the exit-order program in `mode` and collects its standard output.
ChildResult run_child(const std::string& mode) {
  return vrl::testing::run_child(std::string(APP_EXIT_ORDER_PROGRAM_PATH) + " " + mode);
}

constexpr const char* k201014 = "module 201014 destroyed (e-mail user@example.com, win10 6)";
// The tasks module's end cancels the task asleep in its global processor.
constexpr const char* k201005 = "global task cancelled (e-mail user@example.com, win10 6)";
constexpr const char* k201001 = "module 201001 destroyed (e-mail user@example.com, win10 6)";

// Printed by an exit hook registered before the program's initialisation,
// so after everything else: every singleton is gone by then.
const std::vector<std::string> kFinalReport = {
    "Options: Singleton already destroyed",        "CmdLineArgs: Singleton already destroyed",
    "ModuleLifetime: Singleton already destroyed", "module client: Object was already destroyed",
    "object 200: Object was already destroyed",
};

TEST(ProgramExit, ExitWorkRunsInLongevityOrderOnEveryWayOut) {
  struct Case {
    const char* mode;
    const char* why;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"return",
       "the store runs the module stages in key order (another module's entry 1010 between "
       "them), then the remaining actions, then the exit hooks of statics",
       {"main work done", k201014, "store entry 1010", k201005, k201001, "object 200 destroyed",
        "object 10 destroyed", "function-local static destroyed"}},
      {"exit",
       "exit() skips the store; statics made during main go first, and the actions still run "
       "before any global they read (command line, OS names) is destroyed",
       {"main work done", "function-local static destroyed", k201014, k201005, k201001,
        "object 200 destroyed", "object 10 destroyed"}},
      {"unload",
       "the DLL-unload export destroys the module longevities at once; the stages find nothing "
       "left",
       {k201014, k201005, k201001, "main work done", "store entry 1010", "object 200 destroyed",
        "object 10 destroyed", "function-local static destroyed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ": " + c.why);
    const ChildResult child = run_child(c.mode);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    std::vector<std::string> expected = c.expected;
    expected.insert(expected.end(), kFinalReport.begin(), kFinalReport.end());
    EXPECT_EQ(child.lines, expected);
  }
}

// The program's entry makes a failed allocation, wherever it is caught,
// count as memory that ran short (platform/shortages.h), so that the run says
// what it may have kept out; and it still fails as operator new does.
TEST(ProgramStart, AFailedAllocationIsNotedAsMemoryThatRanShort) {
  const ChildResult child = run_child("allocation");
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  ASSERT_FALSE(child.lines.empty());
  EXPECT_EQ(child.lines.front(), "a failed allocation: std::bad_alloc, memory noted");
}

}  // namespace
}  // namespace vrl
