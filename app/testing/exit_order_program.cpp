// A program that prints its exit work in the order it happens, for the
// program-exit tests. Argument: "return" (main returns), "exit" (exit() from
// inside the main function's work) or "unload" (the DLL-unload export is
// called first). The tasks module is the real one: a task of its global
// processor, asleep, tells when the module's end cancels it.
//
// With "allocation" it prints instead, from inside the program's entry, what
// a failed allocation there does, and returns.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>

#include "app/cmd_line_args.h"
#include "app/options.h"
#include "app/program_init.h"
#include "collection/engine/os_string_ids.h"
#include "core/process/lifetime.h"
#include "core/process/module_interface.h"
#include "core/process/process_storage.h"
#include "core/text/text.h"
#include "platform/loaded_module.h"
#include "platform/shortages.h"
#include "tasks/cancellation.h"
#include "tasks/task.h"
#include "tasks/tasks_module.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What a module's end may read: the command line and the OS names.
std::string what_the_end_reads() {
  const auto win10 = vrl::support_fwk::OsStringId().value("win10");
  return "(e-mail " + vrl::to_utf8(CmdLineArgs::instance()->email()) + ", win10 " +
         std::to_string(win10 ? static_cast<int>(*win10) : -1) + ")";
}

// Modules standing for settings (201014) and log (201001).
class IStage : public vrl::ModuleInterfaceBase {};

template <std::uint32_t Longevity>
class StageModule : public vrl::mi::Module<IStage> {
 public:
  ~StageModule() override {
    say("module " + std::to_string(Longevity) + " destroyed " + what_the_end_reads());
  }
};

template <std::uint32_t L>
using StageWrapper = vrl::mi::ModuleWrapper<StageModule<L>, IStage, L>;
template <std::uint32_t L>
std::shared_ptr<IStage> AcquireStage() {
  return StageWrapper<L>::acquire();
}
template <std::uint32_t L>
using StageInterface = vrl::mi::ModuleInterface<IStage, &AcquireStage<L>>;

template <int N>
struct Plain {
  ~Plain() { say("object " + std::to_string(N) + " destroyed"); }
};
constinit vrl::lifetime::basic_singleton<Plain<200>, vrl::lifetime::const_longevity_traits<200>>
    g_200;
constinit vrl::lifetime::basic_singleton<Plain<10>, vrl::lifetime::const_longevity_traits<10>> g_10;

struct LateStatic {
  ~LateStatic() { say("function-local static destroyed"); }
};

void report(const char* what, const std::function<void()>& use) {
  try {
    use();
    say(std::string(what) + ": alive");
  } catch (const std::exception& e) {
    say(std::string(what) + ": " + e.what());
  }
}

// Registered before the program's initialisation, so the C runtime calls it
// after every other exit hook.
void final_report() {
  report("Options", [] { vrl::Options::instance(); });
  report("CmdLineArgs", [] { CmdLineArgs::instance(); });
  report("ModuleLifetime", [] { vrl::mi::GetModuleLifetimeObject(); });
  report("module client", [] { StageInterface<201014>().load(); });
  report("object 200", [] { g_200.get(); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "return";
  std::atexit(&final_report);
  return vrl::run_program([&] {
    if (mode == "allocation") {
      // What operator new calls when the heap refuses it, called here: the
      // sanitizers' operator new ends the process instead.
      const std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) {
        say("a failed allocation: no handler");
        return 0;
      }
      const vrl::platform::shortage_scope scope;
      try {
        handler();
        say("a failed allocation: the handler returned");
      } catch (const std::bad_alloc&) {
        say(std::string("a failed allocation: std::bad_alloc, ") +
            (scope.counts()[vrl::platform::shortage::memory] == 1 ? "memory noted"
                                                                  : "nothing noted"));
      }
      return 0;
    }
    CmdLineArgs::instance()->parse(L"caddiwex -email user@example.com");
    vrl::Options::instance();
    StageInterface<201001>().load();
    StageInterface<201014>().load();
    // The tasks module (201005), made by its first use.
    std::promise<void> asleep;
    auto sleeper = vrl::tasklib::detail::make_task("exit order sleeper", [&asleep] {
      asleep.set_value();
      try {
        vrl::tasklib::sleep_cancellable(vrl::tasklib::duration::infinite());
      } catch (const vrl::tasklib::canceled_exception&) {
        say("global task cancelled " + what_the_end_reads());
      }
      return 0;
    });
    vrl::tasklib::get_global_task_processor()->submit(sleeper->task_view(), 0);
    asleep.get_future().wait();
    g_10.get();
    g_200.get();
    static LateStatic late;
    // As another module's entry in the on-exit store, between the settings
    // and the tasks stages.
    static const auto store_entry = vrl::storage::register_on_exit(
        reinterpret_cast<const void*>(&say), 1010, [] { say("store entry 1010"); });
    if (mode == "unload") {
      reinterpret_cast<void (*)()>(vrl::platform::find_program_export("on_vorel_dll_unload"))();
    }
    say("main work done");
    if (mode == "exit") std::exit(0);
    return 0;
  });
}
