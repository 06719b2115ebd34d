// What the health reports capture from system tools: the standard output of
// one run, as bytes.
//
// Tools run by absolute path, never through a search of $PATH: a tool
// named "ip" is /usr/sbin/ip, else /usr/bin/ip, below files::system_folder
// (so a test program's folder prefix moves them). A tool that is in neither
// folder fails to start with code 2, like any missing program.
//
// Every run has its own time limit (ToolSettings) and ends when the engine
// is cancelled; what the tool printed until then is kept. The child gets
// /dev/null for standard input and standard error, and runs in its own
// process group, which the launcher ends and reaps as a whole. Windows runs
// some of these tools hidden; Linux tools open no windows, so nothing is
// hidden here.
//
// Any thread; runs share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::health {

struct ToolSettings {
  // How long one tool may run. lshw as root probes every bus and can take
  // a minute on large machines.
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
};
ToolSettings GetToolSettings();
// Any thread; runs started afterwards use the new values.
void SetToolSettings(const ToolSettings& settings);

// The absolute path of a system tool: the first of /usr/sbin/<name> and
// /usr/bin/<name> that exists, else the latter.
std::wstring SystemToolPath(std::wstring_view name);

// The quoted path, then one blank and the arguments when there are any.
std::wstring ToolCommandLine(const std::wstring& toolPath, const std::wstring& arguments);

// Removes one CR LF from the start, then one from the end, of output of at
// least 2 bytes.
void TrimLineBreaks(std::vector<std::uint8_t>& output);

class ReportGatherer {
 public:
  // The tool's standard output (environment references in the path
  // expanded), trimmed. The exit code is not looked at. Raises the
  // launcher's "Unable to create process '{}'!" (2 for a missing tool) and
  // the expansion's errors.
  static std::vector<std::uint8_t> GetProcessOutput(const std::wstring& toolPath,
                                                    const std::wstring& arguments);
};

// The system-information report: lshw's output for `arguments`, captured as
// GetProcessOutput does.
std::vector<std::uint8_t> RunMsInfo(const std::wstring& arguments);

}  // namespace vrl::health
