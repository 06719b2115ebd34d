#include "app/program_init.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/cmd_line_args.h"
#include "app/options.h"
#include "collection/engine/support_engine.h"
#include "core/exceptions.h"
#include "core/files/ini.h"
#include "core/process/lifetime.h"
#include "core/process/main_exit.h"
#include "core/process/module_interface.h"
#include "core/process/os_version.h"
#include "core/process/process_storage.h"
#include "core/process/simple_singleton.h"
#include "netenv/nlm_standin.h"
#include "platform/http_status.h"
#include "platform/network_list.h"
#include "platform/shortages.h"
#include "product/setup_info.h"
#include "tasks/task_processor.h"

namespace vrl {

namespace {

void remove_network_list_backend() { platform::nlm::set_network_list_backend(nullptr); }

}  // namespace

void initialize_program_statics() {
  static std::atomic<bool> done{false};
  if (done.exchange(true, std::memory_order_acq_rel)) return;

  // Each entry either gives a global its start value or registers the exit
  // hook that destroys it. Work that later subsystems bring goes at its
  // place in this list. Globals made by their first user (the installer
  // caches, the hardware-identifier cache, the random pool) have no entry.

  // The exit hooks of the Options and CmdLineArgs singletons.
  std::atexit(&Options::exitHook);
  std::atexit(&CmdLineArgs::exitHook);
  // The exit hook of the installed product's identity (SetupInfo).
  std::atexit(&SetupInfo::ExitHook);
  // The executable's allocate and deallocate connectors of the process storage.
  storage::find_connectors();
  // The table of operating-system names of the plan's "os" filters, with its
  // exit hook.
  support_fwk::init_os_string_ids();
  // The exit hook of the collection engine's Environment.
  std::atexit(&support_fwk::EnvironmentExitHook);
  // The HTTP library, before any thread starts.
  platform::init_http_library();
  // The exit hook of the module registry (ModuleLifetime).
  mi::register_module_lifetime_exit_hook();
  // The empty ini section that failed look-ups return, with its exit hook.
  ini::init_empty_section();
  // The exit hook of the OS-version record.
  std::atexit(&environment::os_version::exit_hook);
  // The start tick: the process on-exit store exists from now on.
  storage::store_start_tick();
  // The processor checker's shared state and its first CPU-load sample.
  tasklib::detail::init_cpu_load();

  // The Network List Manager: the netlink-derived stand-in, which opens
  // nothing until first asked. Its exit hook ends its engine thread before
  // the globals above go.
  platform::nlm::set_network_list_backend(nevo::make_nlm_standin());
  std::atexit(&remove_network_list_backend);

  // Last of all the lifetime hooks, whose C-runtime hook runs the at-exit
  // actions when the process ends through exit(): registered after every
  // exit hook above, it runs before all of them, so no at-exit action ever
  // meets a global that its hook has already destroyed. Entries added later
  // go above this line.
  lifetime::impl::at_exit_actions::register_to_c_atexit();
}

int run_program(const std::function<int()>& body) {
  initialize_program_statics();
  return main::run_main(body);
}

}  // namespace vrl

// LeakSanitizer's, present where the build links a sanitizer runtime that
// has it.
extern "C" [[gnu::weak]] void __lsan_do_leak_check();

namespace vrl {

void end_program(int code) noexcept {
  // Where the body threw, run_main left the whole list; otherwise nothing is
  // left of it.
  main::impl::run_exit_list();
  try {
    // What the lifetime module's C-runtime hook runs at exit(): the at-exit
    // actions that an action's exception of no standard kind left.
    lifetime::impl::at_exit_actions::run(0);
  } catch (...) {
    exceptions::report_seh_exception(std::current_exception());
  }
  std::fflush(nullptr);
  // Its own hook runs at exit(), which quick_exit skips.
  if (&__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  std::quick_exit(code);
}

namespace {

// Failed allocations are noted as memory that ran short
// (platform/shortages.h) from the process's start on, wherever they are
// caught: the dynamic loader runs an executable's pre-initialisation
// functions before any library's initializer and any allocation of the
// program's own (the log's first among them). It stands beside run_program
// so that every program that starts through it has it. Calls nothing that
// allocates.
void NoteFailedAllocationsAtStart(int, char**, char**) { platform::note_failed_allocations(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kNoteBeforeLibraries)(
    int, char**, char**) = &NoteFailedAllocationsAtStart;

}  // namespace

}  // namespace vrl
