#include "tasks/thread_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/lifetime.h"
#include "platform/thread.h"

namespace vrl::perfstats {
namespace {

TEST(ThreadStats, NestedMeasurementsOnOneThreadShareOneEntry) {
  std::thread([] {
    ThreadStats& stats = ThreadStats::instance();
    const std::size_t before = stats.size_ForTesting();
    const thread_stats_snapshot outer = get_thread_stats();
    get_thread_stats();
    EXPECT_EQ(stats.size_ForTesting(), before + 1);
    release_thread_stats();
    EXPECT_EQ(stats.size_ForTesting(), before + 1);  // one user left
    const thread_stats_snapshot end = release_thread_stats();
    EXPECT_EQ(stats.size_ForTesting(), before);

    ASSERT_TRUE(outer.times && end.times);
    EXPECT_GE(end.times->user + end.times->kernel, outer.times->user + outer.times->kernel);
    EXPECT_GT(end.times->creation, 0);
    EXPECT_EQ(end.times->creation, outer.times->creation);
    EXPECT_EQ(end.times->exit, 0);
    EXPECT_FALSE(end.io);  // nothing stores thread I/O figures
  }).join();
}

TEST(ThreadStats, AReleaseWithoutAnEntryStillSamplesTheThread) {
  std::thread([] {
    const thread_stats_snapshot sample = release_thread_stats();
    EXPECT_TRUE(sample.times);
    EXPECT_FALSE(sample.io);
  }).join();
}

TEST(ThreadStats, WithoutAKnownProcessorClockThereAreNoCyclesAndTheAnswerIsKept) {
  EXPECT_TRUE(std::isnan(cpu_frequency()));
  EXPECT_TRUE(std::isnan(cpu_frequency()));
  EXPECT_FALSE(get_thread_stats().cycles);
  release_thread_stats();
  EXPECT_EQ(qpc_frequency(), 1e9);
}

TEST(ThreadStats, SamplesStayFreshAfterTheTableIsGoneAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own, which exits.
  EXPECT_EXIT(
      {
        ThreadStats::instance();
        const bool alive_before = ThreadStats::is_alive();
        lifetime::impl::at_exit_actions::run(10);
        const bool fresh = get_thread_stats().times && release_thread_stats().times;
        std::_Exit(alive_before && !ThreadStats::is_alive() && fresh ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessIo, AProcessSampleHasOnlyItsIoPart) {
  const thread_stats_snapshot sample = get_process_io();
  EXPECT_TRUE(sample.io);
  EXPECT_FALSE(sample.times);
  EXPECT_FALSE(sample.cycles);
  EXPECT_FALSE(get_process_io("/nonexistent").io);
}

}  // namespace
}  // namespace vrl::perfstats
