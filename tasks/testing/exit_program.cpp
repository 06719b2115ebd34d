// A program that leaves a busy task in each of the tasks module's pools and
// returns from main, for the exit tests. Argument:
//   "cancellable"  every task sleeps interruptibly;
//   "holding"      every task sleeps inside a call that holds the module;
//   "spawning"     every task makes tasks until cancelled (each making holds
//                  the module for a moment); the global pool runs four;
//   "stubborn"     the global pool's task ignores its cancellation for two
//                  seconds, and the module's end waits 300 ms;
//   "checker-refused"  as "cancellable", but the system refuses the first
//                  thread start, the module's own checker's.
// Prints "started" once all tasks run, the fatal-condition notices as
// "notice: <text>", and "exited" after the exit work.
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/process/lifetime.h"
#include "core/process/main_exit.h"
#include "core/process/module_interface.h"
#include "core/process/process_storage.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win32.h"
#include "tasks/internal/tasks_module_impl.h"
#include "tasks/task.h"
#include "tasks/testing/pool_testing.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void print_notice(const vrl::exceptions::notice& n) {
  say("notice: " + std::string(n.message != nullptr ? n.message : "", n.length));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vrl::tasklib;
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool stubborn = mode == "stubborn";
  vrl::storage::find_connectors();
  vrl::mi::register_module_lifetime_exit_hook();
  vrl::storage::store_start_tick();
  vrl::lifetime::impl::at_exit_actions::register_to_c_atexit();
  vrl::exceptions::set_notice_hook(&print_notice);
  if (stubborn) detail::set_module_exit_budget_ForTesting(milliseconds_to_duration(300));

  const int result = vrl::main::run_main([&] {
    if (mode == "checker-refused") vrl::platform::fail_thread_starts_ForTesting(EAGAIN, 1);
    const auto module = get_tasks_module();
    const std::shared_ptr<task_processor_ifc> pools[] = {
        module->get_global_processor(), module->get_low_priority_processor(),
        module->get_background_processor(), module->get_managed_processor()};
    testing::Counter started;
    const auto ignored = vrl::platform::create_event(true, false);
    std::vector<std::shared_ptr<task_processor_ifc>> targets(std::begin(pools), std::end(pools));
    if (mode == "spawning") targets.insert(targets.end(), 3, pools[0]);
    for (const auto& pool : targets) {
      const bool ignores = stubborn && pool == pools[0];
      auto task =
          testing::task_of(ignores ? "stubborn" : "sleeper", [&started, ignored, ignores, mode] {
            started.add();
            if (ignores) {
              vrl::platform::wait_one(ignored, 2000);
            } else if (mode == "holding") {
              const auto held = get_tasks_module();
              sleep_cancellable(duration::infinite());
            } else if (mode == "spawning") {
              while (!get_this_task_cancellation()->is_cancelled()) {
                const auto child = testing::task_of("child", [] { return 0; });
              }
            } else {
              sleep_cancellable(duration::infinite());
            }
            return 0;
          });
      pool->submit(task->task_view(), 0);
    }
    started.wait_for(static_cast<int>(targets.size()));
    say("started");
    return 0;
  });
  say("exited");
  return result;
}
