/*
 * Builds one platform::http_request from the caller's wide-string URL, method, headers and body,
 * runs it through a platform::http_transfers set on the calling thread, and reads the outcome back
 * into an http_test_result. The body is served from a UTF-8 copy through read and rewind
 * callbacks. The response is fed straight into a SHA-1 context. An options callback turns on
 * libcurl's certificate info and sets any method other than GET or POST. After the run the checks
 * go in a fixed order: stop, failed run (thrown), transfer code, then status, digest and the
 * issuer lines of the chain.
 */
#include "netdiag/curl_wrapper.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "core/digest/sha1.h"
#include "core/exceptions.h"
#include "core/text/text.h"
#include "platform/endpoints.h"
#include "platform/http_status.h"
#include "platform/http_transfer.h"
#include "platform/unicode.h"

namespace vrl::net_diag {
namespace {

constexpr std::uint32_t kStoppedCode = 42;  // CURLE_ABORTED_BY_CALLBACK
// Code thrown when set-up reports that no handle could be made.
constexpr int kInitFailedCode = 59;

}  // namespace

curl_wrapper::curl_wrapper(std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "net_diag") {
  // Called in the constructor, so the HTTP library is started before this wrapper's first
  // send_request.
  platform::start_http_library();
}

http_test_result curl_wrapper::send_request(
    const std::wstring& url, std::wstring method,
    const std::vector<std::pair<std::wstring, std::wstring>>& headers, const std::wstring& body,
    test_stopper& stopper) const {
  http_test_result result;
  const std::string upload = unicode::wide_to_utf8(body);
  std::size_t position = 0;
  // The read callback copies at most `size` bytes from where the last read stopped and returns the
  // count, so a 7-byte body read with size 4 gives 4, then 3, then 0. The rewind callback puts
  // position back to 0 so the same bytes can be sent again. Both capture locals by reference,
  // which holds because the transfer runs and ends inside this call.
  const platform::http_body source{upload.size(),
                                   [&](char* buffer, std::size_t size) {
                                     const std::size_t n = std::min(size, upload.size() - position);
                                     std::memcpy(buffer, upload.data() + position, n);
                                     position += n;
                                     return static_cast<long long>(n);
                                   },
                                   [&] {
                                     position = 0;
                                     return true;
                                   }};
  const std::string method_text = unicode::wide_to_utf8(method);
  // Names are compared without case, so "get" and "post" take the plain GET and POST paths and any
  // other name is a custom method.
  const bool is_get = nocase::iequals(method, L"GET");
  const bool is_post = !is_get && nocase::iequals(method, L"POST");
  root::sha1_context digest;

  platform::http_request request;
  request.url = unicode::wide_to_utf8(url);
  request.ca_file = platform::service_setting(platform::ca_file_key).value_or(std::string());
  request.limits = platform::http_probe_limits;
  for (const auto& [name, value] : headers)
    request.headers.push_back(unicode::wide_to_utf8(name + L":" + value));
  // Each chunk of the response is hashed as it arrives and nothing is kept.
  request.on_data = [&digest](const char* data, std::size_t size) {
    root::sha1_update(digest, data, size);
    return true;
  };
  // A known size sends a Content-Length instead of chunks; a custom method
  // carries its body the same way.
  if (is_post || (!is_get && !upload.empty())) request.body = &source;
  // Returns the code of the last setopt, 0 when both succeed; CERTINFO is what lets the chain be
  // read after the run.
  request.options = [&](void* easy) {
    CURL* const h = static_cast<CURL*>(easy);
    CURLcode code = curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
    if (code == CURLE_OK && !is_get && !is_post)
      code = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    return static_cast<int>(code);
  };

  platform::http_transfers transfers;
  const platform::http_transfer& transfer = transfers.add(request);
  // Missing handles and failed options throw; a refused set-up returns only the code, with no
  // status or digest.
  switch (transfer.setup()) {
    case platform::http_setup::ready:
      break;
    case platform::http_setup::no_handle:
      error("Failed to initialize curl");
      throw exceptions::error(kInitFailedCode, "Failed to initialize curl!");
    case platform::http_setup::failed:
      error("Failed to set curl's options (0x{:08X})",
            static_cast<std::uint32_t>(transfer.outcome().code));
      throw exceptions::error(transfer.outcome().code, "Failed to initialize curl!");
    case platform::http_setup::refused:
      // A CA file that cannot be used fails the transfer as libcurl's own
      // check of a missing one would, without a request.
      error("{}", transfer.outcome().text);
      result.error = static_cast<std::uint32_t>(transfer.outcome().code);
      return result;
  }

  // The stop also wakes the wait at once (wake() may be called from any
  // thread).
  const auto registration = stopper.register_callback([&transfers] { transfers.wake(); });
  const platform::http_run_end end = transfers.run([&stopper] { return stopper.stopped(); });
  // Unregistered here, while transfers still exists, since the callback holds a reference to it.
  registration->unregister();
  // Checked before the run's own end, so a stop reports 42 even when the transfer ended with
  // another code at the same moment.
  if (stopper.stopped()) {
    result.error = kStoppedCode;
    return result;
  }
  if (end.how == platform::http_run_end::failed)
    throw exceptions::error(end.multi_code, "{} failed.", end.call);
  if (transfer.outcome().code != 0) {
    result.error = static_cast<std::uint32_t>(transfer.outcome().code);
    return result;
  }
  // Set only when the transfer code is 0; an HTTP error status such as 404 is still a completed
  // transfer.
  result.http_status = static_cast<std::int32_t>(transfer.outcome().status);
  std::uint8_t sha1[root::sha1_digest_size];
  root::sha1_final(digest, sha1);
  result.body_sha1 = bytes_to_hex(sha1, sizeof sha1, true);

  curl_certinfo* chain = nullptr;
  // On failure the code is returned, while the status and digest already set are kept.
  const CURLcode code = curl_easy_getinfo(transfer.handle(), CURLINFO_CERTINFO, &chain);
  if (code != CURLE_OK) {
    error("Unexpected error code while getting certificate info from easy handle (0x{:08X})",
          static_cast<std::uint32_t>(code));
    result.error = static_cast<std::uint32_t>(code);
    return result;
  }
  // For plain HTTP there are no certificates, so issuers stays empty. Only lines longer than the
  // 7-character "Issuer:" prefix are kept, with the prefix cut, so "Issuer:CN = X" gives L"CN =
  // X".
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
