/*
 * Builds silent mode's report and watches its cancel signals. MakeSilentReport turns a finished
 * SupportJob and its result code into standard-output text, standard-error lines and an exit code.
 * PrintSilentRunReport prints that report, or, if building it throws bad_alloc, a shorter one made
 * only in fixed buffers. BlockCancelSignals blocks the set from CancelSignals, and a
 * CancelSignalWatcher then reads the same set from a signalfd on its own thread and passes each
 * signal to its callback. An eventfd written by the destructor stops that thread.
 */
#include "app/silent_mode.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "app/result_text.h"
#include "core/files/file_handle.h"
#include "core/log/log.h"
#include "platform/endpoints.h"
#include "platform/error_messages.h"
#include "platform/posix_io.h"
#include "platform/shell_args.h"
#include "platform/thread.h"
#include "platform/unicode.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");

}  // namespace
sigset_t CancelSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal, unless the run was started to outlive it (nohup).
  struct sigaction hangup {};
  // A null new action only queries SIGHUP's current disposition, leaving it unchanged.
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
    sigaddset(&set, SIGHUP);
  return set;
}

std::wstring CommandLineOfArgv(int argc, const char* const* argv) {
  std::vector<std::wstring> args;
  // Each argument is decoded separately before the arguments are joined.
  for (int i = 0; i < argc; ++i) args.push_back(unicode::path_to_wide(argv[i]));
  return platform::argv_to_command_line(args);
}

SilentReport MakeSilentReport(const SupportJob& job, std::uint32_t result) {
  const ResultView view = ApplyResult(job.state(), result);
  SilentReport report;
  report.out = unicode::wide_to_utf8(FormatResultText(result, view));
  // A terminal shows the next line (the package's, on standard error) on a
  // line of its own.
  if (!report.out.empty()) report.out += '\n';
  const std::wstring package = job.packagePath();
  // The package the run made, under the name printed: a name that leads
  // elsewhere now is not printed as the package.
  const bool kept = job.ranOnce() && job.packageKept();
  if (kept) report.err += "Package: " + files::native_path(package) + "\n";
  // What the user chose that the package does not hold is named, whatever
  // the result.
  if (kept) {
    for (const LeftOut& item : job.leftOut()) {
      report.err += unicode::wide_to_utf8(kLeftOutHeading) + " " +
                    unicode::wide_to_utf8(FormatLeftOut(
                        item, [](const wchar_t* english) { return std::wstring(english); })) +
                    "\n";
    }
  }
  if (result == 0 && view.uploadAttempted)
    report.err += "File ID: " + unicode::wide_to_utf8(job.fileId()) + "\n";
  if (job.uploadNotConfigured()) {
    report.err += platform::endpoint_not_configured_text(platform::support_case_service_key) +
                  " The package was not sent.\n";
  }
  if (result != 0) {
    std::string message = job.lastError();
    // lastError is used only for a failed upload that has one. Otherwise the job's failure text is
    // used, then the system's message for the code, then a fixed text.
    if (view.state != UiState::UploadFailed || message.empty()) message = job.failureText();
    if (message.empty()) {
      const char* text = win::error_message_text(result);
      message = text != nullptr ? text : "the support job failed";
    }
    report.err +=
        "Error " + std::to_string(static_cast<std::int32_t>(result)) + ": " + message + "\n";
  }
  // For example, a failed upload after a package was made gives 2, and a failure before any
  // package gives 1.
  report.exitCode = result == 0 ? 0 : kept ? 2 : 1;
  return report;
}

int PrintSilentReportShortOfMemory(std::uint32_t result, UiState state, bool kept, int outFd,
                                   int errFd) noexcept {
  // Stack buffers only, so nothing here needs the memory that ran short.
  char text[kResultTextSize];
  const std::size_t length = FormatResultTextInto(result, ApplyResult(state, result), text);
  // The line end goes right after the formatted text, and both go out in one write.
  text[length] = '\n';
  (void)platform::write_all(outFd, text, length + 1);
  char error[256];
  const int said = std::snprintf(error, sizeof error, "Error %d: %s\n",
                                 static_cast<int>(win::ERROR_NOT_ENOUGH_MEMORY),
                                 win::error_message_text(win::ERROR_NOT_ENOUGH_MEMORY));
  // snprintf returns the length it wanted. Capping it at sizeof error - 1 writes only what fit
  // when the message was cut. A negative return writes nothing.
  if (said > 0)
    (void)platform::write_all(errFd, error,
                              std::min(static_cast<std::size_t>(said), sizeof error - 1));
  return kept ? 2 : 1;
}

int PrintSilentRunReport(const SupportJob& job, std::uint32_t result, int outFd, int errFd) {
  try {
    const SilentReport report = MakeSilentReport(job, result);
    PrintSilentReport(report, outFd, errFd);
    return report.exitCode;
  } catch (const std::bad_alloc&) {
    return PrintSilentReportShortOfMemory(result, job.state(), job.ranOnce() && job.packageKept(),
                                          outFd, errFd);
  }
}

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void PrintSilentReport(const SilentReport& report, int outFd, int errFd) {
  // Nothing more can be said about a stream that refuses its text.
  (void)platform::write_all(outFd, report.out.data(), report.out.size());
  (void)platform::write_all(errFd, report.err.data(), report.err.size());
}

void BlockCancelSignals() {
  // The mask set here is inherited by threads started afterwards.
  const sigset_t set = CancelSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CancelSignalWatcher::CancelSignalWatcher(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
  const sigset_t set = CancelSignals();
  // A signalfd only receives signals that are blocked, so BlockCancelSignals must come first.
  signalFd_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  // The counter starts at 0. The destructor's write makes it readable and wakes poll.
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!signalFd_ || !stopFd_) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "signal watcher");
  }
  try {
    // Started only after both descriptors exist, since Watch polls them.
    thread_ = platform::start_thread([this] { Watch(); });
  } catch (const std::system_error& e) {
    // No thread to spare (the limit of processes, or memory): the job still
    // runs, and a cancel signal ends the process as it would any program.
    log::write_formatted(log::level::warning, kSource,
                         "No thread watches the cancel signals ({}): they end the run at once",
                         e.what());
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

CancelSignalWatcher::~CancelSignalWatcher() {
  // With no thread started, there is nothing to stop.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd takes an 8-byte write, retried if a signal interrupts it.
  while (::write(stopFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void CancelSignalWatcher::Watch() {
  pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  for (;;) {
    // Any poll error other than EINTR ends the watch for good.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request ends the loop before a pending signal is read.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    // A short or failed read is skipped. The callback runs on this thread, not on the job's.
    if (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      onSignal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace vrl
