// Linked into every test binary: a test process never sends through a proxy
// of the machine's. Its requests go where the test points them (loopback or
// namespaces it made); the built-in service hosts are unset in test builds.
#include <cstdlib>
#include <initializer_list>

namespace {

const bool proxy_variables_cleared = [] {
  for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  return true;
}();

}  // namespace
