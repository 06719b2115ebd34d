#include "app/application.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "app/cmd_line_args.h"
#include "app/settings.h"
#include "app/silent_mode.h"
#include "app/support_job.h"
#include "core/log/log.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");

}  // namespace

int RunSilent() {
  // Standard output may be a pipe its reader closed: the job still ends as
  // it would, with its standard-error lines and its exit code.
  IgnoreBrokenPipes();
  const std::shared_ptr<CmdLineArgs> args = CmdLineArgs::instance();
  SupportJob job(ProcessSupportJobConfig(), NativeSupportJobBackend());
  SupportJobInputs inputs;
  // Silent mode takes the e-mail from the command line alone, even when empty.
  inputs.email = args->email();
  inputs.description = args->description();
  std::uint32_t result = 0;
  {
    CancelSignalWatcher watcher([&job](int) { job.Cancel(); });
    result = job.Run(std::move(inputs));
  }
  const SilentReport report = MakeSilentReport(job, result);
  PrintSilentReport(report, STDOUT_FILENO, STDERR_FILENO);
  return report.exitCode;
}

int RunApplication(const std::wstring& commandLine, const std::function<int()>& runWizard) {
  try {
    InitSettingsFile();
    CmdLineArgs::instance()->parse(commandLine);
    if (!CmdLineArgs::instance()->silent()) {
      if (runWizard) return runWizard();
      std::fputs(
          "The wizard is not part of this build. Run with \"-silent\" to make a support package "
          "from the command line.\n",
          stderr);
      return kNoWizardExitCode;
    }
    return RunSilent();
  } catch (const std::exception& e) {
    log::log_exception(kSource, e);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}

}  // namespace vrl
