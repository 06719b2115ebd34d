#include "collection/collectors/network_status.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "collection/collectors/external_ip.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/item_failure.h"
#include "collection/engine/log_source.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/log/log.h"
#include "core/text/text.h"
#include "netenv/module/nevo_module_client.h"
#include "platform/endpoints.h"
#include "platform/thread_cancel.h"
#include "platform/win32.h"
#include "product/product_info.h"

namespace vrl::support_fwk {
namespace {

struct NameRow {
  std::uint32_t value;
  const char* name;
};

template <std::size_t N>
const char* nameOf(const NameRow (&table)[N], std::uint32_t value, const char* fallback) {
  for (const NameRow& row : table)
    if (row.value == value) return row.name;
  return fallback;
}

constexpr NameRow kConnectivityNames[] = {
    {0, "disconnected"},      {100, "none"},           {200, "local network"},
    {300, "internet no dns"}, {400, "captive portal"}, {500, "internet"},
};
constexpr NameRow kCategoryNames[] = {{0, "public"}, {1, "private"}, {2, "domain authenticated"}};
constexpr NameRow kClassNames[] = {{1, "identifying"}, {2, "identified"}, {3, "unidentified"}};
constexpr NameRow kTypeNames[] = {
    {1, "other"}, {6, "ethernet"}, {9, "token ring"}, {23, "ppp"},  {37, "atm"},
    {71, "wifi"}, {131, "tunnel"}, {144, "ieee1394"}, {160, "usb"}, {243, "wwanpp"},
};

const char* connectivityName(const nevo::connectivity_pair& pair) {
  const auto best =
      std::max(static_cast<std::int32_t>(pair.ipv4), static_cast<std::int32_t>(pair.ipv6));
  return nameOf(kConnectivityNames, static_cast<std::uint32_t>(best), "unknown");
}

// Outside bytes as valid UTF-8: each invalid sequence becomes U+FFFD.
std::string validUtf8(std::string_view bytes) { return to_utf8(to_wide_utf8(bytes)); }

const char* yesNo(bool value) { return value ? "true" : "false"; }

template <typename Range, typename AddressOf>
std::string addressList(const Range& range, AddressOf addressOf) {
  std::string text;
  for (const auto& item : range) {
    if (!text.empty()) text += ',';
    text += addressOf(item).to_string();
  }
  return text.empty() ? "none" : text;
}

void appendLine(std::vector<std::string>& lines, std::string_view key, std::string_view value) {
  std::string line(key);
  line += ": ";
  line += value;
  lines.push_back(std::move(line));
}

// Beside an adapter's grade: why the checks of its addresses that were
// not sent failed, each text once, as the log says it.
void appendRefusals(std::vector<std::string>& lines, const nevo::adapter_record& adapter,
                    const nevo::check_refusals& refusals) {
  std::vector<const nevo::check_refusal*> told;
  const auto tell = [&](const ip::addr& address) {
    const auto found = refusals.find(address);
    if (found == refusals.end()) return;
    for (const nevo::check_refusal* one : told) {
      if (one->text == found->second.text) return;
    }
    told.push_back(&found->second);
    appendLine(lines, "connectivity check",
               "failed (error " + std::to_string(found->second.error) + "): " + found->second.text);
  };
  for (const auto& a : adapter.ipv4.addresses) tell(a.address);
  for (const auto& a : adapter.ipv6.addresses) tell(a.address);
}

void appendAdapter(std::vector<std::string>& lines, const nevo::nevo_connection& connection,
                   const nevo::check_refusals& refusals) {
  const nevo::adapter_record& adapter = connection.adapter;
  lines.emplace_back();
  lines.emplace_back("--- adapter used in connection ^ >>>");
  lines.emplace_back();
  appendLine(lines, "name", validUtf8(adapter.adapter_name));
  appendLine(lines, "parsed name", to_utf8(vrl::guid_to_string(adapter.guid)));
  appendLine(lines, "friendly name", to_utf8(adapter.friendly_name));
  appendLine(lines, "description", to_utf8(adapter.description));
  appendLine(lines, "type", nameOf(kTypeNames, adapter.adapter_type, "unknown"));
  appendLine(lines, "dns suffix", to_utf8(adapter.dns_suffix));
  appendLine(lines, "ipv4",
             addressList(adapter.ipv4.addresses,
                         [](const auto& a) -> const ip::addr& { return a.address; }));
  appendLine(lines, "ipv6",
             addressList(adapter.ipv6.addresses,
                         [](const auto& a) -> const ip::addr& { return a.address; }));
  appendLine(lines, "gateways", addressList(adapter.gateways, [](const auto& g) -> const ip::addr& {
               return g.first;
             }));
  appendLine(lines, "dns",
             addressList(adapter.dns, [](const ip::addr& a) -> const ip::addr& { return a; }));
  appendLine(lines, "connectivity", connectivityName(connection.connectivity));
  appendRefusals(lines, adapter, refusals);
  appendLine(lines, "is wireless", yesNo(adapter.is_wireless));
  appendLine(lines, "is connected", yesNo(adapter.is_connected));
  appendLine(lines, "is virtual", yesNo(adapter.is_virtual));
  appendLine(lines, "is company vpn", yesNo(adapter.is_company_vpn));
  appendLine(lines, "driver version", validUtf8(adapter.driver_version));
  appendLine(lines, "driver description", validUtf8(adapter.driver_description));
}

std::mutex& sourceLock() {
  static std::mutex lock;
  return lock;
}

NotifierSource& testSource() {
  static NotifierSource* const source = new NotifierSource;
  return *source;
}

std::shared_ptr<nevo::adapter_network_event_notifier_intf> takeNotifier() {
  NotifierSource source;
  {
    std::lock_guard<std::mutex> lock(sourceLock());
    source = testSource();
  }
  if (source) return source();
  const std::shared_ptr<nevo::nevo_module_intf> module = nevo::nevo_module_interface::get();
  if (!module) throw exceptions::error(win::ERROR_MOD_NOT_FOUND, "nevo module is not available");
  return module->get_notifier();
}

std::mutex& waitLock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::chrono::milliseconds>& testWait() {
  static std::optional<std::chrono::milliseconds> wait;
  return wait;
}

std::chrono::milliseconds connectivityCheckWait() {
  std::lock_guard<std::mutex> lock(waitLock());
  return testWait().value_or(kConnectivityCheckWait);
}

bool connectivityCheckConfigured() {
  return platform::find_endpoint(platform::connectivity_check_key, 80).status ==
         platform::endpoint_status::ok;
}

void awaitChecks(nevo::adapter_network_event_notifier_intf& notifier, const RunContext& run) {
  const std::chrono::milliseconds wait = connectivityCheckWait();
  if (!notifier.await_connectivity_checks(std::chrono::steady_clock::now() + wait,
                                          run.CancelCheck()) &&
      !run.Cancelled()) {
    log::write_formatted(log::level::info, engine_log_source,
                         "Not every connectivity check answered within {} ms: the grades "
                         "inferred from the routes stand for those",
                         wait.count());
  }
}

void addExternalIp(const RunContext& run, cNode* parent) {
  auto folder = std::make_unique<cFolder>();
  folder->SetShortDesc(L"external IP");
  auto leaf = std::make_unique<cLeaf>();
  leaf->SetShortDesc(L"external IP");
  try {
    const std::wstring product = get_product_info().brand_name + L" Caddiwex";
    const files::file_version version = files::get_file_version(files::get_module_path());
    leaf->SetText(to_wide_utf8(GetExternalIp(product, version, run.CancelCheck()).to_string()));
  } catch (const exceptions::error& e) {
    // The leaf keeps only the code; the log says why.
    log::write_formatted(log::level::warning, engine_log_source,
                         "The external IP was not read (error {}): {}", e.code(), e.what());
    folder->SetStatus(e.code());
    leaf->SetStatus(e.code());
  }
  folder->AddChild(std::move(leaf));
  parent->AddChild(std::move(folder));
}

}  // namespace

void AppendNetworkProfile(std::vector<std::string>& lines, const nevo::network_profile& profile,
                          const nevo::check_refusals& refusals) {
  // Built apart and appended at once, so a failure leaves no half network.
  std::vector<std::string> own;
  if (!lines.empty()) {
    own.emplace_back();
    own.emplace_back(80, '-');
    own.emplace_back();
  }
  appendLine(own, "id", to_utf8(vrl::guid_to_string(profile.network_id)));
  appendLine(own, "friendly name", to_utf8(profile.network_friendly_name));
  appendLine(own, "suggested name", to_utf8(profile.display_name));
  appendLine(own, "connectivity", connectivityName(profile.connectivity));
  appendLine(own, "category", nameOf(kCategoryNames, profile.category, "not defined"));
  appendLine(own, "class", nameOf(kClassNames, profile.kind, "unknown"));
  for (const auto& connection : profile.connections) appendAdapter(own, *connection, refusals);
  lines.insert(lines.end(), std::make_move_iterator(own.begin()),
               std::make_move_iterator(own.end()));
}

std::string JoinNetworkStatusLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

namespace {

// The report, where what ended its work is told (item_failure.h).
void noteReportLost(const RunContext& run, const std::exception_ptr& failure) {
  const std::uint32_t reason = ReasonOfFailure(failure);
  if (reason != 0 && !PackageHolds(L"health/nevo.txt")) run.NoteUnsaved(L"health/nevo.txt", reason);
}

}  // namespace

int GetNetworkStatus(cNode* parent) {
  const RunContext& run = CurrentRun();
  if (parent != nullptr) addExternalIp(run, parent);

  std::vector<std::string> lines;
  try {
    {
      // The notifier's readings run on this thread, below interfaces that
      // carry no cancel: the run's reaches them this way.
      const platform::scoped_thread_cancel cancel(run.CancelCheck());
      const std::shared_ptr<nevo::adapter_network_event_notifier_intf> notifier = takeNotifier();
      notifier->start();  // the lock it returns is released at once
      // The grades of a fresh notifier are inferred from routes until the
      // checks answer; without a check host none ever does.
      if (connectivityCheckConfigured()) awaitChecks(*notifier, run);
      if (run.Cancelled())
        throw exceptions::error(static_cast<int>(win::ERROR_OPERATION_ABORTED), "Cancelled");
      // Read once, outside the walk's lock.
      const nevo::check_refusals refusals = notifier->connectivity_check_refusals();
      notifier->for_each_profile(
          [&](const nevo::network_profile& profile) {
            AppendNetworkProfile(lines, profile, refusals);
          },
          nevo::connectivity_e::NONE);
    }
    const std::string report = JoinNetworkStatusLines(lines);
    try {
      AddOwnFile(CurrentRun(), L"nevo.txt", L"health/", report);
    } catch (const exceptions::error& e) {
      log::log_exception(engine_log_source,
                         exceptions::error(e.code(), "Failed to store nevo.txt"));
    }
  } catch (const exceptions::error& e) {
    if (e.code() == static_cast<int>(win::ERROR_OPERATION_ABORTED) && run.Cancelled()) {
      log::write_formatted(log::level::info, engine_log_source,
                           "The network status was not reported: the job was cancelled");
    } else {
      log::log_exception(engine_log_source, e);
      noteReportLost(run, std::current_exception());
    }
  } catch (const std::exception& e) {
    // A notifier thread that could not start, memory that ran short.
    log::log_exception(engine_log_source, e);
    noteReportLost(run, std::current_exception());
  }
  return 1;
}

void SetConnectivityCheckWaitForTesting(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard<std::mutex> lock(waitLock());
  testWait() = wait;
}

void SetNotifierSourceForTesting(NotifierSource source) {
  std::lock_guard<std::mutex> lock(sourceLock());
  testSource() = std::move(source);
}

void RegisterNetworkStatusJob(DispatchTables& tables) {
  tables.AddJob(L"networkStatus", JobFolder::Item,
                [](const RunContext&, cNode* folder) { GetNetworkStatus(folder); });
}

}  // namespace vrl::support_fwk
