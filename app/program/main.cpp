// The program's entry: failed allocations noted as memory that ran short
// (app/program_init.cpp, before any library's initializer), the
// environment trimmed to its listed variables where another user started
// this root run (before any library's initializer too, and again as main()
// starts), the signals and limits it relies on put back,
// arguments decoded losslessly (they carry paths), the cancel signals
// blocked before any thread starts, then the program's own start and end
// around its work: silent mode without a display, or the wizard. A start
// that memory cuts short ends with its error, as a failed job does. The
// process ends with its code at once (end_program): nothing that runs after
// the code is decided may turn it into a signal or another code.
#include <cstdio>
#include <new>

#include "app/application.h"
#include "app/inherited_state.h"
#include "app/kept_environment.h"
#include "app/program_init.h"
#include "app/silent_mode.h"
#include "app/wizard/caddiwex.h"

// The dynamic loader runs the executable's pre-initialisation functions
// before the initializer of any shared library it loads (GnuTLS, GLib and
// the rest read variables there, and allocate).
[[gnu::used, gnu::section(".preinit_array")]] static void (*const kTrimBeforeLibraries)(
    int, char**, char**) = &vrl::KeepListedEnvironmentAtStart;

int main(int argc, char** argv) {
  int code = 1;
  try {
    vrl::KeepListedEnvironment();
    vrl::PutBackInheritedState();
    vrl::BlockCancelSignals();
    const std::wstring commandLine = vrl::CommandLineOfArgv(argc, argv);
    code = vrl::run_program([&commandLine, argv] {
      return vrl::RunApplication(commandLine,
                                 [argv] { return vrl::RunWizardApplication(argv[0]); });
    });
  } catch (const std::bad_alloc& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  vrl::end_program(code);
}
