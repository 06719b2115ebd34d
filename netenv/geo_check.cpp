/*
 * Looks up, per source address, the ip-info service's answer text. The constructor starts the HTTP
 * library and reads the service endpoint and CA file once. Each `run` resolves the service host,
 * pins the addresses and adds one request per source to a service pass, then runs it. `write_data`
 * gathers each answer up to a size cap, and `parse_response` then keeps or clears it. `disable`
 * clears `enabled_`, which the resolve and transfer loops are given together with a `stop` that
 * throws `geo_disabled`.
 */
#include "netenv/geo_check.h"

#include <curl/curl.h>
#include <json/json.h>

#include <exception>
#include <sstream>

#include "netenv/trace_at.h"
#include "platform/http_status.h"

namespace vrl::nevo {
namespace {

constexpr trace_site kGlobalInitFailed;
constexpr trace_site kNotConfigured;
constexpr trace_site kNoMultiHandle;
constexpr trace_site kAddFailed;
constexpr trace_site kSource;
constexpr trace_site kTransferFailed;
constexpr trace_site kEmpty;
constexpr trace_site kNotJson;
constexpr trace_site kValid;
constexpr trace_site kNotAnAnswer;
constexpr trace_site kDone;

// The turn given to the resolve loop; per the header, a `disable` ends a pass within about one
// turn.
constexpr std::chrono::milliseconds kTurn{1000};

}  // namespace

std::unique_ptr<geo_check_intf> geo_check::factory::create_geo_check(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  return std::make_unique<geo_check>(channel, std::move(logger));
}

geo_check::geo_check(log::trace_channel* channel, std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "nevo_geo"), channel_(channel) {
  log::trace_channel_add_ref(channel_);
  // A failed start of the HTTP library is only traced; construction goes on.
  if (const int code = platform::start_http_library(); code != CURLE_OK) {
    trace_at(channel_, kGlobalInitFailed, 3, static_cast<std::uint32_t>(code));
  }
  const platform::endpoint_lookup where = platform::find_endpoint(platform::ip_info_key, 443);
  // `service_` stays empty unless the lookup succeeds; `run` then throws `geo_not_configured`
  // before sending anything.
  if (where.status == platform::endpoint_status::ok) service_ = where.where;
  ca_file_ = platform::service_setting(platform::ca_file_key).value_or("");
}

geo_check::~geo_check() {
  // The resolver was created with `channel_`, so it is dropped before this object's reference to
  // the channel is released.
  resolver_.reset();
  log::trace_channel_release(channel_);
}

void geo_check::disable() { enabled_.store(false); }

std::size_t geo_check::write_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& text = *static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  try {
    // Never more than the limit plus one byte is kept.
    const std::size_t room = kAnswerLimit + 1 - std::min(kAnswerLimit + 1, text.size());
    text.append(data, std::min(bytes, room));
    if (text.size() > kAnswerLimit) {
      const log::logging_base log(nullptr, "nevo_geo");
      log.warning("geo_check.write_data. fail response exceed limit [limit:{}]", kAnswerLimit);
      // Returning fewer bytes than libcurl handed over makes it abort the transfer with an error,
      // so `parse_response` then sees a nonzero code and clears the text.
      return 0;
    }
  } catch (const std::exception& e) {
    const log::logging_base log(nullptr, "nevo_geo");
    log.error("geo_check.write_data.exception during data writing into string [e:'{}']", e.what());
    return 0;
  }
  return bytes;
}

bool geo_check::parse_response(int code, std::string& text) {
  // Each rejection traces at level 3 and empties the text, so that source's result is an empty
  // string.
  const auto invalid = [&](const trace_site& site, auto... values) {
    trace_at(channel_, site, 3, values...);
    text.clear();
    return false;
  };
  if (code != 0) return invalid(kTransferFailed, static_cast<std::uint32_t>(code));
  if (text.empty()) return invalid(kEmpty);
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      return invalid(kNotJson, text);
    // Valid JSON of the wrong shape is traced at level 5 without its text.
    if (!value.isObject() || !value.isMember("ip") || !value.isMember("country") ||
        !value.isMember("asnNumber")) {
      text.clear();
      trace_at(channel_, kNotAnAnswer, 5);
      return false;
    }
    trace_lazy(channel_, kValid, 5, [&] {
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "";
      return Json::writeString(writer, value);
    });
    return true;
  } catch (const std::exception&) {
    // The reader throws on nesting beyond its stack limit, among others:
    // such an answer is as invalid as one that does not parse.
    return invalid(kNotJson, text);
  }
}

std::vector<std::string>& geo_check::run(std::vector<std::string>& results,
                                         const std::vector<ip::addr>& sources) {
  const auto stop = [] { throw geo_disabled(); };
  if (!service_) {
    const std::string text = platform::endpoint_not_configured_text(platform::ip_info_key);
    trace_at(channel_, kNotConfigured, 5, text);
    throw geo_not_configured(text);
  }
  // The resolver is made on the first pass and kept for later ones, like `last_known_`.
  if (!resolver_) resolver_ = create_host_resolver(logger(), channel_);
  address_pair pinned;
  internal::resolve_in_turns(resolver_, service_->host, pinned, last_known_, enabled_, stop, kTurn);

  const auto pass = internal::open_service_pass(channel_, kNoMultiHandle);
  // Every source starts with an empty text; `write_data` fills `results[i]` directly, and `i`
  // comes back to the outcome callback.
  results.assign(sources.size(), std::string());
  const internal::service_request request{"https", "/v2/info", nullptr, &write_data, ca_file_};
  // Only the order of sending changes; results stay in source order because each request carries
  // its index.
  for (const std::size_t i : internal::ipv4_first(sources)) {
    trace_at(channel_, kSource, 5, sources[i]);
    try {
      pass->add(*service_, request, pinned, sources[i], 0, &results[i], i);
    } catch (const exceptions::error& e) {
      trace_at(channel_, kAddFailed, 5, static_cast<std::uint32_t>(e.code()));
      throw;
    }
  }
  pass->run(enabled_, stop, [&](std::size_t i, const platform::http_outcome& outcome) {
    parse_response(outcome.code, results[i]);
  });
  // The completion trace is emitted only at debug file level.
  if (logger()->GetFileLevel() == log::level::debug) {
    trace_at(channel_, kDone, 5);
  }
  return results;
}

}  // namespace vrl::nevo
