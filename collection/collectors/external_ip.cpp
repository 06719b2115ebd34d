#include "collection/collectors/external_ip.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "platform/endpoints.h"
#include "platform/http_status.h"
#include "platform/http_transfer.h"
#include "platform/last_error.h"
#include "platform/win32.h"
#include "submission/http_client.h"

namespace vrl::support_fwk {
namespace {

constexpr std::uint32_t kInvalidData = 13;  // ERROR_INVALID_DATA

// "Health/" and the program's own version: built by the first call that can
// read the version, then kept for the process.
std::string healthAgent() {
  static std::mutex lock;
  static std::string built;
  const std::lock_guard guard(lock);
  if (built.empty()) {
    try {
      const files::file_version own = files::get_file_version(files::get_module_path());
      char text[40];
      std::snprintf(text, sizeof text, "Health/%hu.%hu.%hu.%hu", own.major, own.minor, own.build,
                    own.revision);
      built = text;
    } catch (const exceptions::error&) {
      // Unreadable now: this call goes without it, the next one tries again.
    }
  }
  return built;
}

[[noreturn]] void invalidAnswer(const char* why) {
  throw exceptions::error(kInvalidData, "The ip-info answer is not usable: {}", why);
}

// Whole seconds; 0: the network checks' own window.
std::atomic<std::int64_t> lowSpeedWindowSeconds{0};

// What kExternalIpQueryLimit is divided by; tests shorten it this way.
std::atomic<int> queryLimitDivisor{1};

platform::http_limits queryLimits() {
  platform::http_limits limits = platform::http_probe_limits;
  if (const std::int64_t window = lowSpeedWindowSeconds.load(); window > 0)
    limits.low_speed_time = std::chrono::seconds(window);
  limits.total = kExternalIpQueryLimit / std::max(1, queryLimitDivisor.load());
  return limits;
}

// A prefix length after the address: 1 to 3 digits, at most `width`.
bool isPrefixLength(std::string_view text, unsigned width) {
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= width;
}

// The address of a whole "ip" text, with at most a prefix length after it.
// inet_pton takes no blanks, zones or trailing text, and no octet with a
// leading zero, which other readers take as octal.
std::optional<ip::addr> readAddress(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  // A NUL inside would end the text inet_pton reads early.
  if (address.find('\0') != std::string::npos) return std::nullopt;
  ip::addr result;
  unsigned width = 0;
  if (::inet_pton(AF_INET, address.c_str(), result.address) == 1) {
    result.family = ip::addr::kIPv4;
    width = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), result.address) == 1) {
    result.family = ip::addr::kIPv6;
    width = 128;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos && !isPrefixLength(text.substr(slash + 1), width))
    return std::nullopt;
  return result;
}

}  // namespace

void SetExternalIpLowSpeedWindowForTesting(std::chrono::seconds window) {
  lowSpeedWindowSeconds.store(window.count());
}

void SetExternalIpQueryLimitDivisorForTesting(int divisor) { queryLimitDivisor.store(divisor); }

ip::addr ParseExternalIpAnswer(std::string_view body) {
  std::string text;
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    builder["allowComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors))
      invalidAnswer("it is not JSON");
    if (!root.isObject()) invalidAnswer("it is no JSON object");
    const Json::Value ip = root.get("ip", Json::Value::null);
    if (!ip.isString()) invalidAnswer("its \"ip\" is no string");
    text = ip.asString();
  } catch (const exceptions::error&) {
    throw;
  } catch (const std::exception&) {
    // The reader throws past its depth limit, among others.
    invalidAnswer("it is not JSON");
  }
  const std::optional<ip::addr> address = readAddress(text);
  if (!address) invalidAnswer("its \"ip\" is no address");
  return *address;
}

ip::addr GetExternalIp(const std::wstring& product, const files::file_version& version,
                       const std::function<bool()>& cancelled) {
  const platform::endpoint_lookup where = platform::find_endpoint(platform::ip_info_key, 443);
  if (where.status == platform::endpoint_status::not_configured)
    throw exceptions::error(platform::endpoint_not_configured,
                            platform::endpoint_not_configured_text(platform::ip_info_key));
  if (where.status == platform::endpoint_status::malformed)
    throw exceptions::error(platform::endpoint_not_configured,
                            "The IpInfo setting \"" + where.text + "\" is not host[:port]");

  const auto headers = std::make_shared<net::HttpHeaders>();
  headers->add("User-Agent", to_utf8(product + L"/" + version.to_string() + L" ") + healthAgent());
  const auto body = std::make_shared<net::SimpleBufOutputStream>();
  const std::string url = "https://" + where.where.authority() + "/v2/info";
  const std::shared_ptr<net::HttpRequest> request = net::HttpRequest::create_get(
      net::crack_url(to_wide_utf8(url)), headers, std::make_shared<net::HttpHeaders>(), body);
  // A trickling answer ends as a silent one does, and any answer at the
  // query's limit; the CA file applies, the answer is capped, and the job's
  // cancel ends the query.
  net::WinHttpSyncMessageHandler handler;
  handler.set_limits(queryLimits());
  handler.set_cancel_check(cancelled);
  handler.set_response_limit(kExternalIpAnswerLimit);
  const net::HttpResponse response = handler.send(*request, nullptr);
  // Only the cancel's own end is 995: a transfer its limits ended says so,
  // so a cancel that went unheard until then shows.
  if (response.status == 0 && win::get_last_error() == win::ERROR_WINHTTP_OPERATION_CANCELLED &&
      cancelled && cancelled()) {
    throw exceptions::error(static_cast<int>(win::ERROR_OPERATION_ABORTED),
                            "The ip-info query was cancelled");
  }
  if (response.status == 0) {
    // The failure's text names the host and port.
    throw exceptions::error(kInvalidData, "The ip-info query failed (error {}): {}",
                            win::get_last_error(), handler.failure());
  }
  // A portal's or proxy's error page may well be JSON with an "ip".
  if (response.status < 200 || response.status > 299) {
    throw exceptions::error(kInvalidData, "The ip-info service {} answered with HTTP status {}",
                            where.where.authority(), response.status);
  }
  const std::vector<std::uint8_t>& bytes = *body->buffer();
  return ParseExternalIpAnswer(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vrl::support_fwk
