/*
 * Tests for simple_singleton: one shared object on racing first use, a fatal error once exit_hook
 * has run, objects kept alive by callers' copies, no object created after the hook, a
 * self-dependent constructor that fails instead of hanging, and a failed construction that is
 * tried again. Each test uses its own Tracked<N> or type, so each has its own singleton and starts
 * with counters at zero.
 */
#include "core/process/simple_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/exceptions.h"

namespace vrl::lifetime {
namespace {

// Counts constructions and destructions per N, so a test can see exactly how many objects its
// singleton made and released.
template <int N>
struct Tracked {
  Tracked() { ++created; }
  ~Tracked() { ++destroyed; }
  static inline std::atomic<int> created{0};
  static inline std::atomic<int> destroyed{0};
};

// Passes only if `use` throws exceptions::fatal with this code and message; a normal return fails
// the test, and any other exception escapes to gtest.
void expect_destroyed_fatal(const std::function<void()>& use) {
  try {
    use();
    FAIL() << "use after the exit hook must be fatal";
  } catch (const exceptions::fatal& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0xC0000005u);
    EXPECT_STREQ(e.what(), "Singleton already destroyed");
  }
}

TEST(SimpleSingleton, ConcurrentFirstUseCreatesOneSharedObject) {
  using S = simple_singleton<Tracked<1>>;
  constexpr int kThreads = 8;
  // Every thread waits here until all eight arrive, so their first instance() calls race as
  // closely as possible.
  std::latch start(kThreads);
  std::vector<std::shared_ptr<Tracked<1>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = S::instance();
    });
  }
  for (auto& t : threads) t.join();
  // Eight concurrent callers, one construction, and every pointer below is the same object.
  EXPECT_EQ(Tracked<1>::created.load(), 1);
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(SimpleSingleton, AfterTheExitHookUseIsFatalAndCopiesKeepTheObject) {
  using S = simple_singleton<Tracked<2>>;
  std::shared_ptr<Tracked<2>> kept = S::instance();
  S::exit_hook();
  EXPECT_TRUE(S::destroyed());
  expect_destroyed_fatal([] { S::instance(); });
  // The hook has dropped the singleton's own reference, but `kept` still owns the object, so
  // nothing is destroyed yet.
  EXPECT_EQ(Tracked<2>::destroyed.load(), 0);
  kept.reset();
  // Releasing the last copy destroys the object exactly once.
  EXPECT_EQ(Tracked<2>::destroyed.load(), 1);
  EXPECT_EQ(Tracked<2>::created.load(), 1);
}

TEST(SimpleSingleton, NeverCreatedBeforeTheExitHookStaysUncreated) {
  using S = simple_singleton<Tracked<3>>;
  // Running the hook before any instance() call must not construct the object.
  S::exit_hook();
  expect_destroyed_fatal([] { S::instance(); });
  EXPECT_EQ(Tracked<3>::created.load(), 0);
}

TEST(SimpleSingleton, ReadersRacingTheExitHookGetTheObjectOrTheFatalError) {
  using S = simple_singleton<Tracked<4>>;
  S::instance();
  constexpr int kReaders = 4;
  // The main thread is the extra participant, so the hook runs only after every reader has started
  // looping.
  std::latch start(kReaders + 1);
  std::atomic<int> fatal_seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      // Each reader loops until it sees the fatal error, so the joins return only after the hook,
      // and every reader must end that way.
      for (;;) {
        try {
          auto object = S::instance();
          ASSERT_NE(object, nullptr);
        } catch (const exceptions::fatal&) {
          ++fatal_seen;
          return;
        }
      }
    });
  }
  start.arrive_and_wait();
  S::exit_hook();
  for (auto& t : readers) t.join();
  EXPECT_EQ(fatal_seen.load(), kReaders);
  // The references held briefly inside the loops all go away, so the single object is destroyed
  // once.
  EXPECT_EQ(Tracked<4>::destroyed.load(), 1);
}

struct NeedsItself {
  // The constructor asks for its own singleton while it is still being built; the test expects a
  // fatal error, not a deadlock.
  NeedsItself() { simple_singleton<NeedsItself>::instance(); }
};

TEST(SimpleSingleton, ConstructorThatNeedsItsOwnSingletonThrowsInsteadOfDeadlocking) {
  EXPECT_THROW(simple_singleton<NeedsItself>::instance(), exceptions::fatal);
}

struct FailsOnce {
  FailsOnce() {
    // `attempts` is incremented even when the constructor throws, so the first call fails and the
    // second succeeds.
    if (attempts++ == 0) throw std::runtime_error("first attempt fails");
  }
  static inline int attempts = 0;
};

TEST(SimpleSingleton, FailedCreationIsTriedAgainByTheNextCaller) {
  EXPECT_THROW(simple_singleton<FailsOnce>::instance(), std::runtime_error);
  // The earlier failure is not remembered: the next caller constructs again, which makes two
  // attempts.
  EXPECT_NE(simple_singleton<FailsOnce>::instance(), nullptr);
  EXPECT_EQ(FailsOnce::attempts, 2);
}

}  // namespace
}  // namespace vrl::lifetime
