// A program that prints its exit work in the order it happens, for the
// program-exit tests. Argument: "return" (main returns), "exit" (exit() from
// inside the main function's work), "unload" (the DLL-unload export is
// called first), "end" (main ends the process with code 3 through
// end_program, after a line it leaves in standard output's buffer),
// "end-thrown" (the same, with code 1, where the work throws std::bad_alloc
// at its end, as main() catches it) or "end-action-throws" (as "end", with
// an object of longevity 100 whose at-exit action throws an int). The tasks
// module is the real one: a task of its global processor, asleep, tells
// when the module's end cancels it.
//
// With "allocation" it prints instead, from inside the program's entry, what
// a failed allocation there does, and returns; with "leak" it drops the only
// pointer to a block it allocated and ends through end_program.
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

// An at-exit action that throws what no standard handler catches.
struct Throwing {};
struct ThrowingTraits {
  using object_type = Throwing;
  static Throwing* create() { return new Throwing; }
  static void destroy(Throwing* object) {
    delete object;
    say("object 100 throws");
    throw 100;
  }
};
constinit vrl::lifetime::basic_singleton<Throwing, vrl::lifetime::const_longevity_traits<100>,
                                         ThrowingTraits>
    g_100;

struct LateStatic {
  ~LateStatic() { say("function-local static destroyed"); }
};

// Keeps the last pointer to a block where the compiler cannot drop it.
void* volatile g_dropped = nullptr;
[[gnu::noinline]] void leak_a_block() {
  g_dropped = std::malloc(4096);
  g_dropped = nullptr;
}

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
  const auto work = [&] {
    if (mode == "leak") {
      leak_a_block();
      return 0;
    }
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
    if (mode == "end-action-throws") g_100.get();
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
    if (mode == "end-thrown") throw std::bad_alloc();
    return 0;
  };
  int code = 0;
  try {
    code = vrl::run_program(work);
  } catch (const std::bad_alloc&) {
    code = 1;
  }
  if (mode.starts_with("end")) {
    std::printf("the code is decided\n");
    vrl::end_program(mode == "end-thrown" ? code : 3);
  }
  if (mode == "leak") vrl::end_program(0);
  return code;
}
