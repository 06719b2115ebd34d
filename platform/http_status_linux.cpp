#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

#include "platform/http_status.h"

namespace vrl::platform {

void init_http_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("the HTTP library could not be initialised");
    }
  });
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

}  // namespace vrl::platform
