/*
 * Runs the network list interfaces on Linux from one shared core: opening reads the system state,
 * derives the networks, merges them into the book of known networks and starts an engine thread.
 * The engine polls an eventfd and the system's source descriptors, debounces relevant changes,
 * reads again, diffs the new listing against the last one and raises the events to advised sinks.
 * Network and manager objects hold only a weak pointer to the core and answer from copies of the
 * listing. Name or category changes and service starts set flags and wake the engine, so every
 * event is raised from that thread. Identified networks are kept as profiles and signatures in the
 * registry, written one profile at a time under a separate lock.
 */
#include "netenv/nlm_standin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/log/logging_base.h"
#include "core/registry/registry_hklm.h"
#include "netenv/id_text.h"
#include "netenv/network_list_keys.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/local_filetime.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/thread_cancel.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace vrl::nevo {

namespace {

namespace nlm = platform::nlm;
using nlm_standin::network_entry;
using nlm_standin::stored_profile;
using win::DWORD;
using win::HRESULT;

// ---- Stored profiles ---------------------------------------------------------------

// 16-byte SYSTEMTIME of a local FILETIME, as the profiles keep their dates.
std::vector<std::uint8_t> systemtime_bytes(std::int64_t ticks) {
  using namespace std::chrono;
  // FILETIME ticks are 100 ns units; moving the origin to the Unix epoch lets the chrono calendar
  // types do the date arithmetic.
  const std::int64_t since_1970 = ticks - win::FILETIME_UNIX_EPOCH;
  // Rounds toward minus infinity rather than zero, so a time before the epoch lands on the earlier
  // millisecond: 25'000 ticks give 2 ms, -5'000 ticks give -1 ms, and -1 tick gives -1 ms.
  const auto ms = sys_time<milliseconds>(
      milliseconds(since_1970 >= 0 ? since_1970 / 10'000 : -((-since_1970 + 9'999) / 10'000)));
  // Flooring to days keeps `time` within 0..24 h even for negative times, where truncation would
  // give a negative time of day.
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(ms - day);
  // SYSTEMTIME field order is year, month, day of week (0 for Sunday, the C encoding), day, hour,
  // minute, second and millisecond.
  const std::uint16_t fields[8] = {static_cast<std::uint16_t>(static_cast<int>(date.year())),
                                   static_cast<std::uint16_t>(static_cast<unsigned>(date.month())),
                                   static_cast<std::uint16_t>(weekday(day).c_encoding()),
                                   static_cast<std::uint16_t>(static_cast<unsigned>(date.day())),
                                   static_cast<std::uint16_t>(time.hours().count()),
                                   static_cast<std::uint16_t>(time.minutes().count()),
                                   static_cast<std::uint16_t>(time.seconds().count()),
                                   static_cast<std::uint16_t>(time.subseconds().count())};
  // Eight 16-bit fields written little-endian always make exactly 16 bytes, which the writer in
  // `profile_store::save` relies on when it declares each date as 16 bytes.
  std::vector<std::uint8_t> out;
  for (const auto f : fields) {
    out.push_back(static_cast<std::uint8_t>(f));
    out.push_back(static_cast<std::uint8_t>(f >> 8));
  }
  return out;
}

// The local FILETIME of a stored SYSTEMTIME; 0 when it is not one.
std::int64_t ticks_of_systemtime(const std::vector<std::uint8_t>& bytes) {
  using namespace std::chrono;
  // Any size other than 16 bytes, including an empty value, is treated as no date.
  if (bytes.size() != 16) return 0;
  std::uint16_t f[8];
  // Reassembles each 16-bit field from its low and high byte. The day-of-week field f[2] is read
  // but never checked.
  for (int i = 0; i < 8; ++i)
    f[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  const year_month_day date{year(f[0]), month(f[1]), day(f[3])};
  // Rejects impossible calendar dates such as month 13 or day 31 of a 30-day month, and rejects
  // out-of-range clock fields, so a damaged value becomes 0 instead of a wrong time.
  if (!date.ok() || f[4] > 23 || f[5] > 59 || f[6] > 59 || f[7] > 999) return 0;
  const auto at = sys_days(date) + hours(f[4]) + minutes(f[5]) + seconds(f[6]) + milliseconds(f[7]);
  // Milliseconds times 10'000 give ticks again, so this undoes `systemtime_bytes` for any valid
  // date.
  return at.time_since_epoch().count() * 10'000 + win::FILETIME_UNIX_EPOCH;
}

// Builds REG_SZ data as UTF-16LE bytes plus a two-byte terminator, so L"ab" becomes 6 bytes.
std::string reg_sz(const std::wstring& text) {
  std::string bytes = unicode::wide_to_utf16le(text);
  bytes.append(2, '\0');
  return bytes;
}

// The profiles and signatures under HKLM, in the 64-bit view.
class profile_store {
 public:
  // Whether this process may write the store (root, or a store of its own).
  static bool writable() {
    // Probes by opening or creating the profiles key with write access; as a side effect, the key
    // exists afterwards.
    win::HKEY key{};
    if (win::reg_create_key(win::HKEY_LOCAL_MACHINE, kNetworkProfilesKey, 0,
                            win::KEY_WRITE | win::KEY_WOW64_64KEY, &key) != 0) {
      return false;
    }
    win::reg_close_key(key);
    return true;
  }

  // Reads the signatures first so each profile can be joined to its gateway MAC and DNS suffix by
  // profile GUID. Profiles without a readable name are dropped.
  static std::vector<stored_profile> load() {
    constexpr auto view = win::KEY_WOW64_64KEY;
    std::map<win::GUID, std::pair<std::vector<std::uint8_t>, std::string>, guid_less_t> signatures;
    std::vector<std::wstring> names;
    // A signature sub-key without ProfileGuid is skipped. Its MAC and suffix are optional, and
    // their return values are ignored, so an absent value stays empty.
    if (registry::enum_subkeys_hklm(kUnmanagedSignaturesKey, names, view)) {
      for (const auto& name : names) {
        const std::wstring path = std::wstring(kUnmanagedSignaturesKey) + L"\\" + name;
        std::wstring guid_text, suffix;
        std::vector<std::uint8_t> mac;
        if (!registry::read_string_hklm(path.c_str(), L"ProfileGuid", guid_text, view)) continue;
        registry::read_value_hklm(path.c_str(), L"DefaultGatewayMac", mac, nullptr, view);
        registry::read_string_hklm(path.c_str(), L"DnsSuffix", suffix, view);
        signatures[parse_profile_guid(guid_text)] = {mac, unicode::wide_to_utf8(suffix)};
      }
    }
    std::vector<stored_profile> out;
    // No profiles key yields an empty list, and the signatures read above are discarded.
    if (!registry::enum_subkeys_hklm(kNetworkProfilesKey, names, view)) return out;
    for (const auto& name : names) {
      stored_profile p;
      p.id = parse_profile_guid(name);
      // A sub-key whose name parses to an empty GUID is not a profile and is skipped.
      if (p.id == win::GUID{}) continue;
      const std::wstring path = std::wstring(kNetworkProfilesKey) + L"\\" + name;
      if (!registry::read_string_hklm(path.c_str(), L"ProfileName", p.name, view)) continue;
      // The description falls back to the name when it cannot be read.
      if (!registry::read_string_hklm(path.c_str(), L"Description", p.description, view))
        p.description = p.name;
      std::uint32_t category = 0;
      // Only categories 0 to 2 are taken; any other value leaves the profile's default category.
      if (registry::read_dword_hklm(path.c_str(), L"Category", category, view) && category <= 2)
        p.category = static_cast<std::int32_t>(category);
      std::vector<std::uint8_t> date;
      // An unreadable or malformed date leaves the field unset or gives 0 (see
      // ticks_of_systemtime).
      if (registry::read_value_hklm(path.c_str(), L"DateCreated", date, nullptr, view))
        p.created = ticks_of_systemtime(date);
      if (registry::read_value_hklm(path.c_str(), L"DateLastConnected", date, nullptr, view))
        p.connected_at = ticks_of_systemtime(date);
      if (const auto s = signatures.find(p.id); s != signatures.end()) {
        p.gateway_mac = s->second.first;
        p.dns_suffix = s->second.second;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // Writes the profile and its signature, each key's values in one change;
  // values the store holds already are not written again. False when the
  // store refused.
  static bool save(const stored_profile& p) {
    // Writes the profile key and then the signature key. Because of the short-circuit `&&`, a
    // refused profile key stops the signature from being attempted.
    constexpr auto view = win::KEY_WOW64_64KEY;
    const std::wstring id = unicode::utf8_to_wide(guid_to_string(p.id));
    const std::wstring profile = std::wstring(kNetworkProfilesKey) + L"\\" + id;
    // The signature's key: the profile GUID's digits, one key per network.
    std::wstring hex;
    // Strips braces and hyphens, so a braced 38-character GUID becomes 32 hex digits that name the
    // signature key.
    for (const wchar_t c : id)
      if (c != L'{' && c != L'}' && c != L'-') hex += c;
    const std::wstring signature = std::wstring(kUnmanagedSignaturesKey) + L"\\" + hex;
    // These strings, and the date vectors below, must outlive the write calls, because the
    // reg_value entries point into their buffers.
    const std::string name = reg_sz(p.name), description = reg_sz(p.description), guid = reg_sz(id),
                      suffix = reg_sz(unicode::utf8_to_wide(p.dns_suffix));
    const auto category = static_cast<std::uint32_t>(p.category);
    const auto created = systemtime_bytes(p.created), connected = systemtime_bytes(p.connected_at);
    auto sz = [](const std::string& s) { return static_cast<DWORD>(s.size()); };
    // A new key keeps them in this order.
    const win::reg_value profile_values[] = {
        {L"ProfileName", win::REG_SZ, name.data(), sz(name)},
        {L"Description", win::REG_SZ, description.data(), sz(description)},
        {L"Category", win::REG_DWORD, &category, 4},
        {L"DateCreated", win::REG_BINARY, created.data(), 16},
        {L"DateLastConnected", win::REG_BINARY, connected.data(), 16},
    };
    const win::reg_value signature_values[] = {
        {L"ProfileGuid", win::REG_SZ, guid.data(), sz(guid)},
        {L"DefaultGatewayMac", win::REG_BINARY, p.gateway_mac.data(),
         static_cast<DWORD>(p.gateway_mac.size())},
        {L"DnsSuffix", win::REG_SZ, suffix.data(), sz(suffix)},
    };
    return registry::write_values_hklm(profile.c_str(), profile_values, view) &&
           registry::write_values_hklm(signature.c_str(), signature_values, view);
  }
};

// Takes the system time as a FILETIME in UTC, converts it to local time and recombines the two
// DWORD halves, because the profiles keep local times.
std::int64_t local_now() {
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(platform::system_clock_ticks() + win::FILETIME_UNIX_EPOCH);
  // Splits the 64-bit tick count into the low and high 32-bit halves that FILETIME stores.
  const win::FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const win::FILETIME local = platform::filetime_to_local_filetime(utc);
  return static_cast<std::int64_t>(std::uint64_t{local.dwHighDateTime} << 32 | local.dwLowDateTime);
}

nlm::VARIANT_BOOL to_bool(bool b) { return b ? nlm::VARIANT_TRUE : nlm::VARIANT_FALSE; }

// A getter's answer: E_POINTER for a null out pointer.
template <typename T, typename V>
HRESULT answer(T* out, V&& value) {
  // A null out pointer leaves nothing written, so callers may pass null only to get the error.
  if (!out) return win::E_POINTER;
  *out = std::forward<V>(value);
  return win::S_OK;
}

// ---- The shared state ----------------------------------------------------------------

// An advised sink. Unadvise clears `active` and never waits for a call in
// progress: the sink's owner may hold its own lock while it unadvises, and
// the sink takes that lock when called. A call that began before that
// returns may still finish; none starts after it.
struct sink_slot {
  // Read by `raise` before each call, without the core mutex, so clearing it from `Unadvise` needs
  // no lock.
  std::atomic<bool> active{true};
  // Shared with the snapshot that `raise` takes, which keeps the sink alive through a call even
  // after it is erased from `sinks`.
  std::shared_ptr<nlm::IEventSink> sink;
};

struct service_handle_state {
  // The service name decides which state the handle reports (see state_of_locked).
  std::wstring name;
  // The SERVICE_NOTIFY bits the caller armed.
  DWORD mask = 0;
  // The last state reported through this handle, so the same state is not reported twice.
  DWORD delivered = 0;
  // One-shot: it is moved out and emptied when it fires, and must be armed again for the next
  // change.
  nlm::IService::status_callback callback;
};

class core : public log::logging_base {
 public:
  // If eventfd fails, `wake_fd` is empty and `open` refuses with EMFILE before anything else
  // starts.
  explicit core(nlm_standin_options o)
      : log::logging_base(nullptr, "NLMStandIn"),
        options(std::move(o)),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  const nlm_standin_options options;
  nlm_standin_system& system() { return *options.system; }
  // A non-blocking eventfd: each `wake` adds 1 to its counter, `poll` sees it as readable, and one
  // `read` resets it to 0.
  const platform::unique_fd wake_fd;

  std::mutex mutex;  // guards everything below
  nlm_standin::network_book book;
  nlm_standin::derive_memory memory;
  std::vector<network_entry> listing;
  // When derive_networks next needs a reading even without source events; the engine polls no
  // longer than this.
  std::optional<std::int64_t> identify_deadline;
  // Probed once at opening. When false, nothing is stored and `change` refuses with
  // E_ACCESSDENIED.
  bool writable = false;
  // `publish_requested` and `reopen_requested` are set by other threads and consumed by the engine
  // after a wake; `stop` ends the engine.
  bool stop = false, publish_requested = false, reopen_requested = false;
  DWORD nla_state = nlm::SERVICE_STOPPED;
  std::map<DWORD, std::shared_ptr<sink_slot>> sinks;
  // Cookies start at 1 because `Advise` pre-increments.
  DWORD next_cookie = 0;
  std::map<std::uint64_t, service_handle_state> handles;
  std::uint64_t next_handle = 0;
  std::mutex store_mutex;  // one writer of the store at a time

  void wake() {
    // Failure of the write is ignored: the counter only saturates, and a wake already pending does
    // the same job.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd.get(), &one, sizeof(one));
  }

  // Stores the profiles one by one. The calling thread's cancel and the
  // backend's end stop it between two of them; false then, and the rest is
  // not stored.
  bool save(const std::vector<stored_profile>& profiles) {
    // Serialises the store so the engine and a `change` caller never interleave their writes. It
    // is taken without `mutex`, so the network book stays readable during slow writes.
    std::lock_guard lock(store_mutex);
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      // The first profile is always attempted. Only before a later one are cancellation and stop
      // checked, so a cancelled save reports how many were left unstored.
      if (i != 0 && (platform::thread_cancelled() || stopping())) {
        warning("NLMStandIn.Store.cancelled [left:{}]", profiles.size() - i);
        return false;
      }
      // One refused profile is only logged; the rest are still written and the result stays true.
      if (!profile_store::save(profiles[i]))
        warning("NLMStandIn.Store.fail [code:{}]", std::uint32_t{win::get_last_error()});
    }
    return true;
  }

  bool stopping() {
    std::lock_guard lock(mutex);
    return stop;
  }

  // Reads the state, merges it and stores what changed; the events to raise
  // go to `events`. A reading interrupted by changes is merged only with
  // `take_unsettled`; otherwise the answer is kStillChanging and nothing
  // changes. ECANCELED when the store's work was stopped (see save).
  int read_and_merge(std::vector<nlm_standin::network_event>* events, bool take_unsettled) {
    nlm_standin::system_state state;
    // With `take_unsettled`, a kStillChanging reading is merged anyway; any other error, or
    // kStillChanging without it, returns with the book untouched.
    if (const int error = system().read_state(state); error != 0) {
      if (error != nlm_standin_system::kStillChanging) return error;
      if (!take_unsettled) return error;
      warning("NLMStandIn.Reading.unsettled");
    }
    const std::string machine = system().machine_id();
    std::vector<stored_profile> to_save;
    {
      std::lock_guard lock(mutex);
      // Deriving, applying and publishing happen under one lock, so readers of `listing` never see
      // the book and the listing out of step.
      const auto derived = nlm_standin::derive_networks(
          state, machine, platform::steady_clock_ns(),
          std::chrono::nanoseconds(options.identify_grace).count(), memory);
      identify_deadline = derived.next_deadline_ns;
      // `apply` returns the ids it changed. Only those are turned into profiles, and only when the
      // store is writable.
      for (const auto& id : book.apply(derived.networks, local_now())) {
        if (writable) to_save.push_back(nlm_standin::network_book::to_profile(*book.find(id)));
      }
      publish_locked(events);
    }
    // The profiles are written after the lock is released, so readers of the listing are not held
    // up by the registry.
    return save(to_save) ? 0 : ECANCELED;
  }

  void publish_locked(std::vector<nlm_standin::network_event>* events) {
    auto fresh = book.listing();
    // With a null `events`, as at opening, the listing is still replaced, so the engine's first
    // diff starts from the opened listing and no opening events are raised.
    if (events) *events = nlm_standin::diff_listings(listing, fresh);
    listing = std::move(fresh);
  }

  void raise(const std::vector<nlm_standin::network_event>& events) {
    if (events.empty()) return;
    // Slots are copied under the lock and called without it, so a sink may call back into the
    // manager, or unadvise, without deadlocking.
    std::vector<std::shared_ptr<sink_slot>> slots;
    {
      std::lock_guard lock(mutex);
      for (const auto& [cookie, slot] : sinks) slots.push_back(slot);
    }
    using E = nlm_standin::network_event;
    for (const auto& e : events) {
      for (const auto& slot : slots) {
        // Checked before every single call, so an unadvise takes effect even in the middle of
        // delivering a batch.
        if (!slot->active.load()) continue;
        // A network-events sink gets the four network kinds; a connection-events sink gets only
        // connection connectivity, and every other kind is skipped for it.
        if (auto* n = dynamic_cast<nlm::INetworkEvents*>(slot->sink.get())) {
          switch (e.what) {
            case E::added:
              n->NetworkAdded(e.id);
              break;
            case E::deleted:
              n->NetworkDeleted(e.id);
              break;
            case E::connectivity:
              n->NetworkConnectivityChanged(e.id, e.value);
              break;
            case E::property:
              n->NetworkPropertyChanged(e.id, e.value);
              break;
            default:
              break;
          }
        } else if (auto* c = dynamic_cast<nlm::INetworkConnectionEvents*>(slot->sink.get())) {
          if (e.what == E::connection_connectivity)
            c->NetworkConnectionConnectivityChanged(e.id, e.value);
        }
      }
    }
  }

  // Maps a state to its notify bit. Any other state gives 0, which no mask can match, so no
  // notification fires for it.
  static DWORD mask_of(DWORD state) {
    switch (state) {
      case nlm::SERVICE_STOPPED:
        return nlm::SERVICE_NOTIFY_STOPPED;
      case nlm::SERVICE_STOP_PENDING:
        return nlm::SERVICE_NOTIFY_STOP_PENDING;
      case nlm::SERVICE_RUNNING:
        return nlm::SERVICE_NOTIFY_RUNNING;
      default:
        return 0;
    }
  }
  DWORD state_of_locked(const std::wstring& name) const {
    // Only the NLA service has a state that changes. Every other name, which `OpenService` limits
    // to the profile service, reports running.
    return name == nlm::kNlaServiceName ? nla_state : nlm::SERVICE_RUNNING;
  }

  // Delivers the armed notifications that the services' states fire. Room
  // for all of them is made before one is taken: where memory runs short
  // none is, and the answer is false until a later call delivers them. A
  // callback short of memory itself loses its own notification only.
  bool deliver_service_states() noexcept {
    std::vector<std::pair<nlm::IService::status_callback, DWORD>> due;
    {
      std::lock_guard lock(mutex);
      try {
        // Reserving before any handle is marked keeps delivery all-or-nothing: a failed reserve
        // leaves every callback armed and every `delivered` unchanged.
        due.reserve(handles.size());
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (auto& [id, h] : handles) {
        const DWORD state = state_of_locked(h.name);
        // Fires only a callback that is armed, whose mask covers the current state and which has
        // not yet seen this state.
        if (h.callback && (h.mask & mask_of(state)) != 0 && h.delivered != state) {
          h.delivered = state;
          // Emptying the callback makes it one-shot; it is called after the lock is released.
          due.emplace_back(std::exchange(h.callback, {}), state);
        }
      }
    }
    for (auto& [callback, state] : due) {
      // `delivered` was already updated, so a callback that throws bad_alloc is not retried; the
      // others still run.
      try {
        callback(0, state);
      } catch (const std::bad_alloc&) {
      }
    }
    return true;
  }

  // False while its notifications wait for memory (deliver_service_states).
  bool set_nla_state(DWORD state) noexcept {
    {
      std::lock_guard lock(mutex);
      nla_state = state;
    }
    return deliver_service_states();
  }
};

// ---- The objects handed out ----------------------------------------------------------

struct bag_object final : nlm::IPropertyBag {
  std::uint32_t network_class;
  explicit bag_object(std::uint32_t c) : network_class(c) {}
  HRESULT ReadUInt(const wchar_t* name, std::uint32_t* value) override {
    // Only the network-class property is answered; any other name or a null argument gives
    // E_INVALIDARG.
    if (!name || !value || std::wstring(name) != nlm::kNetworkClassProperty)
      return win::E_INVALIDARG;
    *value = network_class;
    return win::S_OK;
  }
};

std::shared_ptr<nlm::INetwork> make_network(std::weak_ptr<core> owner,
                                            std::shared_ptr<const network_entry> entry);

struct connection_object final : nlm::INetworkConnection {
  std::weak_ptr<core> owner;
  std::shared_ptr<const network_entry> network;
  nlm_standin::connection_record record;

  HRESULT GetAdapterId(win::GUID* id) override { return answer(id, record.adapter_id); }
  HRESULT GetConnectionId(win::GUID* id) override { return answer(id, record.connection_id); }
  HRESULT GetConnectivity(std::uint32_t* v) override { return answer(v, record.connectivity); }
  // The domain type is always 0 here.
  HRESULT GetDomainType(std::int32_t* v) override { return answer(v, 0); }
  // Every connection object answers that it is connected.
  HRESULT get_IsConnected(nlm::VARIANT_BOOL* v) override { return answer(v, nlm::VARIANT_TRUE); }
  HRESULT get_IsConnectedToInternet(nlm::VARIANT_BOOL* v) override {
    return answer(v, to_bool(nlm_standin::has_internet(record.connectivity)));
  }
  HRESULT GetNetwork(std::shared_ptr<nlm::INetwork>* out) override {
    if (!out) return win::E_POINTER;
    *out = make_network(owner, network);
    return win::S_OK;
  }
};

// One template serves both enumerations: for T = INetwork it implements IEnumNetworks, and
// otherwise IEnumNetworkConnections.
template <typename T>
struct enumerator final : std::conditional_t<std::is_same_v<T, nlm::INetwork>, nlm::IEnumNetworks,
                                             nlm::IEnumNetworkConnections> {
  std::vector<std::shared_ptr<T>> items;
  std::size_t at = 0;
  // Guards `at`, so concurrent `Next` calls never hand out the same item twice.
  std::mutex mutex;
  HRESULT Next(std::uint32_t count, std::shared_ptr<T>* out, std::uint32_t* fetched) override {
    // A null `out` is allowed only with a count of 0.
    if (!out && count > 0) return win::E_POINTER;
    std::lock_guard lock(mutex);
    std::uint32_t n = 0;
    while (n < count && at < items.size()) out[n++] = items[at++];
    if (fetched) *fetched = n;
    // S_FALSE marks a short batch: with 3 items, Next(2) gives S_OK and 2, then Next(2) gives
    // S_FALSE and 1.
    return n == count ? win::S_OK : win::S_FALSE;
  }
};

struct network_object final : nlm::INetwork {
  std::weak_ptr<core> owner;
  // A copy of the listing entry taken when the object was made, so the getters do not follow later
  // changes.
  std::shared_ptr<const network_entry> entry;

  HRESULT GetNetworkId(win::GUID* id) override { return answer(id, entry->id); }
  HRESULT GetName(std::wstring* v) override { return answer(v, entry->name); }
  HRESULT GetDescription(std::wstring* v) override { return answer(v, entry->description); }
  HRESULT GetDomainType(std::int32_t* v) override { return answer(v, 0); }
  HRESULT QueryPropertyBag(std::shared_ptr<nlm::IPropertyBag>* out) override {
    if (!out) return win::E_POINTER;
    *out = std::make_shared<bag_object>(static_cast<std::uint32_t>(entry->network_class));
    return win::S_OK;
  }
  HRESULT GetConnectivity(std::uint32_t* v) override { return answer(v, entry->connectivity); }
  HRESULT GetCategory(std::int32_t* v) override { return answer(v, entry->category); }
  HRESULT get_IsConnected(nlm::VARIANT_BOOL* v) override {
    return answer(v, to_bool(entry->is_connected()));
  }
  HRESULT get_IsConnectedToInternet(nlm::VARIANT_BOOL* v) override {
    return answer(v, to_bool(entry->is_connected_to_internet()));
  }
  HRESULT GetNetworkConnections(std::shared_ptr<nlm::IEnumNetworkConnections>* out) override {
    if (!out) return win::E_POINTER;
    auto e = std::make_shared<enumerator<nlm::INetworkConnection>>();
    for (const auto& record : entry->connections) {
      auto c = std::make_shared<connection_object>();
      c->owner = owner;
      c->network = entry;
      c->record = record;
      e->items.push_back(std::move(c));
    }
    *out = std::move(e);
    return win::S_OK;
  }
  HRESULT GetTimeCreatedAndConnected(DWORD* cl, DWORD* ch, DWORD* tl, DWORD* th) override {
    // Splits each 64-bit local FILETIME into low and high DWORDs, as the caller receives it.
    if (!cl || !ch || !tl || !th) return win::E_POINTER;
    *cl = static_cast<DWORD>(entry->created);
    *ch = static_cast<DWORD>(static_cast<std::uint64_t>(entry->created) >> 32);
    *tl = static_cast<DWORD>(entry->connected_at);
    *th = static_cast<DWORD>(static_cast<std::uint64_t>(entry->connected_at) >> 32);
    return win::S_OK;
  }
  HRESULT SetName(const wchar_t* name) override {
    if (!name) return win::E_POINTER;
    return change([&](nlm_standin::network_book& book) { return book.set_name(entry->id, name); });
  }
  HRESULT SetCategory(std::int32_t category) override {
    // Accepts only the range from public to domain-authenticated.
    if (category < nlm::NLM_NETWORK_CATEGORY_PUBLIC ||
        category > nlm::NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED) {
      return win::E_INVALIDARG;
    }
    return change(
        [&](nlm_standin::network_book& book) { return book.set_category(entry->id, category); });
  }

  // Changes the known network, stores it and has the engine raise the
  // events; E_ACCESSDENIED where the store cannot be written.
  template <typename F>
  HRESULT change(F&& apply) {
    const auto c = owner.lock();
    // Once the backend is gone, every change fails with RPC_E_DISCONNECTED.
    if (!c) return win::RPC_E_DISCONNECTED;
    std::vector<stored_profile> to_save;
    {
      std::lock_guard lock(c->mutex);
      if (!c->writable) return win::E_ACCESSDENIED;
      // A rejected change in the book returns before anything is stored or published.
      if (!apply(c->book)) return win::E_UNEXPECTED;
      const network_entry* e = c->book.find(entry->id);
      // Only identified networks are stored; other networks change in the book only.
      if (e->network_class == nlm_standin::kClassIdentified)
        to_save.push_back(nlm_standin::network_book::to_profile(*e));
      // Events are not raised here. The engine, once woken, diffs the listing and raises them on
      // its own thread, so sinks are always called from that thread.
      c->publish_requested = true;
    }
    // The store result is not reported: the change already happened in the book, and the answer is
    // S_OK either way.
    c->save(to_save);
    c->wake();
    return win::S_OK;
  }
};

std::shared_ptr<nlm::INetwork> make_network(std::weak_ptr<core> owner,
                                            std::shared_ptr<const network_entry> entry) {
  auto n = std::make_shared<network_object>();
  n->owner = std::move(owner);
  n->entry = std::move(entry);
  return n;
}

struct connection_point final : nlm::IConnectionPoint {
  std::weak_ptr<core> owner;
  win::GUID iid;

  HRESULT Advise(std::shared_ptr<nlm::IEventSink> sink, DWORD* cookie) override {
    if (!sink || !cookie) return win::E_POINTER;
    // The sink must implement the interface this point was found for; otherwise it is refused
    // before the core is touched.
    const bool fits = iid == nlm::IID_INetworkEvents
                          ? dynamic_cast<nlm::INetworkEvents*>(sink.get()) != nullptr
                          : dynamic_cast<nlm::INetworkConnectionEvents*>(sink.get()) != nullptr;
    if (!fits) return win::CONNECT_E_CANNOTCONNECT;
    const auto c = owner.lock();
    if (!c) return win::RPC_E_DISCONNECTED;
    auto slot = std::make_shared<sink_slot>();
    slot->sink = std::move(sink);
    std::lock_guard lock(c->mutex);
    *cookie = ++c->next_cookie;
    c->sinks[*cookie] = std::move(slot);
    return win::S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override {
    const auto c = owner.lock();
    if (!c) return win::RPC_E_DISCONNECTED;
    std::shared_ptr<sink_slot> slot;
    {
      std::lock_guard lock(c->mutex);
      const auto it = c->sinks.find(cookie);
      if (it == c->sinks.end()) return win::CONNECT_E_NOCONNECTION;
      // The slot is kept so that `active` can be cleared after the lock is released.
      slot = std::move(it->second);
      c->sinks.erase(it);
    }
    slot->active.store(false);
    return win::S_OK;
  }
};

struct container_object final : nlm::IConnectionPointContainer {
  std::weak_ptr<core> owner;
  HRESULT FindConnectionPoint(const win::GUID& iid,
                              std::shared_ptr<nlm::IConnectionPoint>* out) override {
    if (!out) return win::E_POINTER;
    // Only the two event interfaces have connection points.
    if (iid != nlm::IID_INetworkEvents && iid != nlm::IID_INetworkConnectionEvents)
      return win::CONNECT_E_NOCONNECTION;
    auto p = std::make_shared<connection_point>();
    p->owner = owner;
    p->iid = iid;
    *out = std::move(p);
    return win::S_OK;
  }
};

struct manager_object final : nlm::INetworkListManager {
  std::weak_ptr<core> owner;

  // Copies the listing under the lock, so later changes in the core do not alter what a caller is
  // enumerating.
  std::vector<network_entry> listing() {
    const auto c = owner.lock();
    if (!c) return {};
    std::lock_guard lock(c->mutex);
    return c->listing;
  }
  HRESULT GetNetworks(std::int32_t flags, std::shared_ptr<nlm::IEnumNetworks>* out) override {
    if (!out) return win::E_POINTER;
    if (owner.expired()) return win::RPC_E_DISCONNECTED;
    auto e = std::make_shared<enumerator<nlm::INetwork>>();
    // Filters by connection state: with only the connected flag set, disconnected networks are
    // left out, and a flag of 0 gives an empty enumeration.
    for (auto& n : listing()) {
      const bool want = n.is_connected() ? (flags & nlm::NLM_ENUM_NETWORK_CONNECTED) != 0
                                         : (flags & nlm::NLM_ENUM_NETWORK_DISCONNECTED) != 0;
      if (want)
        e->items.push_back(make_network(owner, std::make_shared<network_entry>(std::move(n))));
    }
    *out = std::move(e);
    return win::S_OK;
  }
  HRESULT GetNetwork(win::GUID id, std::shared_ptr<nlm::INetwork>* out) override {
    if (!out) return win::E_POINTER;
    if (owner.expired()) return win::RPC_E_DISCONNECTED;
    for (auto& n : listing()) {
      if (n.id == id) {
        *out = make_network(owner, std::make_shared<network_entry>(std::move(n)));
        return win::S_OK;
      }
    }
    // An id that is not in the current listing gives E_UNEXPECTED.
    return win::E_UNEXPECTED;
  }
  HRESULT QueryConnectionPointContainer(
      std::shared_ptr<nlm::IConnectionPointContainer>* out) override {
    if (!out) return win::E_POINTER;
    auto c = std::make_shared<container_object>();
    c->owner = owner;
    *out = std::move(c);
    return win::S_OK;
  }
};

struct service_object final : nlm::IService {
  std::weak_ptr<core> owner;
  std::uint64_t handle = 0;
  std::wstring name;

  // Dropping the handle's state stops the engine from delivering to a callback whose service
  // object is gone.
  ~service_object() override {
    if (const auto c = owner.lock()) {
      std::lock_guard lock(c->mutex);
      c->handles.erase(handle);
    }
  }
  DWORD NotifyServiceStatusChange(DWORD mask, status_callback callback) override {
    const auto c = owner.lock();
    if (!c) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    DWORD state = 0;
    {
      std::lock_guard lock(c->mutex);
      // `operator[]` recreates the state when it is missing.
      service_handle_state& h = c->handles[handle];
      state = c->state_of_locked(name);
      // When the current state is not in the mask, or was already reported, the callback is armed
      // for a later change and is not called now.
      if ((mask & core::mask_of(state)) == 0 || h.delivered == state) {
        h.mask = mask;
        h.callback = std::move(callback);
        return win::ERROR_SUCCESS;
      }
      // Otherwise the current state is reported at once; any callback armed earlier is dropped.
      h.callback = {};
      h.delivered = state;
    }
    callback(0, state);
    return win::ERROR_SUCCESS;
  }
  DWORD StartService() override {
    const auto c = owner.lock();
    if (!c) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    {
      std::lock_guard lock(c->mutex);
      // For any name other than the NLA service the state is always running, so starting that
      // service always reports it as already running.
      if (c->state_of_locked(name) == nlm::SERVICE_RUNNING)
        return win::ERROR_SERVICE_ALREADY_RUNNING;
      // The engine reopens the sources. Its success, and the move to running, reach the caller
      // only through armed notifications.
      c->reopen_requested = true;
    }
    c->wake();
    return win::ERROR_SUCCESS;
  }
};

// ---- The engine thread and the backend -------------------------------------------------

void run_engine(const std::shared_ptr<core>& c) {
  platform::set_thread_description(L"NLM stand-in");
  // `quiet` and `longest` bound the debounce: relevant changes are read after a quiet gap, and no
  // later than `longest`.
  const std::int64_t quiet = std::chrono::nanoseconds(c->options.quiet).count();
  const std::int64_t longest = std::chrono::nanoseconds(c->options.longest).count();
  bool sources_open = true;
  nlm_standin::debounce pending;
  // Notifications of the services' states that wait for memory: tried
  // again after kRetry (ms).
  bool owed = false;
  constexpr int kRetry = 100;

  // Closes the sources, drops pending reads and reports the NLA service stopped. If that report
  // waits for memory, `owed` makes the loop retry it.
  auto fail_sources = [&](int error) {
    c->warning("NLMStandIn.Sources.fail [errno:{}]", error);
    c->system().close_sources();
    sources_open = false;
    pending = {};
    owed = !c->set_nla_state(nlm::SERVICE_STOPPED);
  };
  // Since when the readings have kept changing under the engine.
  std::optional<std::int64_t> unsettled_since;
  const std::int64_t unsettled_bound = std::chrono::nanoseconds(c->options.unsettled_bound).count();
  // One reading. An interrupted reading is retried after the debounce, and once readings have kept
  // being interrupted for `unsettled_bound` it is merged as it stands.
  auto read_again = [&] {
    pending = {};
    const std::int64_t now = platform::steady_clock_ns();
    const bool take_unsettled = unsettled_since && now - *unsettled_since >= unsettled_bound;
    std::vector<nlm_standin::network_event> events;
    const int error = c->read_and_merge(&events, take_unsettled);
    // ECANCELED comes only from a stopped store, which means the backend is ending, so the sources
    // are not failed for it.
    if (error == ECANCELED) return;  // the backend ends
    if (error == nlm_standin_system::kStillChanging) {
      // The changes that interrupted it have events of their own; read
      // again once they are quiet.
      if (!unsettled_since) unsettled_since = now;
      pending.note(now);
      return;
    }
    // A settled reading, or a failed one, ends the unsettled run.
    unsettled_since.reset();
    if (error != 0) return fail_sources(error);
    c->raise(events);
  };

  // Kept from round to round: with the sources closed, a round takes no
  // memory until something wakes it.
  std::vector<pollfd> fds;
  // Each round rebuilds the poll set, waits for the nearest deadline, handles a wake, drains the
  // sources and reads again when one is due.
  for (;;) {
    try {
      fds.clear();
      fds.push_back({c->wake_fd.get(), POLLIN, 0});
      if (sources_open) {
        for (const int fd : c->system().source_fds()) fds.push_back({fd, POLLIN, 0});
      }
      // The nearest of the debounce deadline and the identify deadline. The identify deadline
      // counts only while the sources are open.
      std::optional<std::int64_t> deadline = pending.deadline(quiet, longest);
      {
        std::lock_guard lock(c->mutex);
        if (sources_open && c->identify_deadline &&
            (!deadline || *c->identify_deadline < *deadline))
          deadline = c->identify_deadline;
      }
      int timeout = -1;
      if (deadline) {
        const std::int64_t left = *deadline - platform::steady_clock_ns();
        // Rounds up by 1 ms, so poll never returns before the deadline and spins: 2.5 ms left
        // gives 3 ms. The wait is capped at 60 s.
        timeout =
            left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 60'000));
      }
      // While notifications are owed, the wait is at most kRetry ms, so the retry below comes
      // around.
      if (owed) timeout = timeout < 0 ? kRetry : std::min(timeout, kRetry);
      // EINTR only repeats the round. Any other poll failure stops the NLA service and ends the
      // engine.
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        c->warning("NLMStandIn.poll.fail [errno:{}]", errno);
        c->set_nla_state(nlm::SERVICE_STOPPED);
        return;
      }
      if (owed) owed = !c->deliver_service_states();

      bool publish = false, reopen = false;
      // Reading the eventfd resets it, so one wake serves however many requests came before it.
      if (fds[0].revents != 0) {
        std::uint64_t count;
        (void)!::read(c->wake_fd.get(), &count, sizeof(count));
        std::lock_guard lock(c->mutex);
        if (c->stop) return;
        publish = std::exchange(c->publish_requested, false);
        reopen = std::exchange(c->reopen_requested, false);
      }
      // A reopen request while the sources are open is dropped.
      if (reopen && !sources_open) {
        if (const int error = c->system().open_sources(); error != 0) {
          c->warning("NLMStandIn.Sources.reopen.fail [errno:{}]", error);
          // On failure the state stays stopped. Delivering again also retries any notification
          // still owed.
          owed = !c->deliver_service_states();
        } else {
          sources_open = true;
          owed = !c->set_nla_state(nlm::SERVICE_RUNNING);
          read_again();
          // Starts a fresh round, because `fds` was built without the new source descriptors.
          continue;
        }
      }
      // Index 0 is the eventfd, so sources start at 1. A failing source closes them all and ends
      // the scan.
      for (std::size_t i = 1; sources_open && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        bool relevant = false;
        if (const int error = c->system().drain(fds[i].fd, relevant); error != 0) {
          fail_sources(error);
          break;
        }
        // Only changes the system reports as relevant feed the debounce.
        if (relevant) pending.note(platform::steady_clock_ns());
      }
      // Publishes what a `change` left in the book, raising its events on this thread.
      if (publish) {
        std::vector<nlm_standin::network_event> events;
        {
          std::lock_guard lock(c->mutex);
          c->publish_locked(&events);
        }
        c->raise(events);
      }
      if (!sources_open) continue;
      const std::int64_t now = platform::steady_clock_ns();
      const auto due = pending.deadline(quiet, longest);
      bool identify_due;
      {
        std::lock_guard lock(c->mutex);
        identify_due = c->identify_deadline && *c->identify_deadline <= now;
      }
      // Reads when the debounce is due or when an identify deadline has passed.
      if ((due && *due <= now) || identify_due) read_again();
    } catch (const std::bad_alloc&) {
      // Memory that ran short anywhere in a round (a reading, a source,
      // the events raised) fails it as a failed source does: NlaSvc stops,
      // and starting it opens the sources and reads again.
      fail_sources(ENOMEM);
    }
  }
}

class standin_backend final : public nlm::network_list_backend {
 public:
  explicit standin_backend(nlm_standin_options options)
      : core_(std::make_shared<core>(std::move(options))) {}

  // Sets stop and wakes the engine, so it returns at its next round.
  ~standin_backend() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stop = true;
    }
    core_->wake();
    if (engine_.joinable()) {
      // Destroying the backend on the engine thread itself, for example from inside a sink, cannot
      // join; the thread is detached instead, and its own copy of the core keeps the core alive
      // until it returns.
      if (engine_.get_id() == std::this_thread::get_id())
        engine_.detach();
      else
        engine_.join();
    }
    // The sources are closed only after the engine has stopped using them, or has been detached.
    if (opened_) core_->system().close_sources();
  }

  HRESULT CreateNetworkListManager(std::shared_ptr<nlm::INetworkListManager>* manager) override {
    if (!manager) return win::E_POINTER;
    // The first manager or service opens the backend; later calls find it open.
    if (const HRESULT hr = open(); win::failed(hr)) return hr;
    auto m = std::make_shared<manager_object>();
    m->owner = core_;
    *manager = std::move(m);
    return win::S_OK;
  }

  DWORD OpenService(const std::wstring& name, std::shared_ptr<nlm::IService>* service) override {
    if (!service) return win::ERROR_INVALID_PARAMETER;
    if (name != nlm::kNlaServiceName && name != nlm::kNetProfMServiceName)
      return win::ERROR_SERVICE_DOES_NOT_EXIST;
    // Takes the low 16 bits of the failure HRESULT, which hold the Win32 error code inside an
    // HRESULT made by hresult_from_win32.
    if (const HRESULT hr = open(); win::failed(hr)) return static_cast<DWORD>(hr) & 0xFFFF;
    auto s = std::make_shared<service_object>();
    s->owner = core_;
    s->name = name;
    {
      std::lock_guard lock(core_->mutex);
      // Handles are numbered from 1, and their state is registered before the object is handed
      // out.
      s->handle = ++core_->next_handle;
      core_->handles[s->handle].name = name;
    }
    *service = std::move(s);
    return win::ERROR_SUCCESS;
  }

 private:
  // Opens the sources, reads the state and starts the engine, once.
  HRESULT open() {
    // `open_mutex_` makes concurrent first calls open only once; a failed opening leaves `opened_`
    // false, so the next call tries again.
    std::lock_guard lock(open_mutex_);
    if (opened_) return win::S_OK;
    if (!core_->wake_fd) return win::hresult_from_win32(win::error_from_errno(EMFILE));
    nlm_standin_system& system = core_->system();
    if (const int error = system.open_sources(); error != 0)
      return win::hresult_from_win32(win::error_from_errno(error));
    const bool writable = profile_store::writable();
    {
      std::lock_guard state_lock(core_->mutex);
      core_->writable = writable;
      // The stored profiles are remembered before the first reading, so known networks keep their
      // ids and names.
      core_->book.remember(profile_store::load());
    }
    // Read again at once while changes keep interrupting the reading: the
    // first listing should be whole where the machine has a quiet moment.
    // The opening thread's cancel ends the retries, or the storing of what
    // was read, and nothing is opened.
    const std::int64_t settle_by = platform::steady_clock_ns() +
                                   std::chrono::nanoseconds(core_->options.unsettled_bound).count();
    int error = 0;
    for (;;) {
      // Once settle_by has passed, kStillChanging readings are merged as they stand, so the loop
      // ends at the latest around then.
      error = core_->read_and_merge(nullptr, platform::steady_clock_ns() >= settle_by);
      if (error != nlm_standin_system::kStillChanging) break;
      if (platform::thread_cancelled()) {
        error = ECANCELED;
        break;
      }
    }
    if (error != 0) {
      // Nothing is opened: a later opening reads, and stores, afresh.
      {
        std::lock_guard state_lock(core_->mutex);
        // Clears everything the reading may have left, so a later opening starts from an empty
        // book.
        core_->book = {};
        core_->memory = {};
        core_->listing.clear();
        core_->identify_deadline.reset();
      }
      system.close_sources();
      return win::hresult_from_win32(win::error_from_errno(error));
    }
    {
      std::lock_guard state_lock(core_->mutex);
      // Set before the engine starts, so notifications armed for running see the running state
      // from the start.
      core_->nla_state = nlm::SERVICE_RUNNING;
    }
    engine_ = platform::start_thread([c = core_] { run_engine(c); });
    opened_ = true;
    return win::S_OK;
  }

  std::shared_ptr<core> core_;
  std::mutex open_mutex_;
  bool opened_ = false;
  std::thread engine_;
};

}  // namespace

std::shared_ptr<nlm::network_list_backend> make_nlm_standin(nlm_standin_options options) {
  // Without a system given, the Linux one is used.
  if (!options.system) options.system = make_linux_nlm_standin_system();
  return std::make_shared<standin_backend>(std::move(options));
}

}  // namespace vrl::nevo
