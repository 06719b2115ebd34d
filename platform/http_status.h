// The HTTP library beneath every request of the program (libcurl) and the
// WinHTTP codes its results are reported as, so that every caller answers
// the codes the rest of the program knows.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace vrl::win {

inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

}  // namespace vrl::win

namespace vrl::platform {

// Initialises the HTTP library once per process: the program's start-up
// calls it before any thread, and every request's policy again (later calls
// only answer the first one's result). 0, or the libcurl code it failed with.
int start_http_library() noexcept;
// The same, throwing std::runtime_error when the library cannot start.
void init_http_library();

// The WinHTTP code of a libcurl result (a CURLcode): 0 for success; time-outs
// 12002, resolution 12007, a callback's abort 12017, refused or unreachable
// 12029, a connection that broke 12030, a reply that is not HTTP or not
// acceptable 12152, TLS and certificate failures 12175, a read failure of
// the body source 30, memory 8, anything else 12004.
win::DWORD winhttp_error_from_curl(int curl_code) noexcept;

// Makes the PEM bundle at `ca_file` the only certificate authorities the
// libcurl handle `easy` (a CURL*) trusts for its peer: the bundle is read
// here and handed over in memory, and libcurl's own CA file and folder are
// cleared, so no authority of the system's stays trusted beside it. Only a
// regular file (a link to one counts) of at most 4 MiB is read; a FIFO or
// device is refused without being opened in a blocking way. Returns 0, or
// the libcurl code a bad CA file gives (CURLE_SSL_CACERT_BADFILE, 77) with
// `why` saying what was wrong (quoting `ca_file` as
// file_setting_without_secrets shows it: a path whole), or the code of a
// failed option, `why` set too.
int use_only_ca_file(void* easy, const std::string& ca_file, std::string& why);

// The one policy of every request of the program on the libcurl handle
// `easy` (a CURL*): the library started (start_http_library), the schemes
// http and https only (redirects too), TLS 1.2 at least, the peer's
// certificate and name verified, a SOCKS 5 proxy offered no login or the
// user name and password given (never GSSAPI), and for an https `url` with
// `ca_file` set, that file in place of the system's authorities
// (use_only_ca_file).
// Returns 0; the libcurl code of a start or option that failed, `why` left
// empty; or use_only_ca_file's code with `why` saying what was wrong.
int apply_http_policy(void* easy, std::string_view url, const std::string& ca_file,
                      std::string& why);

}  // namespace vrl::platform
