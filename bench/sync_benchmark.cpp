// The waitable objects of platform/sync.h: what a signal and a wake-up cost
// across two threads, and a wait over the largest list.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/win32.h"

namespace {

using vrl::platform::basic_shared_handle;

void BM_SignalAndWakeAcrossThreads(benchmark::State& state) {
  const basic_shared_handle ping = vrl::platform::create_event(false, false);
  const basic_shared_handle pong = vrl::platform::create_event(false, false);
  const basic_shared_handle stop = vrl::platform::create_event(true, false);
  // The echo thread answers each ping with a pong; a wait_any result other than 0 (ping) ends it.
  std::thread echo([&] {
    const basic_shared_handle both[] = {ping, stop};
    while (vrl::platform::wait_any(both, vrl::win::INFINITE) == 0) vrl::platform::set_event(pong);
  });
  // Each iteration is one round trip: two signals and two cross-thread wake-ups.
  for (auto _ : state) {
    vrl::platform::set_event(ping);
    vrl::platform::wait_one(pong, vrl::win::INFINITE);
  }
  // Without this, the echo thread would wait forever and join would never return.
  vrl::platform::set_event(stop);
  echo.join();
}
BENCHMARK(BM_SignalAndWakeAcrossThreads);

void BM_WaitAnyOverSixtyFourWithTheLastSignalled(benchmark::State& state) {
  std::vector<basic_shared_handle> events;
  // Only the 64th event starts signalled, so a scan in list order passes all the others first.
  for (int i = 0; i < 64; ++i) events.push_back(vrl::platform::create_event(true, i == 63));
  // A zero timeout means the wait never blocks.
  for (auto _ : state) benchmark::DoNotOptimize(vrl::platform::wait_any(events, 0));
}
BENCHMARK(BM_WaitAnyOverSixtyFourWithTheLastSignalled);

void BM_CreateEvent(benchmark::State& state) {
  // The returned handle is a temporary, so its destruction is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(vrl::platform::create_event(true, false));
}
BENCHMARK(BM_CreateEvent);

}  // namespace
