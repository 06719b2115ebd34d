/*
 * Implements the helper service: a VPN classification of the adapter carrying a network's
 * preferred routes, a per-network list of adapter types seen, and geo lookups with a per-network
 * cache keyed by router MAC plus a last known location for the current network. Notifier callbacks
 * feed two paths. Added networks and connections update the stored adapter types. Connectivity and
 * preferred-network changes call request_geo_refresh, which bumps geo_generation_ when the router
 * MAC or best connectivity grade differs from what it saw last. get_geo compares that counter with
 * the value recorded at a network's last fetch, or with zero for the current network, to decide
 * whether to look up again. Missing or malformed stored data is read as empty, and geo failures
 * become codes in the result object.
 */
#include "netenv/storage/helper_api.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <ratio>
#include <string>
#include <utility>

#include "core/text/text.h"
#include "netenv/storage_exceptions.h"
#include "netenv/stored_value.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

namespace {

namespace storage_errors = exceptions::nevo::storage;

constexpr std::uint32_t kHelperMarker = 0x6e737468;  // "nsth"
constexpr wchar_t kAdaptersTypes[] = L"AdaptersTypes";
constexpr wchar_t kGeo[] = L"geo";
// The code reported by get_geo when the failure is not one of the library's own exceptions.
constexpr int kUnknownFailure = 111;

constexpr trace_site kEnter;
constexpr trace_site kTypesCorrupted;
constexpr trace_site kTypesUnreadable;
constexpr trace_site kTypesNotWritten;
constexpr trace_site kGeoRefresh;
constexpr trace_site kGeoTarget;
constexpr trace_site kGeoCheckFailed;
constexpr trace_site kGeoNotJson;
constexpr trace_site kGeoNotStored;
constexpr trace_site kGeoFetched;
constexpr trace_site kGeoFailed;

bool is_zero(const win::GUID& id) { return id == win::GUID{}; }

// The better grade is simply the greater enumerator, so every comparison built on these depends on
// connectivity_e's order.
connectivity_e better(const connectivity_pair& pair) { return std::max(pair.ipv4, pair.ipv6); }
connectivity_e better(connectivity_e a, connectivity_e b) { return std::max(a, b); }

// The stored adapter types: integral elements only (texts, objects and
// arrays have no integer value).
bool holds_type(const Json::Value& types, std::uint32_t type) {
  for (const Json::Value& element : types) {
    // The type is widened to Int64 before comparing, so every uint32 value can match the UInt
    // elements that the writers below append.
    if (element.isInt64() && element.asInt64() == static_cast<Json::Int64>(type)) return true;
  }
  return false;
}

bool is_timestamp(const Json::Value& value) { return value.isInt64(); }

// A cache entry or last known location that can answer: an object with
// "geo" and an integral "timestamp".
bool usable_entry(const Json::Value& entry) {
  // The member lookups are on a const value, so checking an entry never adds "geo" or "timestamp"
  // to it.
  return entry.isObject() && entry.isMember("geo") && is_timestamp(entry["timestamp"]);
}

// A geo cache entry as the cache keeps them: "geo" an object as well.
bool cache_entry(const Json::Value& entry) {
  return usable_entry(entry) && entry["geo"].isObject();
}

// A cache is an object with an integral "v" and its entries under "1", keyed by router MAC; any
// other shape yields null.
const Json::Value* cache_entries(const Json::Value& cache) {
  if (!cache.isObject() || !cache["v"].isIntegral()) return nullptr;
  const Json::Value& entries = cache["1"];
  return entries.isObject() ? &entries : nullptr;
}

// The entry with the latest timestamp (above 0; the first of equal ones),
// or null.
Json::Value newest_cache_entry(const Json::Value& cache) {
  const Json::Value* entries = cache_entries(cache);
  if (entries == nullptr) return Json::Value();
  const Json::Value* newest = nullptr;
  // Starting at 0 with a strict comparison skips entries stamped 0 or below and keeps the first of
  // equal stamps; for stamps 5, 9, 9 the first 9 wins.
  Json::Int64 latest = 0;
  for (const Json::Value& entry : *entries) {
    if (!cache_entry(entry)) continue;
    const Json::Int64 stamp = entry["timestamp"].asInt64();
    if (stamp > latest) {
      latest = stamp;
      newest = &entry;
    }
  }
  // Returned as a copy, because the entries belong to the caller's cache.
  return newest != nullptr ? *newest : Json::Value();
}

// Answers from a stored entry: the timestamp as decimal text from a given
// network's cache, as a number for the current network's location.
void answer_from(Json::Value& result, const Json::Value& entry, bool timestamp_as_text) {
  result["geo"] = entry["geo"];
  result["last-known-location"] = true;
  const Json::Int64 stamp = entry["timestamp"].asInt64();
  result["last-refresh-timestamp"] =
      timestamp_as_text ? Json::Value(std::to_string(stamp)) : Json::Value(stamp);
}

// The new cache has no "1" member yet; get_geo adds the entries object before using it.
Json::Value empty_cache() {
  Json::Value cache(Json::objectValue);
  cache["v"] = 1;
  return cache;
}

}  // namespace

std::unique_ptr<helper_api_intf> helper_api::factory::create_helper_api(
    std::shared_ptr<adapter_network_event_notifier_intf> notifier,
    std::shared_ptr<common_storage_intf> common, std::unique_ptr<app_storage_intf> internal,
    std::shared_ptr<log::ILogger> logger, log::trace_channel* trace) {
  return std::make_unique<helper_api>(std::move(notifier), std::move(common), std::move(internal),
                                      std::move(logger), trace);
}

helper_api::helper_api(std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                       std::shared_ptr<common_storage_intf> common,
                       std::unique_ptr<app_storage_intf> internal,
                       std::shared_ptr<log::ILogger> logger, log::trace_channel* trace)
    : logging_base(std::move(logger), "nevo_hapi"),
      trace_(wrap_trace_channel(trace, kHelperMarker)),
      notifier_(std::move(notifier)),
      common_(std::move(common)),
      internal_(std::move(internal)) {
  // The router MAC is loaded before registering, so that a refresh on a
  // notifier thread never races with this load.
  try {
    // Only a stored object whose "mac" is a string seeds the MAC; anything else leaves it empty.
    const Json::Value location = common_->get_geo();
    if (location.isObject() && location["mac"].isString())
      last_router_mac_ = location["mac"].asString();
  } catch (const std::exception&) {
    // No last known location yet.
  }
  try {
    registration_ = notifier_->register_handler(*this);
  } catch (...) {
    // A constructor that throws does not run the destructor, so the trace channel taken above must
    // be released here.
    log::trace_channel_release(trace_);
    throw;
  }
  // Runs after registering and cannot throw, so a store that cannot be written does not stop
  // construction.
  initialize_adapters_types();
}

helper_api::~helper_api() {
  // The registration is dropped before the trace channel is released, the reverse of the
  // constructor's order.
  registration_.reset();
  log::trace_channel_release(trace_);
}

std::int64_t helper_api::now() const {
  using hundred_ns = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Ticks of 100 ns: one second is 10,000,000.
  return std::chrono::duration_cast<hundred_ns>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- VPN state ----------------------------------------------------------------------

int helper_api::get_network_vpn_state(const win::GUID& network_id) {
  trace_at(trace_, kEnter, 5, network_id);
  if (!notifier_->is_started()) return kVpnUndetermined;
  const auto profile = notifier_->find_profile(network_id);
  if (!profile) return kVpnNo;
  return get_profile_vpn_state(*profile);
}

int helper_api::get_profile_vpn_state(const network_profile& profile) {
  trace_at(trace_, kEnter, 5, profile.network_id);
  if (!notifier_->is_started()) return kVpnUndetermined;
  const auto& c4 = profile.preferred_route_ipv4.connection;
  const auto& c6 = profile.preferred_route_ipv6.connection;
  // Split routes say nothing lasting about either adapter: no mark, or a
  // VPN adapter that once carried one family's route would stay "not VPN".
  if (c4 && c6 && c4->adapter.guid != c6->adapter.guid) return kVpnNo;
  // Neither family has a preferred route through a connection, so there is no adapter to classify.
  if (!c4 && !c6) return kVpnUndetermined;
  // When both routes use one adapter, either connection names it; IPv4's is taken.
  const nevo_connection& connection = c4 ? *c4 : *c6;
  const win::GUID adapter_id = connection.adapter.guid;
  try {
    // A stored mark answers at once; only a missing mark falls through, and other storage errors
    // reach the caller.
    return common_->get_is_vpn(adapter_id) ? kVpnYes : kVpnNo;
  } catch (const storage_errors::value_not_found&) {
    // Not classified yet: below.
  }
  // A physical adapter is classified once and stored as not VPN.
  if (!connection.adapter.is_virtual) {
    common_->set_is_vpn(adapter_id, false);
    return kVpnNo;
  }
  // For a virtual adapter, each family that has a router MAC must have this network as its
  // preferred profile; otherwise the answer is undecidable and nothing is stored.
  for (const std::uint16_t family : {ip::addr::kIPv4, ip::addr::kIPv6}) {
    const nevo_preferred_route& route =
        family == ip::addr::kIPv4 ? profile.preferred_route_ipv4 : profile.preferred_route_ipv6;
    if (route.router_mac.size() == 0) continue;
    const auto preferred = notifier_->get_preferred_profile(family);
    if (!preferred || preferred->network_id != profile.network_id) return kVpnUndecidable;
  }
  const auto found = std::find_if(
      profile.connections.begin(), profile.connections.end(),
      [&](const std::shared_ptr<nevo_connection>& c) { return c->adapter.guid == adapter_id; });
  // The friendly name is read from the profile's own connection list, so an adapter missing from
  // it cannot be named.
  if (found == profile.connections.end()) return kVpnUndecidable;
  // A case-insensitive search; without "VPN" in the name no mark is stored, so the next call
  // examines the adapter again.
  if (nocase::find((*found)->adapter.friendly_name, L"VPN") < 0) return kVpnVirtualUnnamed;
  common_->set_is_vpn(adapter_id, true);
  return kVpnYes;
}

// ---- Adapter types ------------------------------------------------------------------

Json::Value helper_api::get_adapters_types_json(const win::GUID& network_id) {
  try {
    Json::Value types = internal_->get_network_value(network_id, kAdaptersTypes);
    // A stored value that is not an array is treated like a missing one.
    if (types.isArray()) return types;
  } catch (const storage_errors::value_corrupted&) {
    // Corruption is traced at level 2, any other storage error at level 5; other exceptions reach
    // the caller.
    trace_at(trace_, kTypesCorrupted, 2, network_id);
  } catch (const storage_errors::all& e) {
    trace_at(trace_, kTypesUnreadable, 5, network_id, e.code());
  }
  return Json::Value(Json::arrayValue);
}

std::vector<int> helper_api::get_adapters_types(const win::GUID& network_id) {
  trace_at(trace_, kEnter, 5, network_id);
  std::vector<int> types;
  for (const Json::Value& element : get_adapters_types_json(network_id)) {
    // Only elements that fit in an int are returned; the JSON form keeps everything stored.
    if (element.isInt()) types.push_back(element.asInt());
  }
  return types;
}

void helper_api::initialize_adapters_types() noexcept {
  try {
    notifier_->for_each_profile(
        [this](const network_profile& profile) {
          // One network whose types cannot be written (an ordinary user
          // cannot write the store) keeps neither this helper from being
          // built nor the other networks from being updated.
          try {
            // Each known profile is updated on its own, so one failing network does not stop the
            // others.
            update_adapters_types(profile);
          } catch (const exceptions::error& e) {
            trace_at(trace_, kTypesNotWritten, 2, profile.network_id, e.code());
          }
        },
        connectivity_e::NONE);
  } catch (const std::exception&) {
    // A failure while walking the profiles is traced without a network id.
    trace_at(trace_, kTypesNotWritten, 2);
  }
}

void helper_api::update_adapters_types(const network_profile& profile) {
  // Profiles of the identifying kind are skipped.
  if (profile.kind == kClassIdentifying) return;
  Json::Value types = get_adapters_types_json(profile.network_id);
  bool appended = false;
  for (const auto& connection : profile.connections) {
    // holds_type also sees types appended earlier in this loop, so two connections of one type add
    // it once; for stored [6] and connections of types 6 and 71 the list becomes [6, 71].
    if (!holds_type(types, connection->adapter.adapter_type)) {
      types.append(Json::Value(Json::UInt(connection->adapter.adapter_type)));
      appended = true;
    }
  }
  // The store is written only when a type was added.
  if (appended) internal_->set_network_value(profile.network_id, kAdaptersTypes, types);
}

void helper_api::on_started() {
  initialize_adapters_types();
  request_geo_refresh();
}

void helper_api::on_network_added(const network_profile& profile) {
  // This replaces whatever was stored with one entry per connection of the new network.
  Json::Value types(Json::arrayValue);
  for (const auto& connection : profile.connections)
    types.append(Json::Value(Json::UInt(connection->adapter.adapter_type)));
  internal_->set_network_value(profile.network_id, kAdaptersTypes, types);
}

void helper_api::on_network_changed_from(const network_profile_snapshot&,
                                         const network_profile& profile, std::uint32_t flags,
                                         const win::GUID& adapter) {
  // Only the addition of a connection can bring a new type.
  if ((flags & profile_change_flags::connection_added) == 0) return;
  if (profile.kind == kClassIdentifying) return;
  Json::Value types = get_adapters_types_json(profile.network_id);
  for (const auto& connection : profile.connections) {
    // Only the connection of the adapter that was added is considered; if it is not in the profile
    // nothing changes.
    if (connection->adapter.guid != adapter) continue;
    if (holds_type(types, connection->adapter.adapter_type)) return;
    types.append(Json::Value(Json::UInt(connection->adapter.adapter_type)));
    internal_->set_network_value(profile.network_id, kAdaptersTypes, types);
    return;
  }
}

// ---- Current network changes --------------------------------------------------------

void helper_api::on_internet_connectivity_changed(const connectivity_pair& pair) {
  const connectivity_e grade = better(pair);
  // A refresh is asked for only when the better family reaches the internet, with or without DNS.
  if (grade == connectivity_e::INTERNET || grade == connectivity_e::INTERNET_NO_DNS)
    request_geo_refresh();
}

void helper_api::on_preferred_ipv4_network_changed(const network_profile* profile) {
  if (profile != nullptr) on_internet_connectivity_changed(profile->connectivity);
}

void helper_api::on_preferred_ipv6_network_changed(const network_profile* profile) {
  if (profile != nullptr) on_internet_connectivity_changed(profile->connectivity);
}

void helper_api::request_geo_refresh() {
  if (!notifier_->is_started()) return;
  const auto refresh = [this](const network_profile& profile, const nevo_preferred_route& route,
                              connectivity_pair& last_pair) {
    const std::string mac = mac_to_string(route.router_mac);
    // The callbacks run on notifier threads, so the last-seen MAC and pairs are compared and
    // updated under this lock.
    const std::lock_guard lock(refresh_mutex_);
    // The same MAC with the same best grade as this family last had is no change; for MAC "aa" at
    // INTERNET going to a lower grade the counter still moves.
    if (mac == last_router_mac_ && better(last_pair) == better(profile.connectivity)) return;
    // Bumping the counter makes each network's recorded generation stale, so the next get_geo for
    // it fetches.
    const int generation = ++geo_generation_;
    last_router_mac_ = mac;
    last_pair = profile.connectivity;
    trace_at(trace_, kGeoRefresh, 5, profile.network_id, mac, generation);
  };
  // The IPv4 preferred profile takes precedence; the IPv6 one is used only when there is no IPv4
  // preferred profile.
  if (const auto v4 = notifier_->get_preferred_ipv4_profile()) {
    refresh(*v4, v4->preferred_route_ipv4, last_ipv4_pair_);
  } else if (const auto v6 = notifier_->get_preferred_ipv6_profile()) {
    refresh(*v6, v6->preferred_route_ipv6, last_ipv6_pair_);
  }
}

// ---- Geo ----------------------------------------------------------------------------

helper_api::geo_target helper_api::resolve_geo_target(const win::GUID& network_id) {
  geo_target target;
  target.id = network_id;
  if (!is_zero(network_id)) {
    // For a named network, its own grades and the router MAC of its IPv4 route, else its IPv6
    // route; an unknown network keeps NONE grades and so counts as offline.
    if (const auto profile = notifier_->find_profile(network_id)) {
      target.ipv4 = profile->connectivity.ipv4;
      target.ipv6 = profile->connectivity.ipv6;
      if (profile->preferred_route_ipv4.connection) {
        target.router_mac = mac_to_string(profile->preferred_route_ipv4.router_mac);
      } else if (profile->preferred_route_ipv6.connection) {
        target.router_mac = mac_to_string(profile->preferred_route_ipv6.router_mac);
      }
    }
    return target;
  }
  // For the current network, the grades are copied even from a profile that is not chosen, and the
  // id stays zero unless a preferred profile has internet.
  if (const auto v4 = notifier_->get_preferred_ipv4_profile()) {
    target.ipv4 = v4->connectivity.ipv4;
    target.ipv6 = v4->connectivity.ipv6;
    if (better(v4->connectivity) == connectivity_e::INTERNET) {
      target.id = v4->network_id;
      target.router_mac = mac_to_string(v4->preferred_route_ipv4.router_mac);
      return target;
    }
  }
  if (const auto v6 = notifier_->get_preferred_ipv6_profile()) {
    target.ipv4 = v6->connectivity.ipv4;
    target.ipv6 = v6->connectivity.ipv6;
    if (better(v6->connectivity) == connectivity_e::INTERNET) {
      target.id = v6->network_id;
      target.router_mac = mac_to_string(v6->preferred_route_ipv6.router_mac);
    }
  }
  return target;
}

std::string helper_api::fetch_geo(const win::GUID& target) {
  // A zero target means no network with internet was found.
  if (is_zero(target)) throw exceptions::nevo::network_is_offline();
  std::vector<ip::addr> sources;
  {
    // Copied out: the lookup must not hold the notifier's reader lock.
    const auto profile = notifier_->find_profile(target);
    if (!profile) throw exceptions::nevo::network_doesnt_exist();
    if (better(profile->connectivity) != connectivity_e::INTERNET)
      throw exceptions::nevo::network_is_offline();
    if (const auto& c4 = profile->preferred_route_ipv4.connection) {
      if (!c4->adapter.ipv4.addresses.empty())
        sources.push_back(c4->adapter.ipv4.addresses.begin()->address);
    } else if (const auto& c6 = profile->preferred_route_ipv6.connection) {
      if (!c6->adapter.ipv6.addresses.empty())
        sources.push_back(c6->adapter.ipv6.addresses.begin()->address);
    }
  }
  if (sources.empty()) throw exceptions::nevo::network_no_ips();
  std::vector<std::string> results;
  try {
    const auto check = create_geo_check(logger(), trace_);
    check->run(results, sources);
  } catch (const exceptions::detail::base& e) {
    trace_at(trace_, kGeoCheckFailed, 5, e.code(), e);
    // A failed lookup is reported as offline; exceptions outside this hierarchy reach get_geo's
    // handler unchanged.
    throw exceptions::nevo::network_is_offline();
  }
  if (results.empty()) throw exceptions::nevo::no_geo_found();
  return results.front();
}

Json::Value helper_api::read_geo_cache(const win::GUID& target) {
  // Nothing is stored for a zero target, so it always starts empty.
  if (is_zero(target)) return empty_cache();
  try {
    Json::Value cache = internal_->get_network_value(target, kGeo);
    if (cache.isObject() && cache["v"].isIntegral()) return cache;
  } catch (const storage_errors::all&) {
    // No cache, or none that can be read: start a new one.
  }
  // An unreadable or malformed cache is replaced by a new one at the next write.
  return empty_cache();
}

void helper_api::write_geo_cache(const win::GUID& target, Json::Value& cache) {
  if (is_zero(target)) return;
  Json::Value& entries = cache["1"];
  // Pruning starts only above kGeoCacheKeep entries: with 11 entries, every well-formed one older
  // than now minus 30 days is dropped, which may leave fewer than 10.
  if (entries.size() > kGeoCacheKeep) {
    const std::int64_t oldest = now() - kGeoCacheAge;
    // getMemberNames returns a copy, so removing members inside this loop is allowed.
    for (const std::string& key : entries.getMemberNames()) {
      const Json::Value& entry = entries[key];
      if (cache_entry(entry) && entry["timestamp"].asInt64() < oldest) entries.removeMember(key);
    }
  }
  try {
    internal_->set_network_value(target, kGeo, cache);
  } catch (const exceptions::detail::base&) {
    // A failed write only logs a warning; the caller still returns the fetched answer.
    warning("storing to registry fail");
  }
}

Json::Value helper_api::last_known_location() noexcept {
  try {
    Json::Value location = common_->get_geo();
    // The stored location must hold "geo" and an integral timestamp; "mac" is not checked.
    if (usable_entry(location)) return location;
  } catch (const std::exception&) {
    // None stored, or none that can be read.
  }
  return Json::Value();
}

Json::Value helper_api::get_geo(const win::GUID& network_id, bool force) {
  trace_at(trace_, kEnter, 5, network_id, force ? 1 : 0, geo_generation_.load());
  const bool current = is_zero(network_id);
  const geo_target target = resolve_geo_target(network_id);
  if (target.id != network_id) trace_at(trace_, kGeoTarget, 5, network_id, target.id);
  // With no target network the cache cannot help, so the lookup is attempted and its failure
  // handled below.
  if (is_zero(target.id)) force = true;

  Json::Value result(Json::objectValue);
  result["result"] = 0;
  result["last-known-location"] = false;
  // A single snapshot of the counter is used for every decision and for the reset below.
  const int g0 = geo_generation_.load();
  if (current) {
    // For the current network, any refresh request since the last fetch forces a new lookup.
    if (g0 > 0) force = true;
  } else {
    const std::lock_guard lock(geo_mutex_);
    const auto found = geo_generations_.find(target.id);
    // For a named network, the first request or a counter changed since its last fetch forces a
    // new lookup.
    if (found == geo_generations_.end() || found->second != g0) force = true;
  }

  Json::Value cache = read_geo_cache(target.id);
  // A cache whose entries are not an object is replaced as a whole.
  if (!cache_entries(cache)) cache["1"] = Json::Value(Json::objectValue);
  // Only full internet counts as online here; INTERNET_NO_DNS does not.
  const bool online = better(target.ipv4, target.ipv6) == connectivity_e::INTERNET;

  // A named network uses its cache unless it is both forced and online.
  if (!current && !(force && online)) {
    const Json::Value& entry = std::as_const(cache)["1"][target.router_mac];
    if (cache_entry(entry)) {
      answer_from(result, entry, true);
      return result;
    }
    // When offline, the newest entry for any router MAC answers, else the offline error; an online
    // network without an entry for its MAC falls through to a fetch.
    if (!online) {
      const Json::Value newest = newest_cache_entry(cache);
      if (!newest.isNull()) {
        answer_from(result, newest, true);
      } else {
        const exceptions::nevo::network_is_offline offline;
        result["result"] = offline.code();
        result["result-msg"] = offline.what();
      }
      return result;
    }
  }
  // An unforced request for the current network answers from the last known location when there is
  // one.
  if (current && !force) {
    const Json::Value location = last_known_location();
    if (!location.isNull()) {
      answer_from(result, location, false);
      return result;
    }
  }

  try {
    const std::string text = fetch_geo(target.id);
    Json::Value geo;
    if (!parse_json_text(text, geo)) {
      trace_at(trace_, kGeoNotJson, 3, text);
      throw exceptions::nevo::no_geo_found();
    }
    const std::int64_t fetched = now();
    result["geo"] = geo;
    result["last-refresh-timestamp"] = Json::Int64(fetched);
    if (current) {
      Json::Value location(Json::objectValue);
      location["geo"] = geo;
      location["timestamp"] = Json::Int64(fetched);
      location["mac"] = target.router_mac;
      try {
        common_->set_geo(location);
      } catch (const exceptions::detail::base& e) {
        trace_at(trace_, kGeoNotStored, 3, e.code());
      }
      int expected = g0;
      // The counter is reset only if no refresh arrived during the fetch: with a snapshot of 2 and
      // a refresh raising it to 3, it stays 3 and the next request fetches again.
      geo_generation_.compare_exchange_strong(expected, 0);
    }
    Json::Value entry(Json::objectValue);
    entry["geo"] = geo;
    entry["timestamp"] = Json::Int64(fetched);
    // The entry is keyed by router MAC, also for the current network's resolved target;
    // write_geo_cache skips a zero id.
    cache["1"][target.router_mac] = entry;
    write_geo_cache(target.id, cache);
    if (!current) {
      const std::lock_guard lock(geo_mutex_);
      // The counter's value after the fetch is recorded, so a refresh that came in during the
      // fetch does not force this network again.
      geo_generations_[target.id] = geo_generation_.load();
    }
    trace_at(trace_, kGeoFetched, 5, target.id);
    return result;
  } catch (const std::exception& e) {
    const auto* known = dynamic_cast<const exceptions::detail::base*>(&e);
    const int code = known != nullptr ? known->code() : kUnknownFailure;
    const std::string message = e.what();
    trace_at(trace_, kGeoFailed, 3, code, message);
    // Failure falls back to the last known location for the current network or the newest cached
    // entry for a named one, with a numeric timestamp.
    const Json::Value fallback = current ? last_known_location() : newest_cache_entry(cache);
    if (!fallback.isNull()) {
      answer_from(result, fallback, false);
    } else {
      // Without a fallback, the error's code and message are returned.
      result["result"] = Json::UInt(static_cast<unsigned>(code));
      result["result-msg"] = message;
    }
    return result;
  }
}

}  // namespace vrl::nevo
