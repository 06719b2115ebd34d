#include "app/program_init.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace vrl {
namespace {

struct ChildResult {
  std::vector<std::string> lines;
  int status = -1;
};

// Runs the exit-order program in `mode` and collects its standard output.
ChildResult run_child(const std::string& mode) {
  ChildResult result;
  const std::string command = std::string(APP_EXIT_ORDER_PROGRAM_PATH) + " " + mode;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
    std::string line(buffer.data());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    result.lines.push_back(line);
  }
  result.status = pclose(pipe);
  return result;
}

const char* const kAfterEverything[] = {
    "Options: Singleton already destroyed",
    "CmdLineArgs: Singleton already destroyed",
    "ModuleLifetime: Singleton already destroyed",
    "module client: Object was already destroyed",
    "object 200: Object was already destroyed",
};

std::vector<std::string> with_final_report(std::vector<std::string> lines) {
  lines.insert(lines.end(), std::begin(kAfterEverything), std::end(kAfterEverything));
  return lines;
}

TEST(ProgramExit, ReturningFromMainRunsStagesByLongevityThenActionsThenExitHooks) {
  const ChildResult child = run_child("return");
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  EXPECT_EQ(child.lines, with_final_report({
                             "main work done",
                             "module 201014 destroyed (e-mail user@example.com, win10 6)",
                             "store entry 1010",
                             "module 201005 destroyed (e-mail user@example.com, win10 6)",
                             "module 201001 destroyed (e-mail user@example.com, win10 6)",
                             "object 200 destroyed",
                             "object 10 destroyed",
                             "function-local static destroyed",
                         }));
}

TEST(ProgramExit, ExitFromInsideMainRunsTheActionsBeforeAnyGlobalTheyReadIsGone) {
  const ChildResult child = run_child("exit");
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  // The store does not run on this path; statics made during main go first.
  EXPECT_EQ(child.lines, with_final_report({
                             "main work done",
                             "function-local static destroyed",
                             "module 201014 destroyed (e-mail user@example.com, win10 6)",
                             "module 201005 destroyed (e-mail user@example.com, win10 6)",
                             "module 201001 destroyed (e-mail user@example.com, win10 6)",
                             "object 200 destroyed",
                             "object 10 destroyed",
                         }));
}

TEST(ProgramExit, DllUnloadExportDestroysTheModulesAtOnce) {
  const ChildResult child = run_child("unload");
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  EXPECT_EQ(child.lines, with_final_report({
                             "module 201014 destroyed (e-mail user@example.com, win10 6)",
                             "module 201005 destroyed (e-mail user@example.com, win10 6)",
                             "module 201001 destroyed (e-mail user@example.com, win10 6)",
                             "main work done",
                             "store entry 1010",
                             "object 200 destroyed",
                             "object 10 destroyed",
                             "function-local static destroyed",
                         }));
}

}  // namespace
}  // namespace vrl
