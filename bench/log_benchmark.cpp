// Cost of logging: a level no sink takes (threshold tests only, no
// allocation), a record written to the log file, and one push and pop of the
// pending queue. Run from a Release build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/log/internal/pending_queue.h"
#include "core/log/logger.h"

namespace {

using namespace vrl::log;

constexpr source_record kSource = make_source("bench");

void DisabledStream(benchmark::State& state) {
  const auto logger = std::make_shared<Logger>();
  for (auto _ : state) log_stream(logger, level::debug, kSource) << "never formatted " << 42;
}
BENCHMARK(DisabledStream);

void DisabledWrite(benchmark::State& state) {
  const auto logger = std::make_shared<Logger>();
  for (auto _ : state) logger->Write(level::debug, kSource, "never written", 13);
}
BENCHMARK(DisabledWrite);

void WriteToFile(benchmark::State& state) {
  char pattern[] = "/tmp/vrl_log_bench_XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::wstring path = std::filesystem::path(dir + "/bench.log").wstring();
  {
    const auto logger = std::make_shared<Logger>();
    logger->OpenFile(path.c_str(), Logger::kDefaultMaxFileSize, level::info);
    const std::string text = "a record of a typical length, with a number " + std::to_string(42);
    for (auto _ : state) logger->Write(level::info, kSource, text.data(), text.size());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(WriteToFile);

void PendingQueuePushPop(benchmark::State& state) {
  internal::pending_queue<int> queue;
  int value = 0;
  int* out = nullptr;
  for (auto _ : state) {
    queue.push(&value);
    queue.pop(out);
  }
  benchmark::DoNotOptimize(out);
}
BENCHMARK(PendingQueuePushPop);

}  // namespace
