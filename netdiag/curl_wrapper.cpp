#include "netdiag/curl_wrapper.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/digest/sha1.h"
#include "core/exceptions.h"
#include "core/text/text.h"
#include "platform/endpoints.h"
#include "platform/http_status.h"
#include "platform/unicode.h"

namespace vrl::net_diag {
namespace {

constexpr std::uint32_t kStoppedCode = 42;  // CURLE_ABORTED_BY_CALLBACK
constexpr int kInitFailedCode = 59;

struct upload {
  std::string data;
  std::size_t position = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* state) {
  root::sha1_update(*static_cast<root::sha1_context*>(state), data, size * count);
  return size * count;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* state) {
  auto& body = *static_cast<upload*>(state);
  const std::size_t n = std::min(size * count, body.data.size() - body.position);
  std::memcpy(buffer, body.data.data() + body.position, n);
  body.position += n;
  return n;
}

// The handles of one request, released on every way out.
struct transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;

  ~transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

}  // namespace

curl_wrapper::curl_wrapper(std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "net_diag") {
  platform::start_http_library();
}

http_test_result curl_wrapper::send_request(
    const std::wstring& url, std::wstring method,
    const std::vector<std::pair<std::wstring, std::wstring>>& headers, const std::wstring& body,
    test_stopper& stopper) const {
  http_test_result result;
  transfer t;
  t.multi = curl_multi_init();
  root::sha1_context digest;
  upload up{unicode::wide_to_utf8(body)};
  const std::string url_text = unicode::wide_to_utf8(url);
  const std::string method_text = unicode::wide_to_utf8(method);
  const std::string ca_file =
      platform::service_setting(platform::ca_file_key).value_or(std::string());

  t.easy = curl_easy_init();
  if (t.easy == nullptr || t.multi == nullptr) {
    error("Failed to initialize curl");
    throw exceptions::error(kInitFailedCode, "Failed to initialize curl!");
  }
  const bool is_get = nocase::iequals(method, L"GET");
  const bool is_post = !is_get && nocase::iequals(method, L"POST");
  const auto body_size = static_cast<curl_off_t>(up.data.size());
  CURLcode code = curl_easy_setopt(t.easy, CURLOPT_URL, url_text.c_str());
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(t.easy, option, value);
  };
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_READFUNCTION, &on_upload);
  if (is_get) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (is_post || !up.data.empty()) {
    // A known size sends a Content-Length instead of chunks; a custom
    // method carries its body the same way.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    if (!is_post) set(CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else {
    set(CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  set(CURLOPT_LOW_SPEED_TIME, 15L);
  set(CURLOPT_LOW_SPEED_LIMIT, 10L);
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&digest));
  set(CURLOPT_READDATA, static_cast<void*>(&up));
  set(CURLOPT_CERTINFO, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  // A CA file that cannot be used fails the transfer as libcurl's own check
  // of a missing one would, without a request.
  std::string why;
  if (code == CURLE_OK) {
    code = static_cast<CURLcode>(platform::apply_http_policy(t.easy, url_text, ca_file, why));
    if (code != CURLE_OK && !why.empty()) {
      error("{}", why);
      result.error = static_cast<std::uint32_t>(code);
      return result;
    }
  }
  if (code != CURLE_OK) {
    error("Failed to set curl's options (0x{:08X})", static_cast<std::uint32_t>(code));
    throw exceptions::error(static_cast<int>(code), "Failed to initialize curl!");
  }

  for (const auto& [name, value] : headers) {
    curl_slist* longer =
        curl_slist_append(t.headers, unicode::wide_to_utf8(name + L":" + value).c_str());
    if (longer == nullptr) {
      curl_slist_free_all(t.headers);
      t.headers = nullptr;
      break;
    }
    t.headers = longer;
  }
  code = curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
  if (code != CURLE_OK) {
    error("Failed to set curl's options (0x{:08X})", static_cast<std::uint32_t>(code));
    throw exceptions::error(static_cast<int>(code), "Failed to initialize curl!");
  }
  const CURLMcode added = curl_multi_add_handle(t.multi, t.easy);
  if (added != CURLM_OK) {
    error("Failed to add handle to curl's multihandle ({})", static_cast<int>(added));
    throw exceptions::error(static_cast<int>(added), "Failed to add handle to curl's multihandle!");
  }
  t.added = true;

  // The stop only wakes the wait (curl_multi_wakeup may be called from any
  // thread); the transfer loop sees the stop and ends.
  CURLM* const multi = t.multi;
  const auto registration = stopper.register_callback([multi] { curl_multi_wakeup(multi); });
  while (!stopper.stopped()) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(t.multi, &running);
    if (performed != CURLM_OK) {
      result.error = static_cast<std::uint32_t>(performed);
      break;
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
      if (message->msg == CURLMSG_DONE)
        result.error = static_cast<std::uint32_t>(message->data.result);
    }
    if (running == 0) break;
    const CURLMcode waited = curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
    if (waited != CURLM_OK) {
      throw exceptions::error(static_cast<int>(waited), "curl_multi_wait failed.");
    }
  }
  registration->unregister();
  if (stopper.stopped()) {
    result.error = kStoppedCode;
    return result;
  }
  if (result.error != 0) return result;

  long status = 0;
  code = curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    error("Unexpected error code while getting info from easy handle (0x{:08X})",
          static_cast<std::uint32_t>(code));
    result.error = static_cast<std::uint32_t>(code);
    return result;
  }
  result.http_status = static_cast<std::int32_t>(status);
  std::uint8_t sha1[root::sha1_digest_size];
  root::sha1_final(digest, sha1);
  result.body_sha1 = bytes_to_hex(sha1, sizeof sha1, true);

  curl_certinfo* chain = nullptr;
  code = curl_easy_getinfo(t.easy, CURLINFO_CERTINFO, &chain);
  if (code != CURLE_OK) {
    error("Unexpected error code while getting certificate info from easy handle (0x{:08X})",
          static_cast<std::uint32_t>(code));
    result.error = static_cast<std::uint32_t>(code);
    return result;
  }
  for (int i = 0; chain != nullptr && i < chain->num_of_certs; ++i) {
    for (const curl_slist* line = chain->certinfo[i]; line != nullptr; line = line->next) {
      const std::string_view text = line->data;
      if (text.size() > 7 && text.starts_with("Issuer:"))
        result.issuers.push_back(unicode::utf8_to_wide(text.substr(7)));
    }
  }
  return result;
}

}  // namespace vrl::net_diag
