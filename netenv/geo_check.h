// One lookup pass of the ip-info service (section "Services", key "IpInfo",
// port 443 by default): for every local source address, at once and bound
// to it, an HTTPS GET of "/v2/info"; per address the answer's JSON text
// when it is an object with the members "ip", "country" and "asnNumber",
// else an empty text. Answers above 2048 bytes are cut off and empty.
//
// The twin of the connectivity check executor (same pinning, options and
// transfer loop). TLS 1.2 at least with verification on; "CaFile" applies.
// `run` blocks its thread; `disable` may be called from any thread and ends
// a pass within about one turn. No lock: one pass at a time. libcurl's
// global set-up must have run before.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/host_resolver.h"
#include "netenv/internal/service_pass.h"
#include "platform/endpoints.h"

namespace vrl::nevo {

class geo_disabled : public std::logic_error {
 public:
  geo_disabled() : std::logic_error("geo has been disabled!") {}
};

class geo_not_configured : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class geo_check_intf {
 public:
  virtual ~geo_check_intf() = default;
  // One text per source, in list order. Throws geo_disabled,
  // geo_not_configured (nothing sent), curl_initialization_failed or
  // exceptions::error with a libcurl code.
  virtual std::vector<std::string>& run(std::vector<std::string>& results,
                                        const std::vector<ip::addr>& sources) = 0;
  virtual void disable() = 0;
};

class geo_check : public geo_check_intf, public host_resolver::factory, public log::logging_base {
 public:
  class factory {
   public:
    virtual std::unique_ptr<geo_check_intf> create_geo_check(std::shared_ptr<log::ILogger> logger,
                                                             log::trace_channel* channel);

   protected:
    ~factory() = default;
  };

  static constexpr std::size_t kAnswerLimit = 2048;

  geo_check(log::trace_channel* channel, std::shared_ptr<log::ILogger> logger);
  ~geo_check() override;
  geo_check(const geo_check&) = delete;
  geo_check& operator=(const geo_check&) = delete;

  std::vector<std::string>& run(std::vector<std::string>& results,
                                const std::vector<ip::addr>& sources) override;
  void disable() override;

  // The libcurl write callback; `user` is the answer text.
  static std::size_t write_data(char* data, std::size_t size, std::size_t count, void* user);
  // Keeps `text` when the transfer completed (code 0) with a valid answer;
  // otherwise clears it and returns false. Never throws for any text.
  bool parse_response(int code, std::string& text);

 private:
  log::trace_channel* channel_;
  std::atomic<bool> enabled_{true};
  std::shared_ptr<host_resolver_intf> resolver_;
  address_pair last_known_;
  std::optional<platform::endpoint> service_;
  std::string ca_file_;
};

}  // namespace vrl::nevo
