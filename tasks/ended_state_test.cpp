/*
 * Tests task_ended_state through its public calls. The cases are a latch set before a wait, an
 * unlimited wait woken first by a change and then by the latch, a wait on the running thread
 * itself, and a timed wait under a manual clock. They also cover a raw thread that ends without
 * setting the latch and the listing of change events.
 */
#include "tasks/ended_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/win32.h"

namespace vrl::tasklib {
namespace {

using detail::task_ended_state;

TEST(TaskEndedState, ALatchSetBeforeAWaitIsSeenAtOnceAndForgetsItsThread) {
  task_ended_state state;
  EXPECT_FALSE(state.wait(duration::zero()));
  EXPECT_FALSE(state.is_ended());
  // An id other than this thread's, so wait does not take the on-running-thread path, and a live
  // handle, so the thread does not count as ended.
  state.set_running_thread(platform::current_thread_id() + 1000, platform::current_thread_handle());
  state.set_ended();
  EXPECT_TRUE(state.wait(seconds_to_duration(10)));  // no clock needed: the first pass ends it
  EXPECT_TRUE(state.is_ended());
  // set_ended forgot the thread, so the handle is empty and was_killed has nothing to test.
  EXPECT_FALSE(state.get_running_thread_handle());
  EXPECT_FALSE(state.was_killed());
}

TEST(TaskEndedState, AWaitWithoutLimitEndsOnlyWhenTheLatchIsSet) {
  task_ended_state state;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_TRUE(state.wait(duration::infinite()));
    returned = true;
  });
  // Recording a running thread wakes the waiter, which waits again.
  state.set_running_thread(12345, platform::current_thread_handle());
  // Still blocked: the recorded handle is the test thread's own, which is alive.
  EXPECT_FALSE(returned.load());
  state.set_ended();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(TaskEndedState, AWaitOnTheRunningThreadItselfDoesNotBlock) {
  platform::manual_clock clock;  // a blocking wait would never end
  task_ended_state state;
  state.set_running_thread(platform::current_thread_id(), platform::current_thread_handle());
  // On the running thread it returns is_ended at once, false here, whatever the limit.
  EXPECT_FALSE(state.wait(duration::infinite()));
  EXPECT_FALSE(state.wait(seconds_to_duration(10)));
}

TEST(TaskEndedState, ATimedWaitEndsWithItsLimit) {
  platform::manual_clock clock;
  task_ended_state state;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = state.wait(milliseconds_to_duration(250)) ? 1 : 0; });
  clock.wait_for_timed_waiters(1);
  clock.advance_ms(249);
  // One millisecond short of its limit, the waiter is still in a timed wait and has not returned.
  clock.wait_for_timed_waiters(1);
  EXPECT_EQ(result.load(), -1);
  // The last millisecond: the wait times out, is_ended is still false, and wait returns false.
  clock.advance_ms(1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(TaskEndedState, ARawThreadThatEndsWithoutSettingTheLatchReleasesItsWaiters) {
  task_ended_state state;
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    released = state.wait(duration::infinite());  // began before any thread was recorded
  });
  const wrappers::basic_shared_handle go = platform::create_event(true, false);
  std::thread raw([&] {
    // Recording itself wakes the waiter, which then watches this thread's handle too.
    state.set_running_thread(platform::current_thread_id(), platform::current_thread_handle());
    platform::wait_one(go, win::INFINITE);
  });  // returns without set_ended
  EXPECT_FALSE(state.is_ended());
  platform::set_event(go);
  waiter.join();
  raw.join();
  EXPECT_TRUE(released.load());
  EXPECT_TRUE(state.is_ended());
  // The recorded handle is signalled while the latch is unset, which is what was_killed reports.
  EXPECT_TRUE(state.was_killed());
}

TEST(TaskEndedState, AnEventRegisteredTwiceIsListedOnceAndTheFirstReleaseUnlistsIt) {
  task_ended_state state;
  const wrappers::basic_shared_handle event = platform::create_event(true, false);
  auto first = state.AddChangeEvent(event);
  auto second = state.AddChangeEvent(event);
  // An empty handle and no live thread; only the change events matter here.
  state.set_running_thread(1, {});
  EXPECT_EQ(platform::wait_one(event, 0), 0u);

  platform::reset_event(event);
  // Releasing one of the two cookies removes the shared entry, though the other is still held.
  first.reset();
  state.set_running_thread(2, {});
  EXPECT_EQ(platform::wait_one(event, 0), win::WAIT_TIMEOUT);
}

}  // namespace
}  // namespace vrl::tasklib
