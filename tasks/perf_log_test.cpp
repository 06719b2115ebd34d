/*
 * Tests a scope's End line, its gating on log level, and the records handed to an installed
 * performance logger. The first test drives format_end_line directly with hand-built samples, so
 * each expected figure follows from that function's arithmetic alone. The others go through the
 * default logger, a quiet Logger, and the fake tasks module with a recording logger.
 */
#include "tasks/perf_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/testing/memory_stream.h"
#include "tasks/testing/fake_tasks_module.h"
#include "tasks/testing/log_recorder.h"
#include "tasks/testing/pool_testing.h"

namespace vrl::tasklib {
namespace {

using perfstats::thread_stats_snapshot;

// Builds a snapshot that has times only when both user and kernel are given, and cycles and I/O
// exactly as passed. The thread_times initializer puts kernel before user.
thread_stats_snapshot sample(std::optional<std::int64_t> user, std::optional<std::int64_t> kernel,
                             std::optional<std::uint64_t> cycles,
                             std::optional<platform::io_counters> io) {
  thread_stats_snapshot s;
  if (user && kernel) s.times = perfstats::thread_times{0, 0, *kernel, *user};
  s.cycles = cycles;
  s.io = io;
  return s;
}

platform::io_counters io(std::uint64_t rc, std::uint64_t rs, std::uint64_t wc, std::uint64_t ws) {
  return platform::io_counters{rc, rs, wc, ws};
}

// Second case: CpuU is (29999-10000)/10000 = 1 ms, CpuK is (39998-19999)/10000 = 1 ms and CpuT
// their sum, 2 ms. PIoWS is 10000/1024 = 9 kB, PIoRC is 9-5 = 4 and PIoWC is 4-1 = 3. Third case:
// the empty start_process means no I/O source, and 2.5 ms truncates to 2 ms.
TEST(PerfLogScope, TheEndLineCarriesWhatWasMeasuredAtBothEnds) {
  const auto none = std::nullopt;
  struct Case {
    thread_stats_snapshot start, end, start_process, end_process;
    std::uint64_t khz;
    std::int64_t elapsed_ns;
    const char* expected;
  } cases[] = {
      {sample(0, 0, 0, io(0, 0, 0, 0)),
       sample(100'000, 50'000, 14'000'000, io(0, 1000, 2, 4096)),
       {},
       {},
       1'000'000,
       120'000'000,
       "End: scan {CpuT: 15 ms, CpuU: 10 ms, CpuK: 5 ms, CpuC: 14 ms, TIoRS: 0 kB, TIoWS: 4 kB, "
       "TIoRC: 0, TIoWC: 2, elapsed: 120 ms}"},
      // Without I/O on the thread, the process counters; no clock rate, no cycles.
      {sample(10'000, 19'999, 0, none), sample(29'999, 39'998, 5'000, none),
       sample(none, none, none, io(5, 0, 1, 0)), sample(none, none, none, io(9, 2048, 4, 10'000)),
       0, 999'999,
       "End: scan {CpuT: 2 ms, CpuU: 1 ms, CpuK: 1 ms, PIoRS: 2 kB, PIoWS: 9 kB, PIoRC: 4, "
       "PIoWC: 3, elapsed: 0 ms}"},
      // Figures missing at either end are left out.
      {sample(none, none, none, none),
       sample(1, 1, 1, none),
       {},
       sample(none, none, none, io(1, 1, 1, 1)),
       1'000,
       2'500'000,
       "End: scan {elapsed: 2 ms}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(perflog::detail::format_end_line("scan", c.start, c.end, c.start_process,
                                               c.end_process, c.khz, c.elapsed_ns),
              c.expected);
}

// The first scope relies on the default logger having level 3 enabled, and the PIoRS check means
// the thread samples carry no I/O counters here, so process counters are used. The quiet logger's
// levels leave fnction disabled, so its stream stays empty.
TEST(PerfLogScope, WritesBeginAndEndOnlyWhenLevelThreeIsEnabled) {
  testing::LogRecorder recorder;
  { perflog::perf_log_scope scope(log::get_default_logger(), "support_fwk", "job"); }
  const std::vector<std::string> lines = recorder.taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "fnction support_fwk Begin: job");
  EXPECT_EQ(lines[1].rfind("fnction support_fwk End: job {", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("PIoRS: "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 4), " ms}") << lines[1];

  vrl::testing::MemoryStream stream;
  auto quiet = std::make_shared<log::Logger>();
  quiet->SetDebugOutputLevel(log::level_off);
  quiet->SetFileLevel(log::level::notice);
  quiet->SetStream(stream.file(), log::level::notice);
  { perflog::perf_log_scope scope(quiet, "support_fwk", "job"); }
  EXPECT_EQ(stream.text(), "");
}

// Keeps each record as the kind and the name, under a mutex so that reports from different threads
// do not interleave.
class RecordingPerformanceLogger : public performance_logger_ifc {
 public:
  void shutdown() override {}
  void log_performance(std::int32_t kind, const std::string& name, win::FILETIME, double, double,
                       double, const io_deltas*) override {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(std::to_string(kind) + " " + name);
  }
  std::mutex mutex;
  std::vector<std::string> records;
};

// Only "measured" is reported, as kind 2, because the other run has the excluded name. The scope
// with a null logger opens no record, and the explicit record reports as kind 5.
TEST(PerformanceRecords, EveryRunIsHandedToAnInstalledLoggerAndReleasesItsThreadEntry) {
  testing::install_fake_tasks_module();
  auto logger = std::make_shared<RecordingPerformanceLogger>();
  get_performance_logger_storage_module()->set_logger(logger);
  for (const char* name : {"measured", "@task queue"})
    testing::task_of(name, [] { return 0; })->run(true);
  {
    perflog::perf_log_scope scope(nullptr, "support_fwk", "unlogged");  // nothing without a logger
    log_performance_wrapper record(log_performance_wrapper::scope_kind, "scope");
  }
  // Uninstalling before the comparison means no further record is added to the vector while it is
  // read.
  get_performance_logger_storage_module()->set_logger(nullptr);
  EXPECT_EQ(logger->records, (std::vector<std::string>{"2 measured", "5 scope"}));
  // Every start sample was matched by its end: no thread entry is left.
  EXPECT_EQ(perfstats::ThreadStats::instance().size_ForTesting(), 0u);
}

}  // namespace
}  // namespace vrl::tasklib
