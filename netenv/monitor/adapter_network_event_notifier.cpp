/*
 * Keeps a model of network profiles and the adapter connections under them, fed by events from
 * four components: an adapter manager, a network list manager, a route manager and a connectivity
 * checker. The notifier builds these components through notifier_components and registers itself
 * as a handler of each. start() starts the components in a fixed order, builds the first profiles
 * from one read of the network list and picks a preferred profile per address family from the best
 * default route. Each later event takes the notifier mutex and then the model's writer lock,
 * records every touched profile with a snapshot of its earlier state in a change set, and queues
 * handler calls. Those calls are published after the writer lock is released, with the latest
 * preferred-profile and overall-connectivity calls sent last. Destruction sets the stop flag
 * first, wakes any wait for an adapter, and drops the registrations before the components.
 */
#include "netenv/monitor/adapter_network_event_notifier.h"

#include <cxxabi.h>
#include <json/json.h>

#include <algorithm>
#include <exception>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/exceptions.h"
#include "core/text/text.h"
#include "netenv/id_text.h"
#include "netenv/monitor/internal/profile_model.h"
#include "netenv/monitor/internal/start_cancel.h"
#include "netenv/monitor/json_forms.h"
#include "netenv/monitor/mac_resolver.h"
#include "netenv/storage_exceptions.h"

namespace vrl::nevo {

using profile_model::better_than;
using profile_model::is_best;
using profile_model::profile_connectivity;
using profile_model::route_from;
using profile_model::same_route;

namespace {

// Trace sites passed to trace_at and trace_lazy below, each together with a level.
constexpr trace_site kCreate, kCreated, kDestroy, kStart, kAlreadyStarted, kStarted, kStartFailed,
    kRebuildFailed, kDuplicateNetwork, kHandlerQuiet, kHandlerError, kHandlerStl, kHandlerUnknown,
    kEvent, kEventJson, kEventLocked, kNoConnection, kAdapterBack, kNetworkBatch, kNetworkChange,
    kNetworkChangeJson, kUnknownConnection, kAdapterTimeout, kStopping, kUnknownNetwork,
    kUnknownAdapter, kPublish, kPublishPreferred, kModelProfile, kModelPreferred, kModelOverall,
    kNoPreferredProfile, kConnectivityJson, kOverallJson, kDescription;

// Short aliases for the two family values, used to pick members and loop over both families.
constexpr std::uint16_t kIPv4 = ip::addr::kIPv4;
constexpr std::uint16_t kIPv6 = ip::addr::kIPv6;

// Any value other than IPv6 maps to IPv4, including 0. For example, family_of(0) yields kIPv4, so
// callers that must treat 0 as "no family" check for it before calling.
std::uint16_t family_of(std::uint16_t family) noexcept { return family == kIPv6 ? kIPv6 : kIPv4; }

// Renders one check record as compact JSON (adapter GUID, grade text, source address) for the
// trace in on_connectivity_changed.
std::string connectivity_record_json(const connectivity_check_record& r) {
  Json::Value v(Json::objectValue);
  v["m_adapter_name"] = guid_to_string(r.m_adapter_name);
  v["m_connectivity"] = connectivity_to_string(static_cast<std::uint32_t>(r.m_connectivity));
  v["m_source_ip"] = r.m_source_ip.to_string();
  return json_to_compact_string(v);
}

// Appends the address of every element of `from` that `to` does not contain, and returns whether
// any was appended. It never clears `lost`, so on_adapter_changed's paired calls gather the IPv4
// and IPv6 results into one vector. Swapping the sets gives the added addresses instead of the
// lost ones.
template <typename Set>
bool lost_addresses(const Set& from, const Set& to, std::vector<ip::addr>& lost) {
  bool any = false;
  for (const auto& info : from) {
    if (!to.contains(info)) {
      lost.push_back(info.address);
      any = true;
    }
  }
  return any;
}

// The route choice's view of the route manager.
class manager_routes final : public profile_model::route_source {
 public:
  explicit manager_routes(route_manager_intf& manager) : manager_(manager) {}

  std::optional<route_record> best_default_route(std::uint16_t family) override {
    const auto best = manager_.get_best_default_route(family);
    // A best route whose family() is 0 is reported as no route.
    if (!best || best->family() == 0) return std::nullopt;
    return *best;
  }
  void for_each_route(NET_LUID luid,
                      const std::function<void(const route_record&)>& each) override {
    // The routes come back keyed; only the records are passed on, in the map's order.
    const auto routes = manager_.find_routes_by_luid(luid);
    for (const auto& [key, record] : routes) each(record);
  }

 private:
  route_manager_intf& manager_;
};

// Factory types with no members of their own, so their create calls run the base factories' code.
struct system_adapter_managers final : adapter_manager::factory {};
struct system_route_managers final : route_manager::factory {};
struct system_checkers final : internet_connectivity_checker::factory {};

}  // namespace

// --- components ------------------------------------------------------------

std::shared_ptr<mac_resolver_intf> notifier_components::create_mac_resolver(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  // The resolver shares the factory's single ip_helper backend and is initialized before anyone
  // gets it. build_components passes this one resolver to both the adapter manager and the route
  // manager.
  mac_resolver_options options;
  options.ip_helper = ip_helper();
  auto resolver = std::make_shared<mac_resolver>(std::move(logger), channel, std::move(options));
  resolver->initialize();
  return resolver;
}

// Builds the adapter manager through the factory type, sharing the same ip_helper backend as the
// other components.
std::unique_ptr<adapter_manager_intf> notifier_components::create_adapter_manager(
    std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
    log::trace_channel* channel) {
  system_adapter_managers factory;
  adapter_manager_options options;
  options.ip_helper = ip_helper();
  return factory.create(std::move(resolver), std::move(logger), channel, std::move(options));
}

std::unique_ptr<network_list_manager_intf> notifier_components::create_network_list_manager(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  return std::make_unique<network_list_manager>(std::move(logger), channel);
}

// Built like the adapter manager and given the same resolver.
std::unique_ptr<route_manager_intf> notifier_components::create_route_manager(
    std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
    log::trace_channel* channel) {
  system_route_managers factory;
  route_manager_options options;
  options.ip_helper = ip_helper();
  return factory.create(std::move(resolver), std::move(logger), channel, std::move(options));
}

std::unique_ptr<internet_connectivity_checker_intf>
notifier_components::create_connectivity_checker(std::shared_ptr<log::ILogger> logger,
                                                 log::trace_channel* channel) {
  system_checkers factory;
  return factory.create_connectivity_checker(std::move(logger), channel);
}

// Made on first use under the mutex, then returned to every later caller. As a result, all
// components built by one notifier_components share one backend.
std::shared_ptr<ip_helper_backend> notifier_components::ip_helper() {
  std::lock_guard lock(ip_helper_mutex_);
  if (!ip_helper_) ip_helper_ = make_linux_ip_helper_backend();
  return ip_helper_;
}

// Builds a notifier from a logger and a channel only; the remaining constructor arguments come
// from its declaration.
std::unique_ptr<adapter_network_event_notifier_intf> create_adapter_network_event_notifier(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  return std::make_unique<adapter_network_event_notifier>(std::move(logger), channel);
}

// --- construction, start, destruction --------------------------------------

adapter_network_event_notifier::adapter_network_event_notifier(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
    std::shared_ptr<notifier_components> components, notifier_options options)
    : logging_base(logger, "nevo"),
      channel_(channel),
      logger_(std::move(logger)),
      factory_(components ? std::move(components) : std::make_shared<notifier_components>()),
      options_(options),
      names_(logger_, channel),
      signatures_(logger_, channel) {
  // Components are built in the constructor, so find_adapter and the set_network_* calls work
  // before start. A throw from build_components leaves the constructor.
  trace_at(channel_, kCreate, 4);
  build_components();
  trace_at(channel_, kCreated, 4);
}

// The resolver is made first because both managers take it; the registrations are made last
// because each needs its component in place.
void adapter_network_event_notifier::build_components() {
  auto resolver = factory_->create_mac_resolver(logger_, channel_);
  auto adapters = factory_->create_adapter_manager(resolver, logger_, channel_);
  auto networks = factory_->create_network_list_manager(logger_, channel_);
  auto routes = factory_->create_route_manager(resolver, logger_, channel_);
  auto checker = factory_->create_connectivity_checker(logger_, channel_);
  // Declared after the components, so a failure drops them first.
  auto adapter_registration = adapters->register_handler(*this);
  auto network_list_registration = networks->register_handler(*this);
  auto route_registration = routes->register_handler(*this);
  auto checker_registration = checker->register_handler(*this);
  // Members are assigned only after all four registrations succeeded. So a throw above leaves the
  // members as they were: null after release_components, as fail_start calls it.
  adapter_manager_ = std::move(adapters);
  network_list_manager_ = std::move(networks);
  route_manager_ = std::move(routes);
  checker_ = std::move(checker);
  adapter_registration_ = std::move(adapter_registration);
  network_list_registration_ = std::move(network_list_registration);
  route_registration_ = std::move(route_registration);
  checker_registration_ = std::move(checker_registration);
}

// Drops the registrations before the components that issued them, each group in the reverse order
// of build_components. That way no component still has this notifier as a handler when it is
// destroyed.
void adapter_network_event_notifier::release_components() noexcept {
  checker_registration_.reset();
  route_registration_.reset();
  network_list_registration_.reset();
  adapter_registration_.reset();
  checker_.reset();
  route_manager_.reset();
  network_list_manager_.reset();
  adapter_manager_.reset();
}

adapter_network_event_notifier::~adapter_network_event_notifier() {
  // The stop comes first: an event reaching the notifier from now on
  // returns at once, and one that is running stops at its next step, so
  // releasing a registration below waits for one short call at most, never
  // for the backlog of a storm.
  stopping_ = true;
  trace_at(channel_, kDestroy, 4);
  // Taken once, so that a wait for an adapter that has just looked at the
  // stop cannot miss the wake-up.
  { std::lock_guard<std::recursive_mutex> lock(mutex_); }
  // Wakes apply_network_changes' wait for an adapter. Its predicate now sees stopping_, so the
  // wait ends at once instead of at its timeout.
  adapter_arrival_.notify_all();
  release_components();
}

// Returns the notifier mutex held, whether or not this call did the start. Events wait until the
// caller drops it. The first check of started_ is without locks; the second, under both mutexes,
// settles a race between two starters.
std::unique_lock<std::recursive_mutex> adapter_network_event_notifier::start() {
  trace_at(channel_, kStart, 4);
  if (started_) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    trace_at(channel_, kAlreadyStarted, 4);
    return lock;
  }
  // Taken only while unstarted, so never by a handler under the notifier mutex.
  const std::lock_guard<std::mutex> starting(start_mutex_);
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (started_) {
    trace_at(channel_, kAlreadyStarted, 4);
    return lock;
  }
  // A failed rebuild in fail_start leaves no components, so they are built again here before the
  // next attempt.
  if (!adapter_manager_) build_components();
  // Each component's start returns a lock. These locks are kept until after on_started has gone to
  // the handlers, and released below in the reverse order of taking.
  std::unique_lock<std::mutex> adapters, networks, routes;
  std::unique_lock<std::recursive_mutex> checker;
  try {
    adapters = adapter_manager_->start();
    // The network list is read once and given both to the manager's start and to
    // build_initial_profiles, so the first profiles match what the manager starts from.
    const auto list = network_list_manager_->list_networks(false, false);
    networks = network_list_manager_->start(list);
    routes = route_manager_->start();
    // The checker's lock is recursive and may not own its mutex, which is why it alone is tested
    // before unlocking on success.
    checker = checker_->start();
    signatures_.refresh();
    build_initial_profiles(list);
    trace_model(5);
  } catch (...) {
    // Called inside the catch block: trace_start_failure rethrows the active exception to learn
    // its type.
    trace_start_failure();
    if (checker.owns_lock()) checker.unlock();
    if (routes.owns_lock()) routes.unlock();
    if (networks.owns_lock()) networks.unlock();
    if (adapters.owns_lock()) adapters.unlock();
    // Without the notifier mutex: a component delivering an event holds its
    // own handler lock, which dropping the registration waits for.
    lock.unlock();
    fail_start();
    // Rethrows the original exception after the notifier is back in its created state.
    throw;
  }
  // Set only once the model is built. Until then, events return at once as the notifier is not
  // started.
  started_ = true;
  call_handlers([](adapter_network_change_handler& h) { h.on_started(); });
  trace_at(channel_, kStarted, 4);
  // Components' locks go in reverse order of taking.
  if (checker.owns_lock()) checker.unlock();
  routes.unlock();
  networks.unlock();
  adapters.unlock();
  return lock;
}

// Must only be called while an exception is being handled, because the bare throw rethrows it.
// Exceptions not derived from std::exception are traced with an empty text.
void adapter_network_event_notifier::trace_start_failure() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    trace_at(channel_, kStartFailed, 2, e);
  } catch (...) {
    trace_at(channel_, kStartFailed, 2, std::string());
  }
}

// Back to the created state; the caller holds the start mutex only. Events
// reaching the notifier meanwhile return at once (it is not started).
void adapter_network_event_notifier::fail_start() noexcept {
  // Order matters: registrations and components go first, so no event can write to the model while
  // it is cleared.
  release_components();
  clear_model();
  try {
    build_components();
  } catch (const std::exception& e) {
    // start() builds them again before its next attempt.
    release_components();
    trace_at(channel_, kRebuildFailed, 2, e);
  }
}

// Clears the model under the writer lock; the overall pair goes back to its default value.
void adapter_network_event_notifier::clear_model() {
  std::lock_guard<recursive_shared_lock> writer(lock_);
  profiles_.clear();
  connections_.clear();
  preferred_ipv4_.reset();
  preferred_ipv6_.reset();
  internet_connectivity_ = {};
  removed_adapters_.clear();
}

// --- queries and handler registration --------------------------------------

std::shared_ptr<void> adapter_network_event_notifier::register_handler(
    adapter_network_change_handler& handler) {
  // Each handler is wrapped in guarded_call, so one handler's exception does not stop the others.
  // The lambda keeps a reference to the handler, which must outlive the registration returned.
  return handlers_.register_impl(
      [this, &handler](const handler_call& call) { guarded_call(handler, call); });
}

// The catches run from the most specific to std::exception and then anything else.
void adapter_network_event_notifier::guarded_call(adapter_network_change_handler& handler,
                                                  const handler_call& call) {
  namespace storage = exceptions::nevo::storage;
  try {
    call(handler);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const storage::network_doesnt_exist&) {
    // The handler's network went away meanwhile: nothing to report.
  } catch (const storage::not_enough_informations& e) {
    trace_at(channel_, kHandlerQuiet, 5, e, e.code());
  } catch (const exceptions::error& e) {
    trace_at(channel_, kHandlerError, 2, e, e.code());
  } catch (const std::exception& e) {
    trace_at(channel_, kHandlerStl, 2, e);
  } catch (...) {
    trace_at(channel_, kHandlerUnknown, 2);
  }
}

void adapter_network_event_notifier::call_handlers(const handler_call& call) {
  handlers_.notify(call);
}

// A profile passes when the better of its two grades reaches the minimum. For example, one with an
// IPv4 grade below the minimum but an IPv6 grade at it is passed. The callable runs under the
// reader lock.
void adapter_network_event_notifier::for_each_profile(
    const std::function<void(const network_profile&)>& callable, connectivity_e minimum) {
  std::shared_lock<recursive_shared_lock> reader(lock_);
  for (const auto& profile : profiles_) {
    if (std::max(profile->connectivity.ipv4, profile->connectivity.ipv6) >= minimum)
      callable(*profile);
  }
}

// Returns an empty pointer for an unknown network id; otherwise the profile comes with the lock
// through find_locked.
locked_ptr<const network_profile> adapter_network_event_notifier::find_profile(
    const win::GUID& network_id) {
  return find_locked<const network_profile>(lock_, [&]() -> const network_profile* {
    const auto found = profiles_.find(network_id);
    return found == profiles_.end() ? nullptr : found->get();
  });
}

locked_ptr<const network_profile> adapter_network_event_notifier::get_preferred_ipv4_profile() {
  return find_locked<const network_profile>(lock_, [&] { return preferred_ipv4_.get(); });
}

locked_ptr<const network_profile> adapter_network_event_notifier::get_preferred_ipv6_profile() {
  return find_locked<const network_profile>(lock_, [&] { return preferred_ipv6_.get(); });
}

locked_ptr<const network_profile> adapter_network_event_notifier::get_preferred_profile(
    std::uint16_t family) {
  // Family 0 yields an empty pointer; any other value that is not IPv6 reads the IPv4 preferred
  // profile.
  if (family == 0) return {};
  return family == kIPv6 ? get_preferred_ipv6_profile() : get_preferred_ipv4_profile();
}

adapter_network_event_notifier::model_sizes adapter_network_event_notifier::model_sizes_ForTesting()
    const {
  std::shared_lock<recursive_shared_lock> reader(lock_);
  return {profiles_.size(), connections_.size(), removed_adapters_.size()};
}

locked_ptr<const adapter_record> adapter_network_event_notifier::find_adapter(
    const win::GUID& adapter_id) {
  // Empty while no components exist, for example after a failed rebuild in fail_start.
  if (!adapter_manager_) return {};
  return adapter_manager_->find_adapter_by_guid(adapter_id);
}

connectivity_pair adapter_network_event_notifier::get_internet_connectivity(bool force) {
  // force asks the checker for a recheck first. The pair returned is the one stored when the
  // reader lock is taken.
  if (force && checker_) checker_->recheck_all();
  std::shared_lock<recursive_shared_lock> reader(lock_);
  return internet_connectivity_;
}

bool adapter_network_event_notifier::await_connectivity_checks(
    std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled) {
  // The checker hands its changes to this notifier's handler, which has put
  // them into the profiles by the time the wait ends; the checks of a
  // connection that no network holds are removed (on_network_changes).
  if (!running() || !checker_) return false;
  return checker_->await_checks(deadline, cancelled);
}

check_refusals adapter_network_event_notifier::connectivity_check_refusals() {
  if (!running() || !checker_) return {};
  return checker_->refusals();
}

void adapter_network_event_notifier::set_network_category(const win::GUID& network_id,
                                                          std::uint32_t category) {
  // Throws error -1 when the components are not built, for example after a failed rebuild.
  if (!network_list_manager_) throw exceptions::error(-1, "The network list is not available.");
  network_list_manager_->set_network_category(network_id, category);
}

void adapter_network_event_notifier::set_network_name(const win::GUID& network_id,
                                                      const std::wstring& name) {
  if (!network_list_manager_) throw exceptions::error(-1, "The network list is not available.");
  network_list_manager_->set_network_name(network_id, name);
}

// --- the model ---------------------------------------------------------------

adapter_network_event_notifier::change_entry& adapter_network_event_notifier::changes_storage::mark(
    const profile_ptr& profile, std::uint32_t flags) {
  // The first mark of a profile in an event snapshots it. Later marks only add flags, so
  // `previous` stays the state before the event's first change. The entry is returned so the
  // caller can set adapter_id; the last value set wins.
  auto found = entries_.find(profile);
  if (found == entries_.end())
    found = entries_.emplace(profile, change_entry{make_snapshot(*profile), 0, {}}).first;
  found->second.flags |= flags;
  return found->second;
}

adapter_network_event_notifier::connection_ptr adapter_network_event_notifier::find_connection(
    const win::GUID& adapter_id) const {
  // Null when no connection is held for the adapter id.
  const auto found = connections_.find(adapter_id);
  return found == connections_.end() ? nullptr : *found;
}

adapter_network_event_notifier::profile_ptr adapter_network_event_notifier::find_profile_ptr(
    const win::GUID& network_id) const {
  const auto found = profiles_.find(network_id);
  return found == profiles_.end() ? nullptr : *found;
}

adapter_network_event_notifier::profile_ptr adapter_network_event_notifier::first_profile(
    const nevo_connection& connection) {
  // Links hold the profile weakly, so expired ones are skipped. The result is the first live
  // profile in the link set's order, or null.
  for (const auto& link : connection.profiles) {
    if (auto profile = link.profile.lock()) return profile;
  }
  return nullptr;
}

std::vector<adapter_network_event_notifier::profile_ptr>
adapter_network_event_notifier::profiles_of(const nevo_connection& connection) {
  std::vector<profile_ptr> result;
  for (const auto& link : connection.profiles) {
    // Collects the live profiles only, as strong pointers, so they stay valid while the caller
    // changes the model.
    if (auto profile = link.profile.lock()) result.push_back(std::move(profile));
  }
  return result;
}

void adapter_network_event_notifier::link(const profile_ptr& profile,
                                          const connection_ptr& connection) {
  // Links both ways: the profile holds the connection, and the connection points back weakly
  // through profile_link. So profiles own connections and not the reverse.
  profile->connections.insert(connection);
  connection->profiles.insert(profile_link{profile->network_id, profile});
}

void adapter_network_event_notifier::unlink(const profile_ptr& profile,
                                            const connection_ptr& connection) {
  profile->connections.erase(connection);
  connection->profiles.erase(profile_link{profile->network_id, {}});
  // A connection left with no profile leaves connections_ as well.
  if (connection->profiles.empty()) forget_connection(connection);
}

void adapter_network_event_notifier::forget_connection(const connection_ptr& connection) {
  const auto found = connections_.find(connection->adapter.guid);
  // Erases only when the held entry is this very object. A newer connection for the same adapter
  // id is left in place.
  if (found == connections_.end() || *found != connection) return;
  connections_.erase(found);
  // A removed adapter matters only while a connection uses it.
  removed_adapters_.erase(connection->adapter.guid);
}

// Drops connections made for a profile that never got linked; one already linked elsewhere is
// kept.
void adapter_network_event_notifier::undo_connections(const std::vector<connection_ptr>& created) {
  for (const auto& connection : created) {
    if (connection->profiles.empty()) forget_connection(connection);
  }
}

adapter_network_event_notifier::connection_ptr
adapter_network_event_notifier::find_or_create_connection(const VrlWinNLMConnection& c,
                                                          bool& created) {
  // Reuses a held connection. It returns null when the adapter manager does not know the adapter.
  // A new connection is inserted into connections_ at once and reported through `created`, so the
  // caller can undo it.
  created = false;
  if (auto existing = find_connection(c.m_AdapterID)) return existing;
  adapter_record record;
  {
    const auto found = adapter_manager_->find_adapter_by_guid(c.m_AdapterID);
    if (!found) return nullptr;
    record = *found;
  }
  auto connection = std::make_shared<nevo_connection>();
  connection->connectivity = compute_connection_connectivity(record);
  connection->adapter = std::move(record);
  connections_.insert(connection);
  created = true;
  return connection;
}

connectivity_pair adapter_network_event_notifier::compute_connection_connectivity(
    const adapter_record& adapter) {
  // The profile model reaches the checker through this lambda. Each (adapter, address) pair goes
  // to add_check with LOCAL_NETWORK, and its result goes back to the model.
  return profile_model::connection_connectivity(
      adapter, [this](const win::GUID& guid, const ip::addr& address) {
        return checker_->add_check(guid, address, connectivity_e::LOCAL_NETWORK);
      });
}

connectivity_pair adapter_network_event_notifier::compute_internet_connectivity() const {
  // Derived from the two preferred profiles and the whole profile set.
  return profile_model::internet_connectivity(preferred_ipv4_, preferred_ipv6_, profiles_);
}

std::optional<route_record> adapter_network_event_notifier::best_default_route(
    std::uint16_t family) {
  return manager_routes(*route_manager_).best_default_route(family);
}

nevo_preferred_route adapter_network_event_notifier::route_for_record(const route_record& record) {
  win::GUID adapter_id;
  {
    const auto adapter = adapter_manager_->find_adapter_by_luid(record.luid);
    // An empty route results when the LUID matches no adapter, no connection is held for it, or
    // the connection has no live profile.
    if (!adapter) return {};
    adapter_id = adapter->guid;
  }
  const auto x = find_connection(adapter_id);
  if (!x || !first_profile(*x)) return {};
  return route_from(record, x);
}

nevo_preferred_route adapter_network_event_notifier::candidate_route(const connection_ptr& x,
                                                                     std::uint16_t family) {
  manager_routes routes(*route_manager_);
  return profile_model::candidate_route(x, family, routes);
}

nevo_preferred_route adapter_network_event_notifier::preferred_route_of(
    const network_profile& profile, std::uint16_t family) {
  manager_routes routes(*route_manager_);
  return profile_model::preferred_route_of(profile, family, routes);
}

adapter_network_event_notifier::profile_ptr adapter_network_event_notifier::preferred_profile_of(
    std::uint16_t family) {
  // Follows the best default route to its interface's connection and that connection's first live
  // profile. It yields null when any step finds nothing.
  const auto best = best_default_route(family);
  if (!best) return nullptr;
  const auto x = find_connection(best->m_interface_guid);
  return x ? first_profile(*x) : nullptr;
}

adapter_network_event_notifier::profile_ptr& adapter_network_event_notifier::preferred_profile(
    std::uint16_t family) noexcept {
  // Any value other than IPv6 selects the IPv4 member, as in family_of.
  return family == kIPv6 ? preferred_ipv6_ : preferred_ipv4_;
}

nevo_preferred_route& adapter_network_event_notifier::route_of(network_profile& profile,
                                                               std::uint16_t family) noexcept {
  return family == kIPv6 ? profile.preferred_route_ipv6 : profile.preferred_route_ipv4;
}

adapter_network_event_notifier::built_profile adapter_network_event_notifier::make_network_profile(
    const VrlWinNLMNetwork& network) {
  built_profile built{std::make_shared<network_profile>(), {}};
  network_profile& p = *built.profile;
  try {
    // Order matters: routes need the connections; the pair needs the routes; the display name
    // needs has_generic_name.
    profile_model::take_network_fields(p, network);
    // The profile joins its connections only once it is in the profile set
    // (insert_profile), so a profile that is dropped leaves no link behind.
    for (const auto& c : network.m_Connections) {
      bool created = false;
      auto x = find_or_create_connection(c, created);
      // Only connections made here are recorded, so an undo never drops one that existed before.
      if (created) built.created.push_back(x);
      if (x) p.connections.insert(std::move(x));
    }
    p.preferred_route_ipv4 = preferred_route_of(p, kIPv4);
    p.preferred_route_ipv6 = preferred_route_of(p, kIPv6);
    p.connectivity = profile_connectivity(p);
    p.gateway_mac = signatures_.gateway_mac(p.network_id);
    p.has_generic_name = names_.is_generic_name(p);
    p.display_name = p.has_generic_name ? names_.make_display_name(p) : p.network_friendly_name;
    profile_model::name_company_vpn_network(p);
  } catch (...) {
    // On any throw, the connections made for this profile are dropped before the exception goes
    // on.
    undo_connections(built.created);
    throw;
  }
  return built;
}

bool adapter_network_event_notifier::insert_profile(built_profile& built) {
  // profiles_ holds one profile per network id. On a duplicate, the new connections are undone and
  // the built profile stays unlinked.
  if (!profiles_.insert(built.profile).second) {
    undo_connections(built.created);
    return false;
  }
  // Linking happens only now, so a duplicate never leaves a back link in a connection.
  for (const auto& x : built.profile->connections) link(built.profile, x);
  return true;
}

void adapter_network_event_notifier::build_initial_profiles(
    const std::vector<VrlWinNLMNetwork>& networks) {
  std::lock_guard<recursive_shared_lock> writer(lock_);
  for (const auto& network : networks) {
    // Checked before each network, so a cancelled start ends here with an exception that start()
    // catches.
    internal::end_if_cancelled("The profiles' building");
    auto built = make_network_profile(network);
    if (!insert_profile(built))
      trace_at(channel_, kDuplicateNetwork, 3, guid_to_string(network.m_NetID));
  }
  // The preferred profiles and the overall pair are chosen only after every profile is inserted.
  preferred_ipv4_ = preferred_profile_of(kIPv4);
  preferred_ipv6_ = preferred_profile_of(kIPv6);
  internet_connectivity_ = compute_internet_connectivity();
}

// --- change processing -------------------------------------------------------

namespace {

// Empties the calls an event queued on every way out of it, so that calls
// of an event that threw never run with a later one.
class calls_scope {
 public:
  // Holds the discard action and runs it from the destructor, on a return or a throw alike.
  explicit calls_scope(std::function<void()> discard) : discard_(std::move(discard)) {}
  ~calls_scope() { discard_(); }
  calls_scope(const calls_scope&) = delete;
  calls_scope& operator=(const calls_scope&) = delete;

 private:
  std::function<void()> discard_;
};

}  // namespace

// Empties the queued calls and the three latest-call slots without running them.
void adapter_network_event_notifier::discard_calls() noexcept {
  pending_calls_.clear();
  latest_preferred_ipv4_call_ = nullptr;
  latest_preferred_ipv6_call_ = nullptr;
  latest_connectivity_call_ = nullptr;
}

template <typename Body>
void adapter_network_event_notifier::run_event(Body&& body) {
  // The first check avoids the mutex for events before start or during destruction.
  if (!running()) return;
  std::unique_lock<std::recursive_mutex> guard(mutex_);
  if (stopping_) return;  // waited for the mutex while destruction began
  const calls_scope scope([this] { discard_calls(); });
  changes_storage changes;
  {
    std::unique_lock<recursive_shared_lock> writer(lock_);
    trace_at(channel_, kEventLocked, 5);
    // A body that returns false queues nothing; the scope still discards any calls left behind.
    if (!body(changes)) return;
    queue_profile_calls(changes);
  }
  // Published after the writer lock is released but with the notifier mutex still held. Handlers
  // can then read the model while no other event changes it.
  publish_changes();
}

// Profiles in `skip` were added by this batch and get on_network_added or
// on_temporary_network_added instead.
void adapter_network_event_notifier::queue_profile_calls(changes_storage& changes,
                                                         const std::set<profile_ptr>& skip) {
  for (auto& [changed, entry] : changes.entries()) {
    if (skip.contains(changed)) continue;
    const profile_ptr profile = changed;
    // The call keeps its own copy of the entry: it must not depend on the
    // change set, which ends with the event.
    auto previous = std::make_shared<const network_profile_snapshot>(std::move(entry.previous));
    pending_calls_.push_back([profile, previous, flags = entry.flags,
                              adapter = entry.adapter_id](adapter_network_change_handler& h) {
      // Both calls go to each handler for each changed profile: first with the snapshot from
      // before the event, then with the profile alone.
      h.on_network_changed_from(*previous, *profile, flags, adapter);
      h.on_network_changed(*profile, flags, adapter);
    });
  }
}

void adapter_network_event_notifier::publish_changes() {
  trace_at(channel_, kPublish, 5, static_cast<std::uint64_t>(pending_calls_.size()));
  // The list is moved out first, so calls queued while handlers run do not join this round.
  auto pending = std::exchange(pending_calls_, {});
  // No handler call starts once destruction began; the caller's scope
  // discards what is left.
  for (const auto& call : pending) {
    if (stopping_) return;
    call_handlers(call);
  }
  // Order is fixed: IPv4 preferred, IPv6 preferred, then the overall pair. Each slot holds only
  // the last call set in the event, so two preferred changes in one event give one call for the
  // final profile.
  for (handler_call* latest :
       {&latest_preferred_ipv4_call_, &latest_preferred_ipv6_call_, &latest_connectivity_call_}) {
    if (stopping_) return;
    if (!*latest) continue;
    trace_at(channel_, kPublishPreferred, 5);
    const auto call = std::exchange(*latest, nullptr);
    call_handlers(call);
  }
  trace_model(6);
}

void adapter_network_event_notifier::trace_model(std::uint32_t level) {
  // Builds nothing unless the level is enabled on the channel.
  if (!trace_enabled(channel_, level)) return;
  for (const auto& profile : profiles_)
    trace_lazy(channel_, kModelProfile, level, [&] { return network_profile_to_json(*profile); });
  for (const auto* preferred : {&preferred_ipv4_, &preferred_ipv6_}) {
    if (!*preferred) continue;
    trace_lazy(channel_, kModelPreferred, level, [&] {
      return guid_to_string((*preferred)->network_id) + " " +
             connectivity_pair_to_json((*preferred)->connectivity);
    });
  }
  trace_lazy(channel_, kModelOverall, level,
             [&] { return connectivity_pair_to_json(internet_connectivity_); });
}

// Overwrites the family's slot, so only the newest preferred change of an event is sent. A null
// preferred profile empties the slot. The captured pointer keeps the profile alive until the call
// has run.
void adapter_network_event_notifier::set_preferred_call(std::uint16_t family) {
  handler_call& call = family == kIPv6 ? latest_preferred_ipv6_call_ : latest_preferred_ipv4_call_;
  const profile_ptr profile = preferred_profile(family);
  if (!profile) {
    call = nullptr;
    return;
  }
  if (family == kIPv6) {
    call = [profile](adapter_network_change_handler& h) {
      h.on_preferred_ipv6_network_changed(profile.get());
    };
  } else {
    call = [profile](adapter_network_change_handler& h) {
      h.on_preferred_ipv4_network_changed(profile.get());
    };
  }
}

// Queues a call only when the pair differs from the stored one.
void adapter_network_event_notifier::update_internet_connectivity() {
  const connectivity_pair now = compute_internet_connectivity();
  if (now == internet_connectivity_) return;
  internet_connectivity_ = now;
  // Reads the pair when it runs, under the notifier mutex like every writer.
  latest_connectivity_call_ = [this](adapter_network_change_handler& h) {
    h.on_internet_connectivity_changed(internet_connectivity_);
  };
}

// For each family's preferred profile, recomputes the pair of the connection behind its preferred
// route. It marks the profile when that differs from the connection's stored pair or the profile's
// own. The second loop then recomputes each touched profile. It returns true only if a profile's
// pair changed.
bool adapter_network_event_notifier::refresh_preferred_connectivity(changes_storage& changes) {
  std::vector<profile_ptr> touched;
  for (const std::uint16_t family : {kIPv4, kIPv6}) {
    const profile_ptr p = preferred_profile(family);
    if (!p) {
      trace_at(channel_, kNoPreferredProfile, 6, static_cast<std::uint32_t>(family));
      continue;
    }
    const connection_ptr x = route_of(*p, family).connection;
    if (!x) continue;
    const connectivity_pair c = compute_connection_connectivity(x->adapter);
    if (c != x->connectivity || c != p->connectivity) {
      changes.mark(p, profile_change_flags::connection_connectivity).adapter_id = x->adapter.guid;
      x->connectivity = c;
      touched.push_back(p);
    }
  }
  // Every touched profile is recomputed now, also when the first changed.
  bool changed = false;
  // When one profile is preferred for both families it appears twice; the second pass finds the
  // pair already set and skips it.
  for (const auto& p : touched) {
    const connectivity_pair c = profile_connectivity(*p);
    if (c == p->connectivity) continue;
    p->connectivity = c;
    changes.mark(p, profile_change_flags::connectivity);
    changed = true;
  }
  return changed;
}

// Returns whether the preferred profile changed or its route was replaced. With no live profile
// for the best route, the preferred is cleared, and the result is true only if one was set. A
// route already on this connection counts as a change only if the profile differs. Otherwise the
// profile's route is rebuilt from the record and marked.
bool adapter_network_event_notifier::adopt_best_default_route(const route_record& best,
                                                              std::uint16_t family,
                                                              changes_storage& changes) {
  profile_ptr& preferred = preferred_profile(family);
  const connection_ptr x = best.family() == 0 ? nullptr : find_connection(best.m_interface_guid);
  const profile_ptr p = x ? first_profile(*x) : nullptr;
  if (!p) {
    const bool was_set = preferred != nullptr;
    preferred.reset();
    return was_set;
  }
  bool changed;
  nevo_preferred_route& route = route_of(*p, family);
  if (route.connection == x) {
    changed = p != preferred;
  } else {
    changes.mark(p, profile_change_flags::preferred_route);
    route = route_from(best, x);
    changed = true;
  }
  preferred = p;
  return changed;
}

void adapter_network_event_notifier::network_change_check_preferred_adapter(
    changes_storage& changes) {
  // For each family, the best default route is adopted, or, when there is none, the preferred
  // profile is cleared. A call is queued only on a change; with no profile it empties the slot.
  for (const std::uint16_t family : {kIPv4, kIPv6}) {
    bool changed;
    if (const auto best = best_default_route(family)) {
      changed = adopt_best_default_route(*best, family, changes);
    } else {
      changed = preferred_profile(family) != nullptr;
      preferred_profile(family).reset();
    }
    if (changed) set_preferred_call(family);
  }
}

// Compares the candidate route with each profile's current route on this connection. A current
// route that is already best only takes the candidate's metric when it is the same route. A best
// candidate makes the profile preferred. A better candidate replaces the route. A worse one makes
// the route be read again. When the preferred profile's route moved, the preferred is chosen again
// from the best default route.
void adapter_network_event_notifier::check_possible_preferred_route(const connection_ptr& x,
                                                                    const nevo_preferred_route& c,
                                                                    std::uint16_t family,
                                                                    changes_storage& changes) {
  const auto best = best_default_route(family);
  bool notify = false, recheck = false;
  for (const auto& p : profiles_of(*x)) {
    nevo_preferred_route& current = route_of(*p, family);
    // Without a best route, only the last two branches can apply.
    if (best && is_best(current, *best)) {
      if (same_route(c, current)) current.metric = c.metric;
    } else if (best && is_best(c, *best)) {
      preferred_profile(family) = p;
      notify = true;
      changes.mark(p, profile_change_flags::preferred_route);
      current = c;
    } else if (better_than(c, current)) {
      changes.mark(p, profile_change_flags::preferred_route);
      current = c;
    } else if (better_than(current, c)) {
      // Read again from the route manager rather than kept, since the current route may no longer
      // exist.
      auto fresh = preferred_route_of(*p, family);
      const bool changed = !same_route(fresh, current);
      recheck = recheck || (p == preferred_profile(family) && changed);
      // Accumulated: a later profile must not cancel what an earlier one found.
      notify = notify || recheck;
      if (changed) changes.mark(p, profile_change_flags::preferred_route);
      current = std::move(fresh);
    }
  }
  // The preferred is chosen from scratch. A new null result sets notify to false and queues no
  // call.
  if (recheck) {
    const profile_ptr q = preferred_profile_of(family);
    if (q != preferred_profile(family)) {
      preferred_profile(family) = q;
      notify = q != nullptr;
    }
  }
  if (notify && preferred_profile(family)) set_preferred_call(family);
}

// Serves both added and deleted routes. The connection's pair is recomputed unless its adapter is
// kept as removed; then it keeps its stored pair. On a change, each profile of the connection gets
// a pair built with the new connection pair.
void adapter_network_event_notifier::route_added_check_connectivity(const route_record& record,
                                                                    changes_storage& changes) {
  const auto x = find_connection(record.m_interface_guid);
  if (!x) return;
  // A removed adapter's addresses went with it: checks asked for them now
  // would be records that nothing removes, graded before any comes back.
  const connectivity_pair c = removed_adapters_.contains(x->adapter.guid)
                                  ? x->connectivity
                                  : compute_connection_connectivity(x->adapter);
  if (c != x->connectivity) {
    for (const auto& p : profiles_of(*x)) {
      auto& entry = changes.mark(p, profile_change_flags::connection_connectivity);
      entry.adapter_id = x->adapter.guid;
      const connectivity_pair pc = profile_connectivity(*p, x.get(), c);
      if (pc != p->connectivity) {
        p->connectivity = pc;
        entry.flags |= profile_change_flags::connectivity;
      }
    }
    x->connectivity = c;
  }
  // A pending preferred call means the preferred profile changed in this event, so its
  // connection's pair is refreshed as well.
  if (latest_preferred_ipv4_call_ || latest_preferred_ipv6_call_)
    refresh_preferred_connectivity(changes);
  // The grades above may move the overall pair even without a new preferred profile.
  update_internet_connectivity();
}

// Each profile on the route's connection gets its preferred route read again. Only when the
// preferred profile's route moved is the preferred chosen again; switching to a null profile
// queues no call.
void adapter_network_event_notifier::route_deleted_check_preferred_adapter(
    const route_record& record, changes_storage& changes) {
  win::GUID adapter_id;
  {
    const auto adapter = adapter_manager_->find_adapter_by_luid(record.luid);
    if (!adapter) return;
    adapter_id = adapter->guid;
  }
  const auto x = find_connection(adapter_id);
  if (!x) return;
  // The deleted record's family maps through family_of, so any family other than IPv6 is handled
  // as IPv4.
  const std::uint16_t family = family_of(record.family());
  bool changed = false;
  for (const auto& p : profiles_of(*x)) {
    auto fresh = preferred_route_of(*p, family);
    nevo_preferred_route& current = route_of(*p, family);
    if (same_route(fresh, current)) continue;
    changes.mark(p, profile_change_flags::preferred_route);
    current = std::move(fresh);
    if (p == preferred_profile(family)) changed = true;
  }
  if (!changed) return;
  const profile_ptr q = preferred_profile_of(family);
  if (q != preferred_profile(family)) {
    preferred_profile(family) = q;
    changed = q != nullptr;
  }
  if (changed) set_preferred_call(family);
}

// Recomputes the pair of every profile marked in the event and flags the ones that changed. The
// overall pair is updated only when one changed and update_overall is set.
void adapter_network_event_notifier::recompute_marked_profiles(changes_storage& changes,
                                                               bool update_overall) {
  bool any = false;
  for (auto& [p, entry] : changes.entries()) {
    const connectivity_pair c = profile_connectivity(*p);
    if (c == p->connectivity) continue;
    p->connectivity = c;
    entry.flags |= profile_change_flags::connectivity;
    any = true;
  }
  if (any && update_overall) update_internet_connectivity();
}

// Made from the profile's current fields, so callers update the adapter record first.
std::wstring adapter_network_event_notifier::display_name_of(const network_profile& profile) const {
  return names_.make_display_name(profile);
}

// --- the components' events --------------------------------------------------

void adapter_network_event_notifier::on_adapter_changed(const adapter_record& old_record,
                                                        const adapter_record& new_record) {
  if (!running()) return;
  trace_at(channel_, kEvent, 5, new_record.adapter_name);
  trace_lazy(channel_, kEventJson, 6, [&] {
    return adapter_record_to_json(old_record) + " " + adapter_record_to_json(new_record);
  });
  // Computed before any lock. For example, old IPv4 {A, B} and new {B, C} give removed {A} and
  // added {C}. Removed addresses lose their checks without the mutex, as in on_adapter_removed.
  std::vector<ip::addr> removed, added;
  lost_addresses(old_record.ipv4.addresses, new_record.ipv4.addresses, removed);
  lost_addresses(old_record.ipv6.addresses, new_record.ipv6.addresses, removed);
  lost_addresses(new_record.ipv4.addresses, old_record.ipv4.addresses, added);
  lost_addresses(new_record.ipv6.addresses, old_record.ipv6.addresses, added);
  for (const auto& address : removed) checker_->remove_check(address);

  run_event([&](changes_storage& changes) {
    const auto x = find_connection(new_record.guid);
    if (!x) {
      trace_at(channel_, kNoConnection, 5, new_record.adapter_name);
      return false;
    }
    // Taken once, before the record changes, so every step below works on the same profiles.
    const auto profiles = profiles_of(*x);
    // Marked (and so copied) before the record changes: `previous` is the
    // state before the event.
    for (const auto& p : profiles)
      changes.mark(p, profile_change_flags::adapter_changed).adapter_id = new_record.guid;
    // The display names are made from the new record, not the old one.
    x->adapter = new_record;
    for (const auto& p : profiles) {
      if (!p->has_generic_name) continue;
      auto name = display_name_of(*p);
      if (name == p->display_name) continue;
      changes.mark(p, profile_change_flags::display_name);
      p->display_name = std::move(name);
    }
    // Run for both families even when no address changed, since the new record may move the
    // candidate route.
    for (const std::uint16_t family : {kIPv4, kIPv6})
      check_possible_preferred_route(x, candidate_route(x, family), family, changes);
    // With the same addresses and gateways, the connection's pair is left as it was.
    if (removed.empty() && added.empty() && old_record.gateways == new_record.gateways) return true;
    const connectivity_pair c = compute_connection_connectivity(new_record);
    if (c == x->connectivity) return true;
    bool any = false;
    for (const auto& p : profiles) {
      auto& entry = changes.mark(p, profile_change_flags::connection_connectivity);
      const connectivity_pair pc = profile_connectivity(*p, x.get(), c);
      if (pc != p->connectivity) {
        p->connectivity = pc;
        entry.flags |= profile_change_flags::connectivity;
        any = true;
      }
    }
    x->connectivity = c;
    if (any) update_internet_connectivity();
    return true;
  });
}

// The scope's destructor wakes apply_network_changes' waits on every way out, including the return
// on stopping_ and after the on_adapter_changed call below.
void adapter_network_event_notifier::on_adapter_added(const adapter_record& record) {
  // Whatever happens below, a connection waiting for this adapter looks again.
  // Nothing waits for an adapter before start, nor once destruction began.
  if (!running()) return;
  const calls_scope wake([this] {
    { std::lock_guard<std::recursive_mutex> lock(mutex_); }
    adapter_arrival_.notify_all();
  });
  trace_at(channel_, kEvent, 5, record.adapter_name);
  trace_lazy(channel_, kEventJson, 6, [&] { return adapter_record_to_json(record); });
  std::optional<adapter_record> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopping_) return;
    std::lock_guard<recursive_shared_lock> writer(lock_);
    // Acts only on an adapter kept as removed. An identical record is just forgotten. A different
    // one is replayed as a change from the kept record.
    const auto found = removed_adapters_.find(record.guid);
    if (found != removed_adapters_.end()) {
      if (!(found->second == record)) old = found->second;
      removed_adapters_.erase(found);
    }
  }
  // Replayed after both locks are released, since on_adapter_changed takes them again through
  // run_event.
  if (old) {
    trace_at(channel_, kAdapterBack, 4, record.adapter_name);
    on_adapter_changed(*old, record);
  }
}

// Unlike the other events, this one changes nothing visible, so it sends no handler call.
void adapter_network_event_notifier::on_adapter_removed(const adapter_record& record) {
  if (!running()) return;
  trace_at(channel_, kEvent, 5, record.adapter_name);
  trace_lazy(channel_, kEventJson, 6, [&] { return adapter_record_to_json(record); });
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!stopping_) {
      std::lock_guard<recursive_shared_lock> writer(lock_);
      // Kept for a connection that may see the adapter come back before
      // the network list drops it; an adapter no connection uses changes
      // nothing when it comes back, and is not kept (the map stays as small
      // as the connections).
      if (find_connection(record.guid)) removed_adapters_.insert_or_assign(record.guid, record);
    }
  }
  // Once it is kept as removed: an event from now on asks no check of its
  // addresses again.
  for (const auto& info : record.ipv4.addresses) checker_->remove_check(info.address);
  for (const auto& info : record.ipv6.addresses) checker_->remove_check(info.address);
}

void adapter_network_event_notifier::on_network_changes(
    const std::vector<VrlWinNLMChangeData>& changes) {
  if (!running()) return;
  // Each change's network is dumped to the trace only when that level wants it.
  trace_at(channel_, kNetworkBatch, 5, static_cast<std::uint64_t>(changes.size()));
  for (const auto& change : changes) {
    trace_lazy(channel_, kNetworkChangeJson, 6, [&] {
      std::wstring text;
      change.m_Network.dump(text);
      return to_utf8(text);
    });
  }
  // The signatures (the registry) are read before the mutex is taken, once
  // for the batch: the networks it adds then find their gateways there.
  const bool identified_change =
      std::any_of(changes.begin(), changes.end(), [](const VrlWinNLMChangeData& c) {
        // Only an identified network that is added or deleted triggers the refresh, at most once
        // per batch.
        return (c.m_ChangeType == NetAdded || c.m_ChangeType == NetDeleted) &&
               c.m_Network.m_NetworkClass == static_cast<std::int32_t>(kClassIdentified);
      });
  if (identified_change) signatures_.refresh();
  std::vector<ip::addr> gone;
  // `gone` gathers the addresses of connections the batch took away.
  apply_network_changes(changes, gone);
  // An address whose connection the batch took away has no profile for its
  // grade: its check goes, as when its adapter goes (and without the mutex,
  // as there), so that one that had not answered is awaited until a network
  // takes the connection again (its link may be coming back).
  for (const auto& address : gone) checker_->remove_check(address);
}

// Works in two phases. First, each added connection waits for its adapter with the mutex released.
// Then, under the writer lock, every change is applied in order and the preferred profiles, the
// connection pairs and the overall pair are brought up to date. Finally the handler calls are
// published.
void adapter_network_event_notifier::apply_network_changes(
    const std::vector<VrlWinNLMChangeData>& changes, std::vector<ip::addr>& gone) {
  std::unique_lock<std::recursive_mutex> guard(mutex_);
  const calls_scope scope([this] { discard_calls(); });

  // Connections added: each waits (bounded) for its adapter, with the
  // notifier mutex released so the adapter's own event can run.
  std::vector<std::optional<connection_ptr>> prepared(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i];
    if (change.m_ChangeType != NetConnectivityAdded) continue;
    const auto& connections = change.m_Network.m_Connections;
    const auto k = std::find_if(connections.begin(), connections.end(), [&](const auto& c) {
      return c.m_ConnectionID == change.m_ConnectionID;
    });
    if (k == connections.end()) {
      trace_at(channel_, kUnknownConnection, 2, guid_to_string(change.m_ConnectionID));
      continue;
    }
    std::optional<adapter_record> record;
    const auto known = [&] {
      if (stopping_) return true;
      const auto found = adapter_manager_->find_adapter_by_guid(k->m_AdapterID);
      if (found) record = *found;
      return found.get() != nullptr;
    };
    // wait_for releases the notifier mutex while it waits, so on_adapter_added can run. The
    // predicate returns true once stopping_ is set, which ends the wait at once; the loop then
    // stops.
    adapter_arrival_.wait_for(guard, options_.adapter_arrival_timeout, known);
    if (stopping_) break;
    if (!record) {
      trace_at(channel_, kAdapterTimeout, 2, guid_to_string(k->m_AdapterID));
      continue;
    }
    auto x = std::make_shared<nevo_connection>();
    x->adapter = std::move(*record);
    // Starts with no grade; the real pair is computed only if apply_network_change uses this
    // connection.
    x->connectivity = {connectivity_e::NONE, connectivity_e::NONE};
    prepared[i] = std::move(x);
  }
  // Also covers an event that reached here during start, before started_ is set.
  if (stopping_ || !started_) {
    trace_at(channel_, kStopping, 5);
    return;
  }

  changes_storage marks;
  std::set<profile_ptr> added;
  {
    std::unique_lock<recursive_shared_lock> writer(lock_);
    trace_at(channel_, kEventLocked, 5);
    // Held before the changes, so that connections missing afterwards can be found.
    const std::vector<connection_ptr> before(connections_.begin(), connections_.end());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      // A long batch ends at the stop: nobody will read the model again.
      if (stopping_) {
        trace_at(channel_, kStopping, 5);
        return;
      }
      if (changes[i].m_ChangeType == NetConnectivityAdded && !prepared[i]) continue;
      apply_network_change(changes[i], std::move(prepared[i]), added, marks);
    }
    // A connection moved to another network within the batch keeps its checks.
    for (const auto& x : before) {
      // A connection still held, even one under another network, keeps its addresses' checks.
      if (find_connection(x->adapter.guid)) continue;
      for (const auto& info : x->adapter.ipv4.addresses) gone.push_back(info.address);
      for (const auto& info : x->adapter.ipv6.addresses) gone.push_back(info.address);
    }
    network_change_check_preferred_adapter(marks);
    trace_model(6);
    if (latest_preferred_ipv4_call_ || latest_preferred_ipv6_call_)
      refresh_preferred_connectivity(marks);
    const connectivity_pair now = compute_internet_connectivity();
    trace_lazy(channel_, kOverallJson, 6, [&] {
      return connectivity_pair_to_json(now) + " " +
             connectivity_pair_to_json(internet_connectivity_);
    });
    update_internet_connectivity();
    // Skipping the added profiles keeps them from receiving change calls along with their added
    // call.
    queue_profile_calls(marks, added);
  }
  publish_changes();
}

// Applies one change of a batch. It marks the touched profiles and queues the added and removed
// calls. It expects `prepared` to hold a connection for NetConnectivityAdded, which the caller
// ensures.
void adapter_network_event_notifier::apply_network_change(const VrlWinNLMChangeData& change,
                                                          std::optional<connection_ptr> prepared,
                                                          std::set<profile_ptr>& added,
                                                          changes_storage& changes) {
  const VrlWinNLMNetwork& n = change.m_Network;
  const win::GUID& g = n.m_NetID;
  trace_at(channel_, kNetworkChange, 5, guid_to_string(g), change.m_ChangeType);
  const profile_ptr p = find_profile_ptr(g);
  const auto find_k = [&]() -> const VrlWinNLMConnection* {
    for (const auto& c : n.m_Connections)
      if (c.m_ConnectionID == change.m_ConnectionID) return &c;
    trace_at(channel_, kUnknownConnection, 2, guid_to_string(change.m_ConnectionID));
    return nullptr;
  };
  // Traces an unknown network id and returns nothing, so `return missing();` ends a case.
  const auto missing = [&] { trace_at(channel_, kUnknownNetwork, 3, guid_to_string(g)); };

  switch (change.m_ChangeType) {
    case NameChange: {
      if (!p) return missing();
      auto name = profile_model::network_name(n);
      if (name == p->network_friendly_name) return;
      changes.mark(p, profile_change_flags::name);
      p->network_friendly_name = std::move(name);
      const bool was_generic = p->has_generic_name;
      p->has_generic_name = names_.is_generic_name(*p);
      // The display name is rebuilt unless the profile was generic and still is. For example, a
      // generic profile renamed to a non-generic name takes the friendly name.
      if (!was_generic || !p->has_generic_name) {
        changes.mark(p, profile_change_flags::display_name);
        p->display_name = p->has_generic_name ? display_name_of(*p) : p->network_friendly_name;
      }
      return;
    }
    case DescChange:
      trace_at(channel_, kDescription, 5, guid_to_string(g));
      return;
    case NetCategoryChange: {
      if (!p) return missing();
      if (n.m_Category == p->category) return;
      changes.mark(p, profile_change_flags::category);
      p->category = n.m_Category;
      return;
    }
    case NetConnectivityDeleted: {
      const VrlWinNLMConnection* k = find_k();
      if (k == nullptr) return;
      // The kept removed adapter is forgotten even when the network is unknown here.
      removed_adapters_.erase(k->m_AdapterID);
      if (!p) return missing();
      const auto found = p->connections.find(k->m_AdapterID);
      if (found == p->connections.end()) return;
      const connection_ptr x = *found;
      changes.mark(p, profile_change_flags::connection_removed).adapter_id = k->m_AdapterID;
      // The connection leaves connections_ only if no other profile holds it.
      unlink(p, x);
      update_profile_after_connection_change(p, n, false, changes);
      return;
    }
    case NetConnectivityAdded: {
      // A network we do not hold takes no connection: one made for it would
      // stay without a profile for good.
      if (!p) return missing();
      // A connection already held for the adapter is reused; the prepared one is then dropped.
      connection_ptr x = find_connection((*prepared)->adapter.guid);
      if (!x) {
        x = std::move(*prepared);
        x->connectivity = compute_connection_connectivity(x->adapter);
        connections_.insert(x);
      }
      changes.mark(p, profile_change_flags::connection_added).adapter_id = x->adapter.guid;
      link(p, x);
      update_profile_after_connection_change(p, n, true, changes);
      return;
    }
    case ConnectionConnectivityChanged: {
      const VrlWinNLMConnection* k = find_k();
      if (k == nullptr) return;
      const auto x = find_connection(k->m_AdapterID);
      if (!x) {
        trace_at(channel_, kUnknownAdapter, 3, guid_to_string(k->m_AdapterID));
        return;
      }
      // Every profile on the connection is marked, but only profiles whose pair changes get the
      // connectivity flag.
      const connectivity_pair c = compute_connection_connectivity(x->adapter);
      if (c == x->connectivity) return;
      for (const auto& q : profiles_of(*x)) {
        auto& entry = changes.mark(q, profile_change_flags::connection_connectivity);
        entry.adapter_id = k->m_AdapterID;
        const connectivity_pair pc = profile_connectivity(*q, x.get(), c);
        if (pc != q->connectivity) {
          q->connectivity = pc;
          entry.flags |= profile_change_flags::connectivity;
        }
      }
      x->connectivity = c;
      return;
    }
    case NetAdded: {
      // A network already held is ignored.
      if (p) return;
      auto built = make_network_profile(n);
      insert_profile(built);
      // Recorded even if insertion failed, so queue_profile_calls never sends it change calls.
      added.insert(built.profile);
      const profile_ptr q = built.profile;
      // An identifying network is reported through the temporary calls; any other class through
      // the normal ones.
      if (n.m_NetworkClass == static_cast<std::int32_t>(kClassIdentifying)) {
        pending_calls_.push_back(
            [q](adapter_network_change_handler& h) { h.on_temporary_network_added(*q); });
      } else {
        pending_calls_.push_back(
            [q](adapter_network_change_handler& h) { h.on_network_added(*q); });
      }
      return;
    }
    case NetDeleted: {
      if (!p) return missing();
      // The profile keeps its own connections for the handlers.
      for (const auto& x :
           std::vector<connection_ptr>(p->connections.begin(), p->connections.end())) {
        // Only the connections drop their links; the profile keeps its own pointers. A connection
        // left with no profile is forgotten, and its addresses reach `gone` in
        // apply_network_changes.
        x->profiles.erase(profile_link{p->network_id, {}});
        if (x->profiles.empty()) forget_connection(x);
      }
      profiles_.erase(p);
      if (n.m_NetworkClass == static_cast<std::int32_t>(kClassIdentifying)) {
        pending_calls_.push_back(
            [p](adapter_network_change_handler& h) { h.on_temporary_network_removed(*p); });
      } else {
        pending_calls_.push_back(
            [p](adapter_network_change_handler& h) { h.on_network_removed(*p); });
      }
      return;
    }
    default:
      return;
  }
}

// Brings a profile up to date after gaining or losing a connection. Its routes for both families
// are read again, then its pair. Its connected time is set only on an add. A generic display name
// is rebuilt.
void adapter_network_event_notifier::update_profile_after_connection_change(
    const profile_ptr& p, const VrlWinNLMNetwork& n, bool connection_added,
    changes_storage& changes) {
  for (const std::uint16_t family : {kIPv4, kIPv6}) {
    auto fresh = preferred_route_of(*p, family);
    nevo_preferred_route& current = route_of(*p, family);
    if (same_route(fresh, current)) continue;
    changes.mark(p, profile_change_flags::preferred_route);
    current = std::move(fresh);
  }
  const connectivity_pair c = profile_connectivity(*p);
  if (c != p->connectivity) {
    changes.mark(p, profile_change_flags::connectivity);
    p->connectivity = c;
  }
  if (connection_added) p->date_time_connected = profile_model::to_unix_seconds(n.m_TimeConnected);
  if (p->has_generic_name) {
    auto name = display_name_of(*p);
    if (name != p->display_name) {
      changes.mark(p, profile_change_flags::display_name);
      p->display_name = std::move(name);
    }
  }
}

// Only the new record is weighed as a candidate. The preferred pair is refreshed only when a
// preferred call is pending in this event, and the overall pair follows when that refresh changed
// a profile.
void adapter_network_event_notifier::on_route_record_changed(const route_record& old_record,
                                                             const route_record& new_record) {
  if (!running()) return;
  trace_at(channel_, kEvent, 5, guid_to_string(new_record.m_interface_guid));
  trace_lazy(channel_, kEventJson, 6, [&] {
    return route_record_to_json(old_record) + " " + route_record_to_json(new_record);
  });
  run_event([&](changes_storage& changes) {
    const auto c = route_for_record(new_record);
    if (c.connection)
      check_possible_preferred_route(c.connection, c, family_of(new_record.family()), changes);
    if ((latest_preferred_ipv4_call_ || latest_preferred_ipv6_call_) &&
        refresh_preferred_connectivity(changes))
      update_internet_connectivity();
    recompute_marked_profiles(changes, true);
    return true;
  });
}

void adapter_network_event_notifier::on_route_record_added(const route_record& record) {
  if (!running()) return;
  trace_at(channel_, kEvent, 5, guid_to_string(record.m_interface_guid));
  trace_lazy(channel_, kEventJson, 6, [&] { return route_record_to_json(record); });
  // Weighs the new route as a candidate, then recomputes its connection's pair.
  run_event([&](changes_storage& changes) {
    const auto c = route_for_record(record);
    if (c.connection)
      check_possible_preferred_route(c.connection, c, family_of(record.family()), changes);
    route_added_check_connectivity(record, changes);
    return true;
  });
}

void adapter_network_event_notifier::on_route_record_deleted(const route_record& record) {
  if (!running()) return;
  trace_at(channel_, kEvent, 5, guid_to_string(record.m_interface_guid));
  trace_lazy(channel_, kEventJson, 6, [&] { return route_record_to_json(record); });
  // The preferred routes are checked first, so the pair recomputation below sees the routes left
  // after the deletion.
  run_event([&](changes_storage& changes) {
    route_deleted_check_preferred_adapter(record, changes);
    route_added_check_connectivity(record, changes);
    return true;
  });
}

void adapter_network_event_notifier::on_best_default_route_changed(const route_record& record,
                                                                   std::uint16_t family) {
  if (!running()) return;
  trace_at(channel_, kEvent, 5, static_cast<std::uint32_t>(family));
  trace_lazy(channel_, kEventJson, 6, [&] { return route_record_to_json(record); });
  // Normalized first, so a family of 0 is handled as IPv4.
  const std::uint16_t f = family_of(family);
  run_event([&](changes_storage& changes) {
    // On a change with a profile, the preferred call is queued and its pair refreshed. The overall
    // pair is recomputed on any change, including a cleared preferred profile.
    if (adopt_best_default_route(record, f, changes)) {
      if (preferred_profile(f)) {
        set_preferred_call(f);
        refresh_preferred_connectivity(changes);
      }
      update_internet_connectivity();
    }
    return true;
  });
}

void adapter_network_event_notifier::on_connectivity_changed(
    const connectivity_record_refs& changed, const connectivity_record_refs& records) {
  if (!running()) return;
  trace_at(channel_, kEvent, 5, static_cast<std::uint64_t>(changed.size()));
  for (const auto& r : changed)
    trace_lazy(channel_, kConnectivityJson, 6, [&] { return connectivity_record_json(r.get()); });
  run_event([&](changes_storage& changes) {
    // Looks for a grade in this order: a changed record for this address and adapter, then any
    // record for the address whatever the adapter. It returns NONE when neither exists.
    const auto grade_of = [&](const ip::addr& address, const win::GUID& adapter) {
      for (const auto& r : changed) {
        if (r.get().m_source_ip.compare(address) == 0 && r.get().m_adapter_name == adapter)
          return r.get().m_connectivity;
      }
      for (const auto& r : records) {
        if (r.get().m_source_ip.compare(address) == 0) return r.get().m_connectivity;
      }
      return connectivity_e::NONE;
    };
    // Each changed record marks all profiles of its adapter's connection. It then recomputes that
    // connection's grade for the record's family as the highest, in the enum's order, over the
    // adapter's addresses of that family. For example, with IPv4 addresses A and B where only A
    // has a record, the result is the higher of A's grade and NONE.
    for (const auto& ref : changed) {
      const connectivity_check_record& r = ref.get();
      const auto x = find_connection(r.m_adapter_name);
      if (!x) continue;
      for (const auto& p : profiles_of(*x))
        changes.mark(p, profile_change_flags::connection_connectivity).adapter_id =
            r.m_adapter_name;
      const adapter_record& a = x->adapter;
      if (r.m_source_ip.family == kIPv4) {
        connectivity_e best = connectivity_e::NONE;
        for (const auto& info : a.ipv4.addresses)
          best = std::max(best, grade_of(info.address, a.guid));
        x->connectivity.ipv4 = best;
      } else if (r.m_source_ip.family == kIPv6) {
        connectivity_e best = connectivity_e::NONE;
        for (const auto& info : a.ipv6.addresses)
          best = std::max(best, grade_of(info.address, a.guid));
        x->connectivity.ipv6 = best;
      }
    }
    // The marked profiles are recomputed from the new connection pairs, and the overall pair
    // follows any change.
    recompute_marked_profiles(changes, true);
    return true;
  });
}

}  // namespace vrl::nevo
