// The system's network-change notifier: owns the adapter, network list and
// route monitors, the MAC resolver they share and the connectivity checker,
// is the one handler of each, and merges what they report into network
// profiles (see adapter_network_event_notifier_intf.h for what users see).
//
// Locks, outermost first: the notifier mutex (start and every event, held
// while handlers run), then the profile lock as writer (only while the model
// changes). Components' locks are taken only for single lookups. Events
// arriving before start() has completed change nothing: start() builds the
// whole picture from a fresh listing.
//
// Destruction stops the notifier before anything else: from then on an
// event returns as it arrives (or as soon as it has the mutex), a batch of
// network changes ends at its next change, and no handler call starts.
// Only then are the registrations released, each waiting for a call in
// progress, and the components destroyed. The registry is never read for
// an event under the notifier mutex.
//
// A start() that fails releases its registrations and rebuilds the
// components, so the notifier is back in its created state and may be
// started again. The lookups forwarded to a component (find_adapter,
// get_internet_connectivity with force, await_connectivity_checks,
// connectivity_check_refusals, set_network_*) must not overlap a start() that fails, which replaces
// the components.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/connectivity.h"
#include "netenv/connectivity_checker.h"
#include "netenv/monitor/adapter_manager.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"
#include "netenv/monitor/mac_resolution.h"
#include "netenv/monitor/network_list_manager.h"
#include "netenv/monitor/network_profile.h"
#include "netenv/monitor/network_profile_names.h"
#include "netenv/monitor/recursive_shared_lock.h"
#include "netenv/monitor/route_manager.h"
#include "netenv/reg_holder.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

// What the notifier builds its components with. The default builds the
// system's; tests override the operations to hand out fakes. Each operation
// is called again when a failed start() rebuilds the components.
class notifier_components {
 public:
  virtual ~notifier_components() = default;
  // Built and initialised (the checker's notification thread runs).
  virtual std::shared_ptr<mac_resolver_intf> create_mac_resolver(
      std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);
  virtual std::unique_ptr<adapter_manager_intf> create_adapter_manager(
      std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
      log::trace_channel* channel);
  virtual std::unique_ptr<network_list_manager_intf> create_network_list_manager(
      std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);
  virtual std::unique_ptr<route_manager_intf> create_route_manager(
      std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
      log::trace_channel* channel);
  virtual std::unique_ptr<internet_connectivity_checker_intf> create_connectivity_checker(
      std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);

 protected:
  // One backend for the resolver and the managers: each link's name, kind
  // and details are then read once for all of them, not once each.
  std::shared_ptr<ip_helper_backend> ip_helper();

 private:
  std::mutex ip_helper_mutex_;
  std::shared_ptr<ip_helper_backend> ip_helper_;
};

struct notifier_options {
  // How long a connection-added change waits for its adapter to be known.
  std::chrono::milliseconds adapter_arrival_timeout{std::chrono::seconds(30)};
};

class adapter_network_event_notifier final : public adapter_network_event_notifier_intf,
                                             public adapter_change_handler,
                                             public network_list_change_handler,
                                             public route_change_event_handler,
                                             public internet_connectivity_change_handler,
                                             public log::logging_base {
 public:
  // Builds and registers the components; throws what building them throws.
  // `components` null: the system's.
  adapter_network_event_notifier(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                                 std::shared_ptr<notifier_components> components = nullptr,
                                 notifier_options options = {});
  // Stops the handling of events (ending a wait for an adapter), drops the
  // registrations (waiting for an event in progress) and destroys the
  // components.
  ~adapter_network_event_notifier() override;
  adapter_network_event_notifier(const adapter_network_event_notifier&) = delete;
  adapter_network_event_notifier& operator=(const adapter_network_event_notifier&) = delete;

  std::unique_lock<std::recursive_mutex> start() override;
  // False again once destruction has begun.
  bool is_started() const override { return running(); }
  std::shared_ptr<void> register_handler(adapter_network_change_handler& handler) override;
  void for_each_profile(const std::function<void(const network_profile&)>& callable,
                        connectivity_e minimum) override;
  locked_ptr<const network_profile> find_profile(const win::GUID& network_id) override;
  locked_ptr<const network_profile> get_preferred_ipv4_profile() override;
  locked_ptr<const network_profile> get_preferred_ipv6_profile() override;
  locked_ptr<const network_profile> get_preferred_profile(std::uint16_t family) override;
  locked_ptr<const adapter_record> find_adapter(const win::GUID& adapter_id) override;
  connectivity_pair get_internet_connectivity(bool force) override;
  bool await_connectivity_checks(std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& cancelled) override;
  check_refusals connectivity_check_refusals() override;
  void set_network_category(const win::GUID& network_id, std::uint32_t category) override;
  void set_network_name(const win::GUID& network_id, const std::wstring& name) override;

  // What the model holds; every table is bounded by the live networks and
  // their connections.
  struct model_sizes {
    std::size_t profiles = 0, connections = 0, removed_adapters = 0;
  };
  model_sizes model_sizes_ForTesting() const;

  // The components' events (their threads).
  void on_adapter_changed(const adapter_record& old_record,
                          const adapter_record& new_record) override;
  void on_adapter_added(const adapter_record& record) override;
  void on_adapter_removed(const adapter_record& record) override;
  void on_network_changes(const std::vector<VrlWinNLMChangeData>& changes) override;
  void on_route_record_changed(const route_record& old_record,
                               const route_record& new_record) override;
  void on_route_record_added(const route_record& record) override;
  void on_route_record_deleted(const route_record& record) override;
  void on_best_default_route_changed(const route_record& record, std::uint16_t family) override;
  void on_connectivity_changed(const connectivity_record_refs& changed,
                               const connectivity_record_refs& records) override;

 private:
  using profile_ptr = std::shared_ptr<network_profile>;
  using connection_ptr = std::shared_ptr<nevo_connection>;
  using handler_call = std::function<void(adapter_network_change_handler&)>;

  struct profile_less {
    using is_transparent = void;
    bool operator()(const profile_ptr& a, const profile_ptr& b) const noexcept {
      return guid_less(a->network_id, b->network_id);
    }
    bool operator()(const profile_ptr& a, const win::GUID& b) const noexcept {
      return guid_less(a->network_id, b);
    }
    bool operator()(const win::GUID& a, const profile_ptr& b) const noexcept {
      return guid_less(a, b->network_id);
    }
  };

  // The changes of the profiles during one event, by profile object.
  struct change_entry {
    network_profile_snapshot previous;
    std::uint32_t flags = 0;
    win::GUID adapter_id{};
  };
  class changes_storage {
   public:
    // The profile's entry, made with a snapshot on its first mark.
    change_entry& mark(const profile_ptr& profile, std::uint32_t flags);
    std::map<profile_ptr, change_entry>& entries() noexcept { return entries_; }

   private:
    std::map<profile_ptr, change_entry> entries_;
  };

  // A fresh profile and the connections it will join once it is in the
  // profile set, with those it created for itself.
  struct built_profile {
    profile_ptr profile;
    std::vector<connection_ptr> created;
  };

  // Started, and destruction has not begun: events are handled.
  bool running() const noexcept { return started_ && !stopping_; }
  void build_components();
  void release_components() noexcept;
  // Drops every profile, connection and preferred state.
  void clear_model();
  void fail_start() noexcept;
  // Traces the exception being handled.
  void trace_start_failure() noexcept;

  // Model rules; the caller holds the notifier mutex and the writer lock.
  built_profile make_network_profile(const VrlWinNLMNetwork& network);
  // Inserts the profile into the set and links it into its connections;
  // false (and the profile's own new connections undone) when the network
  // id is taken.
  bool insert_profile(built_profile& built);
  void undo_connections(const std::vector<connection_ptr>& created);
  void build_initial_profiles(const std::vector<VrlWinNLMNetwork>& networks);
  connection_ptr find_connection(const win::GUID& adapter_id) const;
  connection_ptr find_or_create_connection(const VrlWinNLMConnection& c, bool& created);
  profile_ptr find_profile_ptr(const win::GUID& network_id) const;
  static profile_ptr first_profile(const nevo_connection& connection);
  static std::vector<profile_ptr> profiles_of(const nevo_connection& connection);
  static void link(const profile_ptr& profile, const connection_ptr& connection);
  // Removes the link both ways; erases the connection when it has no
  // profile left.
  void unlink(const profile_ptr& profile, const connection_ptr& connection);
  // Erases the connection, and the removed record of its adapter.
  void forget_connection(const connection_ptr& connection);
  // The model's rules (internal/profile_model.h) over the components.
  connectivity_pair compute_connection_connectivity(const adapter_record& adapter);
  connectivity_pair compute_internet_connectivity() const;
  std::optional<route_record> best_default_route(std::uint16_t family);
  nevo_preferred_route route_for_record(const route_record& record);
  nevo_preferred_route candidate_route(const connection_ptr& x, std::uint16_t family);
  nevo_preferred_route preferred_route_of(const network_profile& profile, std::uint16_t family);
  profile_ptr preferred_profile_of(std::uint16_t family);
  profile_ptr& preferred_profile(std::uint16_t family) noexcept;
  static nevo_preferred_route& route_of(network_profile& profile, std::uint16_t family) noexcept;
  std::wstring display_name_of(const network_profile& profile) const;

  // Change processing steps; same locks as the model rules.
  void set_preferred_call(std::uint16_t family);
  void update_internet_connectivity();
  bool refresh_preferred_connectivity(changes_storage& changes);
  bool adopt_best_default_route(const route_record& best, std::uint16_t family,
                                changes_storage& changes);
  void check_possible_preferred_route(const connection_ptr& x, const nevo_preferred_route& c,
                                      std::uint16_t family, changes_storage& changes);
  void route_added_check_connectivity(const route_record& record, changes_storage& changes);
  void route_deleted_check_preferred_adapter(const route_record& record, changes_storage& changes);
  void network_change_check_preferred_adapter(changes_storage& changes);
  void recompute_marked_profiles(changes_storage& changes, bool update_overall);
  void update_profile_after_connection_change(const profile_ptr& profile,
                                              const VrlWinNLMNetwork& network,
                                              bool connection_added, changes_storage& changes);
  // The batch under the notifier mutex; `gone` gets the addresses of the
  // connections it left without a network (their adapters' records as the
  // model held them).
  void apply_network_changes(const std::vector<VrlWinNLMChangeData>& changes,
                             std::vector<ip::addr>& gone);
  void apply_network_change(const VrlWinNLMChangeData& change,
                            std::optional<connection_ptr> prepared, std::set<profile_ptr>& added,
                            changes_storage& changes);

  void queue_profile_calls(changes_storage& changes, const std::set<profile_ptr>& skip = {});
  // Calls the pending and latest calls on every handler and empties them.
  void publish_changes();
  void discard_calls() noexcept;
  void call_handlers(const handler_call& call);
  // Handler exceptions are traced and swallowed.
  void guarded_call(adapter_network_change_handler& handler, const handler_call& call);
  // The frame of an adapter, route or connectivity event: the notifier
  // mutex, the writer lock around `body`, then publication unless `body`
  // returns false. Queued calls never outlive the event.
  template <typename Body>
  void run_event(Body&& body);
  // The profiles, preferred profiles and overall pair, at `level`.
  void trace_model(std::uint32_t level);

  const trace_channel_reference channel_;
  const std::shared_ptr<log::ILogger> logger_;
  const std::shared_ptr<notifier_components> factory_;
  const notifier_options options_;
  std::atomic<bool> started_{false};
  std::mutex start_mutex_;  // serialises start() until it has succeeded; before mutex_
  std::recursive_mutex mutex_;
  mutable recursive_shared_lock lock_;
  std::atomic<bool> stopping_{false};  // set once, when destruction begins
  std::condition_variable_any adapter_arrival_;
  // Guarded by mutex_; empty between events.
  std::list<handler_call> pending_calls_;
  handler_call latest_preferred_ipv4_call_, latest_preferred_ipv6_call_, latest_connectivity_call_;
  // The model: guarded by lock_ (writers also hold mutex_).
  std::set<connection_ptr, connection_less> connections_;
  std::set<profile_ptr, profile_less> profiles_;
  connectivity_pair internet_connectivity_;
  profile_ptr preferred_ipv4_, preferred_ipv6_;
  std::map<win::GUID, adapter_record, guid_less_t> removed_adapters_;
  reg_holder<const handler_call&> handlers_;
  network_profile_names names_;
  network_signatures signatures_;
  // The components; null only after a failed rebuild (start() retries it).
  std::unique_ptr<adapter_manager_intf> adapter_manager_;
  std::unique_ptr<network_list_manager_intf> network_list_manager_;
  std::unique_ptr<route_manager_intf> route_manager_;
  std::unique_ptr<internet_connectivity_checker_intf> checker_;
  std::shared_ptr<void> adapter_registration_, network_list_registration_, route_registration_,
      checker_registration_;
};

}  // namespace vrl::nevo
