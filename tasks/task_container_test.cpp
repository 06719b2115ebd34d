/*
 * Tests drive containers through a real worker pool on the fake tasks module. The cases cover a
 * task that waits on its own container, zero-time waits that fail and report the unfinished task
 * only with report 1, closing that cancels present and later tasks, and a container's end that
 * cancels a sleeping task and waits for it, also while allocations are refused. Gates order the
 * steps so that each check runs while the task is known to be inside its run.
 */
#include "tasks/task_container.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/testing/notice_recorder.h"
#include "platform/testing/allocation_failures.h"
#include "tasks/task.h"
#include "tasks/task_processor.h"
#include "tasks/testing/fake_tasks_module.h"
#include "tasks/testing/pool_testing.h"

namespace vrl::tasklib {
namespace {

using testing::Gate;
using testing::task_of;
using vrl::testing::NoticeRecorder;

// Installs the fake tasks module before the pool is built; each caller gets its own pool named
// "pool".
std::shared_ptr<task_processor> pool() {
  testing::install_fake_tasks_module();
  return task_processor::create(std::make_shared<detail::std_priority_thread_policy>(), "pool");
}

// The waiter is listed in the very container it waits on, and wait_all skips the calling thread's
// current work, so the unlimited wait returns true once the sibling has ended rather than blocking
// on itself.
TEST(TaskContainer, ATaskWaitingForItsOwnContainerDoesNotWaitForItself) {
  auto processor = pool();
  auto container = task_container::create();
  const auto low_level = container->get_low_level();
  const auto sibling = task_of("sibling", [] { return 0; });
  const auto waiter =
      task_of("waiter", [&] { return low_level->wait_all(duration::infinite(), 1); });
  sibling->add_to_container(low_level);
  waiter->add_to_container(low_level);
  processor->submit(sibling->task_view(), 0);
  processor->submit(waiter->task_view(), 0);
  ASSERT_TRUE(waiter->wait_for(duration::infinite()));
  EXPECT_TRUE(waiter->get_value());
  EXPECT_TRUE(sibling->has_ended());
}

// The started gate makes sure slow is inside its run, so both zero-time waits fail; only the one
// with report 1 leaves a notice naming slow.
TEST(TaskContainer, AWaitThatRunsOutNamesTheUnfinishedTasksWhenAskedTo) {
  NoticeRecorder notices;
  auto processor = pool();
  auto container = task_container::create();
  Gate release;
  Gate started;
  const auto slow = task_of("slow", [started, release] {
    started.open();
    release.wait();
    return 0;
  });
  slow->add_to_container(container->get_low_level());
  processor->submit(slow->task_view(), 0);
  started.wait();
  EXPECT_FALSE(container->get_low_level()->wait_all(duration::zero(), 0));
  EXPECT_TRUE(notices.taken().empty());
  EXPECT_FALSE(container->get_low_level()->wait_all(duration::zero(), 1));
  EXPECT_EQ(notices.taken(), (std::vector<std::string>{"task container timed out: slow"}));
  release.open();
  EXPECT_TRUE(container->get_low_level()->wait_all(duration::infinite(), 1));
}

// No pool is needed: close() cancels early, and late is cancelled as it is added to the closed
// container.
TEST(TaskContainer, ClosingCancelsWhatIsInItAndWhatComesLater) {
  testing::install_fake_tasks_module();
  auto container = task_container::create();
  const auto low_level = container->get_low_level();
  const auto early = task_of("early", [] { return 0; });
  early->add_to_container(low_level);
  low_level->close();
  EXPECT_TRUE(early->is_cancelled());
  // Never submitted: the cancellation ran it at once, which ended it.
  EXPECT_TRUE(early->has_ended());

  const auto late = task_of("late", [] { return 0; });
  late->add_to_container(low_level);
  EXPECT_TRUE(late->is_cancelled());
  EXPECT_TRUE(late->has_ended());
  EXPECT_TRUE(low_level->wait_all(duration::zero(), 1));
}

// reset() runs the container's end, which cancels the infinite cancellable sleep and waits without
// a limit, so the sleeper has ended by the next line.
TEST(TaskContainer, ItsEndCancelsItsTasksAndWaitsUntilTheyHaveEnded) {
  auto processor = pool();
  auto container = task_container::create();
  Gate started;
  const auto sleeper = task_of("sleeper", [&] {
    started.open();
    sleep_cancellable(duration::infinite());
    return 0;
  });
  sleeper->add_to_container(container->get_low_level());
  processor->submit(sleeper->task_view(), 0);
  started.wait();
  container.reset();
  EXPECT_TRUE(sleeper->has_ended());
  EXPECT_THROW(std::rethrow_exception(sleeper->get_exception()), canceled_exception);
}

// Memory that runs short as a container ends (each allocation of its end
// refused in turn: the list of tasks to cancel, each wait's books) still
// cancels its tasks and waits until they have ended.
TEST(TaskContainer, ItsEndShortOfMemoryStillCancelsAndWaitsForItsTasks) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  auto processor = pool();
  // Each round moves the refused allocation one step further into the container's end, from the
  // first to the twelfth.
  for (std::size_t after = 0; after < 12; ++after) {
    SCOPED_TRACE(after);
    auto container = task_container::create();
    Gate started;
    const auto sleeper = task_of("sleeper", [started] {
      started.open();
      sleep_cancellable(duration::infinite());
      return 0;
    });
    sleeper->add_to_container(container->get_low_level());
    processor->submit(sleeper->task_view(), 0);
    started.wait();
    {
      // The refusal covers only reset(); the checks after the block allocate freely.
      const vrl::testing::RefusedAllocation refused(1, after);
      container.reset();
    }
    EXPECT_TRUE(sleeper->has_ended());
  }
}

}  // namespace
}  // namespace vrl::tasklib
