// The adapter and route managers on the rtnetlink backend, in network
// namespaces of the test's own: veth pairs whose far ends sit in a peer
// namespace.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "netenv/monitor/adapter_manager.h"
#include "netenv/monitor/mac_resolver.h"
#include "netenv/monitor/route_manager.h"
#include "netenv/monitor/testing/awaited_lines.h"
#include "netenv/monitor/testing/monitor_fakes.h"
#include "platform/netlink_identity.h"
#include "platform/testing/netlink_root_test_support.h"
#include "platform/unicode.h"
#include "tasks/task_processor.h"
#include "tasks/tasks_module.h"
#include "testing/link_storm.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

using Events = testing::AwaitedLines;

class AdapterEvents final : public adapter_change_handler {
 public:
  void on_adapter_changed(const adapter_record&, const adapter_record& n) override {
    events.add("changed " + describe(n));
  }
  void on_adapter_added(const adapter_record& r) override { events.add("added " + describe(r)); }
  void on_adapter_removed(const adapter_record& r) override {
    events.add("removed " + unicode::wide_to_utf8(r.friendly_name));
  }
  static std::string describe(const adapter_record& r) {
    std::string out = unicode::wide_to_utf8(r.friendly_name);
    out += r.is_connected ? " up" : " down";
    for (const auto& a : r.ipv4.addresses) out += " " + a.address.to_string();
    return out;
  }
  Events events;
};

std::shared_ptr<mac_resolver> make_resolver(const linux_backend_options& options = {}) {
  mac_resolver_options resolver_options;
  resolver_options.ip_helper = make_linux_ip_helper_backend(options);
  auto resolver = std::make_shared<mac_resolver>(nullptr, nullptr, resolver_options);
  resolver->initialize();
  return resolver;
}

TEST(AdapterManagerRoot, LinksAndAddressesComeChangeAndGo) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok());
    adapter_manager_options options;
    options.vpn = company_vpn_source{};
    adapter_manager manager(make_resolver(), nullptr, nullptr, options);
    AdapterEvents heard;
    const auto registration = manager.register_handler(heard);
    manager.start().unlock();
    CHECK_OR_RETURN(2, peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24"));
    CHECK_OR_RETURN(3, heard.events.await([](const std::string& l) {
      return l.rfind("added vrl-a", 0) == 0 || l.rfind("changed vrl-a", 0) == 0;
    }));
    CHECK_OR_RETURN(4, heard.events.await("changed vrl-a up 10.1.0.1"));
    CHECK_OR_RETURN(5, vrl::testing::ip("addr add 10.1.0.7/24 dev vrl-a"));
    CHECK_OR_RETURN(6, heard.events.await("changed vrl-a up 10.1.0.1 10.1.0.7"));
    CHECK_OR_RETURN(7, vrl::testing::ip("link set vrl-a down"));
    CHECK_OR_RETURN(8, heard.events.await("changed vrl-a down"));
    CHECK_OR_RETURN(9, vrl::testing::ip("link del vrl-a"));
    CHECK_OR_RETURN(10, heard.events.await("removed vrl-a"));
    CHECK_OR_RETURN(
        11, !manager.find_adapter_by_luid(0) && [&] {
          const auto lo = manager.find_adapter_by_luid(platform::netlink::interface_luid(24, 1));
          return lo && lo->adapter_type == 1 && lo->is_connected;
        }());
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(AdapterManagerRoot, ConvergesAfterAnOverrun) {
  const auto run = vrl::testing::run_in_private_network([] {
    linux_backend_options backend;
    backend.receive_buffer = 1024;
    adapter_manager_options options;
    options.ip_helper = make_linux_ip_helper_backend(backend);
    options.vpn = company_vpn_source{};
    adapter_manager manager(make_resolver(), nullptr, nullptr, options);
    AdapterEvents heard;
    const auto registration = manager.register_handler(heard);
    // Held while the burst happens: the readers' small buffers overflow.
    auto held = manager.start();
    for (int n = 1; n <= 60; ++n) {
      CHECK_OR_RETURN(1, vrl::testing::ip("addr add 10.77.0." + std::to_string(n) + "/32 dev lo"));
    }
    held.unlock();
    CHECK_OR_RETURN(2, heard.events.await([](const std::string& l) {
      return l.find("10.77.0.60") != std::string::npos;
    }));
    const auto lo = manager.find_adapter_by_luid(platform::netlink::interface_luid(24, 1));
    CHECK_OR_RETURN(3, lo && lo->ipv4.addresses.size() == 61);  // 127.0.0.1 and the burst
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

class RouteEvents final : public route_change_event_handler {
 public:
  void on_route_record_changed(const route_record& o, const route_record& n) override {
    events.add("changed " + o.m_next_hop.to_string() + " " + std::to_string(o.m_metric) + ">" +
               std::to_string(n.m_metric));
  }
  void on_route_record_added(const route_record& r) override {
    events.add("added " + r.m_next_hop.to_string() + " " + std::to_string(r.m_metric));
  }
  void on_route_record_deleted(const route_record& r) override {
    events.add("deleted " + r.m_next_hop.to_string() + " " + std::to_string(r.m_metric));
  }
  void on_best_default_route_changed(const route_record& r, std::uint16_t family) override {
    events.add("best " + std::to_string(family) + " " + r.m_next_hop.to_string());
  }
  Events events;
};

TEST(RouteManagerRoot, ALowerMetricRouteBecomesBestAndAMetricChangeIsAChange) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24") &&
                           peer.link("vrl-c", "10.2.0.1/24", "vrl-d", "10.2.0.2/24"));
    CHECK_OR_RETURN(2, vrl::testing::ip("route add default via 10.1.0.2 metric 100"));
    route_manager manager(make_resolver(), nullptr, nullptr, {});
    RouteEvents heard;
    const auto registration = manager.register_handler(heard);
    manager.start().unlock();
    {
      const auto best = manager.get_best_default_route(kAfInet);
      CHECK_OR_RETURN(3, best && best->m_next_hop == ip::addr::from_string("10.1.0.2"));
      // The gateway answered: its physical address is known by now or on request.
      const auto routes = manager.find_routes_by_luid(best->luid);
      CHECK_OR_RETURN(4, routes.begin() != routes.end());
    }
    CHECK_OR_RETURN(5, vrl::testing::ip("route add default via 10.2.0.2 metric 50"));
    CHECK_OR_RETURN(6, heard.events.await("added 10.2.0.2 50"));
    CHECK_OR_RETURN(7, heard.events.await("best 2 10.2.0.2"));
    // Linux keys a route by its metric: a new instance, then the old one goes.
    CHECK_OR_RETURN(8, vrl::testing::ip("route add default via 10.1.0.2 metric 10"));
    CHECK_OR_RETURN(9, vrl::testing::ip("route del default via 10.1.0.2 metric 100"));
    CHECK_OR_RETURN(10, heard.events.await("changed 10.1.0.2 100>10"));
    CHECK_OR_RETURN(11, heard.events.await("best 2 10.1.0.2"));
    const auto all = heard.events.all();
    CHECK_OR_RETURN(12, std::none_of(all.begin(), all.end(), [](const std::string& l) {
                      return l.rfind("deleted", 0) == 0;
                    }));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// ---- Storms of flapping links ------------------------------------------------

// Counts the reports of either manager; checks `done` now and after every
// report until it holds. It gives up only after 60 s without a report: a
// loaded machine follows a storm more slowly, not never.
class Reports final : public adapter_change_handler, public route_change_event_handler {
 public:
  void on_adapter_changed(const adapter_record&, const adapter_record&) override { note(); }
  void on_adapter_added(const adapter_record&) override { note(); }
  void on_adapter_removed(const adapter_record&) override { note(); }
  void on_route_record_changed(const route_record&, const route_record&) override { note(); }
  void on_route_record_added(const route_record&) override { note(); }
  void on_route_record_deleted(const route_record&) override { note(); }
  void on_best_default_route_changed(const route_record&, std::uint16_t) override { note(); }
  bool await(const std::function<bool(std::size_t reports)>& done) {
    std::unique_lock lock(mutex_);
    while (!done(count_)) {
      const std::size_t seen = count_;
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ != seen; }))
        return false;
    }
    return true;
  }

 private:
  void note() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Whether the manager holds every storm link up, with its address.
bool holds_the_storm_up(adapter_manager& manager, int links) {
  for (int n = 0; n < links; ++n) {
    const std::uint32_t index = ::if_nametoindex(vrl::testing::LinkStorm::near_name(n).c_str());
    const auto record = manager.find_adapter_by_luid(platform::netlink::interface_luid(6, index));
    if (!record || !record->is_connected || record->ipv4.addresses.size() != 1) return false;
  }
  return true;
}

TEST(AdapterManagerRoot, KeepsUpWithAStormAndIsDestroyedWithoutWaitingForItsEnd) {
  const auto run = vrl::testing::run_in_private_network([] {
    constexpr int kLinks = 200;
    vrl::testing::LinkStorm storm(kLinks);
    CHECK_OR_RETURN(1, storm.ok());
    adapter_manager_options options;
    options.vpn = company_vpn_source{};
    auto manager = std::make_unique<adapter_manager>(make_resolver(), nullptr, nullptr, options);
    Reports heard;
    auto registration = manager->register_handler(static_cast<adapter_change_handler&>(heard));
    manager->start().unlock();
    CHECK_OR_RETURN(2, holds_the_storm_up(*manager, kLinks));
    // A storm it follows (links that are back as they were by the next
    // reading make no report), then calm: it catches up with the kernel.
    CHECK_OR_RETURN(3, storm.start(kLinks, vrl::testing::LinkStorm::kLongerThanTheTest));
    CHECK_OR_RETURN(4, heard.await([](std::size_t n) { return n >= 20; }));
    storm.stop();
    storm.restore();
    CHECK_OR_RETURN(5,
                    heard.await([&](std::size_t) { return holds_the_storm_up(*manager, kLinks); }));
    // Destroyed in the middle of the next storm, which goes on after it.
    CHECK_OR_RETURN(6, storm.start(kLinks, vrl::testing::LinkStorm::kLongerThanTheTest));
    std::size_t before = 0;
    CHECK_OR_RETURN(7, heard.await([&](std::size_t n) {
      if (before == 0) before = n;
      return n >= before + 10;
    }));
    registration.reset();
    manager.reset();
    CHECK_OR_RETURN(8, storm.running());
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// The global processor's workers while it runs: the most at once, and the
// most of them running resolutions.
class PoolWatch {
 public:
  explicit PoolWatch(tasklib::task_processor& pool) : pool_(pool) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopped_) {
        lock.unlock();
        const std::size_t workers = pool_.worker_count_ForTesting();
        const auto names = pool_.running_task_names();
        const auto busy = static_cast<std::size_t>(
            std::count(names.begin(), names.end(), mac_resolver::task_name));
        lock.lock();
        most_workers_ = std::max(most_workers_, workers);
        most_busy_ = std::max(most_busy_, busy);
        stop_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopped_; });
      }
    });
  }
  ~PoolWatch() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stop_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }
  std::size_t most_workers() const { return most_workers_; }  // after stop()
  std::size_t most_busy() const { return most_busy_; }

 private:
  tasklib::task_processor& pool_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;
  std::size_t most_workers_ = 0;
  std::size_t most_busy_ = 0;
  std::thread watcher_;
};

// 200 links whose gateways never answer, flapping: the monitors ask for
// every gateway again and again (a failure is remembered for 1 s only).
// Every resolution ends while a monitor's lookup holds both tables, and
// the global processor grows by a few workers, none kept busy afterwards.
TEST(MacResolverRoot, AStormOfSilentGatewaysTakesAFewPoolWorkersAndGivesThemBack) {
  const auto run = vrl::testing::run_in_private_network([] {
    constexpr int kLinks = 200;
    vrl::testing::LinkStorm storm(kLinks);
    CHECK_OR_RETURN(1, storm.ok());
    auto* pool = dynamic_cast<tasklib::task_processor*>(tasklib::get_global_task_processor().get());
    CHECK_OR_RETURN(2, pool != nullptr && pool->name() == "global_task_proc");
    const std::size_t workers_before = pool->worker_count_ForTesting();
    mac_resolver_options resolver_options;
    resolver_options.ip_helper = make_linux_ip_helper_backend({});
    resolver_options.failure_memory = std::chrono::seconds(1);
    const std::size_t limit = resolver_options.running_limit;
    auto resolver = std::make_shared<mac_resolver>(nullptr, nullptr, resolver_options);
    resolver->initialize();
    PoolWatch watch(*pool);
    adapter_manager_options options;
    options.vpn = company_vpn_source{};
    auto adapters = std::make_unique<adapter_manager>(resolver, nullptr, nullptr, options);
    auto routes =
        std::make_unique<route_manager>(resolver, nullptr, nullptr, route_manager_options{});
    Reports heard;
    auto adapter_registration =
        adapters->register_handler(static_cast<adapter_change_handler&>(heard));
    auto route_registration =
        routes->register_handler(static_cast<route_change_event_handler&>(heard));
    adapters->start().unlock();
    routes->start().unlock();
    {
      // A lookup holding both tables (it asks for all 200 gateways first):
      // the managers' threads wait for it, the resolutions do not.
      const NET_LUID first = platform::netlink::interface_luid(
          6, ::if_nametoindex(vrl::testing::LinkStorm::near_name(0).c_str()));
      const auto adapter = adapters->find_adapter_by_luid(first);
      const auto held = routes->find_routes_by_luid(first);
      CHECK_OR_RETURN(3, adapter && held.owns_lock());
      CHECK_OR_RETURN(4, storm.start(kLinks, vrl::testing::LinkStorm::kLongerThanTheTest));
      CHECK_OR_RETURN(5, resolver->flush_ForTesting(std::chrono::seconds(60)));
    }
    // The managers follow the storm, asking again for gateways whose
    // failure is forgotten.
    CHECK_OR_RETURN(6, heard.await([](std::size_t n) { return n >= 400; }));
    storm.stop();
    CHECK_OR_RETURN(7, resolver->flush_ForTesting(std::chrono::seconds(60)));
    watch.stop();
    const auto names = pool->running_task_names();
    const auto busy_after = std::count(names.begin(), names.end(), mac_resolver::task_name);
    std::printf(
        "global_task_proc: %zu workers before, at most %zu during the storm (at most %zu "
        "resolutions at once, %zu allowed), %zu after, %zu of them running a resolution\n",
        workers_before, watch.most_workers(), watch.most_busy(),
        resolver->most_running_ForTesting(), pool->worker_count_ForTesting(),
        static_cast<std::size_t>(busy_after));
    std::fflush(stdout);
    CHECK_OR_RETURN(8, resolver->most_running_ForTesting() <= limit);
    // The pool wakes an idle worker for each task it is given, and on a
    // busy machine a worker ending its run may take that task first: the
    // pool may then start workers beyond those running resolutions. It
    // keeps 10 idle (those beyond leave after 10 s); a resolution that
    // held its worker while the link was probed would take it to its 30.
    const std::size_t kept_idle = tasklib::detail::std_priority_thread_policy().kept_idle_threads();
    CHECK_OR_RETURN(9, watch.most_workers() <= workers_before + kept_idle + limit);
    CHECK_OR_RETURN(10, busy_after == 0);
    adapter_registration.reset();
    route_registration.reset();
    adapters.reset();
    routes.reset();
    resolver.reset();
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// The manager's default routes, as "<gateway> <metric>", and the kernel's.
std::set<std::string> kept_routes(route_manager& manager, int links) {
  std::set<std::string> out;
  for (int n = 0; n < links; ++n) {
    const std::uint32_t index = ::if_nametoindex(vrl::testing::LinkStorm::near_name(n).c_str());
    const auto range = manager.find_routes_by_luid(platform::netlink::interface_luid(6, index));
    for (const auto& [luid, r] : range) {
      out.insert(r.m_next_hop.to_string() + " " + std::to_string(r.m_metric));
    }
  }
  return out;
}

std::set<std::string> storm_routes(int links) {
  std::set<std::string> out;
  for (int n = 0; n < links; ++n) {
    out.insert(vrl::testing::LinkStorm::gateway(n) + " " +
               std::to_string(vrl::testing::LinkStorm::metric(n)));
  }
  return out;
}

TEST(RouteManagerRoot, KeepsUpWithAStormOfRoutesFlushedWithTheirLinks) {
  const auto run = vrl::testing::run_in_private_network([] {
    constexpr int kLinks = 60;
    vrl::testing::LinkStorm storm(kLinks);
    CHECK_OR_RETURN(1, storm.ok());
    // Gateways that never answer would only slow the lookups down.
    auto manager = std::make_unique<route_manager>(std::make_shared<testing::TableResolver>(),
                                                   nullptr, nullptr, route_manager_options{});
    Reports heard;
    auto registration = manager->register_handler(static_cast<route_change_event_handler&>(heard));
    manager->start().unlock();
    CHECK_OR_RETURN(2, kept_routes(*manager, kLinks) == storm_routes(kLinks));
    // Half the links go down for good: their routes go without a message.
    std::set<std::string> expected;
    for (int n = 0; n < kLinks; ++n) {
      const std::string name = vrl::testing::LinkStorm::near_name(n);
      if (n % 2 == 0) {
        CHECK_OR_RETURN(3, vrl::testing::ip("link set " + name + " down"));
      } else {
        expected.insert(vrl::testing::LinkStorm::gateway(n) + " " +
                        std::to_string(vrl::testing::LinkStorm::metric(n)));
      }
    }
    CHECK_OR_RETURN(
        4, heard.await([&](std::size_t) { return kept_routes(*manager, kLinks) == expected; }));
    // A storm, then calm: every route back.
    CHECK_OR_RETURN(5, storm.start(kLinks, std::chrono::seconds(3)));
    storm.wait();
    storm.restore();
    CHECK_OR_RETURN(6, heard.await([&](std::size_t) {
      return kept_routes(*manager, kLinks) == storm_routes(kLinks);
    }));
    registration.reset();
    manager.reset();
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo
