// The program's entry: the environment trimmed to its listed variables
// where another user started this root run, arguments decoded losslessly
// (they carry paths), the cancel signals blocked before any thread starts,
// then the program's own start and end around its work: silent mode without
// a display, or the wizard.
#include "app/application.h"
#include "app/kept_environment.h"
#include "app/program_init.h"
#include "app/silent_mode.h"
#include "app/wizard/caddiwex.h"

int main(int argc, char** argv) {
  // Before the toolkit, libcurl or OpenSSL read a variable.
  vrl::KeepListedEnvironment();
  vrl::BlockCancelSignals();
  const std::wstring commandLine = vrl::CommandLineOfArgv(argc, argv);
  return vrl::run_program([&commandLine, argv] {
    return vrl::RunApplication(commandLine, [argv] { return vrl::RunWizardApplication(argv[0]); });
  });
}
