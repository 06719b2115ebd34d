#include "submission/internal/curl_transfer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/testing/temp_folder.h"

namespace vrl::net::internal {
namespace {

// Which proxy the variables name for a URL, as libcurl would take it: the
// exchange goes through this one and no other, so a failure can say
// whether it was the proxy's.
TEST(EnvironmentProxy, FollowsTheVariablesAndTheirExceptions) {
  const char* const variables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                   "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
  struct Case {
    const char* name;
    const char* url;
    std::map<std::string, std::string> set;
    const char* proxy;
  };
  const Case cases[] = {
      {"none set", "https://cases.example/V1/MD", {}, ""},
      {"https_proxy", "https://cases.example/", {{"https_proxy", "p:1"}}, "p:1"},
      {"lower case first",
       "https://cases.example/",
       {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:1"}},
       "a:1"},
      {"upper case next", "https://cases.example/", {{"HTTPS_PROXY", "b:1"}}, "b:1"},
      {"all_proxy last", "https://cases.example/", {{"all_proxy", "c:1"}}, "c:1"},
      {"ALL_PROXY last", "https://cases.example/", {{"ALL_PROXY", "c:1"}}, "c:1"},
      {"an empty variable counts as set",
       "https://cases.example/",
       {{"https_proxy", ""}, {"all_proxy", "c:1"}},
       ""},
      {"http_proxy is not for https", "https://cases.example/", {{"http_proxy", "h:1"}}, ""},
      {"HTTP_PROXY never", "http://cases.example/", {{"HTTP_PROXY", "h:1"}}, ""},
      {"http_proxy for http", "http://cases.example/", {{"http_proxy", "h:1"}}, "h:1"},
      {"no_proxy *", "https://cases.example/", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, ""},
      {"the host itself, any case",
       "https://Cases.Example:8443/",
       {{"https_proxy", "p:1"}, {"no_proxy", "x.example, CASES.example"}},
       ""},
      {"a domain of the host",
       "https://cases.example/",
       {{"https_proxy", "p:1"}, {"NO_PROXY", "example"}},
       ""},
      {"a domain with its dot",
       "https://cases.example/",
       {{"https_proxy", "p:1"}, {"no_proxy", ".example"}},
       ""},
      {"a name that only ends alike",
       "https://mycases.example/",
       {{"https_proxy", "p:1"}, {"no_proxy", "cases.example"}},
       "p:1"},
      {"lower-case no_proxy first",
       "https://cases.example/",
       {{"https_proxy", "p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "cases.example"}},
       "p:1"},
      {"an address", "https://10.1.2.3/", {{"https_proxy", "p:1"}, {"no_proxy", "10.1.2.3"}}, ""},
      {"an address range",
       "https://10.1.2.3/",
       {{"https_proxy", "p:1"}, {"no_proxy", "10.1.0.0/16"}},
       ""},
      {"another range",
       "https://10.1.2.3/",
       {{"https_proxy", "p:1"}, {"no_proxy", "10.2.0.0/16"}},
       "p:1"},
      {"an IPv6 range",
       "https://[fd00::5]:443/",
       {{"https_proxy", "p:1"}, {"no_proxy", "fd00::/8"}},
       ""},
      {"an IPv4 range never covers IPv6",
       "https://[::1]/",
       {{"https_proxy", "p:1"}, {"no_proxy", "0.0.0.0/0"}},
       "p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const char* variable : variables) {
      const auto value = c.set.find(variable);
      env.push_back(std::make_unique<testing::ScopedEnv>(
          variable, value == c.set.end() ? nullptr : value->second.c_str()));
    }
    EXPECT_EQ(environment_proxy(c.url), c.proxy);
  }
}

TEST(ProxyHost, IsTheHostWithoutSchemeCredentialsPortOrBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy.invalid:3128", "proxy.invalid"},
      {"proxy.invalid:3128", "proxy.invalid"},
      {"http://ann:secret@proxy.example:8080/", "proxy.example"},
      {"socks5h://10.0.0.1:1080", "10.0.0.1"},
      {"http://[fd00::1]:3128", "fd00::1"},
  };
  for (const auto& [proxy, host] : cases) EXPECT_EQ(proxy_host(proxy), host) << proxy;
}

}  // namespace
}  // namespace vrl::net::internal
