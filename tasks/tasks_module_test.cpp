/*
 * Tests four things: the version checks on exported interfaces, the tasks module's checked access
 * to its global processor and to itself, the module's registered waits, and the module's behaviour
 * at process exit. The version tests use Reporting to make a fake processor claim chosen versions
 * at each level of its interface chain. message_of turns the resulting WrongIfcVersion into its
 * text. The exit tests run a separate program in one of several modes and compare the lines it
 * prints and its exit status. Tests that need a module first install the fake one, so that the
 * module factory hands out a FakeTasksModule.
 */
#include "tasks/tasks_module.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/testing/child_output.h"
#include "platform/sync.h"
#include "platform/win32.h"
#include "tasks/internal/tasks_module_impl.h"
#include "tasks/testing/fake_tasks_module.h"
#include "tasks/testing/pool_testing.h"

namespace vrl::tasklib {
namespace {

using testing::FakeProcessor;

// An exported object whose head reports chosen versions.
class Reporting : public FakeProcessor {
 public:
  // own goes into FakeProcessor's reported_version, which its own_version returns, so each level
  // (base, interface base, own) can be made to mismatch on its own.
  Reporting(int base, int interface_base, int own) : base_(base), ib_(interface_base) {
    reported_version = own;
  }
  int base_interface_version() const noexcept override { return base_; }
  int interface_base_version() const noexcept override { return ib_; }

 private:
  int base_, ib_;
};

// Returns the WrongIfcVersion text, or "no exception" when f returns normally; any other exception
// leaves the function and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const WrongIfcVersion& e) {
    return e.what();
  }
  return "no exception";
}

TEST(VersionChecks, AMismatchNamesTheInterfaceAndBothVersions) {
  // Each row breaks one level: base 2 where 1 is expected, interface base 3 where 2 is, own
  // version 5 where 4 is.
  struct Case {
    int base, interface_base, own;
    const char* interface_line;
    const char* expected;
    const char* found;
  } cases[] = {
      {2, 2, 4, "Interface: vrl::IVersionCheck<vrl::mi::IExportable>", "Version: 1", "Version: 2"},
      {1, 3, 4, "Interface: vrl::InterfaceBase", "Version: 2", "Version: 3"},
      {1, 2, 5, "Interface: vrl::tasklib::task_processor_ifc", "Version: 4", "Version: 5"},
  };
  for (const Case& c : cases) {
    const Reporting object(c.base, c.interface_base, c.own);
    // The lambda captures object by reference; it lives until the end of this loop pass.
    const std::string message = message_of([&] { check_task_processor_version(object); });
    EXPECT_NE(message.find(c.interface_line), std::string::npos) << message;
    const auto expected_at = message.find(c.expected);
    EXPECT_NE(expected_at, std::string::npos) << message;
    // Searching past the expected text requires the message to give the expected version before
    // the found one.
    EXPECT_NE(message.find(c.found, expected_at + 1), std::string::npos) << message;
    // The implementation is named by its dynamic type, with the anonymous namespace spelt as the
    // demangler spells it.
    EXPECT_NE(message.find("Implementation: vrl::tasklib::(anonymous namespace)::Reporting"),
              std::string::npos)
        << message;
  }
  // Versions 1, 2 and 4 match every level the cases expect, so the check passes.
  EXPECT_EQ(message_of([] { check_task_processor_version(Reporting(1, 2, 4)); }), "no exception");
}

TEST(TasksModule, AProcessorReportingVersionFiveIsRefusedUntilItReportsFour) {
  testing::install_fake_tasks_module();
  FakeProcessor& global = testing::fake_global_processor();
  // One above version 4, which the message must name as the expected version.
  global.reported_version = 5;
  const std::string message = message_of([] { get_global_task_processor(); });
  EXPECT_NE(message.find("Interface: vrl::tasklib::task_processor_ifc\n\tVersion: 4"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("Version: 5"), std::string::npos) << message;

  // Nothing was cached for the failed check: the next call checks again.
  global.reported_version = 4;
  // Once the version matches, the processor handed back is the fake global one itself, compared by
  // raw pointer.
  EXPECT_EQ(get_global_task_processor().get(), &global);
  global.reported_version = 5;  // checked once per process
  EXPECT_EQ(get_global_task_processor().get(), &global);
}

// checked_tasks_module sets the flag only after a passing check: with 7 against the expected 6 it
// throws and the flag stays false, and with 6 it returns the same module.
TEST(TasksModule, TheModulesOwnVersionIsCheckedOnItsFirstUse) {
  auto module = std::make_shared<testing::FakeTasksModule>();
  std::atomic<bool> checked{false};
  module->reported_version = 7;
  const std::string message = message_of([&] { detail::checked_tasks_module(module, checked); });
  EXPECT_NE(message.find("Interface: vrl::tasklib::tasks_core_module\n\tVersion: 6"),
            std::string::npos)
      << message;
  EXPECT_FALSE(checked.load());
  module->reported_version = 6;
  EXPECT_EQ(detail::checked_tasks_module(module, checked), module);
  EXPECT_TRUE(checked.load());
}

// A null module is reported as fatal with a fixed text; there is no version to check.
TEST(TasksModule, AModuleThatIsGoneIsFatal) {
  std::atomic<bool> checked{false};
  try {
    detail::checked_tasks_module(nullptr, checked);
    FAIL() << "expected a fatal exception";
  } catch (const exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Tasks module already destroyed");
  }
}

// The child program's path is fixed at build time; the mode goes in as its single argument.
vrl::testing::ChildResult run_exit_program(const std::string& mode) {
  return vrl::testing::run_child(std::string(TASKS_EXIT_PROGRAM_PATH) + " " + mode);
}

// Hands out a task per completion and records how each wait ended.
class Completion : public wait_completion_ifc {
 public:
  // Records the outcome under the lock, makes a task and runs it here, then returns it so that the
  // caller can end it; the test later checks has_ended on it.
  std::shared_ptr<task_ifc> on_wait_completed(bool timed_out) override {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back(timed_out);
    task = testing::task_of("completion", [] { return 0; });
    task->run(false);
    return task->task_view();
  }
  std::mutex mutex;
  std::vector<bool> outcomes;
  std::shared_ptr<detail::task_with_value<int>> task;
};

TEST(TasksModule, ARegisteredWaitCallsBackOnceAndEndsTheTaskItIsGiven) {
  testing::install_fake_tasks_module();
  auto module = std::make_shared<detail::tasks_module_impl>();
  Completion signalled;
  // A manual-reset event, initially unsignalled.
  const auto event = platform::create_event(true, false);
  const auto waiter =
      module->register_wait_for_single_object(event, &signalled, duration::infinite(), 8);
  platform::set_event(event);
  // The handle returned by the registration is waited on without limit until it is signalled
  // (result 0), and only then are the outcomes read.
  EXPECT_EQ(platform::wait_one(waiter, win::INFINITE), 0u);
  EXPECT_EQ(signalled.outcomes, std::vector<bool>{false});
  EXPECT_TRUE(signalled.task->has_ended());

  Completion timed_out;
  const auto never = platform::create_event(true, false);
  // A zero timeout on an event that is never set makes the callback report a timeout.
  platform::wait_one(
      module->register_wait_for_single_object(never, &timed_out, duration::zero(), 8),
      win::INFINITE);
  EXPECT_EQ(timed_out.outcomes, std::vector<bool>{true});

  detail::tasks_module_impl::wait_callback(nullptr, false);  // nothing to do
  // An empty handle is refused with an error instead of being registered.
  EXPECT_THROW(module->register_wait_for_single_object({}, &signalled, duration::zero(), 8),
               exceptions::error);
}

TEST(TasksModuleExit, SleepingTasksInEveryPoolAreCancelledAndTheProgramEnds) {
  // The child leaves a sleeping task in each pool; both lines printed and status 0 show that exit
  // cancelled them all.
  const vrl::testing::ChildResult child = run_exit_program("cancellable");
  EXPECT_EQ(child.lines, (std::vector<std::string>{"started", "exited"}));
  EXPECT_EQ(child.status, 0);
}

TEST(TasksModuleExit, WorkersHoldingTheModuleAreEndedBeforeItGoes) {
  // In "holding" every task holds the module while it sleeps; in "spawning" every task keeps
  // making tasks, and the global pool gets four of them.
  for (const char* mode : {"holding", "spawning"}) {
    const vrl::testing::ChildResult child = run_exit_program(mode);
    EXPECT_EQ(child.lines, (std::vector<std::string>{"started", "exited"})) << mode;
    EXPECT_EQ(child.status, 0) << mode;
  }
}

// The module's own watchdog cannot start: its pools serve all the same, and
// end at exit as ever.
TEST(TasksModuleExit, AModuleWhoseCheckerCannotStartServesWithoutIt) {
  const vrl::testing::ChildResult child = run_exit_program("checker-refused");
  EXPECT_EQ(child.lines, (std::vector<std::string>{"started", "exited"}));
  EXPECT_EQ(child.status, 0);
}

TEST(TasksModuleExit, ATaskIgnoringItsCancellationIsReportedInsteadOfHoldingTheExit) {
  const vrl::testing::ChildResult child = run_exit_program("stubborn");
  // The stubborn task waits 2 s while the exit budget is 300 ms, so the notice naming the pool and
  // the task comes before "exited".
  EXPECT_EQ(child.lines,
            (std::vector<std::string>{
                "started",
                "notice: task_processor (global_task_proc): tasks still running at exit: stubborn",
                "exited"}));
  EXPECT_EQ(child.status, 0);
}

}  // namespace
}  // namespace vrl::tasklib
