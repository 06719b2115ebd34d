/*
 * Builds and sends one usage event as a plain HTTP GET. send_usage_event looks up the collector
 * endpoint and the property setting, then builds the target with usage_event_target. The client id
 * in that target comes from the installation GUID or from a number kept in the settings file. The
 * request goes to the curl transfer, and the response body is read and dropped. The overload
 * without a context fills one from default_usage_event_context, and every failure, thrown or
 * reported, comes back as a code.
 */
#include "submission/usage_events.h"

#include "core/random.h"
#include "platform/endpoints.h"
#include "platform/private_profile.h"
#include "platform/unicode.h"
#include "product/setup_info.h"
#include "submission/internal/curl_transfer.h"

namespace vrl {
namespace {

// A request line carries the texts as they are, but for what it cannot
// carry: blanks, controls, "#" (it would end the target) and bytes beyond
// ASCII are percent-encoded.
std::string request_line_text(const wchar_t* text) {
  if (text == nullptr) return {};
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : unicode::wide_to_utf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    // Each UTF-8 byte is tested alone, so a multi-byte character is escaped byte by byte: U+00E9
    // is C3 A9, giving 0xC3>>4 = C and 0xC3&0xF = 3, so "%C3%A9". A blank (0x20) becomes "%20" and
    // '#' (0x23) becomes "%23".
    if (byte <= 0x20 || byte >= 0x7F || c == '#') {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string client_id(const usage_event_context& context) {
  // A GUID is sent as given, braces included, and nothing is read from or written to the settings
  // file.
  if (!context.installation_guid.empty()) return unicode::wide_to_utf8(context.installation_guid);
  // The number is made once and kept, so every later event reuses it.
  const auto made = static_cast<std::uint32_t>(random::next_u64());
  const std::uint32_t number = win::get_private_profile_int(
      L"Common", L"GUID", static_cast<int>(made), context.settings_file);
  const std::wstring text = std::to_wstring(number);
  // Writing back on every call stores the drawn number the first time; later calls rewrite the
  // same stored value unchanged.
  win::write_private_profile_string(L"Common", L"GUID", text.c_str(), context.settings_file);
  return std::to_string(number);
}

}  // namespace

std::string usage_event_target(const std::string& property, const std::string& client,
                               const wchar_t* action, const wchar_t* label,
                               const std::uint32_t* value) {
  // Key order is fixed. tid is the escaped property followed directly by a fixed suffix, so "UA-"
  // gives "tid=UA-50713862-4". A null label gives "el=" and a null value gives "ev=".
  return "/collect?v=1&tid=" + request_line_text(unicode::utf8_to_wide(property).c_str()) +
         "50713862-4&t=event&cid=" + request_line_text(unicode::utf8_to_wide(client).c_str()) +
         "&ec=Step2&ea=" + request_line_text(action) + "&el=" + request_line_text(label) +
         "&ev=" + (value != nullptr ? std::to_string(*value) : std::string());
}

usage_event_context default_usage_event_context() {
  usage_event_context context;
  try {
    // SetupInfo::Instance may throw; the catch below leaves installation_guid empty, so client_id
    // falls back to the settings file's number.
    if (const auto setup = SetupInfo::Instance())
      context.installation_guid = setup->info.install_guid;
  } catch (...) {
    // No identity: the settings file's number stands in.
  }
  context.settings_file = platform::services_settings_location();
  return context;
}

win::DWORD send_usage_event(const wchar_t* action, const wchar_t* label,
                            const std::uint32_t* value) {
  try {
    // The outer try also covers a throw from building the default context.
    return send_usage_event(action, label, value, default_usage_event_context());
  } catch (...) {
    return win::ERROR_INTERNAL_ERROR;
  }
}

win::DWORD send_usage_event(const wchar_t* action, const wchar_t* label, const std::uint32_t* value,
                            const usage_event_context& context) {
  try {
    const platform::endpoint_lookup collector =
        platform::find_endpoint(platform::usage_collector_key, 80);
    const std::optional<std::string> property =
        platform::service_setting(platform::usage_property_key);
    // A missing property and an unusable collector both end here before any request is made, so
    // nothing reaches the network.
    if (collector.status != platform::endpoint_status::ok || !property) {
      return platform::endpoint_not_configured;
    }
    net::internal::transfer_request request;
    request.url = "http://" + collector.where.authority() +
                  usage_event_target(*property, client_id(context), action, label, value);
    request.user_agent = "Caddiwex";
    request.limits.connect = context.connect;
    request.limits.total = context.whole;
    // The stall limit is fixed at 15 seconds and does not come from the context, unlike the
    // connect and total bounds.
    request.limits.stall = std::chrono::seconds(15);
    request.cancelled = context.cancelled;
    // Returning true keeps the transfer going; the body is never looked at.
    request.on_data = [](const char*, std::size_t) { return true; };  // read and dropped
    // The transfer's error is returned as is: 0 on success, otherwise its failure code.
    return net::internal::perform(request).error;
  } catch (...) {
    return win::ERROR_INTERNAL_ERROR;
  }
}

}  // namespace vrl
