#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/environment_user.h"
#include "platform/http_status.h"
#include "platform/posix_io.h"
#include "platform/secret_mask.h"
#include "platform/unique_fd.h"

namespace vrl::platform {

int start_http_library() noexcept {
  static const int started = curl_global_init(CURL_GLOBAL_DEFAULT);
  return started;
}

void init_http_library() {
  if (start_http_library() != CURLE_OK) {
    throw std::runtime_error("the HTTP library could not be initialised");
  }
}

win::DWORD winhttp_error_from_curl(int curl_code) noexcept {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      return 0;
    case CURLE_OPERATION_TIMEDOUT:
      return win::ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return win::ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_ABORTED_BY_CALLBACK:
      return win::ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_COULDNT_CONNECT:
      return win::ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return win::ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_FILESIZE_EXCEEDED:
      return win::ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return win::ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_URL_MALFORMAT:
      return win::ERROR_WINHTTP_INVALID_URL;
    case CURLE_READ_ERROR:
      return win::ERROR_READ_FAULT;
    case CURLE_OUT_OF_MEMORY:
      return win::ERROR_NOT_ENOUGH_MEMORY;
    default:
      return win::ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

int use_only_ca_file(void* easy, const std::string& ca_file, std::string& why) {
  // A bundle of every public authority is about 200 KiB.
  constexpr std::size_t max_bytes = std::size_t{4} << 20;
  // A setting that names a file: a path is named whole, anything else
  // quoted as every setting is, its secrets hidden.
  const std::string quoted = file_setting_without_secrets(ca_file);
  unique_fd file;
  {
    // A file the user's settings name, with the rights of the user who
    // started the run: what that user may not open tells nothing of itself.
    const environment_reach reach(ca_file);
    if (reach.ok()) file.reset(open_regular_file(ca_file.c_str(), O_RDONLY, true));
    if (!file) reach.refused(quoted, errno);
  }
  const int fd = file.get();
  std::string pem;
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char chunk[16384];
    for (;;) {
      const std::ptrdiff_t got = read_at(fd, pem.size(), chunk, sizeof chunk);
      if (got <= 0) {
        if (got < 0) error = errno;
        break;
      }
      if (pem.size() + static_cast<std::size_t>(got) > max_bytes) {
        error = EFBIG;
        break;
      }
      pem.append(chunk, static_cast<std::size_t>(got));
    }
  }
  const char* wrong = error == EACCES  ? "not a readable regular file"
                      : error == EFBIG ? "larger than 4 MiB"
                      : error != 0     ? std::strerror(error)
                      : pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos
                          ? "no certificate in it"
                          : nullptr;
  if (wrong != nullptr) {
    why = "error setting certificate file: " + quoted + " (" + wrong + ")";
    return CURLE_SSL_CACERT_BADFILE;
  }
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  CURL* const h = static_cast<CURL*>(easy);
  CURLcode code = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  // Without these the build's CA folder (/etc/ssl/certs on Debian) would
  // still be searched for the peer's issuer.
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  if (code != CURLE_OK) why = std::string("cannot use the CA file: ") + curl_easy_strerror(code);
  return code;
}

int apply_http_policy(void* easy, std::string_view url, const std::string& ca_file,
                      std::string& why) {
  if (const int started = start_http_library(); started != CURLE_OK) return started;
  CURL* const h = static_cast<CURL*>(easy);
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  // Not file:, ftp: or any other scheme libcurl could read.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A SOCKS 5 proxy is offered no login, or the user name and password
  // given: not GSSAPI, which libcurl offers by default and this program
  // never sets up.
  set(CURLOPT_SOCKS5_AUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  if (code != CURLE_OK) return code;
  constexpr std::string_view https = "https:";
  const bool tls = url.size() >= https.size() &&
                   std::equal(https.begin(), https.end(), url.begin(), [](char a, char b) {
                     return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
                   });
  if (!tls || ca_file.empty()) return CURLE_OK;
  return use_only_ca_file(easy, ca_file, why);
}

}  // namespace vrl::platform
