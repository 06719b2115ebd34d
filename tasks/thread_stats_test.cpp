#include "tasks/thread_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/process/lifetime.h"
#include "core/registry/registry.h"
#include "core/testing/temp_folder.h"
#include "platform/host_paths.h"
#include "platform/testing/registry_testing.h"
#include "platform/thread.h"
#include "platform/win32.h"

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

constexpr const wchar_t* kProcessorKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

void set_processor_mhz(std::uint32_t mhz) {
  registry::key(win::HKEY_LOCAL_MACHINE, kProcessorKey).set_dword(L"~MHz", mhz);
}

TEST(ProcessorClock, IsTheRegistrysMegahertzOrUnknown) {
  registry_store::temporary_store store;
  EXPECT_TRUE(std::isnan(read_cpu_frequency()));  // no value
  set_processor_mhz(2400);
  EXPECT_EQ(read_cpu_frequency(), 2.4e9);
  store.faults().refuse(registry_store::operation::read_values, kProcessorKey);
  EXPECT_TRUE(std::isnan(read_cpu_frequency()));
  EXPECT_EQ(qpc_frequency(), 1e9);
}

// The clock is read once per process: each case runs in a process of its own.
// Those end with _Exit, past the destructors of their registry stores: the
// stores are made inside a folder of this process, removed with it (the
// children run this body again up to their case, so they make their own
// folders inside this one).
TEST(ProcessorClock, IsReadOnceAndGivesTheThreadsCycles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::TempFolder children;
  const testing::ScopedEnv tmpdir("TMPDIR", children.native());
  EXPECT_EXIT(
      {
        registry_store::temporary_store store;
        const bool unknown = std::isnan(cpu_frequency()) && !get_thread_stats().cycles;
        set_processor_mhz(2400);
        std::_Exit(unknown && std::isnan(cpu_frequency()) ? 0 : 1);  // stays unknown
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        registry_store::temporary_store store;
        set_processor_mhz(2400);
        const bool known = cpu_frequency() == 2.4e9;
        volatile std::uint64_t spin = 0;
        for (int i = 0; i < 1'000'000; ++i) spin = spin + 1;  // some CPU time to count
        const std::optional<std::uint64_t> cycles = get_thread_stats().cycles;
        std::_Exit(known && cycles && *cycles > 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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
  const platform::scoped_host_paths nowhere(
      platform::current_host_paths()->with_proc("/nonexistent"));
  EXPECT_FALSE(get_process_io().io);
}

}  // namespace
}  // namespace vrl::perfstats
