// The round trip of a small task: submitted to the global pool, run on a
// worker, its result read back by the submitter; beside the same work on a
// plain pool of a mutex, a condition variable and a queue of functions, the
// least a pool can do.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tasks/task.h"
#include "tasks/tasks_module.h"

namespace {

using namespace vrl::tasklib;

void BM_GlobalPoolRoundTrip(benchmark::State& state) {
  const std::shared_ptr<task_processor_ifc> pool = get_global_task_processor();
  int n = 0;
  for (auto _ : state) {
    auto task = detail::make_task("small", [&n] { return ++n; });
    pool->submit(task->task_view(), 0);
    task->wait_for(duration::infinite());
    benchmark::DoNotOptimize(task->get_value());
  }
}
BENCHMARK(BM_GlobalPoolRoundTrip)->UseRealTime();

// Workers take functions from one queue under one mutex.
class PlainPool {
 public:
  explicit PlainPool(int threads) {
    for (int i = 0; i < threads; ++i)
      workers_.emplace_back([this] {
        for (;;) {
          std::function<void()> work;
          {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            work = std::move(queue_.front());
            queue_.pop_front();
          }
          work();
        }
      });
  }
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& w : workers_) w.join();
  }
  void submit(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

void BM_PlainPoolRoundTrip(benchmark::State& state) {
  PlainPool pool(4);
  int n = 0;
  for (auto _ : state) {
    std::packaged_task<int()> task([&n] { return ++n; });
    std::future<int> result = task.get_future();
    pool.submit([&task] { task(); });
    benchmark::DoNotOptimize(result.get());
  }
}
BENCHMARK(BM_PlainPoolRoundTrip)->UseRealTime();

}  // namespace
