// Sending a finished support package to the support-case service: a case
// description becomes a protobuf metadata message posted to "/V1/MD"; each
// reply entry with the go-ahead status 2 names an upload id under which the
// package is posted to "/V1/PD/<hex id>". Everything runs on the calling
// thread; failures are vrl::exceptions::error with a Win32 or WinHTTP code.
//
// The host is the "SupportCaseService" entry of the endpoint table (port 443
// unless it names one); unset, the submission raises
// platform::endpoint_not_configured before anything is written or sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/exceptions.h"
#include "platform/endpoints.h"
#include "platform/held_file.h"
#include "submission/case_description.h"
#include "submission/internal/curl_transfer.h"

namespace vrl {

// Told the bytes of the package sent so far; its cancel ends the submission
// with 12017 within a tenth of a second, in any phase of any request (the
// metadata exchange, connect and TLS handshake included): no case is opened
// and no package posted after it. Called on the submitting thread.
class upload_observer {
 public:
  virtual ~upload_observer() = default;
  virtual void sent(std::uint64_t /*bytes*/, std::uint64_t /*total*/) {}
  virtual bool cancelled() { return false; }
};

// What a failed submission says beyond its code, where one code stands for
// failures that ask different things of the user.
struct upload_failure {
  enum class cause {
    other,
    proxy_unreadable,         // 12007 or 12029: the proxy's value cannot be taken as one
    proxy_ambiguous,          // 12007: the proxy's value, whose host reads two ways, unused
    proxy_not_resolved,       // 12007: the proxy's name (of any scheme), not the service's
    proxy_not_reached,        // 12029: no connection to the proxy
    proxy_refused,            // 12030: the proxy answered the tunnel's request with `status`
    proxy_failed,             // 12004: a SOCKS proxy did not connect to the service
    proxy_login_refused,      // 12004 or 12030 (407): the proxy refused the login it was given
    proxy_login_wanted,       // 12004: a SOCKS 5 proxy asks for a login, and none was given
    proxy_login_unsupported,  // 12004: a SOCKS 5 proxy takes no way to log in the program offers
    proxy_silent,             // 12002: the proxy did not answer in time
    proxy_not_tls,            // 12175: an https:// proxy did not answer as a TLS server
    proxy_broke_off,          // 12030 (12004): the proxy ended the connection
    proxy_certificate,        // 12175: an https:// proxy's certificate failed verification
    service_not_resolved,     // 12007: the service's name, resolved here for a SOCKS proxy
    not_tls,                  // 12175: the service's port did not answer as a TLS server
    description_refused,      // 12152: no go-ahead for the case's description; nothing sent
    service_failed,           // 12152: a 5xx (`status`) to the case's description; nothing sent
  };
  cause why = cause::other;
  std::string proxy_host;      // the proxy the failed request went through; empty: none
  std::string proxy_value;     // that proxy as its setting gives it, its password hidden
  std::string proxy_variable;  // the variable that named it; empty: none
  long status = 0;  // the proxy's answer with proxy_refused, the service's with service_failed
};

// A failed exchange with the support-case service: its WinHTTP code and
// message, and what the code alone does not tell.
class upload_error : public exceptions::error {
 public:
  [[gnu::noinline]] upload_error(int code, std::string message, upload_failure failure)
      : exceptions::error(VRL_RAISE_ADDRESS(), code, std::move(message)),
        failure_(std::move(failure)) {}
  const upload_failure& failure() const noexcept { return failure_; }

 private:
  upload_failure failure_;
};

// Submits the package at `package_path`. `email` must not be null (87);
// `case_id` may be. The temporary description file is gone afterwards, on
// every path. Raises 12152 "the support-case service refused the case's
// description" when no reply entry gave the go-ahead, or the reply is not a
// message of the expected form; 12152 too for any status but 200 and for a
// reply over 1 MiB, of which no more is read. A failed exchange raises
// upload_error, which says whether and how the proxy failed, and whether the
// service refused the case's description (any status but 200 or 5xx, or
// 12152, before a package was posted) or failed on it (5xx). A settings file
// that cannot be read raises its own code with its path and why
// (platform::services_settings_problem), before anything is written or sent.
void submit_support_package(const std::wstring& package_path, const wchar_t* email,
                            const wchar_t* case_id, upload_observer* observer = nullptr);
// Submits the package a run made and holds: what is read and sent is that
// file, through its descriptor, whatever its name leads to now. A name that
// no longer leads to it raises 1006 (naming the path) before anything is
// written or sent. Otherwise as above; the package id is its name.
void submit_support_package(const platform::held_file& package, const wchar_t* email,
                            const wchar_t* case_id, upload_observer* observer = nullptr);
// Raises 1006 "The package '<path>' is no longer the file this run made;
// nothing was sent" when the name of `package` no longer leads to the file
// it holds (renamed away, another file or a link put in its place).
void require_package_named(const platform::held_file& package);

struct upload_job {
  int package_fd = -1;           // read from; the job's caller keeps it open
  std::string package_path;      // native (files::native_path), for messages
  std::string description_path;  // native
  case_fields fields;
  std::string submit_text = "csSubmit";
  platform::endpoint host;
};

// Builds the field list ("email" first when not empty), then send_case.
void upload_case(const platform::held_file& package, const std::wstring& description_path,
                 const std::wstring& email, const platform::endpoint& host,
                 upload_observer* observer = nullptr);
void send_case(upload_job job, upload_observer* observer = nullptr);

// The metadata message: outer field 7 holding one field 2 per pair (key as
// field 1, value as field 2), then field 1 with `submit_text`.
std::string encode_case_metadata(const case_fields& fields, std::string_view submit_text);

struct case_reply_entry {
  std::int32_t status = -1;  // -1 when absent
  std::string id;
};
// The field-2 entries of a reply, in order. Throws 12152 when the reply is
// not a well-formed message or a field used here has another wire type.
std::vector<case_reply_entry> decode_case_reply(std::string_view reply);

// "/V1/PD/" + the id in lower-case hexadecimal.
std::string upload_path(std::string_view id);

// Connect 60 s with resolution, 30 s without a byte moved; tests shorten them.
void set_submission_limits_ForTesting(const net::internal::transfer_limits& limits);

}  // namespace vrl
