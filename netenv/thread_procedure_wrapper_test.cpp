#include "netenv/thread_procedure_wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/capturing_logger.h"
#include "netenv/testing/trace_recorder.h"
#include "platform/shortages.h"
#include "platform/testing/allocation_failures.h"

namespace vrl::nevo {
namespace {

using vrl::testing::CapturingLogger;
using Record = CapturingLogger::record;

// A thread body whose runs throw what `plan` says, in turn: "std", "int" or
// "" (return normally). Runs past the plan return normally.
struct Worker {
  std::vector<std::string> plan;
  int runs = 0;
  std::wstring app;
  int handle = 0;

  void body() {
    const std::string step = runs < static_cast<int>(plan.size()) ? plan[runs] : "";
    ++runs;
    if (step == "std") throw std::runtime_error("boom");
    if (step == "int") throw 7;
  }
  void watch(const std::wstring& application, int event) {
    app = application;
    handle = event;
  }
};

const std::string kBodyName = type_name<void (Worker::*)()>();

Record stl_record() {
  return {log::level::error, "nevo_thrw",
          "thread_procedure_wrapper.exception STL [fn_name:" + kBodyName + ", e:'boom']"};
}
Record again_record() {
  return {log::level::info, "nevo_thrw",
          "thread_procedure_wrapper.exception trying to start the thread again [fn_name:" +
              kBodyName + "]"};
}
const Record kEmptyError = {log::level::error, "nevo_thrw", ""};

TEST(ThreadProcedureWrapper, AStdExceptionOnEveryRunEndsTheThreadAfterFourRuns) {
  auto logger = std::make_shared<CapturingLogger>();
  Worker worker{{"std", "std", "std", "std", "std"}};
  thread_procedure_wrapper(worker, &Worker::body, logger, nullptr);
  EXPECT_EQ(worker.runs, 4);
  EXPECT_EQ(logger->records(), std::vector<Record>(4, stl_record()));
}

TEST(ThreadProcedureWrapper, OtherExceptionsRestartTheBodyUntilItReturns) {
  auto logger = std::make_shared<CapturingLogger>();
  Worker worker{{"int", "int", "int", ""}};
  thread_procedure_wrapper(worker, &Worker::body, logger, nullptr);
  EXPECT_EQ(worker.runs, 4);
  const std::vector<Record> expected = {kEmptyError,    again_record(), kEmptyError,
                                        again_record(), kEmptyError,    again_record()};
  EXPECT_EQ(logger->records(), expected);
}

TEST(ThreadProcedureWrapper, GivesUpOnTheFourthFailureOfAnyKind) {
  auto logger = std::make_shared<CapturingLogger>();
  Worker worker{{"std", "int", "std", "int", "int"}};
  thread_procedure_wrapper(worker, &Worker::body, logger, nullptr);
  EXPECT_EQ(worker.runs, 4);
  const std::vector<Record> expected = {
      stl_record(),
      kEmptyError,
      again_record(),
      stl_record(),
      kEmptyError,
      {log::level::error, "nevo_thrw",
       "thread_procedure_wrapper.exception for MAX limit time, terminating thread [fn_name:" +
           kBodyName + "]"}};
  EXPECT_EQ(logger->records(), expected);
}

TEST(ThreadProcedureWrapper, WithATraceChannelTracesInsteadOfLogging) {
  auto logger = std::make_shared<CapturingLogger>();
  testing::TraceRecorder trace;
  Worker worker{{"std", "int", "int", "int", "int"}};
  thread_procedure_wrapper(worker, &Worker::body, logger, trace.channel());
  EXPECT_EQ(worker.runs, 4);
  EXPECT_TRUE(logger->records().empty());
  using Entry = testing::TraceRecorder::entry;
  const std::vector<Entry> expected = {
      {2, {kBodyName, "boom"}}, {5, {kBodyName}}, {5, {kBodyName}}, {2, {kBodyName}}};
  EXPECT_EQ(trace.entries(), expected);
  EXPECT_EQ(trace.references(), 1u);  // the wrapper's reference is given back
  EXPECT_FALSE(trace.destroyed());
}

TEST(ThreadProcedureWrapper, PassesTheArgumentsToEveryRun) {
  auto logger = std::make_shared<CapturingLogger>();
  Worker worker;
  thread_procedure_wrapper(worker, &Worker::watch, logger, nullptr, std::wstring(L"Nevo"), 42);
  EXPECT_EQ(worker.app, L"Nevo");
  EXPECT_EQ(worker.handle, 42);
  EXPECT_TRUE(logger->records().empty());
}

// An argument whose copy runs out of memory the first `failures` times.
struct ScarceArgument {
  static inline int failures = 0;
  std::wstring text;
  explicit ScarceArgument(std::wstring t) : text(std::move(t)) {}
  ScarceArgument(const ScarceArgument& other) : text(other.text) {
    if (failures > 0) {
      --failures;
      throw std::bad_alloc();
    }
  }
};

struct ArgumentTaker {
  int runs = 0;
  std::wstring seen;
  void body(const ScarceArgument& argument) {
    ++runs;
    seen = argument.text;
  }
};

// What a run needs beyond the body (its arguments' copies, the body's name)
// is made inside the run's handler: memory that runs short there fails the
// run as a throwing body does, noted as memory, and never leaves the
// wrapper (which would end the thread's process).
TEST(ThreadProcedureWrapper, MemoryThatRunsShortForTheArgumentsOrTheNameFailsARun) {
  const ScarceArgument argument(L"Nevo");
  {
    auto logger = std::make_shared<CapturingLogger>();
    ArgumentTaker taker;
    ScarceArgument::failures = 1;
    const platform::shortage_counts before = platform::shortages();
    EXPECT_NO_THROW(
        thread_procedure_wrapper(taker, &ArgumentTaker::body, logger, nullptr, argument));
    EXPECT_NE(platform::shortages().since(before)[platform::shortage::memory], 0u);
    EXPECT_EQ(taker.runs, 1);
    EXPECT_EQ(taker.seen, L"Nevo");
    const std::string name = type_name<void (ArgumentTaker::*)(const ScarceArgument&)>();
    const std::vector<Record> expected = {
        {log::level::error, "nevo_thrw",
         "thread_procedure_wrapper.exception STL [fn_name:" + name + ", e:'std::bad_alloc']"}};
    EXPECT_EQ(logger->records(), expected);
  }
  {
    // Every run short of memory: four runs, then the thread ends.
    auto logger = std::make_shared<CapturingLogger>();
    ArgumentTaker taker;
    ScarceArgument::failures = 10;
    EXPECT_NO_THROW(
        thread_procedure_wrapper(taker, &ArgumentTaker::body, logger, nullptr, argument));
    EXPECT_EQ(ScarceArgument::failures, 6);
    EXPECT_EQ(taker.runs, 0);
    ScarceArgument::failures = 0;
  }
  {
    // The name: the first run fails with an empty name, the second names
    // the body and runs it.
    auto logger = std::make_shared<CapturingLogger>();
    static int namings = 0;
    namings = 0;
    int runs = 0;
    auto body = [&] { ++runs; };
    EXPECT_NO_THROW(internal::run_thread_procedure(
        internal::run_ref(body),
        []() -> std::string {
          if (namings++ == 0) throw std::bad_alloc();
          return "named";
        },
        logger, nullptr));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(namings, 2);
    const std::vector<Record> expected = {
        {log::level::error, "nevo_thrw",
         "thread_procedure_wrapper.exception STL [fn_name:, e:'std::bad_alloc']"}};
    EXPECT_EQ(logger->records(), expected);
  }
}

// Given no logger, and without a default one, the wrapper logs through the
// process's empty logger, which its first use allocates: in a process of
// its own where that is still to come, memory that runs short for it fails
// the first run as a throwing body does, and the next runs the body.
TEST(ThreadProcedureWrapper, MemoryThatRunsShortForTheWrappersOwnLoggerFailsARun) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The log module made, its default logger taken away.
        log::detail::LogModuleInterface::get()->SetDefaultLogger(nullptr);
        Worker worker;
        bool refused = false;
        try {
          const vrl::testing::RefusedAllocation refusal(1);
          thread_procedure_wrapper(worker, &Worker::body, nullptr, nullptr);
          refused = refusal.refused();
        } catch (...) {
          std::_Exit(2);
        }
        std::_Exit(refused && worker.runs == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadProcedureWrapper, LogsNothingBelowTheLoggersLevel) {
  auto logger = std::make_shared<CapturingLogger>(log::level_off);
  Worker worker{{"std", "int"}};
  thread_procedure_wrapper(worker, &Worker::body, logger, nullptr);
  EXPECT_EQ(worker.runs, 3);
  EXPECT_TRUE(logger->records().empty());
}

}  // namespace
}  // namespace vrl::nevo
