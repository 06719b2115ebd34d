// Destroying the network monitors while 200 or 400 links flap (the first
// argument): how long their last owner waits (the goal is under a second),
// the notifier with every monitor and the adapter manager alone. The
// notifier's second argument, 1, gives the links gateways of known physical
// address, so that their networks are identified and their signatures
// stored. Needs root: the process moves into a network namespace of its own
// for each storm, where the links are made and flap; nothing leaves it, and
// the links go with the namespace. Each iteration starts the monitors, lets
// the storm reach them and times the destruction alone.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "netenv/monitor/adapter_manager.h"
#include "netenv/monitor/adapter_network_event_notifier.h"
#include "netenv/monitor/mac_resolver.h"
#include "netenv/nlm_standin.h"
#include "platform/network_list.h"
#include "platform/testing/registry_testing.h"
#include "testing/link_storm.h"
#include "testing/netns.h"

namespace {

using namespace vrl;
using namespace vrl::nevo;
// A namespace of `links` links, kept while the benchmarks ask for that
// storm: another one drops it (the storm's child and files go, and the
// links with the namespace once the process has moved into a new one).
testing::LinkStorm* storm(int links, bool known_gateways, std::string& why) {
  static std::unique_ptr<testing::LinkStorm> made;
  static bool made_known = false;
  if (made && made->count() == links && made_known == known_gateways) return made.get();
  made.reset();
  made_known = known_gateways;
  if (::unshare(CLONE_NEWNET) != 0) {
    why = "needs root to make a network namespace";
    return nullptr;
  }
  if (!testing::ip("link set lo up")) {
    why = "iproute2 is missing";
    return nullptr;
  }
  made = std::make_unique<testing::LinkStorm>(links, known_gateways);
  if (!made->ok()) {
    made.reset();
    why = "the links could not be made";
    return nullptr;
  }
  return made.get();
}

// Signalled at the first report that reaches it.
class FirstReport {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    reached_ = true;
    changed_.notify_all();
  }
  bool await() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return reached_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
};

struct AdapterReports final : adapter_change_handler {
  FirstReport* first = nullptr;
  void on_adapter_changed(const adapter_record&, const adapter_record&) override { first->note(); }
  void on_adapter_added(const adapter_record&) override { first->note(); }
  void on_adapter_removed(const adapter_record&) override { first->note(); }
};

struct NetworkReports final : adapter_network_change_handler {
  FirstReport* first = nullptr;
  void on_network_changed(const network_profile&, std::uint32_t, const win::GUID&) override {
    first->note();
  }
  void on_network_added(const network_profile&) override { first->note(); }
  void on_network_removed(const network_profile&) override { first->note(); }
  void on_temporary_network_added(const network_profile&) override { first->note(); }
  void on_temporary_network_removed(const network_profile&) override { first->note(); }
};

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Starts the monitors with `start` (which gives them, owned, and hands
// their handler's first report), lets the storm reach them and times their
// destruction. `before_storm` runs in the storm's namespace while its links
// are still; false skips the run with `what`.
template <typename Start, typename Before>
void destroy_during_a_storm(benchmark::State& state, const char* what, Start&& start,
                            Before&& before_storm) {
  const int count = static_cast<int>(state.range(0));
  const bool known_gateways = state.range(1) != 0;
  std::string why;
  auto* links = storm(count, known_gateways, why);
  if (!links) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (!before_storm()) {
    state.SkipWithError(what);
    return;
  }
  links->start(count, std::chrono::seconds(300));
  double longest = 0;
  for (auto _ : state) {
    FirstReport first;
    std::shared_ptr<void> monitors = start(first);
    if (!first.await()) {
      state.SkipWithError(what);
      break;
    }
    const auto begin = std::chrono::steady_clock::now();
    monitors.reset();
    const double took = seconds_since(begin);
    state.SetIterationTime(took);
    longest = std::max(longest, took);
  }
  // The mean hides a slow teardown among quick ones.
  state.counters["longest_ms"] = longest * 1000;
  links->stop();
  links->restore();
}

// An owner and the registration of its handler, dropped first.
template <typename Owner, typename Handler>
struct registered {
  Handler heard;
  std::unique_ptr<Owner> owner;
  std::shared_ptr<void> registration;
  ~registered() { registration.reset(); }
};

void BM_AdapterManagerDestroyedDuringAStorm(benchmark::State& state) {
  destroy_during_a_storm(
      state, "the storm did not reach the manager",
      [](FirstReport& first) {
        adapter_manager_options options;
        options.vpn = company_vpn_source{};
        auto resolver = std::make_shared<mac_resolver>(nullptr, nullptr);
        resolver->initialize();
        auto made = std::make_shared<registered<adapter_manager, AdapterReports>>();
        made->heard.first = &first;
        made->owner = std::make_unique<adapter_manager>(resolver, nullptr, nullptr, options);
        made->registration = made->owner->register_handler(made->heard);
        made->owner->start().unlock();
        return std::shared_ptr<void>(made);
      },
      [] { return true; });
}
BENCHMARK(BM_AdapterManagerDestroyedDuringAStorm)
    ->Args({200, 0})
    ->Args({400, 0})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_NotifierDestroyedDuringAStorm(benchmark::State& state) {
  // The stand-in stores networks in the registry: a store of the run's own.
  registry_store::temporary_store store;
  const auto previous = platform::nlm::set_network_list_backend(make_nlm_standin());
  destroy_during_a_storm(
      state, "the storm did not reach the notifier, or the stand-in did not open",
      [](FirstReport& first) {
        auto made =
            std::make_shared<registered<adapter_network_event_notifier_intf, NetworkReports>>();
        made->heard.first = &first;
        made->owner = create_adapter_network_event_notifier(nullptr, nullptr);
        made->registration = made->owner->register_handler(made->heard);
        made->owner->start().unlock();
        return std::shared_ptr<void>(made);
      },
      [] {
        // Opened (its sources and its first reading) before the links flap:
        // a reading during the storm may fail, and the run would end there.
        std::shared_ptr<platform::nlm::IService> service;
        return platform::nlm::open_service(platform::nlm::kNlaServiceName, &service) == 0;
      });
  platform::nlm::set_network_list_backend(previous);
}
BENCHMARK(BM_NotifierDestroyedDuringAStorm)
    ->Args({200, 0})
    ->Args({400, 0})
    ->Args({200, 1})
    ->Args({400, 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
