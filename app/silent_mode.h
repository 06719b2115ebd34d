// Silent mode ("-silent"): the support job on the main thread, without a
// display or the toolkit, for scripts. Standard output gets exactly the
// result text as one line; standard error the package's path, the File
// ID after an upload, and a failure's code and message. SIGINT, SIGTERM and
// SIGHUP cancel the job as the wizard's Cancel does.
//
// Exit codes: 0 success, 1 no package, 2 the package is kept but the upload
// failed or was cancelled, or memory ran short for the report.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "app/support_job.h"
#include "platform/unique_fd.h"

namespace vrl {

// The command line of the process's arguments: each decoded with the
// lossless path codec (bytes that are not UTF-8 survive the way back), then
// joined with the shell's quoting rules, which CmdLineArgs::parse undoes.
std::wstring CommandLineOfArgv(int argc, const char* const* argv);

struct SilentReport {
  std::string out;  // the result text, UTF-8, ended by a line end
  std::string err;  // whole lines
  int exitCode = 0;
};
// What a finished run prints and returns.
SilentReport MakeSilentReport(const SupportJob& job, std::uint32_t result);

// What a run prints where memory runs short for its report
// (MakeSilentReport): the result text of `result` (`state` the job's), then
// "Error 8: <message>" for the lines that are missing. Returns the exit
// code: 2 when the run kept a package, else 1. Allocates nothing.
int PrintSilentReportShortOfMemory(std::uint32_t result, UiState state, bool kept, int outFd,
                                   int errFd) noexcept;

// The finished run's report (MakeSilentReport) printed as PrintSilentReport
// prints it, or, where memory runs short for it, as
// PrintSilentReportShortOfMemory does; returns the exit code.
int PrintSilentRunReport(const SupportJob& job, std::uint32_t result, int outFd, int errFd);

// Makes a write to a pipe whose reader is gone fail with EPIPE instead of
// ending the process, so that a script that closed the job's standard
// output early does not cost the job its end, its standard-error lines or
// its exit code. Children the job starts get the default action back.
void IgnoreBrokenPipes();

// Writes the result text to `outFd`, then the lines to `errFd`. A write
// that fails (a closed pipe, a full disk) is passed over: the other still
// goes out, and the exit code stays the job's.
void PrintSilentReport(const SilentReport& report, int outFd, int errFd);

// The signals that cancel the job: SIGINT, SIGTERM, and SIGHUP (its
// terminal closed) unless the process was started with SIGHUP ignored
// (nohup), which it then outlives.
sigset_t CancelSignals();

// Blocks the cancel signals for the calling thread and every thread it
// starts later, so that only CancelSignalWatcher sees them. Call first in
// main(), before any thread exists.
void BlockCancelSignals();

// While it lives, each cancel signal calls `onSignal` on the watcher's own
// thread. The signals must be blocked (BlockCancelSignals) in every thread
// of the process. The destructor stops and joins the thread.
class CancelSignalWatcher {
 public:
  explicit CancelSignalWatcher(std::function<void(int signal)> onSignal);
  ~CancelSignalWatcher();
  CancelSignalWatcher(const CancelSignalWatcher&) = delete;
  CancelSignalWatcher& operator=(const CancelSignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void(int)> onSignal_;
  ::vrl::platform::unique_fd signalFd_;
  ::vrl::platform::unique_fd stopFd_;
  std::thread thread_;
};

}  // namespace vrl
