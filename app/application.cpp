#include "app/application.h"

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "app/cmd_line_args.h"
#include "app/settings.h"
#include "app/silent_mode.h"
#include "app/support_job.h"
#include "core/log/log.h"
#include "platform/environment_user.h"
#include "platform/error_messages.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");

// Told once per path by the one seam every open of a folder the environment
// names goes through (platform/environment_user.h).
void ReportEnvironmentRefusal(const std::string& path, int error) {
  const platform::environment_user* user = platform::environment_user_in_force();
  if (user == nullptr || !user->identity) {
    log::write_formatted(log::level::warning, kSource,
                         "\"{}\", which the environment names, is left out: {}.", path,
                         platform::errno_text(error));
    return;
  }
  log::write_formatted(log::level::warning, kSource,
                       "\"{}\", which the environment names, is left out: uid {}, whose rights "
                       "root takes for that environment, may not reach it: {}.",
                       path, user->identity->uid, platform::errno_text(error));
}

// Root with another user's environment (sudo -E): says whose rights the
// folders it names are reached with, once, before anything reaches them.
void ReportEnvironmentUser() {
  platform::set_environment_refusal_reporter(&ReportEnvironmentRefusal);
  const platform::environment_user* user = platform::environment_user_in_force();
  if (user == nullptr) return;
  std::string folders;
  for (const std::string& folder : user->folders)
    folders += (folders.empty() ? "\"" : ", \"") + folder + "\"";
  if (!user->identity) {
    log::write_formatted(log::level::warning, kSource,
                         "Run as root with another user's environment: what it names ({}) is "
                         "left out, since root takes no one's rights for it ({}).",
                         folders, user->why);
    return;
  }
  log::write_formatted(log::level::warning, kSource,
                       "Run as root with another user's environment: what it names ({}) is "
                       "reached with the rights of uid {} ({}).",
                       folders, user->identity->uid, user->why);
}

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
    CancelSignalWatcher watcher([&job](int signal) {
      log::write_formatted(log::level::warning, kSource, "SIG{}: the job is cancelled",
                           ::sigabbrev_np(signal));
      job.Cancel();
    });
    result = job.Run(std::move(inputs));
  }
  return PrintSilentRunReport(job, result, STDOUT_FILENO, STDERR_FILENO);
}

int RunApplication(const std::wstring& commandLine, const std::function<int()>& runWizard) {
  try {
    ReportEnvironmentUser();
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
