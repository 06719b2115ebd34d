// The network-status report's part with the notifier on a host with many
// links, as a container host has (veth pairs): the notifier made, started
// and walked for every network of at least "none", then dropped, as the
// report does. The first argument is the number of links, each with an
// address, a default route of its own and its network; the second, 1,
// gives each gateway an address at the far end, so that it answers when it
// is asked for; 0 leaves the gateways silent. Its cost should grow with the
// links and no faster (figures under "Network report speed" in the
// README). No settings file is read: no connectivity check host, as the
// default build has none.
//
// Needs root: the process moves into a network namespace of its own, with
// the far ends in a peer namespace; nothing leaves them, and the links go
// with the namespaces. Before each iteration (not timed) the neighbour
// tables are flushed, so that every gateway is asked for anew; each
// iteration has a registry store and network list stand-in of its own.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "netenv/monitor/adapter_network_event_notifier.h"
#include "netenv/nlm_standin.h"
#include "platform/network_list.h"
#include "platform/testing/registry_testing.h"
#include "platform/testing/temp_paths.h"
#include "testing/netns.h"

namespace {

using namespace vrl;
using namespace vrl::nevo;

std::string subnet(int n) {
  return "10." + std::to_string(100 + n / 250) + "." + std::to_string(n % 250) + ".";
}

bool write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

// `links` veth pairs: near end "vrl-r<N>" here with 10.<100 + N / 250>.
// <N % 250>.1/24 and a default route through .2 (metric 1000 + N), far end
// in the peer namespace, with .2 when the gateways answer.
class ReportLab {
 public:
  ReportLab(int links, bool answering) : links_(links), answering_(answering), scratch_("vrl-rl-") {
    std::string near, far;
    for (int n = 0; n < links; ++n) {
      const std::string a = "vrl-r" + std::to_string(n), b = "vrl-p" + std::to_string(n);
      near += "link add " + a + " type veth peer name " + b + " netns " +
              std::to_string(peer_.pid()) + "\n";
      near += "addr add " + subnet(n) + "1/24 dev " + a + "\n";
      near += "link set " + a + " up\n";
      if (answering) far += "addr add " + subnet(n) + "2/24 dev " + b + "\n";
      far += "link set " + b + " up\n";
    }
    std::string routes;
    for (int n = 0; n < links; ++n) {
      routes += "route add default via " + subnet(n) + "2 dev vrl-r" + std::to_string(n) +
                " metric " + std::to_string(1000 + n) + " onlink\n";
    }
    const std::string folder = scratch_.path();
    ok_ = !folder.empty() && peer_.ok() && write_file(folder + "/near", near) &&
          write_file(folder + "/far", far) && write_file(folder + "/routes", routes) &&
          testing::ip("-batch " + folder + "/near") && peer_.ip("-batch " + folder + "/far") &&
          testing::ip("-batch " + folder + "/routes");
  }
  bool ok() const { return ok_; }
  int links() const { return links_; }
  bool answering() const { return answering_; }
  // Every gateway unknown again.
  void forget_neighbours() {
    testing::ip("neigh flush all");
    peer_.ip("neigh flush all");
  }

 private:
  int links_;
  bool answering_;
  testing::ScratchFolder scratch_;
  testing::PeerNamespace peer_;
  bool ok_ = false;
};

// The lab of the benchmark's arguments, kept while they repeat: another
// one replaces it in a new namespace (the old links go with the old one).
ReportLab* lab(int links, bool answering, std::string& why) {
  static std::unique_ptr<ReportLab> made;
  if (made && made->links() == links && made->answering() == answering) return made.get();
  made.reset();
  if (::unshare(CLONE_NEWNET) != 0) {
    why = "needs root to make a network namespace";
    return nullptr;
  }
  if (!testing::ip("link set lo up")) {
    why = "iproute2 is missing";
    return nullptr;
  }
  made = std::make_unique<ReportLab>(links, answering);
  if (!made->ok()) {
    made.reset();
    why = "the links could not be made";
    return nullptr;
  }
  return made.get();
}

void BM_NetworkReport(benchmark::State& state) {
  std::string why;
  ReportLab* links = lab(static_cast<int>(state.range(0)), state.range(1) != 0, why);
  if (!links) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    links->forget_neighbours();
    registry_store::temporary_store store;
    const auto previous = platform::nlm::set_network_list_backend(make_nlm_standin());
    const auto begin = std::chrono::steady_clock::now();
    {
      auto notifier = create_adapter_network_event_notifier(nullptr, nullptr);
      notifier->start().unlock();
      listed = 0;
      notifier->for_each_profile(
          [&](const network_profile& p) {
            listed += 1;
            benchmark::DoNotOptimize(p.connections.size());
          },
          connectivity_e::NONE);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    platform::nlm::set_network_list_backend(previous);
  }
  // Each link's network is listed: a report that left them out is no faster.
  state.counters["networks"] = static_cast<double>(listed);
}
BENCHMARK(BM_NetworkReport)
    ->ArgNames({"links", "answering"})
    ->Args({50, 1})
    ->Args({200, 1})
    ->Args({400, 1})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({400, 0})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
