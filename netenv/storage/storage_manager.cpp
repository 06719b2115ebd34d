/*
 * Implements the registry-backed JSON value store. Each public set, get or delete first checks the
 * application name, then builds a scope key path under the root from a network profile, the
 * current preferred profile, an adapter id or the application alone, and passes it to the write,
 * read or delete helpers. Writes go to the "v2" sub-key of the scope key. Reads try there first
 * and then fall back to a value of the same name stored directly in the scope key, decoded in the
 * legacy form. The constructor registers with the notifier, whose start and network-removed
 * callbacks prune network values, and converts the legacy values of every application's Networks,
 * Gateways and Adapters keys.
 */
#include "netenv/storage/storage_manager.h"

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/registry/registry_hklm.h"
#include "core/text/text.h"
#include "netenv/monitor/json_forms.h"
#include "netenv/storage/key_paths.h"
#include "netenv/storage_exceptions.h"
#include "netenv/storage_watcher.h"
#include "netenv/stored_value.h"
#include "netenv/trace_at.h"
#include "platform/last_error.h"
#include "platform/registry.h"

namespace vrl::nevo {

namespace {

namespace storage_errors = exceptions::nevo::storage;

// Given to wrap_trace_channel together with the caller's channel when the manager is built.
constexpr std::uint32_t kManagerMarker = 0x6e73746d;  // "nstm"
// Sub-key of each scope key that holds values in the current byte form; values found directly in a
// scope key are the legacy form.
constexpr wchar_t kCurrentValues[] = L"v2";
// Per-application scope sub-keys; the start-up conversion walks all three, cleaning and
// delete_network touch only Networks.
constexpr wchar_t kNetworks[] = L"Networks";
constexpr wchar_t kGateways[] = L"Gateways";
constexpr wchar_t kAdapters[] = L"Adapters";

// One trace site per kind of event; each trace_at below names a site, a number and the values
// worth recording.
constexpr trace_site kEnter;
constexpr trace_site kValueRead;
constexpr trace_site kBadApplication;
constexpr trace_site kIdentifying;
constexpr trace_site kUnknownKind;
constexpr trace_site kNoInformation;
constexpr trace_site kNoProfile;
constexpr trace_site kNotStarted;
constexpr trace_site kWriteFailed;
constexpr trace_site kReadFailed;
constexpr trace_site kCorrupted;
constexpr trace_site kNotFound;
constexpr trace_site kDeleteFailed;
constexpr trace_site kDeleteNetwork;
constexpr trace_site kCleanSkipped;
constexpr trace_site kCleanFailed;
constexpr trace_site kMigrateFailed;

// A name (of an application, or of a key found in the store) that is a
// single key name: not empty, no separator. The key-path joins take '/'
// for one as well: "/x" would be joined to the root without a backslash,
// giving the sibling key "...\Storage/x".
bool single_key_name(const std::wstring& name) {
  return !name.empty() && name.find_first_of(L"\\/") == std::wstring::npos;
}

// Either code counts as a missing key or value, which read_decoded turns into nullopt instead of
// an error.
bool not_found(win::DWORD error) {
  return error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_NOT_FOUND;
}

// Deletes one value of a key under HKLM, opening it with set-value rights only. Returns the
// registry status, which is zero (ERROR_SUCCESS) on success, so callers test the result as a
// failure flag. An empty key is refused with ERROR_INVALID_PARAMETER rather than opened.
win::LSTATUS delete_value_in(const std::wstring& key, const std::wstring& name) {
  if (key.empty()) return win::ERROR_INVALID_PARAMETER;
  win::HKEY opened{};
  win::LSTATUS status =
      win::reg_open_key(win::HKEY_LOCAL_MACHINE, key, 0, win::KEY_SET_VALUE, &opened);
  if (status != win::ERROR_SUCCESS) return status;
  status = win::reg_delete_value(opened, name);
  // The handle is closed whether or not the delete worked; the returned status is the delete's.
  win::reg_close_key(opened);
  return status;
}

}  // namespace

// Builds a plain storage_manager; anything its constructor throws passes to the caller.
std::unique_ptr<storage_manager_intf> storage_manager::factory::create_storage_manager(
    const std::wstring& root_path, std::shared_ptr<adapter_network_event_notifier_intf> notifier,
    std::shared_ptr<log::ILogger> logger, log::trace_channel* trace) {
  return std::make_unique<storage_manager>(root_path, std::move(notifier), std::move(logger),
                                           trace);
}

storage_manager::storage_manager(std::wstring root_path,
                                 std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                                 std::shared_ptr<log::ILogger> logger, log::trace_channel* trace)
    : logging_base(std::move(logger), "nevo_store"),
      trace_(wrap_trace_channel(trace, kManagerMarker)),
      root_(std::move(root_path)),
      notifier_(std::move(notifier)) {
  // A constructor that throws never runs the destructor, so the catch below releases the
  // registration and the wrapped trace channel itself before rethrowing.
  try {
    std::wstring word;
    // The debug flag comes from the root key's default value (the empty value name). A missing
    // value or any other word leaves it off, and encode_stored_value then writes the non-debug
    // form.
    debug_mode_ =
        registry::read_string_hklm(root_.c_str(), L"", word) && nocase::iequals(word, kDebugWord);
    // Registering before asking is_started means a start that happens in between still reaches
    // on_started, so cleaning is not missed either way.
    registration_ = notifier_->register_handler(*this);
    if (notifier_->is_started()) clean_storage();
    std::vector<std::wstring> applications;
    // Legacy values are converted per application and per scope. Names that are not one key name
    // are skipped, as joining them would reach a key outside the application.
    if (registry::enum_subkeys_hklm(root_.c_str(), applications)) {
      for (const std::wstring& application : applications) {
        if (!single_key_name(application)) continue;
        const std::wstring scope = append_key_path(root_, application);
        for (const wchar_t* kind : {kNetworks, kGateways, kAdapters})
          migrate_legacy_values(append_key_path(scope, kind));
      }
    }
  } catch (...) {
    registration_.reset();
    log::trace_channel_release(trace_);
    throw;
  }
}

// Releases the registration before the notifier and the trace channel, the reverse of the order
// the constructor set them up in.
storage_manager::~storage_manager() {
  registration_.reset();
  notifier_.reset();
  log::trace_channel_release(trace_);
}

// ---- Key paths ----------------------------------------------------------------------

std::wstring storage_manager::network_key_path(const network_profile& profile,
                                               const std::wstring& application) {
  // Picks the key by profile kind. An identified network uses its id under Networks, and one still
  // being identified has no stable key, so it throws. Any other kind is treated as unidentified,
  // with an unknown kind traced first. Such a network is keyed by the first preferred route that
  // has a router MAC, IPv4 before IPv6: for example, MAC 00:1a:2b:3c:4d:5e gives
  // <root>\App\Gateways\001A2B3C4D5E. Failing that, its one adapter is used under Adapters.
  if (profile.kind == kClassIdentifying) {
    trace_at(trace_, kIdentifying, 5, profile.network_id);
    throw storage_errors::network_is_identifying();
  }
  if (profile.kind == kClassIdentified)
    return network_id_key_path(root_, profile.network_id, application);
  if (profile.kind != kClassUnidentified) trace_at(trace_, kUnknownKind, 2, profile.network_id);
  const std::wstring scope = append_key_path(root_, application);
  for (const nevo_preferred_route* route :
       {&profile.preferred_route_ipv4, &profile.preferred_route_ipv6}) {
    if (route->router_mac.size() != 0)
      return append_key_path(append_key_path(scope, kGateways), mac_key_name(route->router_mac));
  }
  // Only exactly one connection names the network; with none or several the profile falls through
  // to not_enough_informations.
  if (profile.connections.size() == 1) {
    // The adapter's name is its GUID text; a name that could not be a key
    // name would reach another key, so it counts as no information.
    const std::wstring adapter = to_wide_utf8((*profile.connections.begin())->adapter.adapter_name);
    if (single_key_name(adapter))
      return append_key_path(append_key_path(scope, kAdapters), adapter);
  }
  trace_at(trace_, kNoInformation, 3, profile.network_id);
  throw storage_errors::not_enough_informations();
}

std::wstring storage_manager::profile_key_path(const win::GUID& network_id,
                                               const std::wstring& application) {
  // An unknown id throws rather than falling back to Networks\<id>, so writes by id only land on a
  // profile the notifier knows.
  const auto profile = notifier_->find_profile(network_id);
  if (!profile) {
    trace_at(trace_, kNoProfile, 3, network_id);
    throw storage_errors::network_doesnt_exist();
  }
  return network_key_path(*profile, application);
}

std::wstring storage_manager::current_network_key_path(const std::wstring& application,
                                                       std::uint16_t family) {
  // Before the notifier starts there is no preferred profile to ask for.
  if (!notifier_->is_started()) {
    trace_at(trace_, kNotStarted, 3, std::uint32_t{family});
    throw storage_errors::nevo_not_started();
  }
  // The preferred profile may be of any kind, so the key can end up under Networks, Gateways or
  // Adapters, or the call can throw as network_key_path does.
  const auto profile = notifier_->get_preferred_profile(family);
  if (!profile) {
    trace_at(trace_, kNoProfile, 3, std::uint32_t{family});
    throw storage_errors::network_doesnt_exist();
  }
  return network_key_path(*profile, application);
}

std::wstring storage_manager::network_read_key_path(const win::GUID& network_id,
                                                    const std::wstring& application) {
  // While the notifier runs, the profile decides the key and can throw. Before that only the id
  // form exists, so values of unidentified networks are not reached by id then.
  if (notifier_->is_started()) return profile_key_path(network_id, application);
  return network_id_key_path(root_, network_id, application);
}

// ---- Values -------------------------------------------------------------------------

void storage_manager::write_value(const std::wstring& key, const std::wstring& name,
                                  const Json::Value& value) {
  // The value is compacted to JSON text, encoded with the debug flag and written as one registry
  // value under key\v2. On failure the last error is traced with the text and thrown as
  // general_error with kWriteFailed.
  const std::wstring target = append_key_path(key, kCurrentValues);
  const std::string text = json_to_compact_string(value);
  const stored_bytes bytes = encode_stored_value(text, debug_mode_);
  if (!registry::write_value_hklm(target.c_str(), name.c_str(), bytes.data.data(),
                                  static_cast<std::uint32_t>(bytes.data.size()), bytes.type)) {
    const win::DWORD error = win::get_last_error();
    trace_at(trace_, kWriteFailed, 2, target, name, text, error);
    throw storage_errors::general_error(static_cast<int>(error),
                                        storage_errors::general_error::kWriteFailed);
  }
}

// A value that exists but fails to decode is traced and rethrown as value_corrupted. A missing key
// or value gives nullopt, and any other read error becomes general_error with kReadFailed.
std::optional<Json::Value> storage_manager::read_decoded(const std::wstring& key,
                                                         const std::wstring& name, bool legacy) {
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  if (registry::read_value_hklm(key.c_str(), name.c_str(), data, &type)) {
    try {
      return legacy ? decode_legacy_value(type, data) : decode_stored_value(type, data);
    } catch (const storage_errors::value_corrupted&) {
      trace_at(trace_, kCorrupted, 2, key, name);
      throw;
    }
  }
  // The last error is taken straight after the failed read_value_hklm, before anything else can
  // change it.
  const win::DWORD error = win::get_last_error();
  if (not_found(error)) return std::nullopt;
  trace_at(trace_, kReadFailed, 2, key, name, error);
  throw storage_errors::general_error(static_cast<int>(error),
                                      storage_errors::general_error::kReadFailed);
}

Json::Value storage_manager::read_value(const std::wstring& key, const std::wstring& name) {
  // Tries the current form first, so a value written in v2 hides any older value of the same name.
  // Example: key R\App with name x tries value x of R\App\v2, then value x of R\App.
  if (auto value = read_decoded(append_key_path(key, kCurrentValues), name, false))
    return std::move(*value);
  return read_legacy_value(key, name);
}

Json::Value storage_manager::read_legacy_value(const std::wstring& key, const std::wstring& name) {
  // When the legacy value is missing too, the read ends in value_not_found.
  if (auto value = read_decoded(key, name, true)) return std::move(*value);
  trace_at(trace_, kNotFound, 5, key, name);
  throw storage_errors::value_not_found();
}

// Removes the v2 value and then any legacy value of the same name, so a later read cannot fall
// back to the older one. Each failure is traced and swallowed.
void storage_manager::delete_value(const std::wstring& key, const std::wstring& name) noexcept {
  try {
    const std::wstring current = append_key_path(key, kCurrentValues);
    if (const win::LSTATUS status = delete_value_in(current, name))
      trace_at(trace_, kDeleteFailed, 3, current, name, static_cast<std::uint32_t>(status));
    // The legacy delete runs only when the value exists, so its usual absence is not traced as a
    // failed delete.
    if (registry::value_exists_hklm(key.c_str(), name.c_str())) {
      if (const win::LSTATUS status = delete_value_in(key, name))
        trace_at(trace_, kDeleteFailed, 3, key, name, static_cast<std::uint32_t>(status));
    }
  } catch (const std::exception&) {
    trace_at(trace_, kDeleteFailed, 3, key, name);
  }
}

// Used by sets and gets: a refused name throws general_error with ERROR_INVALID_PARAMETER and the
// caller's failure text, kWriteFailed or kReadFailed.
void storage_manager::require_application(const std::wstring& application, const char* failure) {
  if (single_key_name(application)) return;
  trace_at(trace_, kBadApplication, 3, application);
  throw storage_errors::general_error(win::ERROR_INVALID_PARAMETER, failure);
}

// The form used by deletes, which must not throw: a refused name is traced and reported as false.
bool storage_manager::accepts_application(const std::wstring& application) noexcept {
  if (single_key_name(application)) return true;
  trace_at(trace_, kBadApplication, 3, application);
  return false;
}

// The key is built inside the try because building it can throw (notifier not started, unknown or
// identifying network). Those errors are traced and swallowed like failed deletes.
void storage_manager::delete_value_of(const std::wstring& application, const std::wstring& name,
                                      const std::function<std::wstring()>& key_of) noexcept {
  if (!accepts_application(application)) return;
  try {
    delete_value(key_of(), name);
  } catch (const std::exception&) {
    trace_at(trace_, kDeleteFailed, 3, application, name);
  }
}

// Lists the application keys under the root and removes <root>\<application>\<scope>\<name> with
// its whole subtree in each. If the listing fails, nothing is deleted.
void storage_manager::delete_scope_everywhere(const wchar_t* scope,
                                              const std::wstring& name) noexcept {
  try {
    std::vector<std::wstring> applications;
    if (!registry::enum_subkeys_hklm(root_.c_str(), applications)) return;
    for (const std::wstring& application : applications) {
      // A key of another name cannot be joined to the root (see above).
      if (!single_key_name(application)) continue;
      const std::wstring key =
          append_key_path(append_key_path(append_key_path(root_, application), scope), name);
      // The result of each tree delete is not checked, so a tree missing in one application does
      // not stop the others.
      registry::delete_key_tree(win::HKEY_LOCAL_MACHINE, key.c_str());
    }
  } catch (const std::exception&) {
    trace_at(trace_, kDeleteFailed, 3, std::wstring_view(scope), name);
  }
}

// ---- By network id ------------------------------------------------------------------

void storage_manager::set_network_value(const win::GUID& network_id,
                                        const std::wstring& application, const std::wstring& name,
                                        const Json::Value& value) {
  // The name is checked before the started test. profile_key_path then throws for an unknown or
  // identifying network, so nothing is written in those cases.
  trace_at(trace_, kEnter, 5, network_id, application, name);
  require_application(application, storage_errors::general_error::kWriteFailed);
  if (!notifier_->is_started()) {
    trace_at(trace_, kNotStarted, 3, network_id);
    throw storage_errors::nevo_not_started();
  }
  write_value(profile_key_path(network_id, application), name, value);
}

Json::Value storage_manager::get_network_value(const win::GUID& network_id,
                                               const std::wstring& application,
                                               const std::wstring& name) {
  trace_at(trace_, kEnter, 5, network_id, application, name);
  require_application(application, storage_errors::general_error::kReadFailed);
  // Reads through the same key rule as deletes. Before start this is Networks\<id>, even for a
  // network whose profile would key it elsewhere.
  Json::Value value = read_value(network_read_key_path(network_id, application), name);
  trace_lazy(trace_, kValueRead, 6, [&] { return json_to_compact_string(value); });
  return value;
}

void storage_manager::get_network_value(Json::Value& out, const win::GUID& network_id,
                                        const std::wstring& application, const std::wstring& name) {
  // If the read throws, the assignment never happens and out keeps its old value.
  out = get_network_value(network_id, application, name);
}

void storage_manager::delete_network_value(const win::GUID& network_id,
                                           const std::wstring& application,
                                           const std::wstring& name) {
  trace_at(trace_, kEnter, 5, network_id, application, name);
  // Uses the same key as get_network_value, so a delete removes what a read would find.
  delete_value_of(application, name,
                  [&] { return network_read_key_path(network_id, application); });
}

void storage_manager::delete_network(const win::GUID& network_id) {
  trace_at(trace_, kDeleteNetwork, 3, network_id);
  try {
    // The id's key name comes from guid_key_name and is removed from every application's Networks
    // scope.
    delete_scope_everywhere(kNetworks, guid_key_name(network_id));
  } catch (const std::exception&) {
    trace_at(trace_, kDeleteFailed, 3, network_id);
  }
}

// ---- Current network ----------------------------------------------------------------

void storage_manager::set_current_network_value(const std::wstring& application,
                                                const std::wstring& name, const Json::Value& value,
                                                std::uint16_t family) {
  trace_at(trace_, kEnter, 5, application, name, std::uint32_t{family});
  require_application(application, storage_errors::general_error::kWriteFailed);
  // No started test here: current_network_key_path throws nevo_not_started itself.
  write_value(current_network_key_path(application, family), name, value);
}

Json::Value storage_manager::get_current_network_value(const std::wstring& application,
                                                       const std::wstring& name,
                                                       std::uint16_t family) {
  trace_at(trace_, kEnter, 5, application, name, std::uint32_t{family});
  require_application(application, storage_errors::general_error::kReadFailed);
  return read_value(current_network_key_path(application, family), name);
}

void storage_manager::get_current_network_value(Json::Value& out, const std::wstring& application,
                                                const std::wstring& name, std::uint16_t family) {
  out = get_current_network_value(application, name, family);
}

void storage_manager::delete_current_network_value(const std::wstring& application,
                                                   const std::wstring& name, std::uint16_t family) {
  trace_at(trace_, kEnter, 5, application, name, std::uint32_t{family});
  delete_value_of(application, name, [&] { return current_network_key_path(application, family); });
}

// ---- Adapters and applications ------------------------------------------------------

void storage_manager::set_adapter_value(const win::GUID& adapter_id,
                                        const std::wstring& application, const std::wstring& name,
                                        const Json::Value& value) {
  trace_at(trace_, kEnter, 5, adapter_id, application, name);
  require_application(application, storage_errors::general_error::kWriteFailed);
  // Adapter keys need no notifier; the id goes straight into the path.
  write_value(adapter_id_key_path(root_, adapter_id, application), name, value);
}

Json::Value storage_manager::get_adapter_value(const win::GUID& adapter_id,
                                               const std::wstring& application,
                                               const std::wstring& name) {
  trace_at(trace_, kEnter, 5, adapter_id, application, name);
  require_application(application, storage_errors::general_error::kReadFailed);
  return read_value(adapter_id_key_path(root_, adapter_id, application), name);
}

void storage_manager::get_adapter_value(Json::Value& out, const win::GUID& adapter_id,
                                        const std::wstring& application, const std::wstring& name) {
  out = get_adapter_value(adapter_id, application, name);
}

void storage_manager::delete_adapter_value(const win::GUID& adapter_id,
                                           const std::wstring& application,
                                           const std::wstring& name) {
  trace_at(trace_, kEnter, 5, adapter_id, application, name);
  delete_value_of(application, name,
                  [&] { return adapter_id_key_path(root_, adapter_id, application); });
}

void storage_manager::delete_adapter(const win::GUID& adapter_id) {
  trace_at(trace_, kEnter, 5, adapter_id);
  try {
    delete_scope_everywhere(kAdapters, guid_key_name(adapter_id));
  } catch (const std::exception&) {
    trace_at(trace_, kDeleteFailed, 3, adapter_id);
  }
}

void storage_manager::delete_application(const std::wstring& application) {
  trace_at(trace_, kEnter, 5, application);
  if (!accepts_application(application)) return;
  try {
    // Removes the application's whole subtree, with every scope and both value forms.
    registry::delete_key_tree(win::HKEY_LOCAL_MACHINE, append_key_path(root_, application).c_str());
  } catch (const std::exception&) {
    trace_at(trace_, kDeleteFailed, 3, application);
  }
}

void storage_manager::set_application_value(const std::wstring& application,
                                            const std::wstring& name, const Json::Value& value) {
  trace_at(trace_, kEnter, 5, application, name);
  require_application(application, storage_errors::general_error::kWriteFailed);
  // The application key itself is the scope, so these values live in <root>\<application>\v2.
  write_value(append_key_path(root_, application), name, value);
}

Json::Value storage_manager::get_application_value(const std::wstring& application,
                                                   const std::wstring& name) {
  trace_at(trace_, kEnter, 5, application, name);
  require_application(application, storage_errors::general_error::kReadFailed);
  return read_value(append_key_path(root_, application), name);
}

// ---- Notifier callbacks and upkeep --------------------------------------------------

void storage_manager::on_started() { clean_storage(); }

// The removed network's values are dropped in every application, keyed by its id.
void storage_manager::on_network_removed(const network_profile& profile) {
  delete_network(profile.network_id);
}

// Collects the key names of the profiles for_each_profile reports when called with DISCONNECTED.
// It then deletes, in every application, any Networks subkey that is not among them. Gateway and
// adapter keys are left untouched.
void storage_manager::clean_storage() noexcept {
  try {
    // Names are compared without regard to case, so a key written in another case still matches
    // its profile.
    std::set<std::wstring, nocase::less> known;
    notifier_->for_each_profile(
        [&known](const network_profile& profile) {
          known.insert(guid_key_name(profile.network_id));
        },
        connectivity_e::DISCONNECTED);
    // No network at all is what a failed first listing looks like: cleaning
    // then would drop every application's network values.
    if (known.empty()) {
      trace_at(trace_, kCleanSkipped, 3);
      return;
    }
    std::vector<std::wstring> applications;
    if (!registry::enum_subkeys_hklm(root_.c_str(), applications)) return;
    for (const std::wstring& application : applications) {
      if (!single_key_name(application)) continue;
      std::vector<std::wstring> networks;
      const std::wstring scope = append_key_path(append_key_path(root_, application), kNetworks);
      if (!registry::enum_subkeys_hklm(scope.c_str(), networks)) continue;
      for (const std::wstring& network : networks) {
        if (single_key_name(network) && !known.contains(network))
          delete_scope_everywhere(kNetworks, network);
      }
    }
  } catch (const std::exception&) {
    trace_at(trace_, kCleanFailed, 2);
  }
}

// Each subkey of the scope is one network, gateway or adapter, and every value stored directly in
// it is in the legacy form. Each such value is read in that form, written to v2 and then deleted.
// Any failure is traced and the loop moves on, so one bad value does not stop the rest.
void storage_manager::migrate_legacy_values(const std::wstring& scope_key) noexcept {
  std::vector<std::wstring> keys;
  try {
    if (!registry::enum_subkeys_hklm(scope_key.c_str(), keys)) return;
  } catch (const std::exception&) {
    return;
  }
  for (const std::wstring& name : keys) {
    std::vector<std::pair<std::wstring, std::uint32_t>> values;
    std::wstring key;
    try {
      key = append_key_path(scope_key, name);
      if (!registry::enum_values_hklm(key.c_str(), values)) continue;
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& value : values) {
      try {
        const std::wstring current = append_key_path(key, kCurrentValues);
        // A value already in v2 wins. The legacy copy stays in place and remains hidden by it on
        // reads.
        if (registry::value_exists_hklm(current.c_str(), value.first.c_str())) continue;
        write_value(key, value.first, read_legacy_value(key, value.first));
        // The legacy value is deleted only after the v2 write succeeded. A failed read or write
        // throws past this line and leaves the value for the next start.
        if (const win::LSTATUS status = delete_value_in(key, value.first))
          trace_at(trace_, kDeleteFailed, 3, key, value.first, static_cast<std::uint32_t>(status));
      } catch (const std::exception&) {
        trace_at(trace_, kMigrateFailed, 3, key);
      }
    }
  }
}

}  // namespace vrl::nevo
