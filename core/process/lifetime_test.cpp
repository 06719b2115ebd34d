/*
 * Tests for the at-exit stack, basic_singleton and module_longevity_registry. Stack tests push
 * actions onto a local at_exit_stack that append tags to a Trace, then compare the order the tags
 * were added in and the priorities still pending. Singleton tests use constinit globals, because
 * the accessor refuses objects outside static storage. Each created singleton puts its destroying
 * action on the process-wide at-exit actions. Registry tests use a FakeStore whose hand-over
 * function records each longevity and can be made to throw a set number of times.
 */
#include "core/process/lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/testing/notice_recorder.h"

namespace vrl::lifetime {
namespace {

using testing::NoticeRecorder;

// ---- The at-exit stack ------------------------------------------------------------

struct Trace {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Appending locks the mutex, so actions on any thread may add tags; lines is read unlocked, but
  // only after the runs have returned.
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::move(line));
  }
};

// The action holds trace by reference, so trace must outlive every run of the stack that executes
// it.
void push_traced(impl::at_exit_stack& stack, Trace& trace, std::uint32_t priority,
                 std::string tag) {
  stack.push(create_at_exit_action_node(priority, [&trace, tag] { trace.add(tag); }));
}

TEST(AtExitStack, RunsDownToTheThresholdHighestFirstAndEqualPrioritiesNewestFirst) {
  impl::at_exit_stack stack;
  Trace trace;
  // The program's longevities, pushed in creation order.
  push_traced(stack, trace, 0, "lifetime mutex");
  push_traced(stack, trace, 10, "thread stats");
  push_traced(stack, trace, 201001, "log");
  push_traced(stack, trace, 200999, "log client");
  push_traced(stack, trace, 201005, "tasks a");
  push_traced(stack, trace, 200, "thread data");
  push_traced(stack, trace, 201014, "settings");
  push_traced(stack, trace, 201005, "tasks b");
  push_traced(stack, trace, 201008, "network environment");

  // Runs 201014 settings, then 201008 network environment, then the two 201005 actions newest
  // first (tasks b, then tasks a); everything below 201005 stays pending.
  stack.run(201005);
  EXPECT_EQ(trace.lines,
            (std::vector<std::string>{"settings", "network environment", "tasks b", "tasks a"}));
  // Pending priorities are listed from the head, newest first: 200 was pushed after 200999 and
  // 201001.
  EXPECT_EQ(stack.pending_priorities_ForTesting(),
            (std::vector<std::uint32_t>{200, 200999, 201001, 10, 0}));
  // A run sets exiting even when it stops at a threshold and leaves actions pending.
  EXPECT_TRUE(stack.exiting());

  trace.lines.clear();
  // Threshold 0 takes what is left, highest first: 201001, 200999, 200, 10, 0.
  stack.run(0);
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"log", "log client", "thread data",
                                                   "thread stats", "lifetime mutex"}));
  EXPECT_TRUE(stack.pending_priorities_ForTesting().empty());
}

TEST(AtExitStack, ActionPushedDuringARunRunsInThatRunWhenHighEnough) {
  impl::at_exit_stack stack;
  Trace trace;
  push_traced(stack, trace, 5, "low");
  stack.push(create_at_exit_action_node(50, [&] {
    trace.add("outer");
    // The action at 50 runs first; its 20 is at or above threshold 2, so it runs in the same run
    // before 5, while the 1 stays pending.
    push_traced(stack, trace, 20, "pushed by outer");
    push_traced(stack, trace, 1, "below threshold");
  }));
  stack.run(2);
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"outer", "pushed by outer", "low"}));
  EXPECT_EQ(stack.pending_priorities_ForTesting(), std::vector<std::uint32_t>{1});
  // Drains the priority-1 action while trace is still alive, since that action refers to it.
  stack.run(0);
}

TEST(AtExitStack, ThrowingActionIsReportedAndTheNextStillRuns) {
  NoticeRecorder notices;
  impl::at_exit_stack stack;
  Trace trace;
  push_traced(stack, trace, 1, "after");
  // Priority 2 runs before "after" at 1; its runtime_error is a standard exception, so it is
  // reported and the run goes on.
  stack.push(create_at_exit_action_node(2, [] { throw std::runtime_error("boom"); }));
  stack.run(0);
  EXPECT_EQ(trace.lines, std::vector<std::string>{"after"});
  EXPECT_EQ(notices.taken(), std::vector<std::string>{"Atexit action throws exception! | boom"});
}

TEST(AtExitStack, ConcurrentRunsAndPushesRunEveryActionExactlyOnce) {
  constexpr int kActions = 3000;
  impl::at_exit_stack stack;
  std::vector<std::atomic<int>> runs(kActions * 2);
  for (int i = 0; i < kActions; ++i)
    stack.push(
        create_at_exit_action_node(static_cast<std::uint32_t>(i % 17), [&runs, i] { ++runs[i]; }));

  // Four arrivals release the three runners and the pusher together, so the pushes race the runs.
  std::latch start(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      stack.run(0);
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // Indices 3000 to 5999 get their own counters in runs, so a lost or doubled action shows up
    // under its index.
    for (int i = kActions; i < kActions * 2; ++i)
      stack.push(create_at_exit_action_node(static_cast<std::uint32_t>(i % 13),
                                            [&runs, i] { ++runs[i]; }));
  });
  for (auto& t : threads) t.join();
  stack.run(0);  // whatever the pusher added after the runners had finished

  for (int i = 0; i < kActions * 2; ++i) ASSERT_EQ(runs[i].load(), 1) << "action " << i;
}

// ---- basic_singleton ---------------------------------------------------------------

std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};

struct Counted {
  Counted() { ++g_created; }
  ~Counted() { ++g_destroyed; }
  int value = 7;
};

// Static storage passes check_static_storage; g_created counts constructions across the whole
// program, so only this object may build a Counted.
constinit basic_singleton<Counted, const_longevity_traits<20>> g_counted;

TEST(BasicSingleton, ConcurrentFirstUseCreatesOnceAndEveryCallerGetsThatObject) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<Counted*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &g_counted.get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_created.load(), 1);
  for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(g_counted.is_loaded());
}

std::atomic<int> g_failing_attempts{0};
struct FailsToCreate {
  FailsToCreate() {
    ++g_failing_attempts;
    throw std::runtime_error("creation failed");
  }
};
constinit basic_singleton<FailsToCreate, const_longevity_traits<20>> g_failing;

// The stored exception_ptr keeps the first exception object alive, so its address can be compared
// after its handler has ended.
TEST(BasicSingleton, FailedCreationIsRethrownToLaterCallersWithoutCreatingAgain) {
  const std::exception* first = nullptr;
  try {
    g_failing.get();
    FAIL() << "creation must throw";
  } catch (const std::runtime_error& e) {
    first = &e;
    EXPECT_STREQ(e.what(), "creation failed");
  }
  for (int i = 0; i < 2; ++i) {
    try {
      g_failing.get();
      FAIL() << "a failed creation must be rethrown";
    } catch (const std::runtime_error& e) {
      // Later calls do not create again: try_begin_creation returns false and get_object rethrows
      // the stored exception.
      EXPECT_EQ(&e, first);  // the stored exception itself
    }
  }
  EXPECT_EQ(g_failing_attempts.load(), 1);
  EXPECT_FALSE(g_failing.is_loaded());
}

struct NeedsItself;
// Declared ahead so the constructor can name the singleton before its definition.
extern basic_singleton<NeedsItself, const_longevity_traits<20>> g_needs_itself;
struct NeedsItself {
  NeedsItself() { g_needs_itself.get(); }
};
constinit basic_singleton<NeedsItself, const_longevity_traits<20>> g_needs_itself;

struct CycleB;
struct CycleA;
extern basic_singleton<CycleA, const_longevity_traits<20>> g_cycle_a;
extern basic_singleton<CycleB, const_longevity_traits<20>> g_cycle_b;
struct CycleA {
  CycleA() { g_cycle_b.get(); }
};
struct CycleB {
  CycleB() { g_cycle_a.get(); }
};
constinit basic_singleton<CycleA, const_longevity_traits<20>> g_cycle_a;
constinit basic_singleton<CycleB, const_longevity_traits<20>> g_cycle_b;

TEST(BasicSingleton, CreationThatNeedsItselfThrowsInsteadOfWaitingForEver) {
  // The inner get on the same thread makes try_begin_creation throw fatal; it leaves the
  // constructor and is caught by the outer get_slow, which stores it as the failure.
  EXPECT_THROW(g_needs_itself.get(), exceptions::fatal);
  // The stored fatal is rethrown without another creation attempt.
  EXPECT_THROW(g_needs_itself.get(), exceptions::fatal);  // and stays failed
  // Through another singleton on the same thread as well.
  EXPECT_THROW(g_cycle_a.get(), exceptions::fatal);
}

TEST(BasicSingleton, OutsideStaticStorageIsFatal) {
  // check_static_storage runs before any creation, so refusing this object constructs no Counted
  // and g_created stays 1.
  auto on_heap = std::make_unique<basic_singleton<Counted, const_longevity_traits<20>>>();
  try {
    on_heap->get();
    FAIL() << "a singleton on the heap must be refused";
  } catch (const exceptions::fatal& e) {
    EXPECT_STREQ(e.what(),
                 "lifetime_object must be allocated on static memory (static or global variable or "
                 "member of such a variable).");
  }
}

struct Doomed {
  ~Doomed() { ++g_doomed_destroyed; }
  static inline std::atomic<int> g_doomed_destroyed{0};
};
// A longevity above everything else in this test program, so that running
// down to it destroys this object alone.
constexpr std::uint32_t kDoomedLongevity = 0xFFFFFF00;
constinit basic_singleton<Doomed, const_longevity_traits<kDoomedLongevity>> g_doomed;

TEST(BasicSingleton, AfterItsActionRanTheAccessorThrowsObjectAlreadyDestroyed) {
  g_doomed.get();
  // Runs the process-wide actions at this longevity and above; the action drops any stored
  // exception, takes the object out and deletes it.
  impl::at_exit_actions::run(kDoomedLongevity);
  EXPECT_EQ(Doomed::g_doomed_destroyed.load(), 1);
  EXPECT_FALSE(g_doomed.is_loaded());
  try {
    // cached_ is still set, so the fast path asks get_object, which now throws instead of creating
    // again.
    g_doomed.get();
    FAIL() << "a destroyed singleton must not come back";
  } catch (const object_already_destroyed& e) {
    EXPECT_STREQ(e.what(), "Object was already destroyed");
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_EQ(Doomed::g_doomed_destroyed.load(), 1);
}

constinit basic_singleton<int, const_longevity_traits<20>, empty_shared_ptr_traits<int>> g_shared;

TEST(BasicSingleton, EmptySharedPointerTraitsGiveAnEmptyPointerToFillIn) {
  // object_type is the shared pointer itself, so the reference returned is the slot, and assigning
  // through it persists for later get calls.
  std::shared_ptr<int>& slot = g_shared.get();
  EXPECT_EQ(slot, nullptr);
  slot = std::make_shared<int>(3);
  EXPECT_EQ(*g_shared.get(), 3);
}

// ---- Module longevity hand-over ------------------------------------------------------

struct FakeStore {
  std::vector<std::uint32_t> handed_over;
  int refusals_left = 0;
  std::weak_ptr<void> last_handle;

  impl::module_longevity_registry::hand_over_function function() {
    // The function captures this, so the store must outlive the registry; each throw uses up one
    // refusal.
    return [this](std::uint32_t longevity) -> std::shared_ptr<void> {
      if (refusals_left > 0) {
        --refusals_left;
        throw std::runtime_error("onexit_register_connector_vorel_2 export not found");
      }
      handed_over.push_back(longevity);
      auto handle = std::make_shared<int>(0);
      last_handle = handle;
      return handle;
    };
  }
};

TEST(ModuleLongevityRegistry, ModuleLongevityIsHandedOverOnceAndOthersNever) {
  FakeStore store;
  impl::module_longevity_registry registry(store.function());
  // 201001 is handed over on first sight only; 10, 199999 and 0 are below 200000 and never handed
  // over; 200000 is at the threshold and counts.
  for (std::uint32_t p : {201001u, 10u, 201001u, 200000u, 199999u, 0u, 201001u})
    registry.note_priority(p);
  EXPECT_EQ(store.handed_over, (std::vector<std::uint32_t>{201001, 200000}));
}

TEST(ModuleLongevityRegistry, RefusedLongevitiesStayPendingUntilTheStoreAnswers) {
  FakeStore store;
  store.refusals_left = 2;
  impl::module_longevity_registry registry(store.function());
  registry.note_priority(201005);  // refused
  // A non-module priority still retries the pending longevity; that uses up the second refusal.
  registry.note_priority(10);      // retried, refused again
  EXPECT_EQ(registry.pending_ForTesting(), std::vector<std::uint32_t>{201005});
  EXPECT_TRUE(store.handed_over.empty());

  // The new longevity is handed over before the pending one is retried, hence 201001 before
  // 201005.
  registry.note_priority(201001);  // accepted, and the pending one with it
  EXPECT_EQ(store.handed_over, (std::vector<std::uint32_t>{201001, 201005}));
  EXPECT_TRUE(registry.pending_ForTesting().empty());
}

TEST(ModuleLongevityRegistry, StagesComeHighestFirstAndTheLastReleasesTheHandles) {
  FakeStore store;
  impl::module_longevity_registry registry(store.function());
  for (std::uint32_t p : {201001u, 201014u, 200999u, 201005u}) registry.note_priority(p);
  // Handle from the last hand-over (201005); the registry holds it until the final stage is taken.
  const std::weak_ptr<void> handle = store.last_handle;

  std::vector<std::uint32_t> stages;
  while (const auto stage = registry.take_next_stage()) {
    stages.push_back(*stage);
    // Only taking the fourth stage releases the handles, so the weak pointer expires then and not
    // before.
    EXPECT_EQ(handle.expired(), stages.size() == 4);
  }
  // Stages come out in descending order whatever order they were noted in.
  EXPECT_EQ(stages, (std::vector<std::uint32_t>{201014, 201005, 201001, 200999}));
}

}  // namespace
}  // namespace vrl::lifetime
