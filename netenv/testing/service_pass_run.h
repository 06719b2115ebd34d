// Test helper: one https GET through a service pass to a loopback service
// ("localhost:<port>", pinned to 127.0.0.1, sent from 127.0.0.1), trusting
// `ca_file` (empty: the system's authorities). Answers the request's
// libcurl code.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <string>

#include "netenv/internal/service_pass.h"

namespace vrl::nevo::testing {

inline CURLcode one_https_pass(std::uint16_t port, const std::string& ca_file) {
  const curl_write_callback drop = [](char*, size_t size, size_t count, void*) {
    return size * count;
  };
  const internal::service_request request{"https", "/page", nullptr, drop, ca_file};
  const ip::addr loopback = ip::addr::from_string("127.0.0.1");
  internal::service_pass pass;
  pass.add(platform::endpoint{"localhost", port}, request, {loopback, ip::addr()}, loopback, {},
           nullptr, 0);
  CURLcode result = CURLE_FAILED_INIT;
  const std::atomic<bool> enabled{true};
  pass.run(
      enabled, [] {},
      [&](std::size_t, const platform::http_outcome& outcome) {
        result = static_cast<CURLcode>(outcome.code);
      });
  return result;
}

}  // namespace vrl::nevo::testing
