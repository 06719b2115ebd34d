/*
 * Checks the waitable objects through their public calls. It covers the result codes and last
 * errors of wait_any, how auto-reset and manual-reset events release waiters, and timed waits and
 * sleeps that follow manual_clock. It also covers a wait whose registration cannot allocate, and a
 * large number of events that open no file descriptor.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/testing/allocation_failures.h"
#include "platform/thread.h"
#include "platform/win32.h"

namespace vrl::platform {
namespace {

using win::WAIT_FAILED;
using win::WAIT_TIMEOUT;

TEST(WaitAny, AnswersWithTheCodesOfWaitForMultipleObjects) {
  const basic_shared_handle off = create_event(true, false);
  const basic_shared_handle on = create_event(true, true);
  const basic_shared_handle also_on = create_event(false, true);
  // One handle repeated one time past the limit: off is a valid event, so only the count can make
  // this case fail.
  const std::vector<basic_shared_handle> too_many(win::MAXIMUM_WAIT_OBJECTS + 1, off);
  struct Case {
    const char* what;
    std::vector<basic_shared_handle> objects;
    std::uint32_t result;
    win::DWORD error;
  } cases[] = {
      {"none signalled, no time", {off, off}, WAIT_TIMEOUT, 0},
      {"lowest signalled index wins", {off, also_on, on}, 1, 0},
      {"an auto-reset event was taken", {off, also_on, on}, 2, 0},
      {"no objects", {}, WAIT_FAILED, win::ERROR_INVALID_PARAMETER},
      {"more than 64 objects", too_many, WAIT_FAILED, win::ERROR_INVALID_PARAMETER},
      {"an empty handle", {on, basic_shared_handle()}, WAIT_FAILED, win::ERROR_INVALID_HANDLE},
  };
  // The cases run in order and share their events. The second takes also_on, an auto-reset event
  // at index 1, so the third, with the same objects, finds it reset and gets index 2 from the
  // manual-reset on.
  for (const Case& c : cases) {
    // Clearing the last error first keeps a stale code from matching the zero that the successful
    // cases expect.
    win::set_last_error(0);
    EXPECT_EQ(wait_any(c.objects, 0), c.result) << c.what;
    EXPECT_EQ(win::get_last_error(), c.error) << c.what;
  }
  // A thread handle is waitable but is not an event, so set_event refuses it as it refuses an
  // empty handle.
  EXPECT_FALSE(set_event(current_thread_handle()));
  EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(reset_event(basic_shared_handle()));
}

// Starts `count` threads that each wait for `event` without a limit and
// count themselves when released.
struct Waiters {
  // Each thread captures its own copy of the handle, which keeps the event alive for as long as
  // that thread waits.
  Waiters(const basic_shared_handle& event, int count) {
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this, event] {
        // Only a result of 0, the index of the sole object, counts as a release.
        if (wait_one(event, win::INFINITE) == 0) ++released;
      });
  }
  // Joining makes the end of a Waiters scope block until every waiter has been released, so a lost
  // signal hangs the test instead of passing it.
  ~Waiters() {
    for (auto& t : threads) t.join();
  }
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
};

TEST(Events, AnAutoResetSignalReleasesOneWaiterAndAManualOneReleasesAll) {
  const basic_shared_handle automatic = create_event(false, false);
  {
    Waiters waiters(automatic, 2);
    // The waiters may not be blocked yet. A signal with nobody waiting is kept for the next
    // waiter, so either way exactly one of the two is released.
    ASSERT_TRUE(set_event(automatic));
    while (waiters.released.load() == 0) std::this_thread::yield();
    EXPECT_EQ(wait_one(automatic, 0), WAIT_TIMEOUT);  // taken by the one released
    ASSERT_TRUE(set_event(automatic));
  }  // the second signal released the other

  const basic_shared_handle manual = create_event(true, false);
  {
    Waiters waiters(manual, 3);
    // Leaving this scope joins all three threads, which finishes only if this one signal released
    // every waiter.
    ASSERT_TRUE(set_event(manual));
  }
  EXPECT_EQ(wait_one(manual, 0), 0u);  // stays signalled
  ASSERT_TRUE(reset_event(manual));
  EXPECT_EQ(wait_one(manual, 0), WAIT_TIMEOUT);

  // A signal with nobody waiting is kept for the next waiter, once.
  ASSERT_TRUE(set_event(automatic));
  EXPECT_EQ(wait_one(automatic, 0), 0u);
  EXPECT_EQ(wait_one(automatic, 0), WAIT_TIMEOUT);
}

TEST(Waits, ATimeLimitRunsOnTheManualClock) {
  manual_clock clock;
  const basic_shared_handle never = create_event(true, false);
  const basic_shared_handle later = create_event(true, false);
  std::atomic<std::uint32_t> result{1234};
  std::thread waiter([&] {
    const basic_shared_handle both[] = {never, later};
    result = wait_any(both, 1000);
  });
  clock.wait_for_timed_waiters(1);
  // After 999 of the 1000 ms the limit is not yet reached, so the result still holds its sentinel.
  clock.advance_ms(999);
  clock.wait_for_timed_waiters(1);  // still waiting, a millisecond short
  EXPECT_EQ(result.load(), 1234u);
  // The last millisecond reaches the limit of 1000 with neither event set, so the wait ends with
  // WAIT_TIMEOUT.
  clock.advance_ms(1);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);

  std::thread released([&] { result = wait_one(later, 1000); });
  clock.wait_for_timed_waiters(1);
  // No time is advanced here, so the wait can only end through the signal, and its result is 0.
  ASSERT_TRUE(set_event(later));
  released.join();
  EXPECT_EQ(result.load(), 0u);

  std::atomic<bool> slept{false};
  std::thread sleeper([&] {
    // sleep_ms runs on the manual clock too, so it returns only once 50 ms of it have been
    // advanced.
    sleep_ms(50);
    slept = true;
  });
  clock.wait_for_timed_waiters(1);
  EXPECT_FALSE(slept.load());
  clock.advance_ms(50);
  sleeper.join();
  EXPECT_TRUE(slept.load());
}

// A wait that finds no memory to register with its objects still waits:
// it ends at its time limit, not at once as a failure, and a signal from
// another thread releases it, an auto-reset event's signal taken by it.
TEST(Waits, AWaitWithoutMemoryToRegisterStillWaitsForItsSignalOrItsLimit) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  const basic_shared_handle automatic = create_event(false, false);
  std::atomic<std::uint32_t> result{1234};
  std::thread limited([&] {
    const vrl::testing::RefusedAllocation refused(1);
    // With no manual_clock alive, 20 ms run on the steady clock. The expected result is
    // WAIT_TIMEOUT, not WAIT_FAILED.
    result = wait_one(automatic, 20);
  });
  limited.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);

  std::atomic<bool> refusing{false};
  std::thread released([&] {
    const vrl::testing::RefusedAllocation refused(1);
    // The flag is set before the wait begins, so the signal may come before the waiter blocks. The
    // auto-reset signal is then kept and taken, and both orders give 0.
    refusing = true;
    result = wait_one(automatic, win::INFINITE);
  });
  while (!refusing.load()) std::this_thread::yield();
  ASSERT_TRUE(set_event(automatic));
  released.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(wait_one(automatic, 0), WAIT_TIMEOUT);  // taken by the waiter
}

// Counts the entries of /proc/self/fd. The iterator's own open directory is counted alike in each
// call, so two counts can be compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(Events, SixteenThousandEventsTakeNoFileDescriptor) {
  const std::size_t before = open_descriptors();
  std::vector<basic_shared_handle> events;
  for (int i = 0; i < 16'384; ++i) events.push_back(create_event(true, false));
  set_event(events.back());
  // Only the last event was set, and it is index 63 of the 64-object span, which is also the
  // largest span wait_any accepts.
  EXPECT_EQ(wait_any(std::span(events).last(64), 0), 63u);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vrl::platform
