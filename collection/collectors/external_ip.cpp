#include "collection/collectors/external_ip.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "platform/endpoints.h"
#include "platform/http_transfer.h"
#include "platform/win32.h"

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

[[noreturn]] void invalidAnswer() {
  throw exceptions::error(kInvalidData, "The ip-info answer is not usable");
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
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) invalidAnswer();
    if (!root.isObject()) invalidAnswer();
    const Json::Value ip = root.get("ip", Json::Value::null);
    if (!ip.isString()) invalidAnswer();
    text = ip.asString();
  } catch (const exceptions::error&) {
    throw;
  } catch (const std::exception&) {
    // The reader throws past its depth limit, among others.
    invalidAnswer();
  }
  ip::addr result;
  if (ip::parse_ipv4_net(text, result.address) >= 0) {
    result.family = ip::addr::kIPv4;
  } else if (ip::parse_ipv6_net(text, result.address) >= 0) {
    result.family = ip::addr::kIPv6;
  } else {
    invalidAnswer();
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

  platform::http_request request;
  request.url =
      "https://" + where.where.host + ":" + std::to_string(where.where.port) + "/v2/info";
  request.user_agent = to_utf8(product + L"/" + version.to_string() + L" ") + healthAgent();
  request.http_1_1 = true;
  request.ca_file = platform::service_setting(platform::ca_file_key).value_or(std::string());
  request.limits.stall = std::chrono::seconds(15);
  request.reply_limit = kExternalIpAnswerLimit;
  std::string body;
  request.on_data = [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  };
  const platform::http_outcome response = platform::perform_http(request, cancelled);
  if (cancelled && cancelled())
    throw exceptions::error(static_cast<int>(win::ERROR_OPERATION_ABORTED),
                            "The ip-info query was cancelled");
  if (response.code != 0) invalidAnswer();
  // A portal's or proxy's error page may well be JSON with an "ip".
  if (response.status < 200 || response.status > 299) invalidAnswer();
  return ParseExternalIpAnswer(body);
}

}  // namespace vrl::support_fwk
