/*
 * Runs system tools as child processes and returns their standard output as bytes. A process-wide
 * ToolSettings, guarded by a mutex, supplies the time limit. GetProcessOutput builds a quoted
 * command line, clamps the limit, lets the current run's cancel check stop the child and trims one
 * CRLF from each end of the output; RunMsInfo uses it to run lshw, found through SystemToolPath.
 */
#include "collection/collectors/report_gatherer.h"

#include <sys/stat.h>

#include <mutex>

#include "collection/engine/run_context.h"
#include "core/files/file_handle.h"
#include "core/files/known_folders.h"
#include "core/process/child_process.h"
#include "core/process/environment.h"

namespace vrl::health {
namespace {

// Every read and write of g_settings takes this lock; GetToolSettings hands out a copy.
std::mutex g_settingsMutex;
ToolSettings g_settings;

std::uint32_t limitMilliseconds(std::chrono::milliseconds limit) {
  // 0 would start without waiting, and infinite_wait means the launcher's
  // ceiling: keep a set limit between the two.
  const auto count = limit.count();
  // Example: a 0 ms limit becomes 1, and any limit at or above infinite_wait becomes one below it.
  if (count < 1) return 1;
  if (count >= static_cast<std::int64_t>(systools::infinite_wait))
    return systools::infinite_wait - 1;
  return static_cast<std::uint32_t>(count);
}

}  // namespace

ToolSettings GetToolSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_settings;
}

void SetToolSettings(const ToolSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_settings = settings;
}

std::wstring SystemToolPath(std::wstring_view name) {
  const std::wstring usr = files::system_folder(L"/usr");
  const std::wstring sbin = usr + L"/sbin/" + std::wstring(name);
  struct stat st {};
  // The sbin copy is used only when it exists as a regular file; otherwise the bin path is
  // returned unchecked.
  if (::stat(files::native_path(sbin).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return sbin;
  return usr + L"/bin/" + std::wstring(name);
}

std::wstring ToolCommandLine(const std::wstring& toolPath, const std::wstring& arguments) {
  // Quotes keep a path with spaces as one word; arguments are appended as given.
  std::wstring line = L"\"" + toolPath + L"\"";
  if (!arguments.empty()) line += L" " + arguments;
  return line;
}

void TrimLineBreaks(std::vector<std::uint8_t>& output) {
  // At most one CRLF pair is removed at each end: "\r\n\r\nX\r\n" becomes "\r\nX", and a lone LF
  // stays.
  auto isBreak = [](std::uint8_t cr, std::uint8_t lf) { return cr == 0x0D && lf == 0x0A; };
  if (output.size() >= 2 && isBreak(output[0], output[1]))
    output.erase(output.begin(), output.begin() + 2);
  if (output.size() >= 2 && isBreak(output[output.size() - 2], output.back()))
    output.resize(output.size() - 2);
}

std::vector<std::uint8_t> ReportGatherer::GetProcessOutput(const std::wstring& toolPath,
                                                           const std::wstring& arguments) {
  std::vector<std::uint8_t> output;
  // Only the tool path has environment strings expanded, not the arguments; the settings are read
  // once per call.
  systools::process child(ToolCommandLine(environment::expand_strings(toolPath), arguments),
                          limitMilliseconds(GetToolSettings().limit));
  // Needs a current run, whose cancel check can stop the child before it ends.
  child.capture_stdout(output).cancel_when(support_fwk::CurrentRun().CancelCheck());
  child.run();
  TrimLineBreaks(output);
  return output;
}

std::vector<std::uint8_t> RunMsInfo(const std::wstring& arguments) {
  return ReportGatherer::GetProcessOutput(SystemToolPath(L"lshw"), arguments);
}

}  // namespace vrl::health
