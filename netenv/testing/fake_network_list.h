// Test helper: a scripted Network List Manager backend.
//
// The test writes the networks as plain records (fake_network_list::script)
// and may make any call fail by naming it in a record's `fail` map ("GetName",
// "Next", ...); the code kThrowsBadAlloc makes the call throw std::bad_alloc,
// as an allocation of the real objects that runs short does. Each call of CreateNetworkListManager
// takes a snapshot of the script, so a listing sees one consistent state. The backend also keeps
// the advised sinks (raise_* calls them on the calling thread) and the two
// services, whose state the test sets; an armed status notification is
// delivered on the thread that arms it (when the state already matches and
// was not delivered last) or on the thread that sets the state.
//
// Install with `fake_network_list::install()`, which returns a guard that
// puts the previous backend back. Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/network_list.h"

namespace vrl::nevo::testing {

namespace nlm = platform::nlm;

// Owned through shared_ptr, since every object it hands out holds a shared or weak pointer back to
// it; shared_from_this requires it to be created by make_shared, as installation does.
class fake_network_list : public nlm::network_list_backend,
                          public std::enable_shared_from_this<fake_network_list> {
 public:
  using fail_map = std::map<std::string, win::HRESULT>;
  // A code no call answers: the call throws std::bad_alloc instead.
  static constexpr win::HRESULT kThrowsBadAlloc = static_cast<win::HRESULT>(0xA110CFA1);

  // A scripted connection; each getter first consults `fail` under the getter's own name, then
  // returns the field.
  struct connection {
    win::GUID adapter_id;
    win::GUID connection_id;
    std::uint32_t connectivity = 0;
    std::int32_t domain_type = 0;
    bool connected = false;
    bool internet = false;
    win::GUID network_id;
    fail_map fail;  // also "GetNetwork", "GetNetworkId" (of its network)
  };

  // A scripted network; the manager hands out network_object copies of this record, so later
  // script edits do not reach objects already handed out.
  struct network {
    win::GUID id;
    std::wstring name;
    std::wstring description;
    std::int32_t domain_type = 0;
    std::optional<std::uint32_t> network_class = 2;  // nullopt: the read fails
    // The bag's ReadUInt only answers the network class property, and only when network_class
    // holds a value.
    bool has_bag = true;                             // false: a null bag
    std::uint32_t connectivity = 0;
    std::int32_t category = 0;
    bool connected = false;
    bool internet = false;
    // Each connection_object also receives every network from the snapshot, though only the
    // network's id and failure are used when it builds its network.
    std::vector<connection> connections;
    win::FILETIME created;
    win::FILETIME last_connected;
    fail_map fail;
  };

  // Installs a new fake as the process's backend until the guard goes.
  struct installation {
    std::shared_ptr<fake_network_list> fake;
    std::shared_ptr<nlm::network_list_backend> previous;
    // The fake is created before it is installed, and previous keeps whatever backend was in place
    // so the destructor can restore it.
    installation() : fake(std::make_shared<fake_network_list>()) {
      previous = nlm::set_network_list_backend(fake);
    }
    ~installation() { nlm::set_network_list_backend(previous); }
    installation(const installation&) = delete;
    installation& operator=(const installation&) = delete;
    // Lets a test write `install->set_networks(...)` on the guard itself.
    fake_network_list* operator->() const { return fake.get(); }
  };

  // ---- Script ------------------------------------------------------------------
  void set_networks(std::vector<network> networks) {
    std::lock_guard<std::mutex> lock(mutex_);
    networks_ = std::move(networks);
  }
  // Returns a copy of the live script, so it also shows SetName and SetCategory changes made
  // through network objects.
  std::vector<network> networks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return networks_;
  }
  // The result of CreateNetworkListManager, GetNetworks, GetNetwork and the
  // enumerator's Next ("Next") as named in this map.
  void set_manager_failures(fail_map fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    manager_fail_ = std::move(fail);
  }
  // GetNetworks records its flags before checking for an injected failure, so flags show up here
  // even for calls that failed.
  std::vector<std::int32_t> get_networks_flags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_seen_;
  }
  // Counted before the "Create" failure check, so failed creations are included.
  int manager_creations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return creations_;
  }
  // SetName and SetCategory calls, as "name:<text>" or "category:<n>".
  std::vector<std::wstring> writes() const {
    // Entries appear in call order, across all network objects of this fake.
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  // ---- Events ------------------------------------------------------------------
  std::size_t advised_sinks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_.size();
  }
  // sinks_of copies the sinks under the lock and the calls happen after it is released, so a sink
  // may call Unadvise or other fake methods without deadlocking the non-recursive mutex.
  void raise_network_added(win::GUID id) {
    for (const auto& sink : sinks_of<nlm::INetworkEvents>()) sink->NetworkAdded(id);
  }
  void raise_connection_connectivity(win::GUID id, std::uint32_t connectivity) {
    for (const auto& sink : sinks_of<nlm::INetworkConnectionEvents>())
      sink->NetworkConnectionConnectivityChanged(id, connectivity);
  }

  // ---- Services ----------------------------------------------------------------
  // Sets the state; an armed notification whose mask takes it is delivered
  // here, on the calling thread.
  void set_service_state(const std::wstring& name, win::DWORD state) {
    // The callback is taken out under the lock and called after it is released, so the callback
    // may call back into the fake.
    nlm::IService::status_callback deliver;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      service_state& s = services_[name];
      s.state = state;
      // Delivery needs an armed callback, a mask that includes the new state, and a state
      // different from the last one delivered. Example: after RUNNING was delivered, setting
      // RUNNING again keeps the callback armed until the state moves away and back.
      if (s.callback && (s.mask & mask_of(state)) != 0 && s.delivered != state) {
        // Clearing the callback makes each arming fire at most once; the caller must re-arm to
        // hear the next change.
        deliver = std::exchange(s.callback, {});
        s.delivered = state;
      }
    }
    if (deliver) deliver(0, state);
  }
  // Makes OpenService fail with `code` for that name.
  void set_service_open_failure(const std::wstring& name, win::DWORD code) {
    // operator[] creates the service entry, which starts in the running state, if it did not exist
    // yet.
    std::lock_guard<std::mutex> lock(mutex_);
    services_[name].open_failure = code;
  }
  int service_starts(const std::wstring& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = services_.find(name);
    return it == services_.end() ? 0 : it->second.starts;
  }
  // When set, StartService puts the service back to running (delivering
  // any armed notification).
  void set_start_restores(bool restores) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_restores_ = restores;
  }

  // ---- network_list_backend ----------------------------------------------------
  win::HRESULT CreateNetworkListManager(
      std::shared_ptr<nlm::INetworkListManager>* manager) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The whole body runs under the lock, so the manager's copy of networks_ and manager_fail_ is
    // one consistent snapshot; later set_networks or set_manager_failures calls do not affect
    // managers already created.
    ++creations_;
    if (const win::HRESULT hr = failure(manager_fail_, "Create")) return hr;
    *manager = std::make_shared<manager_object>(shared_from_this(), networks_, manager_fail_);
    return win::S_OK;
  }

  win::DWORD OpenService(const std::wstring& name,
                         std::shared_ptr<nlm::IService>* service) override {
    std::lock_guard<std::mutex> lock(mutex_);
    service_state& s = services_[name];
    // A nonzero open_failure is returned as is, and no service object is made.
    if (s.open_failure != 0) return s.open_failure;
    *service = std::make_shared<service_object>(shared_from_this(), name);
    return win::ERROR_SUCCESS;
  }

 private:
  // A missing name, or an entry of zero, means no failure; this never throws, so callers can store
  // a code and answer it later.
  static win::HRESULT failure_code(const fail_map& fail, const char* name) {
    const auto it = fail.find(name);
    return it == fail.end() ? win::S_OK : it->second;
  }
  // Used as `if (auto hr = failure(...)) return hr;`, so only a nonzero code stops the call.
  static win::HRESULT failure(const fail_map& fail, const char* name) {
    return answer(failure_code(fail, name));
  }
  // The bad_alloc sentinel throws at the moment of the call, so a test can see how callers deal
  // with an allocation failure in the middle of a listing.
  static win::HRESULT answer(win::HRESULT code) {
    if (code == kThrowsBadAlloc) throw std::bad_alloc();
    return code;
  }
  static nlm::VARIANT_BOOL to_bool(bool b) { return b ? nlm::VARIANT_TRUE : nlm::VARIANT_FALSE; }

  // Maps a state to its notification bit.
  static win::DWORD mask_of(win::DWORD state) {
    switch (state) {
      case nlm::SERVICE_STOPPED:
        return nlm::SERVICE_NOTIFY_STOPPED;
      case nlm::SERVICE_STOP_PENDING:
        return nlm::SERVICE_NOTIFY_STOP_PENDING;
      case nlm::SERVICE_RUNNING:
        return nlm::SERVICE_NOTIFY_RUNNING;
      // Any other state has no bit, so it never matches a mask: it is never delivered, and arming
      // while in it always waits.
      default:
        return 0;
    }
  }

  template <typename Sink>
  std::vector<std::shared_ptr<Sink>> sinks_of() {
    std::vector<std::shared_ptr<Sink>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [cookie, sink] : sinks_)
      if (auto typed = std::dynamic_pointer_cast<Sink>(sink)) out.push_back(std::move(typed));
    return out;
  }

  template <typename T>
  static win::HRESULT next_of(std::vector<T>& items, std::size_t& at, std::uint32_t count, T* out,
                              std::uint32_t* fetched) {
    // Copies up to count items from the cursor and advances it. Example: 3 items, cursor at 2,
    // count 2 gives fetched 1 and S_FALSE.
    std::uint32_t n = 0;
    while (n < count && at < items.size()) out[n++] = items[at++];
    // fetched may be null, in which case only the return code tells whether count items came back.
    if (fetched) *fetched = n;
    return n == count ? win::S_OK : win::S_FALSE;
  }

  struct network_object;

  struct connection_object : nlm::INetworkConnection {
    connection c;
    std::vector<network> all;
    connection_object(connection cc, std::vector<network> a)
        : c(std::move(cc)), all(std::move(a)) {}
    win::HRESULT GetAdapterId(win::GUID* id) override {
      if (auto hr = failure(c.fail, "GetAdapterId")) return hr;
      *id = c.adapter_id;
      return 0;
    }
    win::HRESULT GetConnectionId(win::GUID* id) override {
      if (auto hr = failure(c.fail, "GetConnectionId")) return hr;
      *id = c.connection_id;
      return 0;
    }
    win::HRESULT GetConnectivity(std::uint32_t* v) override {
      if (auto hr = failure(c.fail, "GetConnectivity")) return hr;
      *v = c.connectivity;
      return 0;
    }
    win::HRESULT GetDomainType(std::int32_t* v) override {
      if (auto hr = failure(c.fail, "GetDomainType")) return hr;
      *v = c.domain_type;
      return 0;
    }
    win::HRESULT get_IsConnected(nlm::VARIANT_BOOL* v) override {
      if (auto hr = failure(c.fail, "get_IsConnected")) return hr;
      *v = to_bool(c.connected);
      return 0;
    }
    win::HRESULT get_IsConnectedToInternet(nlm::VARIANT_BOOL* v) override {
      if (auto hr = failure(c.fail, "get_IsConnectedToInternet")) return hr;
      *v = to_bool(c.internet);
      return 0;
    }
    // The network built here has only an id and no owner, so its other getters return default
    // fields, and SetName or SetCategory on it return RPC_E_DISCONNECTED.
    win::HRESULT GetNetwork(std::shared_ptr<nlm::INetwork>* out) override {
      if (auto hr = failure(c.fail, "GetNetwork")) return hr;
      network n;
      n.id = c.network_id;
      // A "GetNetworkId" entry on the connection moves into the new network, so the failure shows
      // up when its id is read and not when GetNetwork is called.
      if (auto hr = failure(c.fail, "GetNetworkId")) n.fail["GetNetworkId"] = hr;
      *out = std::make_shared<network_object>(std::move(n), all);
      return 0;
    }
  };

  // Each GetNetworkConnections call makes a fresh enumerator whose cursor starts at 0.
  struct connection_enum : nlm::IEnumNetworkConnections {
    std::vector<std::shared_ptr<nlm::INetworkConnection>> items;
    std::size_t at = 0;
    win::HRESULT Next(std::uint32_t count, std::shared_ptr<nlm::INetworkConnection>* out,
                      std::uint32_t* fetched) override {
      return next_of(items, at, count, out, fetched);
    }
  };

  struct bag_object : nlm::IPropertyBag {
    std::optional<std::uint32_t> value;
    win::HRESULT ReadUInt(const wchar_t* name, std::uint32_t* out) override {
      // E_INVALIDARG covers both an unset network_class and any other property name.
      if (!value || std::wstring(name) != nlm::kNetworkClassProperty) return win::E_INVALIDARG;
      *out = *value;
      return 0;
    }
  };

  struct network_object : nlm::INetwork {
    network n;
    std::vector<network> all;
    std::weak_ptr<fake_network_list> owner;
    network_object(network nn, std::vector<network> a, std::weak_ptr<fake_network_list> o = {})
        : n(std::move(nn)), all(std::move(a)), owner(std::move(o)) {}
    win::HRESULT GetNetworkId(win::GUID* id) override {
      if (auto hr = failure(n.fail, "GetNetworkId")) return hr;
      *id = n.id;
      return 0;
    }
    win::HRESULT GetName(std::wstring* v) override {
      if (auto hr = failure(n.fail, "GetName")) return hr;
      *v = n.name;
      return 0;
    }
    win::HRESULT GetDescription(std::wstring* v) override {
      if (auto hr = failure(n.fail, "GetDescription")) return hr;
      *v = n.description;
      return 0;
    }
    win::HRESULT GetDomainType(std::int32_t* v) override {
      if (auto hr = failure(n.fail, "GetDomainType")) return hr;
      *v = n.domain_type;
      return 0;
    }
    win::HRESULT QueryPropertyBag(std::shared_ptr<nlm::IPropertyBag>* out) override {
      if (auto hr = failure(n.fail, "QueryPropertyBag")) return hr;
      // With has_bag false the call still succeeds but leaves *out untouched, so the caller sees
      // whatever it had put there, normally null.
      if (n.has_bag) {
        auto bag = std::make_shared<bag_object>();
        bag->value = n.network_class;
        *out = std::move(bag);
      }
      return 0;
    }
    win::HRESULT GetConnectivity(std::uint32_t* v) override {
      if (auto hr = failure(n.fail, "GetConnectivity")) return hr;
      *v = n.connectivity;
      return 0;
    }
    win::HRESULT GetCategory(std::int32_t* v) override {
      if (auto hr = failure(n.fail, "GetCategory")) return hr;
      *v = n.category;
      return 0;
    }
    win::HRESULT get_IsConnected(nlm::VARIANT_BOOL* v) override {
      if (auto hr = failure(n.fail, "get_IsConnected")) return hr;
      *v = to_bool(n.connected);
      return 0;
    }
    win::HRESULT get_IsConnectedToInternet(nlm::VARIANT_BOOL* v) override {
      if (auto hr = failure(n.fail, "get_IsConnectedToInternet")) return hr;
      *v = to_bool(n.internet);
      return 0;
    }
    win::HRESULT GetNetworkConnections(
        std::shared_ptr<nlm::IEnumNetworkConnections>* out) override {
      if (auto hr = failure(n.fail, "GetNetworkConnections")) return hr;
      // Connections are wrapped in list order, so the enumerator yields them as scripted.
      auto e = std::make_shared<connection_enum>();
      for (const auto& c : n.connections)
        e->items.push_back(std::make_shared<connection_object>(c, all));
      *out = std::move(e);
      return 0;
    }
    win::HRESULT GetTimeCreatedAndConnected(win::DWORD* cl, win::DWORD* ch, win::DWORD* tl,
                                            win::DWORD* th) override {
      if (auto hr = failure(n.fail, "GetTimeCreatedAndConnected")) return hr;
      *cl = n.created.dwLowDateTime;
      *ch = n.created.dwHighDateTime;
      *tl = n.last_connected.dwLowDateTime;
      *th = n.last_connected.dwHighDateTime;
      return 0;
    }
    // The injected failure is checked first, so a failing SetName is neither recorded nor applied.
    win::HRESULT SetName(const wchar_t* name) override {
      if (auto hr = failure(n.fail, "SetName")) return hr;
      return write(L"name:" + std::wstring(name), [&](network& m) { m.name = name; });
    }
    win::HRESULT SetCategory(std::int32_t category) override {
      if (auto hr = failure(n.fail, "SetCategory")) return hr;
      return write(L"category:" + std::to_wstring(category),
                   [&](network& m) { m.category = category; });
    }

    template <typename F>
    win::HRESULT write(std::wstring what, F change) {
      // Objects made without an owner, and objects that outlive the fake, cannot write.
      const auto fake = owner.lock();
      if (!fake) return win::RPC_E_DISCONNECTED;
      std::lock_guard<std::mutex> lock(fake->mutex_);
      fake->writes_.push_back(std::move(what));
      // Only the live script changes: this object's own copy `n` and any manager snapshot keep the
      // old value, so the change shows only in a listing from a newly created manager.
      for (auto& m : fake->networks_)
        if (m.id == n.id) change(m);
      return 0;
    }
  };

  struct network_enum : nlm::IEnumNetworks {
    std::vector<std::shared_ptr<nlm::INetwork>> items;
    std::size_t at = 0;
    win::HRESULT next_failure = 0;
    win::HRESULT Next(std::uint32_t count, std::shared_ptr<nlm::INetwork>* out,
                      std::uint32_t* fetched) override {
      // The failure is checked on every call, before any item is yielded, so with "Next" set a
      // listing never gets any network; the bad_alloc sentinel throws here.
      if (next_failure) return answer(next_failure);
      return next_of(items, at, count, out, fetched);
    }
  };

  struct connection_point : nlm::IConnectionPoint {
    std::weak_ptr<fake_network_list> owner;
    win::GUID iid;
    win::HRESULT advise_failure = 0;
    win::HRESULT Advise(std::shared_ptr<nlm::IEventSink> sink, win::DWORD* cookie) override {
      if (advise_failure) return answer(advise_failure);
      // Any iid other than IID_INetworkEvents is treated as the connection-events point, and the
      // sink must implement the matching interface.
      const bool fits =
          iid == nlm::IID_INetworkEvents
              ? std::dynamic_pointer_cast<nlm::INetworkEvents>(sink) != nullptr
              : std::dynamic_pointer_cast<nlm::INetworkConnectionEvents>(sink) != nullptr;
      if (!fits) return win::CONNECT_E_CANNOTCONNECT;
      const auto fake = owner.lock();
      if (!fake) return win::RPC_E_DISCONNECTED;
      // Cookies come from a counter that only grows, starting at 1, so a cookie is never handed
      // out twice during the fake's life.
      std::lock_guard<std::mutex> lock(fake->mutex_);
      *cookie = ++fake->next_cookie_;
      fake->sinks_[*cookie] = std::move(sink);
      return 0;
    }
    win::HRESULT Unadvise(win::DWORD cookie) override {
      const auto fake = owner.lock();
      if (!fake) return win::RPC_E_DISCONNECTED;
      std::lock_guard<std::mutex> lock(fake->mutex_);
      // An unknown or already removed cookie gives CONNECT_E_NOCONNECTION.
      return fake->sinks_.erase(cookie) != 0 ? 0 : win::CONNECT_E_NOCONNECTION;
    }
  };

  struct container_object : nlm::IConnectionPointContainer {
    std::weak_ptr<fake_network_list> owner;
    fail_map fail;
    win::HRESULT FindConnectionPoint(const win::GUID& iid,
                                     std::shared_ptr<nlm::IConnectionPoint>* out) override {
      if (auto hr = failure(fail, "FindConnectionPoint")) return hr;
      auto point = std::make_shared<connection_point>();
      point->owner = owner;
      point->iid = iid;
      // Advise failures come from the manager's map under "Advise.Network" or "Advise.Connection".
      // They are stored with failure_code, so the bad_alloc sentinel throws at Advise and not
      // here.
      if (iid == nlm::IID_INetworkEvents)
        point->advise_failure = failure_code(fail, "Advise.Network");
      else
        point->advise_failure = failure_code(fail, "Advise.Connection");
      *out = std::move(point);
      return 0;
    }
  };

  // Every network object it creates shares its snapshot `all` and its weak owner, so writes reach
  // the live script while reads show the snapshot.
  struct manager_object : nlm::INetworkListManager {
    std::weak_ptr<fake_network_list> owner;
    std::vector<network> all;
    fail_map fail;
    manager_object(std::weak_ptr<fake_network_list> o, std::vector<network> a, fail_map f)
        : owner(std::move(o)), all(std::move(a)), fail(std::move(f)) {}
    std::shared_ptr<network_object> make(const network& n) {
      return std::make_shared<network_object>(n, all, owner);
    }
    win::HRESULT GetNetworks(std::int32_t flags,
                             std::shared_ptr<nlm::IEnumNetworks>* out) override {
      if (const auto fake = owner.lock()) {
        std::lock_guard<std::mutex> lock(fake->mutex_);
        fake->flags_seen_.push_back(flags);
      }
      if (auto hr = failure(fail, "GetNetworks")) return hr;
      auto e = std::make_shared<network_enum>();
      e->next_failure = failure_code(fail, "Next");
      for (const auto& n : all) {
        // Only the connected flag decides which filter bit applies. Example: flags with only
        // NLM_ENUM_NETWORK_CONNECTED skip every network whose `connected` is false.
        const bool want = n.connected ? (flags & nlm::NLM_ENUM_NETWORK_CONNECTED) != 0
                                      : (flags & nlm::NLM_ENUM_NETWORK_DISCONNECTED) != 0;
        if (want) e->items.push_back(make(n));
      }
      *out = std::move(e);
      return 0;
    }
    win::HRESULT GetNetwork(win::GUID id, std::shared_ptr<nlm::INetwork>* out) override {
      if (auto hr = failure(fail, "GetNetwork")) return hr;
      for (const auto& n : all)
        if (n.id == id) {
          *out = make(n);
          return 0;
        }
      // An id missing from the snapshot gives E_UNEXPECTED.
      return win::E_UNEXPECTED;
    }
    win::HRESULT QueryConnectionPointContainer(
        std::shared_ptr<nlm::IConnectionPointContainer>* out) override {
      if (auto hr = failure(fail, "QueryConnectionPointContainer")) return hr;
      auto c = std::make_shared<container_object>();
      c->owner = owner;
      // The container gets a copy of the manager's failure map, including the Advise entries.
      c->fail = fail;
      *out = std::move(c);
      return 0;
    }
  };

  struct service_object : nlm::IService {
    std::weak_ptr<fake_network_list> owner;
    std::wstring name;
    service_object(std::weak_ptr<fake_network_list> o, std::wstring n)
        : owner(std::move(o)), name(std::move(n)) {}
    // Without the fake, the service acts as if it no longer exists.
    win::DWORD NotifyServiceStatusChange(win::DWORD mask, status_callback callback) override {
      const auto fake = owner.lock();
      if (!fake) return win::ERROR_SERVICE_DOES_NOT_EXIST;
      win::DWORD state = 0;
      {
        std::lock_guard<std::mutex> lock(fake->mutex_);
        service_state& s = fake->services_[name];
        // The callback is armed, replacing any earlier one, when the mask does not take the
        // current state or that state was already delivered; otherwise it is delivered right away.
        if ((mask & mask_of(s.state)) == 0 || s.delivered == s.state) {
          s.mask = mask;
          s.callback = std::move(callback);
          return 0;
        }
        // Disarm any earlier callback and note the delivery under the lock, then call outside it,
        // on this thread.
        s.callback = {};
        s.delivered = state = s.state;
      }
      callback(0, state);
      return 0;
    }
    win::DWORD StartService() override {
      const auto fake = owner.lock();
      if (!fake) return win::ERROR_SERVICE_DOES_NOT_EXIST;
      bool restore = false;
      {
        std::lock_guard<std::mutex> lock(fake->mutex_);
        service_state& s = fake->services_[name];
        // Every call is counted, including calls on a service that is already running.
        ++s.starts;
        if (s.state == nlm::SERVICE_RUNNING) return win::ERROR_SERVICE_ALREADY_RUNNING;
        restore = fake->start_restores_;
      }
      // Called after the lock is released, since set_service_state takes the same mutex; it
      // delivers any armed running notification on this thread.
      if (restore) fake->set_service_state(name, nlm::SERVICE_RUNNING);
      return 0;
    }
  };

  // A service that was never set starts out running, with nothing delivered and no callback armed.
  struct service_state {
    win::DWORD state = nlm::SERVICE_RUNNING;
    win::DWORD open_failure = 0;
    win::DWORD mask = 0;
    win::DWORD delivered = 0;  // the state last delivered
    nlm::IService::status_callback callback;
    int starts = 0;
  };

  // Guards every field below and the service entries; mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<network> networks_;
  fail_map manager_fail_;
  std::vector<std::int32_t> flags_seen_;
  std::vector<std::wstring> writes_;
  int creations_ = 0;
  // Keyed by Advise cookie; raise_* picks sinks by interface, not by which connection point
  // advised them.
  std::map<win::DWORD, std::shared_ptr<nlm::IEventSink>> sinks_;
  win::DWORD next_cookie_ = 0;
  std::map<std::wstring, service_state> services_;
  bool start_restores_ = false;
};

}  // namespace vrl::nevo::testing
