#include "collection/collectors/external_ip.h"

#include <json/json.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "platform/endpoints.h"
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

}  // namespace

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
  ip::addr result;
  if (ip::parse_ipv4_net(text, result.address) >= 0) {
    result.family = ip::addr::kIPv4;
  } else if (ip::parse_ipv6_net(text, result.address) >= 0) {
    result.family = ip::addr::kIPv6;
  } else {
    invalidAnswer("its \"ip\" is no address");
  }
  return result;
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
  // The client's own limits (a connect within 30 s, 15 s without a byte) and
  // CA file apply; the answer is capped, and the job's cancel ends the query.
  net::WinHttpSyncMessageHandler handler;
  handler.set_cancel_check(cancelled);
  handler.set_response_limit(kExternalIpAnswerLimit);
  const net::HttpResponse response = handler.send(*request, nullptr);
  if (cancelled && cancelled())
    throw exceptions::error(static_cast<int>(win::ERROR_OPERATION_ABORTED),
                            "The ip-info query was cancelled");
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
