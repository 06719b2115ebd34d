/*
 * Tests the cancellation primitives: a cancellation_base source with its callbacks, the cookies of
 * register_cancellation_callback and make_reg_cookie, the per-thread stack of current work behind
 * get_this_task_cancellation, the sleeps and event waits built on it, and detail::cookie_list.
 * Each test drives the real objects from the test thread and from std::threads. Where timing
 * matters, a platform::manual_clock drives time, and wait_for_timed_waiters holds the test until
 * the other thread is blocked in a timed wait.
 */
#include "tasks/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/win32.h"
#include "tasks/testing/log_recorder.h"

namespace vrl::tasklib {
namespace {

// Counts its calls and the thread that made them.
struct Counting final : cancellation_callback {
  void on_cancel(cancellation_ifc*) override {
    ++calls;
    thread = platform::current_thread_id();
  }
  // Atomic because in the eight-thread test the callbacks run on whichever thread wins, while the
  // test thread reads them afterwards.
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> thread{0};
};

TEST(CancellationSource, OfEightCancellingThreadsOneWinsAndEachCallbackRunsOnceOnIt) {
  cancellation_base source;
  Counting callbacks[3];
  for (Counting& c : callbacks) source.add_callback(&c);

  constexpr int kThreads = 8;
  // Every thread blocks here until all eight have arrived, so their cancel calls race as closely
  // as possible.
  std::latch start(kThreads);
  std::atomic<int> winners{0};
  std::atomic<std::uint32_t> winner{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // cancel() returns false only to the call that performed the cancellation and true to every
      // later one, as the final check below also shows; so exactly one thread counts as winner.
      if (!source.cancel()) {
        ++winners;
        winner = platform::current_thread_id();
      }
      EXPECT_TRUE(source.is_cancelled());
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(winners.load(), 1);
  for (const Counting& c : callbacks) {
    EXPECT_EQ(c.calls.load(), 1);
    // The callbacks ran synchronously inside the winner's cancel, not on any losing thread.
    EXPECT_EQ(c.thread.load(), winner.load());
  }
  EXPECT_TRUE(source.cancel());
  for (const Counting& c : callbacks) EXPECT_EQ(c.calls.load(), 1);
}

TEST(CancellationSource, ACallbackThatRemovesALaterOnePreventsItsCall) {
  cancellation_base source;
  Counting later;
  Counting added_during;
  struct Remover final : cancellation_callback {
    void on_cancel(cancellation_ifc* s) override {
      s->remove_callback(victim);
      s->add_callback(newcomer);  // registered after the cancellation: never called
    }
    cancellation_callback* victim = nullptr;
    cancellation_callback* newcomer = nullptr;
  } remover;
  remover.victim = &later;
  remover.newcomer = &added_during;
  // Registered before later, so it is called first and can unregister later before its turn.
  source.add_callback(&remover);
  source.add_callback(&later);

  // False: this call is the one that cancels.
  EXPECT_FALSE(source.cancel());
  EXPECT_EQ(later.calls.load(), 0);
  EXPECT_EQ(added_during.calls.load(), 0);
}

TEST(CancellationSource, ACookieRegistersUntilItIsReleased) {
  // A null source yields a null cookie rather than a registration.
  EXPECT_EQ(register_cancellation_callback(nullptr, [] {}), nullptr);

  cancellation_base source;
  std::vector<cancellation_ifc*> seen;
  int released_calls = 0;
  auto kept =
      register_cancellation_callback(&source, [&](cancellation_ifc* s) { seen.push_back(s); });
  auto released = register_cancellation_callback(&source, [&] { ++released_calls; });
  EXPECT_EQ(kept->own_version(), 1);
  // Dropping the cookie unregisters its callback, so released_calls stays 0 after the cancel.
  released.reset();
  source.cancel();
  EXPECT_EQ(seen, std::vector<cancellation_ifc*>{&source});
  EXPECT_EQ(released_calls, 0);
}

TEST(CancellationSource, FailingCallbacksAndReleasesAreLoggedAndTheRestGoesOn) {
  testing::LogRecorder log;
  cancellation_base source;
  int later_calls = 0;
  auto failing =
      register_cancellation_callback(&source, [] { throw exceptions::fatal("callback broke"); });
  auto later = register_cancellation_callback(&source, [&] { ++later_calls; });
  source.cancel();
  EXPECT_EQ(later_calls, 1);
  // A cookie's release function may throw too; it is logged at error and reset() still returns.
  make_reg_cookie([] { throw std::runtime_error("release broke"); }).reset();
  EXPECT_EQ(log.taken(), (std::vector<std::string>{"fatal tasks Exception: callback broke",
                                                   "error tasks Exception: release broke"}));
}

TEST(CurrentWork, AThreadWithoutWorkHasNothingToCancel) {
  this_task_cancellation_ifc* current = get_this_task_cancellation();
  current->leave(nullptr);  // nothing to leave: nothing happens
  EXPECT_EQ(current->innermost(), nullptr);
  EXPECT_EQ(current->outermost(), nullptr);
  EXPECT_FALSE(current->has_current());
  EXPECT_FALSE(current->is_cancelled());
  // With no current work, cancel does nothing and does not throw.
  current->cancel();
  // The ifc_3 query succeeds but reports no sleep in progress; querying sleep_ifc on it gives
  // null.
  EXPECT_EQ(query<this_task_cancellation_ifc_3>(current)->current_sleep(), nullptr);
  EXPECT_EQ(query<sleep_ifc>(current), nullptr);
}

TEST(CurrentWork, WorkAboveAnotherSeesItsCancellationAndCallbacksReachEveryLevel) {
  this_task_cancellation_ifc_3* current =
      query<this_task_cancellation_ifc_3>(get_this_task_cancellation());
  ASSERT_NE(current, nullptr);
  cancellation_base outer;  // the thread
  cancellation_base inner;  // a task it runs
  // enter pushes onto this thread's stack: outer at the bottom, inner on top.
  current->enter(&outer);
  current->enter(&inner);
  EXPECT_EQ(current->outermost(), &outer);
  EXPECT_EQ(current->innermost(), &inner);
  EXPECT_TRUE(current->is_registered(&outer));

  Counting everywhere;
  // A callback added through the current work reaches every level, so each level's cancellation
  // calls it once.
  current->add_callback(&everywhere);
  EXPECT_FALSE(current->is_cancelled());
  // Only the bottom level is cancelled, yet the current work counts as cancelled when any level
  // is.
  outer.cancel();
  EXPECT_TRUE(current->is_cancelled());  // the task's code sees the thread's cancellation
  EXPECT_FALSE(inner.is_cancelled());
  EXPECT_EQ(everywhere.calls.load(), 1);
  current->cancel();  // the innermost
  EXPECT_TRUE(inner.is_cancelled());
  EXPECT_EQ(everywhere.calls.load(), 2);

  bool other_thread_sees = true;
  // The stack is per thread: another thread has no current work, so it sees nothing cancelled.
  std::thread([&] { other_thread_sees = current->is_cancelled(); }).join();
  EXPECT_FALSE(other_thread_sees);

  current->leave(&outer);  // pops the top whatever it is given
  EXPECT_EQ(current->innermost(), &outer);
  current->leave(nullptr);
  EXPECT_FALSE(current->has_current());
}

TEST(CurrentWork, AThisTaskCookieReleasedOnAnotherThreadLeavesNoCallableCallback) {
  cancellation_base task;
  int calls = 0;
  std::shared_ptr<keep_registered> cookie;
  std::thread registering([&] {
    get_this_task_cancellation()->enter(&task);
    // Registers on task, which is current on this thread only between enter and leave.
    cookie = this_task::register_cancellation_callback_without_cancelation_check([&] { ++calls; });
    get_this_task_cancellation()->leave(&task);
  });
  registering.join();
  cookie.reset();  // here, where the task was never current: nothing could be removed
  task.cancel();   // would call freed memory if the entry were still callable
  EXPECT_EQ(calls, 0);
}

TEST(CurrentWork, APlainSleepIsNotInterruptedAndReportsNoCancellation) {
  platform::manual_clock clock;
  cancellation_base work;
  std::atomic<int> result{-1};
  std::thread sleeper([&] {
    get_this_task_cancellation()->enter(&work);
    result = get_this_task_cancellation()->sleep(100) ? 1 : 0;
    EXPECT_TRUE(get_this_task_cancellation()->sleep(100));  // cancelled already: at once
    // The cancellable form throws instead, because the work is cancelled.
    EXPECT_THROW(sleep_cancellable(milliseconds_to_duration(100)), canceled_exception);
    get_this_task_cancellation()->leave(&work);
  });
  // Cancel only once the sleeper is blocked in its timed wait, so the cancellation lands
  // mid-sleep.
  clock.wait_for_timed_waiters(1);
  work.cancel();
  // Still -1: the cancel did not wake the plain sleep.
  EXPECT_EQ(result.load(), -1);
  clock.advance_ms(100);
  sleeper.join();
  // The sleep ran its full 100 ms and returned false, although the work was cancelled meanwhile.
  EXPECT_EQ(result.load(), 0);
}

TEST(CurrentWork, AnEventWaitOnAPlainThreadNeverThrows) {
  platform::manual_clock clock;
  cancellation_base work;
  // Cancelled before the wait starts; the wait still runs its full time without throwing.
  work.cancel();
  const wrappers::basic_shared_handle event = platform::create_event(true, false);
  std::atomic<int> timed_out{99};
  std::thread waiter([&] {
    get_this_task_cancellation()->enter(&work);
    timed_out = wait_event_cancellable(event, milliseconds_to_duration(50));
    get_this_task_cancellation()->leave(&work);
  });
  clock.wait_for_timed_waiters(1);
  clock.advance_ms(50);
  waiter.join();
  EXPECT_EQ(timed_out.load(), wait_timed_out);
  platform::set_event(event);
  // Once the event is set, a zero-length wait returns 0 (signalled).
  EXPECT_EQ(wait_event_cancellable(event, duration::zero()), 0);
  // An empty handle list fails rather than waiting.
  EXPECT_EQ(wait_handles({}, 0), wait_failed);
}

TEST(CookieList, ReleasesEveryCookieOutsideItsLockAlsoOnesAddedMeanwhile) {
  detail::cookie_list list;
  std::vector<int> order;
  list.add(nullptr);  // ignored
  list.add(make_reg_cookie([&] { order.push_back(1); }));
  list.add(make_reg_cookie([&] {
    order.push_back(2);
    list.add(make_reg_cookie([&] { order.push_back(3); }));  // would deadlock under the lock
  }));
  // Releases from the last added backwards; the cookie added during the release of 2 is released
  // next, before 1.
  list.release_all();
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

}  // namespace
}  // namespace vrl::tasklib
