// One HTTP(S) request through the program's transfer
// (platform/http_transfer.h), reporting libcurl's result code, the HTTP
// status, a SHA-1 of the response body (hashed as it arrives, never stored)
// and the issuers of the server's certificate chain.
//
// Only http and https URLs are followed; TLS 1.2 is the minimum and peer and
// host verification stay on. The CA bundle is the "CaFile" entry of the
// services settings when one is set (platform/endpoints.h), else the
// system's. POST and custom methods send their body with a Content-Length.
// Under 10 bytes a second for 15 s ends the transfer (28).
//
// send_request runs on the caller's thread; a stop from another thread wakes
// the transfer at once and the result is 42. Set-up failures throw
// vrl::exceptions::error; transfer failures come back as the result's code.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log/logging_base.h"
#include "netdiag/results.h"
#include "netdiag/test_stopper.h"

namespace vrl::net_diag {

class curl_wrapper_intf {
 public:
  virtual ~curl_wrapper_intf() = default;
  virtual http_test_result send_request(
      const std::wstring& url, std::wstring method,
      const std::vector<std::pair<std::wstring, std::wstring>>& headers, const std::wstring& body,
      test_stopper& stopper) const = 0;
};

class curl_wrapper : public curl_wrapper_intf, public log::logging_base {
 public:
  class factory {
   protected:
    ~factory() = default;
  };

  explicit curl_wrapper(std::shared_ptr<log::ILogger> logger);

  http_test_result send_request(const std::wstring& url, std::wstring method,
                                const std::vector<std::pair<std::wstring, std::wstring>>& headers,
                                const std::wstring& body, test_stopper& stopper) const override;
};

}  // namespace vrl::net_diag
