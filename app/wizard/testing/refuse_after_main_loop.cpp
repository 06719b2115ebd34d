// Linked into a test program of the wizard with testing/failing_allocations.cpp:
// every allocation of the program's is refused from the moment the
// toolkit's outermost main loop (the wizard's) has ended on, as where memory
// runs short as the wizard closes and stays short until the process ends.
// The program's own gtk_main, exported from it, stands in for GTK's.
#include <dlfcn.h>

#include "testing/failing_allocations.h"

extern "C" void gtk_main() {
  using Run = void (*)();
  static const auto gtks = reinterpret_cast<Run>(::dlsym(RTLD_NEXT, "gtk_main"));
  static thread_local int depth = 0;
  ++depth;
  gtks();
  if (--depth == 0) vrl::testing::refuse_allocations_from(0);
}
