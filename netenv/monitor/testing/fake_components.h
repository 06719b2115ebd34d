// Test helper: the notifier's components as fakes over one shared table
// (fake_world). The test writes adapters, networks, routes and grades into
// the world and fires the components' events through it; the fakes deliver
// them through simple_notifier like the real components, so dropping a
// registration waits for a delivery in progress. The world outlives the
// components a failed start rebuilds, and counts what the notifier did.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "netenv/monitor/adapter_network_event_notifier.h"
#include "netenv/monitor/testing/monitor_fakes.h"

namespace vrl::nevo::testing {

// Declared ahead so fake_world can hold typed pointers to the live components before the template
// is defined.
template <typename Handler>
class fake_component;

struct fake_world {
  // Guards the tables; lookups hand it out as the components' reader lock.
  recursive_shared_lock table_lock;
  // Adapters are keyed and ordered by GUID, so a lookup by LUID scans them all.
  std::map<win::GUID, adapter_record, guid_less_t> adapters;
  std::vector<VrlWinNLMNetwork> networks;
  // put_route inserts under the route's LUID, and find_routes_by_luid reads them back with
  // equal_range.
  route_record_table routes;
  // An empty optional means that family has no best default route.
  std::optional<route_record> best_v4, best_v6;

  // Everything below is guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable changed;               // signalled on every adapter lookup
  std::map<std::string, connectivity_e> grades;  // by address text
  std::set<std::string> failing_checks;          // add_check throws for these
  std::vector<std::string> removed_checks;
  std::vector<std::string> added_checks;  // the addresses add_check was asked for
  // Called by add_check with the address, outside `mutex`, before it
  // answers; a test may hold the check (and the notifier's event) there.
  std::function<void(const std::string&)> on_add_check;
  // Called by remove_check with the address, outside `mutex`, once noted.
  std::function<void(const std::string&)> on_remove_check;
  // Counters the fakes raise; tests should read them through read() while component threads may
  // run.
  int adapter_lookups = 0;
  int rechecks = 0;
  int awaited_checks = 0;
  int builds = 0;  // component sets built
  int live_registrations = 0;
  int live_components = 0;
  std::string fail_start;  // "adapters", "networks", "routes" or "checker": throws once
  // The live components, for the events.
  fake_component<adapter_change_handler>* adapter_manager = nullptr;
  fake_component<network_list_change_handler>* network_list = nullptr;
  fake_component<route_change_event_handler>* route_manager = nullptr;
  fake_component<internet_connectivity_change_handler>* checker = nullptr;

  // A shared_ptr holding null still runs its deleter when its last owner goes. So
  // `live_registrations` falls once per registration, however often the handle was copied.
  std::shared_ptr<void> registration() {
    std::lock_guard lock(mutex);
    ++live_registrations;
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard relock(mutex);
      --live_registrations;
    });
  }
  // Throws only when `fail_start` names this component, and clears it first. So with "routes", the
  // first route manager start throws and the one after a rebuild succeeds.
  void maybe_fail(const char* component) {
    std::lock_guard lock(mutex);
    if (fail_start != component) return;
    fail_start.clear();
    throw std::runtime_error(std::string(component) + " cannot start");
  }
  // Copies a field under `mutex`, so a test can read counters and lists without racing the threads
  // that change them.
  template <typename T>
  T read(const T& field) {
    std::lock_guard lock(mutex);
    return field;
  }

  // Table changes without an event.
  void put_adapter(const adapter_record& a) {
    // Table writers take `table_lock` exclusively, so they wait for any reader lock a lookup has
    // handed out.
    std::lock_guard writer(table_lock);
    adapters[a.guid] = a;
  }
  void drop_adapter(const win::GUID& id) {
    std::lock_guard writer(table_lock);
    adapters.erase(id);
  }
  void put_route(const route_record& r) {
    std::lock_guard writer(table_lock);
    routes.emplace(r.luid, r);
  }
  void clear_routes() {
    std::lock_guard writer(table_lock);
    routes.clear();
  }
  // Family 23 writes the IPv6 slot; any other value writes the IPv4 one.
  void set_best(std::uint16_t family, std::optional<route_record> r) {
    std::lock_guard writer(table_lock);
    (family == 23 ? best_v6 : best_v4) = std::move(r);
  }
  // Grades are keyed by address text; add_check looks them up by the text of its source address.
  void set_grade(const char* address, connectivity_e grade) {
    std::lock_guard lock(mutex);
    grades[address] = grade;
  }

  // Events, delivered as the components deliver them.
  void adapter_added(const adapter_record& a);
  void adapter_removed(const adapter_record& a);
  void adapter_changed(const adapter_record& old_record, const adapter_record& new_record);
  void network_changes(const std::vector<VrlWinNLMChangeData>& batch);
  void route_added(const route_record& r);
  void route_deleted(const route_record& r);
  void route_changed(const route_record& old_record, const route_record& new_record);
  void best_route_changed(const route_record& r, std::uint16_t family);
  void connectivity_changed(const std::vector<connectivity_check_record>& changed,
                            const std::vector<connectivity_check_record>& all);
};

// One component's bookkeeping with the world: counted while it lives and
// found by the world's events through its slot.
template <typename Handler>
class fake_component {
 public:
  using slot_type = fake_component* fake_world::*;
  // Registers itself in the world's slot and counts itself, both under the world's mutex. The
  // destructor undoes both by setting the slot back to null.
  fake_component(std::shared_ptr<fake_world> world, slot_type slot)
      : world_(std::move(world)), slot_(slot) {
    std::lock_guard lock(world_->mutex);
    ++world_->live_components;
    (*world_).*slot_ = this;
  }
  ~fake_component() {
    std::lock_guard lock(world_->mutex);
    --world_->live_components;
    (*world_).*slot_ = nullptr;
  }
  // The notifier deliver fires events through; handlers reach it by calling register_handler.
  simple_notifier<Handler>& events() { return events_; }

 protected:
  // Chains the notifier's handle with the world's counter. The inner handle is reset first, so
  // `live_registrations` falls only after the notifier's drop has returned, and that drop waits
  // for a delivery in progress.
  std::shared_ptr<void> registered(Handler& handler) {
    auto inner = events_.register_handler(handler);
    auto outer = world_->registration();
    return std::shared_ptr<void>(nullptr, [inner, outer](void*) mutable {
      inner.reset();
      outer.reset();
    });
  }
  // Shared, so the world's tables and counters stay alive as long as any component does.
  const std::shared_ptr<fake_world> world_;
  // Each component's own lock, which start() hands back locked.
  std::mutex mutex_;

 private:
  const slot_type slot_;
  // Built with no logger and no trace channel.
  simple_notifier<Handler> events_{nullptr, nullptr};
};

class fake_adapter_manager final : public adapter_manager_intf,
                                   public fake_component<adapter_change_handler> {
 public:
  explicit fake_adapter_manager(std::shared_ptr<fake_world> world)
      : fake_component(std::move(world), &fake_world::adapter_manager) {}
  std::unique_lock<std::mutex> start() override {
    world_->maybe_fail("adapters");
    return std::unique_lock<std::mutex>(mutex_);
  }
  std::shared_ptr<void> register_handler(adapter_change_handler& h) override {
    return registered(h);
  }
  // Scans every adapter for a matching LUID under the table lock through find_locked; it yields
  // null when none matches.
  locked_ptr<const adapter_record> find_adapter_by_luid(NET_LUID luid) override {
    return find_locked<const adapter_record>(world_->table_lock, [&]() -> const adapter_record* {
      for (const auto& [id, a] : world_->adapters)
        if (a.luid == luid) return &a;
      return nullptr;
    });
  }
  // Counts the lookup even for an unknown GUID, and signals `changed` after releasing `mutex`, so
  // a waiting test can act on the new count.
  locked_ptr<const adapter_record> find_adapter_by_guid(const win::GUID& guid) override {
    {
      std::lock_guard lock(world_->mutex);
      ++world_->adapter_lookups;
    }
    world_->changed.notify_all();
    return find_locked<const adapter_record>(world_->table_lock, [&]() -> const adapter_record* {
      const auto found = world_->adapters.find(guid);
      return found == world_->adapters.end() ? nullptr : &found->second;
    });
  }
};

class fake_network_list_manager final : public network_list_manager_intf,
                                        public fake_component<network_list_change_handler> {
 public:
  explicit fake_network_list_manager(std::shared_ptr<fake_world> world)
      : fake_component(std::move(world), &fake_world::network_list) {}
  std::unique_lock<std::mutex> start(const std::vector<VrlWinNLMNetwork>&) override {
    world_->maybe_fail("networks");
    return std::unique_lock<std::mutex>(mutex_);
  }
  std::shared_ptr<void> register_handler(network_list_change_handler& h) override {
    return registered(h);
  }
  // Both flags are ignored; the result is a copy taken under the shared table lock.
  std::vector<VrlWinNLMNetwork> list_networks(bool, bool) override {
    std::shared_lock reader(world_->table_lock);
    return world_->networks;
  }
  std::vector<VrlWinNLMNetwork> list_networks_or_throw(bool) override {
    return list_networks(false, false);
  }
  // With no matching ID, a default-constructed network is returned instead of throwing.
  VrlWinNLMNetwork get_network(const win::GUID& id) override {
    std::shared_lock reader(world_->table_lock);
    for (const auto& n : world_->networks)
      if (n.m_NetID == id) return n;
    return VrlWinNLMNetwork();
  }
  // The category is narrowed to 8 bits. An unknown ID throws out_of_range from network(), and the
  // lock_guard releases the table lock as the exception leaves.
  void set_network_category(const win::GUID& id, std::uint32_t category) override {
    std::lock_guard writer(world_->table_lock);
    network(id).m_Category = static_cast<std::uint8_t>(category);
  }
  void set_network_name(const win::GUID& id, const std::wstring& name) override {
    std::lock_guard writer(world_->table_lock);
    network(id).m_Name = name;
  }

 private:
  // Callers hold `table_lock` exclusively; it throws instead of adding a network.
  VrlWinNLMNetwork& network(const win::GUID& id) {
    for (auto& n : world_->networks)
      if (n.m_NetID == id) return n;
    throw std::out_of_range("no such network");
  }
};

class fake_route_manager final : public route_manager_intf,
                                 public fake_component<route_change_event_handler> {
 public:
  explicit fake_route_manager(std::shared_ptr<fake_world> world)
      : fake_component(std::move(world), &fake_world::route_manager) {}
  std::unique_lock<std::mutex> start() override {
    world_->maybe_fail("routes");
    return std::unique_lock<std::mutex>(mutex_);
  }
  std::shared_ptr<void> register_handler(route_change_event_handler& h) override {
    return registered(h);
  }
  // The shared lock is taken here by hand and passed, with the range, into locked_route_range.
  locked_route_range find_routes_by_luid(const NET_LUID& luid) override {
    world_->table_lock.lock_shared();
    const auto [begin, end] = world_->routes.equal_range(luid);
    return locked_route_range(begin, end, world_->table_lock);
  }
  locked_ptr<const route_record> get_best_default_route_v6(bool) override {
    return find_locked<const route_record>(
        world_->table_lock, [&] { return world_->best_v6 ? &*world_->best_v6 : nullptr; });
  }
  locked_ptr<const route_record> get_best_default_route_v4(bool) override {
    return find_locked<const route_record>(
        world_->table_lock, [&] { return world_->best_v4 ? &*world_->best_v4 : nullptr; });
  }
  // Family 23 asks for the IPv6 best route; every other value asks for IPv4.
  locked_ptr<const route_record> get_best_default_route(std::uint16_t family) override {
    return family == 23 ? get_best_default_route_v6(false) : get_best_default_route_v4(false);
  }
};

class fake_checker final : public internet_connectivity_checker_intf,
                           public fake_component<internet_connectivity_change_handler> {
 public:
  explicit fake_checker(std::shared_ptr<fake_world> world)
      : fake_component(std::move(world), &fake_world::checker) {}
  std::shared_ptr<void> register_handler(internet_connectivity_change_handler& h) override {
    return registered(h);
  }
  // Fails first if the world asks it to, then returns its recursive lock held.
  std::unique_lock<std::recursive_mutex> start() override {
    world_->maybe_fail("checker");
    return std::unique_lock<std::recursive_mutex>(lock_);
  }
  // The world's grade of the address; NONE for link-local ones, else `initial`.
  connectivity_e add_check(const win::GUID&, const ip::addr& source,
                           connectivity_e initial) override {
    // Order matters: the address is noted, then the hook runs outside `mutex` so a test can block
    // here without stalling other fakes. Only after that do failing checks throw, then grades
    // answer, then a link-local address without a grade gets NONE, and otherwise the caller's
    // `initial` is returned.
    const std::string text = source.to_string();
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(world_->mutex);
      world_->added_checks.push_back(text);
      hook = world_->on_add_check;
    }
    if (hook) hook(text);
    std::lock_guard lock(world_->mutex);
    if (world_->failing_checks.contains(text)) throw std::runtime_error("check failed: " + text);
    if (const auto found = world_->grades.find(text); found != world_->grades.end())
      return found->second;
    if (internet_connectivity_checker::is_link_local(source)) return connectivity_e::NONE;
    return initial;
  }
  // The synchronous check answers as add_check would, with the prior grade as the fallback.
  connectivity_e check_connectivity(execution::synchronous, const win::GUID& adapter,
                                    const ip::addr& source, connectivity_e prior) override {
    return add_check(adapter, source, prior);
  }
  // Without a prior grade, LOCAL_NETWORK is the fallback for an address the world does not grade.
  connectivity_e check_connectivity(const win::GUID& adapter, const ip::addr& source) override {
    return add_check(adapter, source, connectivity_e::LOCAL_NETWORK);
  }
  void remove_check(const ip::addr& source) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(world_->mutex);
      // The address is noted before the hook runs, so a hook that blocks still leaves the removal
      // visible.
      world_->removed_checks.push_back(source.to_string());
      hook = world_->on_remove_check;
    }
    if (hook) hook(source.to_string());
  }
  void recheck_all() override {
    std::lock_guard lock(world_->mutex);
    ++world_->rechecks;
  }
  void disable() override {}
  check_refusals refusals() override { return {}; }
  // The world's grades are the checks' answers already.
  bool await_checks(std::chrono::steady_clock::time_point, const std::function<bool()>&) override {
    std::lock_guard lock(world_->mutex);
    ++world_->awaited_checks;
    return true;
  }

 private:
  std::recursive_mutex lock_;
};

// The notifier's factory operations, handing out the fakes.
class fake_components final : public notifier_components {
 public:
  // Keeps the world so every component set it builds, including those rebuilt after a failed
  // start, shares the same tables.
  explicit fake_components(std::shared_ptr<fake_world> world) : world_(std::move(world)) {}
  std::shared_ptr<mac_resolver_intf> create_mac_resolver(std::shared_ptr<log::ILogger>,
                                                         log::trace_channel*) override {
    std::lock_guard lock(world_->mutex);
    // A set counts as built when its mac resolver is created; the other create calls do not count.
    ++world_->builds;
    return std::make_shared<TableResolver>();
  }
  std::unique_ptr<adapter_manager_intf> create_adapter_manager(std::shared_ptr<mac_resolver_intf>,
                                                               std::shared_ptr<log::ILogger>,
                                                               log::trace_channel*) override {
    return std::make_unique<fake_adapter_manager>(world_);
  }
  std::unique_ptr<network_list_manager_intf> create_network_list_manager(
      std::shared_ptr<log::ILogger>, log::trace_channel*) override {
    return std::make_unique<fake_network_list_manager>(world_);
  }
  std::unique_ptr<route_manager_intf> create_route_manager(std::shared_ptr<mac_resolver_intf>,
                                                           std::shared_ptr<log::ILogger>,
                                                           log::trace_channel*) override {
    return std::make_unique<fake_route_manager>(world_);
  }
  std::unique_ptr<internet_connectivity_checker_intf> create_connectivity_checker(
      std::shared_ptr<log::ILogger>, log::trace_channel*) override {
    return std::make_unique<fake_checker>(world_);
  }

 private:
  std::shared_ptr<fake_world> world_;
};

// Delivery: the component is looked up under the world's mutex; tests do
// not destroy it while they fire (except through the notifier's own
// destruction, which waits for the delivery).
template <typename Component, typename Fire>
void deliver(fake_world& world, Component* fake_world::*slot, Fire&& fire) {
  // The slot is copied under `mutex` and fired outside it. A handler that calls back into the
  // world, such as find_adapter_by_guid which locks `mutex`, would otherwise deadlock on the
  // non-recursive mutex.
  Component* component;
  {
    std::lock_guard lock(world.mutex);
    component = world.*slot;
  }
  // Without a live component the event is dropped, though the table change before it has already
  // been made.
  if (component != nullptr) fire(component->events());
}

// The table is updated before delivery, so a handler that looks the adapter up sees the new
// record.
inline void fake_world::adapter_added(const adapter_record& a) {
  put_adapter(a);
  deliver(*this, &fake_world::adapter_manager,
          [&](auto& e) { e.notify(&adapter_change_handler::on_adapter_added, a); });
}
inline void fake_world::adapter_removed(const adapter_record& a) {
  drop_adapter(a.guid);
  deliver(*this, &fake_world::adapter_manager,
          [&](auto& e) { e.notify(&adapter_change_handler::on_adapter_removed, a); });
}
inline void fake_world::adapter_changed(const adapter_record& old_record,
                                        const adapter_record& new_record) {
  put_adapter(new_record);
  deliver(*this, &fake_world::adapter_manager, [&](auto& e) {
    e.notify(&adapter_change_handler::on_adapter_changed, old_record, new_record);
  });
}
inline void fake_world::network_changes(const std::vector<VrlWinNLMChangeData>& batch) {
  deliver(*this, &fake_world::network_list,
          [&](auto& e) { e.notify(&network_list_change_handler::on_network_changes, batch); });
}
inline void fake_world::route_added(const route_record& r) {
  put_route(r);
  deliver(*this, &fake_world::route_manager,
          [&](auto& e) { e.notify(&route_change_event_handler::on_route_record_added, r); });
}
// Removes every stored route with the same identity regardless of metric. The write lock is
// released before delivery, so handlers can read the table.
inline void fake_world::route_deleted(const route_record& r) {
  {
    std::lock_guard writer(table_lock);
    for (auto it = routes.begin(); it != routes.end();) {
      // erase returns the next iterator, so the loop stays valid after each removal.
      it = same_route(it->second, r) ? routes.erase(it) : std::next(it);
    }
  }
  deliver(*this, &fake_world::route_manager,
          [&](auto& e) { e.notify(&route_change_event_handler::on_route_record_deleted, r); });
}
inline void fake_world::route_changed(const route_record& old_record,
                                      const route_record& new_record) {
  {
    std::lock_guard writer(table_lock);
    // Each stored route matching the old identity is overwritten with the whole new record.
    for (auto& [luid, r] : routes)
      if (same_route(r, old_record)) r = new_record;
  }
  deliver(*this, &fake_world::route_manager, [&](auto& e) {
    e.notify(&route_change_event_handler::on_route_record_changed, old_record, new_record);
  });
}
inline void fake_world::best_route_changed(const route_record& r, std::uint16_t family) {
  // A record of family 0, such as a default one, clears that family's best route; the event is
  // still delivered with it.
  set_best(family, r.family() == 0 ? std::nullopt : std::optional<route_record>(r));
  deliver(*this, &fake_world::route_manager, [&](auto& e) {
    e.notify(&route_change_event_handler::on_best_default_route_changed, r, family);
  });
}
inline void fake_world::connectivity_changed(const std::vector<connectivity_check_record>& changed,
                                             const std::vector<connectivity_check_record>& all) {
  // Grades are taken from `all` first, so a check the handler starts gets the new answers.
  for (const auto& r : all) set_grade(r.m_source_ip.to_string().c_str(), r.m_connectivity);
  // The reference lists point into `changed` and `all`, which outlive the synchronous notify
  // below.
  connectivity_record_refs changed_refs(changed.begin(), changed.end());
  connectivity_record_refs all_refs(all.begin(), all.end());
  deliver(*this, &fake_world::checker, [&](auto& e) {
    e.notify(&internet_connectivity_change_handler::on_connectivity_changed, changed_refs,
             all_refs);
  });
}

}  // namespace vrl::nevo::testing
