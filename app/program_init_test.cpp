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

// Once main has its code, the process ends with it at once: the exit work
// runs as on a return, the buffered output is written, and neither a static
// destructor nor an exit hook of the C runtime runs after it (the toolkit's
// allocate, and memory that has run short would turn the code into a signal).
TEST(ProgramEnd, EndsWithItsCodeAfterTheExitWorkAndRunsNothingAfterIt) {
  struct Case {
    const char* mode;
    const char* why;
    int code;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"end",
       "the exit list ran as main's work returned; the line left in the buffer comes last",
       3,
       {"main work done", k201014, "store entry 1010", k201005, k201001, "object 200 destroyed",
        "object 10 destroyed", "the code is decided"}},
      {"end-thrown",
       "the work threw past the exit list, which runs as the process ends; the buffered line "
       "goes out with the first of its lines",
       1,
       {"main work done", "the code is decided", k201014, "store entry 1010", k201005, k201001,
        "object 200 destroyed", "object 10 destroyed"}},
      {"end-action-throws",
       "an action's int leaves the at-exit run; the actions it left run as the process ends, as "
       "the lifetime module's hook at exit() would run them",
       3,
       {"main work done", k201014, "store entry 1010", k201005, k201001, "object 200 destroyed",
        "object 100 throws", "the code is decided", "object 10 destroyed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ": " + c.why);
    const ChildResult child = run_child(c.mode);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == c.code) << child.status;
    EXPECT_EQ(child.lines, c.expected);
  }
}

// The leak check of LeakSanitizer, which runs at exit(), still runs where
// the process ends before it.
TEST(ProgramEnd, LeakSanitizerStillChecksTheProcess) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRL_LEAKS_ARE_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VRL_LEAKS_ARE_CHECKED 1
#endif
#ifndef VRL_LEAKS_ARE_CHECKED
  GTEST_SKIP() << "this build has no leak checker";
#else
  const ChildResult child =
      vrl::testing::run_child("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=1:exitcode=41\" " +
                              std::string(APP_EXIT_ORDER_PROGRAM_PATH) + " leak 2>&1");
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 41) << child.status;
  std::string said;
  for (const std::string& line : child.lines) said += line + "\n";
  EXPECT_NE(said.find("detected memory leaks"), std::string::npos) << said;
  EXPECT_NE(said.find("4096 byte(s) leaked"), std::string::npos) << said;
#endif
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
