// Test helper: runs a command through the shell and collects its standard
// output, one string a line, and its wait status.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace vrl::testing {

struct ChildResult {
  std::vector<std::string> lines;
  int status = -1;  // as pclose reports it; -1 when the command could not run
};

inline ChildResult run_child(const std::string& command) {
  ChildResult result;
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

}  // namespace vrl::testing
