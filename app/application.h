// The program's work after its static initialisation: the settings file, the
// command line, then silent mode or the wizard. The toolkit is never started
// for silent mode, so it runs without a display.
#pragma once

#include <functional>
#include <string>

namespace vrl {

// Exit code of a start without "-silent" where the wizard cannot run: a
// build without it, or no display.
inline constexpr int kNoWizardExitCode = 64;

// `commandLine` is the whole command line, program path first
// (CommandLineOfArgv). Without "-silent" it returns what `runWizard`
// returns, or says that the wizard is missing when it is empty. Returns the
// process's exit code. Main thread, with SIGINT and SIGTERM blocked
// (BlockCancelSignals).
int RunApplication(const std::wstring& commandLine, const std::function<int()>& runWizard = {});

// The support job on the calling thread with the live backend, the command
// line's e-mail and description (the stored e-mail is not used), SIGINT and
// SIGTERM cancelling it; prints the report and returns the exit code.
int RunSilent();

}  // namespace vrl
