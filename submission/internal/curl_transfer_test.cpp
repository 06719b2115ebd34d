#include "submission/internal/curl_transfer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/temp_folder.h"
#include "testing/proxy_standin.h"

namespace vrl::net::internal {
namespace {

using vrl::testing::ProxyStandIn;

const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// `text` with each "{key}" replaced by its value.
std::string Filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    std::size_t at = 0;
    while ((at = text.find(mark, at)) != std::string::npos) {
      text.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return text;
}

// A transfer left to libcurl's own reading of the environment: no proxy
// and no exceptions set on the handle. Its code.
int CurlsOwnTransfer(const std::string& url, const std::vector<std::string>& pinned) {
  CURL* const h = curl_easy_init();
  if (h == nullptr) return CURLE_FAILED_INIT;
  curl_slist* resolve = nullptr;
  for (const std::string& pin : pinned) resolve = curl_slist_append(resolve, pin.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
  const CURLcode code = curl_easy_perform(h);
  curl_easy_cleanup(h);
  curl_slist_free_all(resolve);
  return code;
}

// Two proxies, A and B, and the service on 127.0.0.1 and on ::1: each
// records where the connections it got asked to go, so a request's route is
// the listener that got it.
class ProxyRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      service6_.emplace(ProxyStandIn::Options{.ipv6 = true});
    } catch (const std::exception&) {
      // No ::1 here: the rows of an IPv6 host are left out.
    }
  }

  struct Listener {
    const char* name;
    const ProxyStandIn* at;
  };
  std::vector<Listener> Listeners() const {
    std::vector<Listener> all = {{"A", &a_}, {"B", &b_}, {"direct", &service_}};
    if (service6_) all.push_back({"direct", &*service6_});
    return all;
  }
  std::vector<std::size_t> Counts() const {
    std::vector<std::size_t> counts;
    for (const Listener& l : Listeners()) counts.push_back(l.at->requests().size());
    return counts;
  }
  // "<listener>: <what it was asked>" of the one connection made since
  // `before`, or "none (code N)".
  std::string RouteSince(const std::vector<std::size_t>& before, int code) const {
    std::string route;
    const std::vector<Listener> all = Listeners();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::vector<std::string> got = all[i].at->requests();
      for (std::size_t r = before[i]; r < got.size(); ++r)
        route += (route.empty() ? "" : "; ") + std::string(all[i].name) + ": " + got[r];
    }
    return route.empty() ? "none (code " + std::to_string(code) + ")" : route;
  }

  ProxyStandIn a_, b_, service_;
  std::optional<ProxyStandIn> service6_;
};

// The proxy the upload and the usage events take is the one libcurl takes
// when left to read the variables itself: each environment is sent once
// through a transfer of libcurl's own reading and once through the
// program's choice, and both must arrive at the same listener asking for
// the same. The route libcurl took is also the one the row names, so each
// row shows what it says. Where the program deliberately reads an IPv6
// range or spelling that this libcurl reads only as text, the row names
// both routes.
TEST_F(ProxyRoutes, TheProgramsChoiceIsLibcurlsOwnForEveryEnvironment) {
  enum Host { name, v4, v6, plain };  // svc.example.test, 127.0.0.1, [::1]; plain: http to the name
  struct Row {
    const char* what;
    Host host;
    std::map<std::string, std::string> set;
    const char* libcurl;         // the route's listener, or "none"
    const char* ours = nullptr;  // where deliberately not libcurl's
  };
  const Row rows[] = {
      // The variables and their order.
      {"nothing set", name, {}, "direct"},
      {"https_proxy", name, {{"https_proxy", "{A}"}}, "A"},
      {"lower case before upper case", name, {{"https_proxy", "{A}"}, {"HTTPS_PROXY", "{B}"}}, "A"},
      {"HTTPS_PROXY", name, {{"HTTPS_PROXY", "{B}"}}, "B"},
      {"https_proxy before all_proxy", name, {{"https_proxy", "{A}"}, {"all_proxy", "{B}"}}, "A"},
      {"all_proxy", name, {{"all_proxy", "{A}"}}, "A"},
      {"ALL_PROXY", name, {{"ALL_PROXY", "{B}"}}, "B"},
      {"all_proxy before ALL_PROXY", name, {{"all_proxy", "{A}"}, {"ALL_PROXY", "{B}"}}, "A"},
      {"http_proxy is not for https", name, {{"http_proxy", "{A}"}}, "direct"},
      {"a proxy without a scheme", name, {{"https_proxy", "127.0.0.1:{PA}"}}, "A"},
      {"a SOCKS 5 proxy", v4, {{"https_proxy", "socks5://127.0.0.1:{PA}"}}, "A"},
      {"a SOCKS 4a proxy", name, {{"all_proxy", "socks4a://127.0.0.1:{PB}"}}, "B"},
      // An empty variable is read as unset, the next one read on.
      {"https_proxy empty, HTTPS_PROXY", name, {{"https_proxy", ""}, {"HTTPS_PROXY", "{B}"}}, "B"},
      {"https_proxy empty, all_proxy", name, {{"https_proxy", ""}, {"all_proxy", "{B}"}}, "B"},
      {"all_proxy empty, ALL_PROXY", name, {{"all_proxy", ""}, {"ALL_PROXY", "{B}"}}, "B"},
      {"HTTPS_PROXY empty, ALL_PROXY", name, {{"HTTPS_PROXY", ""}, {"ALL_PROXY", "{B}"}}, "B"},
      {"every one empty",
       name,
       {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}},
       "direct"},
      {"no_proxy empty, NO_PROXY names the host",
       name,
       {{"https_proxy", "{A}"}, {"no_proxy", ""}, {"NO_PROXY", "svc.example.test"}},
       "direct"},
      {"no_proxy empty, NO_PROXY *",
       name,
       {{"https_proxy", "{A}"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "direct"},
      {"no_proxy empty alone", name, {{"https_proxy", "{A}"}, {"no_proxy", ""}}, "A"},
      {"a blank is a value", name, {{"https_proxy", " "}, {"all_proxy", "{B}"}}, "none"},
      // Values libcurl cannot take end the request before anything is sent.
      {"a port with a letter", name, {{"https_proxy", "http://127.0.0.1:{PA}x"}}, "none"},
      {"a leading blank", name, {{"https_proxy", " http://127.0.0.1:{PA}"}}, "none"},
      // no_proxy's names.
      {"no_proxy *", name, {{"https_proxy", "{A}"}, {"no_proxy", "*"}}, "direct"},
      {"* among others is a name", name, {{"https_proxy", "{A}"}, {"no_proxy", "*,other"}}, "A"},
      {"the host, in any case",
       name,
       {{"https_proxy", "{A}"}, {"no_proxy", "other.test, SVC.Example.TEST"}},
       "direct"},
      {"a domain of the host",
       name,
       {{"https_proxy", "{A}"}, {"no_proxy", "example.test"}},
       "direct"},
      {"a domain with its dots",
       name,
       {{"https_proxy", "{A}"}, {"no_proxy", ".example.test."}},
       "direct"},
      {"a name that only ends alike",
       name,
       {{"https_proxy", "{A}"}, {"no_proxy", "ample.test"}},
       "A"},
      {"a longer name", name, {{"https_proxy", "{A}"}, {"no_proxy", "a.svc.example.test"}}, "A"},
      {"lower-case no_proxy first",
       name,
       {{"https_proxy", "{A}"}, {"no_proxy", "other.test"}, {"NO_PROXY", "svc.example.test"}},
       "A"},
      {"entries parted by blanks and commas",
       name,
       {{"https_proxy", "{A}"}, {"no_proxy", " , other.test\tsvc.example.test ,"}},
       "direct"},
      // no_proxy's IPv4 addresses and ranges.
      {"the address", v4, {{"https_proxy", "{A}"}, {"no_proxy", "127.0.0.1"}}, "direct"},
      {"another address", v4, {{"https_proxy", "{A}"}, {"no_proxy", "127.0.0.2"}}, "A"},
      {"a range", v4, {{"https_proxy", "{A}"}, {"no_proxy", "127.0.0.0/8"}}, "direct"},
      {"another range", v4, {{"https_proxy", "{A}"}, {"no_proxy", "127.0.1.0/24"}}, "A"},
      {"/32", v4, {{"https_proxy", "{A}"}, {"no_proxy", "127.0.0.1/32"}}, "direct"},
      {"/0 is the address alone", v4, {{"https_proxy", "{A}"}, {"no_proxy", "0.0.0.0/0"}}, "A"},
      {"/ is the address alone",
       v4,
       {{"https_proxy", "{A}"}, {"no_proxy", "127.0.0.1/"}},
       "direct"},
      {"/33 covers nothing", v4, {{"https_proxy", "{A}"}, {"no_proxy", "127.0.0.0/33"}}, "A"},
      {"the prefix as atoi reads it",
       v4,
       {{"https_proxy", "{A}"}, {"no_proxy", "127.0.0.0/8x"}},
       "direct"},
      {"a negative prefix", v4, {{"https_proxy", "{A}"}, {"no_proxy", "127.0.0.1/-1"}}, "A"},
      {"a short form is no address", v4, {{"https_proxy", "{A}"}, {"no_proxy", "127.1"}}, "A"},
      {"a name never covers an address", v4, {{"https_proxy", "{A}"}, {"no_proxy", "0.0.1"}}, "A"},
      // A host given as an IPv6 address.
      {"::1", v6, {{"https_proxy", "{A}"}, {"no_proxy", "::1"}}, "direct"},
      {"::1 in brackets", v6, {{"https_proxy", "{A}"}, {"no_proxy", "[::1]"}}, "A"},
      {"::/0", v6, {{"https_proxy", "{A}"}, {"no_proxy", "::/0"}}, "A"},
      {"an IPv4 range", v6, {{"https_proxy", "{A}"}, {"no_proxy", "0.0.0.0/0,127.0.0.1"}}, "A"},
      {"::1/128, read as a range here",
       v6,
       {{"https_proxy", "{A}"}, {"no_proxy", "::1/128"}},
       "A",
       "direct"},
      {"::1 spelt out, read as an address here",
       v6,
       {{"https_proxy", "{A}"}, {"no_proxy", "0:0:0:0:0:0:0:1"}},
       "A",
       "direct"},
      // Plain HTTP, the usage events' way.
      {"http_proxy", plain, {{"http_proxy", "{A}"}}, "A"},
      {"HTTP_PROXY is never read", plain, {{"HTTP_PROXY", "{A}"}}, "direct"},
      {"http_proxy empty, all_proxy", plain, {{"http_proxy", ""}, {"all_proxy", "{B}"}}, "B"},
      {"https_proxy is not for http", plain, {{"https_proxy", "{A}"}}, "direct"},
  };
  const std::map<std::string, std::string> values = {{"A", a_.url()},
                                                     {"B", b_.url()},
                                                     {"PA", std::to_string(a_.port())},
                                                     {"PB", std::to_string(b_.port())}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.host == v6 && !service6_) continue;
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const char* variable : kProxyVariables) {
      const auto value = row.set.find(variable);
      const std::string filled = value == row.set.end() ? "" : Filled(value->second, values);
      env.push_back(std::make_unique<testing::ScopedEnv>(
          variable, value == row.set.end() ? nullptr : filled.c_str()));
    }
    const std::string port = std::to_string(row.host == v6 ? service6_->port() : service_.port());
    const std::string url = row.host == v6     ? "https://[::1]:" + port + "/V1/MD"
                            : row.host == v4   ? "https://127.0.0.1:" + port + "/V1/MD"
                            : row.host == name ? "https://svc.example.test:" + port + "/V1/MD"
                                               : "http://svc.example.test:" + port + "/collect";
    // Names are never looked up: the service's is pinned to loopback.
    const std::vector<std::string> pinned = {"svc.example.test:" + port + ":127.0.0.1"};

    std::vector<std::size_t> before = Counts();
    const std::string libcurls = RouteSince(before, CurlsOwnTransfer(url, pinned));

    before = Counts();
    transfer_request request;
    request.url = url;
    request.pinned = pinned;
    request.limits.connect = std::chrono::seconds(30);
    const transfer_result result = perform(request);
    const std::string ours = RouteSince(before, static_cast<int>(result.error));

    // The listener's name ("none" without one), then what it was asked.
    const auto listener = [](const std::string& route) {
      return route.substr(0, route.find_first_of(": "));
    };
    EXPECT_EQ(listener(libcurls), row.libcurl) << libcurls;
    if (row.ours != nullptr) {
      EXPECT_EQ(listener(ours), row.ours) << ours;
    } else if (listener(libcurls) == "none") {
      EXPECT_EQ(listener(ours), "none") << ours;
    } else {
      EXPECT_EQ(ours, libcurls);
    }
  }
}

}  // namespace
}  // namespace vrl::net::internal
