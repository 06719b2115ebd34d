/*
 * Tests tasks: a task runs at most once, takes its type name when it has none, logs failures,
 * stores its value, and leaves a processor queue when cancelled. They also cover binding to one
 * live processor, renaming the running thread, and the text of an impersonation report. The
 * fixture installs the fake tasks module before each test. FakeProcessor queues submissions that
 * run_next runs. RefusedAllocation makes allocations fail, to walk the out-of-memory paths of a
 * run and of a task's destruction.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/testing/notice_recorder.h"
#include "platform/testing/allocation_failures.h"
#include "platform/thread.h"
#include "tasks/testing/fake_tasks_module.h"
#include "tasks/testing/log_recorder.h"

namespace vrl::tasklib {
namespace {

using testing::LogRecorder;

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_fake_tasks_module(); }
};

struct Counted : basic_task {
  using basic_task::basic_task;
  // Counts every call of execute, so a repeated run would show as a count above 1.
  void execute() override { ++runs; }
  std::atomic<int> runs{0};
};

TEST_F(Tasks, ASecondRunReturnsAtOnceAndAnUnnamedTaskTakesItsTypeName) {
  auto task = std::make_shared<Counted>("");
  task->run(true);
  task->run(true);
  // A third run from another thread also returns without executing again.
  std::thread([&] { task->run(true); }).join();
  EXPECT_EQ(task->runs.load(), 1);
  // An empty name is replaced by the task's full type name, anonymous namespace included.
  EXPECT_EQ(task->get_name(), "vrl::tasklib::(anonymous namespace)::Counted");
  EXPECT_TRUE(task->has_ended());
  // A zero timeout is enough because the task has already ended.
  EXPECT_TRUE(task->wait_for(duration::zero()));
  EXPECT_EQ(task->get_run_statistics().run_count, 1u);
  EXPECT_EQ(task->get_exception(), nullptr);
}

// Memory that runs short as a task begins, before or after it became the
// thread's current work, ends the run as a failure and takes away no entry
// but its own: the work the thread was doing (a pool's worker, whose
// sleeps a cancel wakes through it) stays current.
TEST_F(Tasks, ARunThatMemoryCutsShortLeavesOnlyItsOwnCurrentWork) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  this_task_cancellation_ifc* const current = get_this_task_cancellation();
  cancellation_base worker;
  // Makes `worker` the thread's current work, as a pool worker's own work would be, so the test
  // can check that a failed run leaves it innermost.
  current->enter(&worker);
  std::make_shared<Counted>("")->run(true);  // the process's first run makes its books
  // Each value of `after` sets up a different refusal, so the allocation failure lands at a
  // different point of the run.
  for (std::size_t after = 0; after < 8; ++after) {
    SCOPED_TRACE(after);
    // A name too long for a string's inline storage means copying the name needs heap memory as
    // well.
    auto task = std::make_shared<Counted>("a name longer than a short string holds");
    {
      const vrl::testing::RefusedAllocation refused(1, after);
      task->run(true);
    }
    EXPECT_TRUE(task->has_ended());
    // Whatever step the refusal hit, the failed run has left and `worker` is innermost again.
    EXPECT_EQ(current->innermost(), &worker);
  }
  current->leave(&worker);
  // Leaving `worker` empties the thread's stack of current work.
  EXPECT_FALSE(current->has_current());
}

TEST_F(Tasks, AFailureIsLoggedOnceAtOnceAndAgainAtDestructionUnlessSomebodyAsked) {
  struct Case {
    const char* name;
    std::function<void()> work;
    // Calling get_exception counts as the caller's check and stops the second, error-level line at
    // destruction.
    bool ask;
    std::vector<std::string> lines;
  } cases[] = {
      {"X",
       [] { throw std::runtime_error("disk gone"); },
       false,
       {"info tasks task X: failed. | Exception: disk gone",
        "error tasks task X: failed without a caller check. | Exception: disk gone"}},
      {"X",
       [] { throw std::runtime_error("disk gone"); },
       true,
       {"info tasks task X: failed. | Exception: disk gone"}},
      {"",
       [] { throw std::runtime_error("disk gone"); },
       false,
       {"info tasks task vrl::tasklib::detail::task_with_proc<int, std::function<int ()> >: "
        "failed. | "
        "Exception: disk gone",
        "error tasks task vrl::tasklib::detail::task_with_proc<int, std::function<int ()> >: "
        "failed "
        "without a caller check. | Exception: disk gone"}},
      {"X",
       [] { throw 42; },
       false,
       {"info tasks task X: failed. | Unknown exception",
        "error tasks task X: failed without a caller check. | Unknown exception"}},
      {"X", [] { throw canceled_exception(); }, false, {}},
  };
  // A new recorder for each case keeps each case's lines apart.
  for (const Case& c : cases) {
    LogRecorder log;
    {
      // The lambda returns 1, so the task type is the task_with_proc<int, std::function<int()>>
      // that the empty-name case prints.
      auto task = std::make_shared<detail::task_with_proc<int, std::function<int()>>>(
          c.name, [work = c.work] {
            work();
            return 1;
          });
      task->run(true);
      if (c.ask) {
        EXPECT_NE(task->get_exception(), nullptr);
      }
      // The work threw, so no value was stored.
      EXPECT_FALSE(task->has_value());
    }
    // The lines are read after the inner scope, so they include the one written when the task was
    // destroyed.
    EXPECT_EQ(log.taken(), c.lines) << c.name;
  }
}

// A failure nobody asked for, whose task ends where memory is short: the
// line that names it is lost, the process goes on.
TEST_F(Tasks, AnUnaskedFailureEndingWithoutMemoryForItsLineEndsNothing) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  for (std::size_t after = 0; after < 4; ++after) {
    SCOPED_TRACE(after);
    auto task = detail::make_task("a name longer than a short string holds",
                                  []() -> int { throw std::runtime_error("disk gone"); });
    // The run happens outside the refusal, so the failure is recorded normally. The refusal only
    // covers the destruction that follows.
    task->run(true);
    const vrl::testing::RefusedAllocation refused(1, after);
    // Destroys the unasked-for failure while memory is refused: its error line cannot be built,
    // and the test passes if this returns.
    task.reset();
  }
}

TEST_F(Tasks, AValueIsReadOnlyOnceStored) {
  auto task = detail::make_task("answer", [] { return 42; });
  try {
    task->get_value();
    FAIL() << "no value yet";
  } catch (const return_value_not_stored_yet& e) {
    EXPECT_STREQ(e.what(), "Return value of task has not been stored yet.");
    // Code -1 comes with the message above.
    EXPECT_EQ(e.code(), -1);
  }
  task->run(true);
  EXPECT_EQ(task->get_value(), 42);
}

TEST_F(Tasks, CancellingAQueuedTaskTakesItOffItsProcessorAndRunsItOnTheCancellingThread) {
  auto processor = std::make_shared<testing::FakeProcessor>();
  testing::FakeProcessor& pool = *processor;
  std::atomic<std::uint32_t> ran_on{0};
  std::atomic<bool> saw_cancellation{false};
  auto task = detail::make_task("queued", [&] {
    ran_on = platform::current_thread_id();
    saw_cancellation = get_this_task_cancellation()->is_cancelled();
    return 0;
  });
  pool.submit(task->task_view(), 0);
  ASSERT_EQ(pool.queued(), 1u);

  // A cancel from another thread takes the queued task off the pool and runs it there, with its
  // cancellation set. That first cancel returns false.
  std::thread canceller([&] { EXPECT_FALSE(task->cancel()); });
  canceller.join();
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_EQ(pool.removed(), 1);
  EXPECT_NE(ran_on.load(), 0u);
  EXPECT_NE(ran_on.load(), platform::current_thread_id());
  EXPECT_TRUE(saw_cancellation.load());
  EXPECT_TRUE(task->has_ended());

  // A second cancel returns true and runs nothing, and the queue stays empty.
  EXPECT_TRUE(task->cancel());  // nothing more happens
  EXPECT_FALSE(pool.run_next());
}

TEST_F(Tasks, ATaskClaimedByAWorkerIsNotRunAgainByItsCancellation) {
  auto processor = std::make_shared<testing::FakeProcessor>();
  testing::FakeProcessor& pool = *processor;
  auto task = std::make_shared<Counted>("claimed");
  pool.submit(task->task_view(), 0);
  // run_next claims and runs the task. The cancel that follows neither runs it again nor asks the
  // pool to remove it.
  ASSERT_TRUE(pool.run_next());
  EXPECT_FALSE(task->cancel());
  EXPECT_EQ(task->runs.load(), 1);
  EXPECT_EQ(pool.removed(), 0);
}

TEST_F(Tasks, ATaskIsBoundToOneLiveProcessorAtATime) {
  auto a = std::make_shared<testing::FakeProcessor>();
  auto b = std::make_shared<testing::FakeProcessor>();
  auto task = std::make_shared<Counted>("bound");
  task->bind_processor(a);
  // Binding to the same processor again is accepted.
  task->bind_processor(a);
  try {
    task->bind_processor(b);
    FAIL() << "bound to another live processor";
  } catch (const task_is_already_submitted& e) {
    EXPECT_STREQ(e.what(), "The task was already submitted.");
  }
  EXPECT_EQ(task->get_processor(), a);
  // The task holds its processor weakly, so once `a` is released, binding to `b` is allowed.
  a.reset();  // held weakly: gone
  task->bind_processor(b);
  // take_processor returns the bound processor and clears it.
  EXPECT_EQ(task->take_processor(), b);
  EXPECT_EQ(task->get_processor(), nullptr);
}

TEST_F(Tasks, ARunningTaskNamesItsThreadAfterItselfAndGivesTheNameBack) {
  std::wstring during;
  std::wstring after;
  std::thread worker([&] {
    platform::set_thread_description(L"global_task_proc");
    auto task = detail::make_task("X", [&] {
      during = platform::get_thread_description();
      return 0;
    });
    task->run(true);
    after = platform::get_thread_description();
  });
  worker.join();
  // While the task runs, the thread's description is its old one followed by " - " and the task
  // name.
  EXPECT_EQ(during, L"global_task_proc - X");
  EXPECT_EQ(after, L"global_task_proc");
}

TEST(LeftoverIdentity, TheReportNamesTheWorkWithoutClassOrStructAndWithDots) {
  struct Case {
    const char* name;
    bool self;
    const char* text;
  } cases[] = {
      {"class vrl::support::struct_scan", false, "Still Impersonated- vrl.support._scan"},
      {"vrl::tasklib::detail::task_with_proc", true,
       "Still Impersonated (self-impersonated)-vrl.tasklib.detail.task_with_proc"},
      {"classstruct", false, "Still Impersonated"},
  };
  // The results show the rules. The words "class" and "struct" are dropped, even inside a name
  // ("struct_scan" becomes "_scan"). "::" becomes ".", and the self flag adds "
  // (self-impersonated)". A name with nothing left gives only the prefix.
  for (const Case& c : cases)
    EXPECT_EQ(detail::impersonation_report_text(c.name, c.self), c.text) << c.name;
}

}  // namespace
}  // namespace vrl::tasklib
