/*
 * Runs a separate exit program through a pipe and checks its output: the module destructor's two
 * records still reach the log, and the lines it prints afterwards show no default logger and an
 * empty file path.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace vrl::log {
namespace {

std::vector<std::string> run_exit_program() {
  std::vector<std::string> lines;
  FILE* pipe = popen(CORE_LOG_EXIT_PROGRAM_PATH, "r");
  if (pipe == nullptr) return lines;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
    std::string line(buffer.data());
    // fgets keeps the newline, so it is stripped before the line is compared; pclose must then
    // report exit status 0.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(pclose(pipe), 0);
  return lines;
}

// The level, the tag and the message of a line (its time and ids vary).
std::string without_prefix_values(const std::string& line) {
  // Keeps the 24 characters of level and tag that follow the 26-character timestamp, then the text
  // after the 14-character marker; lines under 50 characters or without the marker come back
  // unchanged.
  const std::size_t message = line.find("[000000:   0] ");
  if (line.size() < 50 || message == std::string::npos) return line;
  return line.substr(26, 24) + line.substr(message + 14);
}

TEST(LogModule, WritesItsLastRecordsWhenDestroyedAndIsGoneAfterExit) {
  const std::vector<std::string> lines = run_exit_program();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(without_prefix_values(lines[0]), "[info   ] [caddiwex   ] main work done");
  EXPECT_EQ(without_prefix_values(lines[1]),
            "[info   ] [log_module ] LogModule is going to be destroyed.");
  EXPECT_EQ(without_prefix_values(lines[2]), "[info   ] [log_module ] " + std::string(117, '='));
  EXPECT_EQ(lines[3], "default logger: none");
  EXPECT_EQ(lines[4], "log file path: ''");
  EXPECT_EQ(lines[5], "late component logs to: the empty logger");
}

}  // namespace
}  // namespace vrl::log
