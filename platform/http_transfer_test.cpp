// The program's transfer against the loopback stand-in of the services.
#include "platform/http_transfer.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "core/testing/temp_folder.h"
#include "testing/proxy_secrets.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

namespace vrl::platform {
namespace {

using vrl::testing::ServiceStandIn;

class HttpTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ServiceStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    standin_ = std::make_unique<ServiceStandIn>();
  }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(standin_->http_port()) + path;
  }
  std::string https(const std::string& path) const {
    return "https://localhost:" + std::to_string(standin_->https_port()) + path;
  }
  // A request whose reply body goes to `bodies_[tag]`.
  http_request TransferTo(const std::string& url, std::size_t tag) {
    http_request request;
    request.url = url;
    request.ca_file = standin_->ca_file();
    request.on_data = [this, tag](const char* data, std::size_t size) {
      bodies_[tag].append(data, size);
      return true;
    };
    return request;
  }

  std::unique_ptr<ServiceStandIn> standin_;
  std::map<std::size_t, std::string> bodies_;
};

TEST_F(HttpTransfers, EachTransferOfASetEndsOnceWithItsOwnOutcome) {
  standin_->script("/a", {200, "alpha"});
  standin_->script("/b", {404, "not here", "chunked"});
  const struct {
    std::string url;
    std::string ca_file;
    http_setup setup;
    int code;
    long status;
    const char* body;
  } cases[] = {
      {https("/a"), standin_->ca_file(), http_setup::ready, 0, 200, "alpha"},
      {http("/b"), "", http_setup::ready, 0, 404, "not here"},
      {"http://127.0.0.1:" + std::to_string(vrl::testing::closed_loopback_port()) + "/", "",
       http_setup::ready, 7, 0, ""},  // CURLE_COULDNT_CONNECT
      {https("/a"), "/nonexistent/vrl-transfer-ca.pem", http_setup::refused, 77, 0, ""},
      {"ftp://127.0.0.1/x", "", http_setup::ready, 1, 0, ""},  // CURLE_UNSUPPORTED_PROTOCOL
  };
  http_transfers set;
  ASSERT_TRUE(set.ready());
  for (std::size_t tag = 0; tag < std::size(cases); ++tag) {
    http_request request = TransferTo(cases[tag].url, tag);
    request.ca_file = cases[tag].ca_file;
    EXPECT_EQ(set.add(request, tag).setup(), cases[tag].setup) << tag;
  }
  std::map<std::size_t, int> reported;
  const http_run_end end = set.run({}, [&](const http_transfer& transfer) {
    EXPECT_TRUE(transfer.ended());
    ++reported[transfer.tag()];
    const auto& c = cases[transfer.tag()];
    EXPECT_EQ(transfer.outcome().code, c.code) << c.url << ": " << transfer.outcome().text;
    EXPECT_EQ(transfer.outcome().status, c.status) << c.url;
    EXPECT_EQ(bodies_[transfer.tag()], c.body) << c.url;
  });
  EXPECT_EQ(end.how, http_run_end::finished);
  for (std::size_t tag = 0; tag < std::size(cases); ++tag) EXPECT_EQ(reported[tag], 1) << tag;
  // The refused one was never sent.
  EXPECT_EQ(standin_->records().size(), 2u);
}

TEST_F(HttpTransfers, TheTransfersOwnEndsHaveTheirCodes) {
  const std::string past_cap(4097, 'x');
  standin_->script("/announced", {200, past_cap, "length"});
  standin_->script("/chunked", {200, past_cap, "chunked"});
  standin_->script("/at-cap", {200, past_cap.substr(1), "close"});
  standin_->script("/silent", {200, "late", "length", 60000});
  standin_->script("/trickle", {200, std::string(60, 't'), "trickle"});
  const http_body failing{8, [](char*, std::size_t) { return -1LL; }, [] { return true; }};
  const struct {
    const char* path;
    void (*adjust)(http_request&, const http_body&);
    int code;
    win::DWORD winhttp;
  } cases[] = {
      {"/announced", [](http_request& r, const http_body&) { r.reply_limit = 4096; }, 63, 12152},
      {"/chunked", [](http_request& r, const http_body&) { r.reply_limit = 4096; }, 63, 12152},
      {"/at-cap", [](http_request& r, const http_body&) { r.reply_limit = 4096; }, 0, 0},
      {"/at-cap",
       [](http_request& r, const http_body&) {
         r.on_data = [](const char*, std::size_t) { return false; };
       },
       23, 12017},
      {"/post", [](http_request& r, const http_body& body) { r.body = &body; }, 26, 30},
      // Held to the link of its address it goes; to no link, never.
      {"/at-cap", [](http_request& r, const http_body&) { r.link = ::if_nametoindex("lo"); }, 0, 0},
      {"/at-cap", [](http_request& r, const http_body&) { r.link = 0x7ffffff0; }, 45, 12004},
      {"/silent",
       [](http_request& r, const http_body&) { r.limits.stall = std::chrono::seconds(1); }, 28,
       12002},
      {"/trickle",
       [](http_request& r, const http_body&) {
         r.limits.stall = {};
         r.limits.low_speed_bytes = 10;
         r.limits.low_speed_time = std::chrono::seconds(1);
       },
       28, 12002},
  };
  for (const auto& c : cases) {
    http_request request = TransferTo(http(c.path), 0);
    c.adjust(request, failing);
    const http_outcome outcome = perform_http(request, {});
    EXPECT_EQ(outcome.code, c.code) << c.path << ": " << outcome.text;
    EXPECT_EQ(winhttp_error_of(outcome), c.winhttp) << c.path;
    if (c.code != 0) {
      EXPECT_NE(outcome.text.find("(127.0.0.1:"), std::string::npos) << outcome.text;
    }
    EXPECT_LE(bodies_[0].size(), 4096u) << c.path;
    bodies_.clear();
  }
}

TEST_F(HttpTransfers, ACancelEndsWhatRunsUnreportedAndSendsNothingWhenItComesFirst) {
  standin_->script("/fast", {200, "done"});
  standin_->script("/held", {200, "late", "length", 60000});
  {
    http_transfers set;
    const http_transfer& transfer = set.add(TransferTo(http("/fast"), 0));
    bool reported = false;
    EXPECT_EQ(set.run([] { return true; }, [&](const http_transfer&) { reported = true; }).how,
              http_run_end::cancelled);
    EXPECT_FALSE(reported);
    EXPECT_EQ(transfer.outcome().code, 42);
    EXPECT_EQ(winhttp_error_of(transfer.outcome()), 12017u);
    EXPECT_TRUE(standin_->records().empty());
  }
  // One transfer ends; the cancel comes while two more wait for their replies.
  http_transfers set;
  const http_transfer& fast = set.add(TransferTo(http("/fast"), 0), 0);
  const http_transfer& held1 = set.add(TransferTo(http("/held"), 1), 1);
  const http_transfer& held2 = set.add(TransferTo(http("/held"), 2), 2);
  std::map<std::size_t, int> reported;
  const auto cancelled = [&] { return reported[0] == 1 && standin_->records().size() == 3; };
  const http_run_end end =
      set.run(cancelled, [&](const http_transfer& transfer) { ++reported[transfer.tag()]; });
  EXPECT_EQ(end.how, http_run_end::cancelled);
  EXPECT_EQ(fast.outcome().code, 0);
  EXPECT_EQ(fast.outcome().status, 200);
  for (const http_transfer* held : {&held1, &held2}) {
    EXPECT_TRUE(held->ended());
    EXPECT_EQ(held->outcome().code, 42);
    EXPECT_EQ(reported.count(held->tag()), 0u);
  }
}

TEST(HttpOutcome, WinHttpCodesComeFromOneMapping) {
  const struct {
    int code;
    bool refused;
    win::DWORD winhttp;
    int proxy_error = 0;
    int socket_error = 0;
    const char* words = "";
    const char* proxy = "";
    long proxy_status = 0;
  } cases[] = {
      {0, false, 0},
      {42, false, 12017},
      {23, true, 12017},
      {23, false, 12004},
      {63, false, 12152},
      {28, false, 12002},
      {26, false, 30},
      {77, false, 12175},
      {7, false, 12029},
      {6, false, 12007},
      // A SOCKS proxy's failure, but for the service's name that could not
      // be resolved here (CURLPX_RESOLVE_HOST) before the proxy was asked.
      {97, false, 12004, 15},
      {97, false, 12007, 27},
      // A TLS handshake whose connection was reset or ended is a broken
      // connection; one that failed on its own terms stays a TLS failure,
      // whatever a connect to another address had left as the system's error.
      {35, false, 12030, 0, ECONNRESET, "Recv failure: Connection reset by peer"},
      {35, false, 12030, 0, EPIPE, "Send failure: Broken pipe"},
      {35, false, 12030, 0, 0,
       "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to svc.example.test:443 "},
      {35, false, 12030, 0, 0, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to p:3128 ",
       "https://p:3128"},
      {35, false, 12030, 0, 0, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to s:443 ",
       "http://p:3128", 200},
      // Inside an https:// proxy's tunnel those words also stand for a
      // certificate the service's handshake refused.
      {35, false, 12175, 0, 0, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to s:443 ",
       "HTTPS://ann:***@p:3128", 200},
      {35, false, 12175, 0, ECONNREFUSED,
       "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number"},
      {35, false, 12175, 0, 0, "OpenSSL/3.0.19: error:0A000102:SSL routines::unsupported protocol"},
      {60, false, 12175, 0, ECONNRESET,
       "SSL certificate problem: unable to get local issuer certificate"},
      {56, false, 12030, 0, ECONNRESET, "Recv failure: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    http_outcome outcome;
    outcome.code = c.code;
    outcome.refused = c.refused;
    outcome.proxy_error = c.proxy_error;
    outcome.socket_error = c.socket_error;
    outcome.words = c.words;
    outcome.proxy = c.proxy;
    outcome.proxy_status = c.proxy_status;
    EXPECT_EQ(winhttp_error_of(outcome), c.winhttp)
        << c.code << (c.refused ? " refused " : " ") << c.words << " " << c.proxy;
  }
}

// A proxy value libcurl cannot read, with a password: neither the proxy the
// outcome names nor libcurl's words about it hold the password, whether the
// caller named the proxy or the machine's variables did; what the user
// needs to see of the value stays.
TEST(HttpTransferProxy, NoTextOfTheOutcomeHoldsTheProxysPassword) {
  const std::string port = std::to_string(testing::closed_loopback_port());
  for (const testing::SecretProxy& secret : testing::kSecretProxies) {
    SCOPED_TRACE(secret.what);
    const std::string value = testing::WithPort(secret.value, port);
    const std::string shown = testing::WithPort(secret.shown, port);
    for (const bool named : {true, false}) {
      SCOPED_TRACE(named ? "named" : "https_proxy");
      const testing::ScopedEnv variable("https_proxy", named ? nullptr : value.c_str());
      http_request request;
      request.url = "https://127.0.0.1:" + port + "/";
      if (named) request.proxy = value;
      const http_outcome outcome = perform_http(request, {});
      EXPECT_NE(outcome.code, 0);
      EXPECT_EQ(outcome.proxy, shown);
      EXPECT_EQ(outcome.text.find(testing::kProxyPassword), std::string::npos) << outcome.text;
      // libcurl cuts a long value short.
      EXPECT_NE(outcome.text.find(shown.substr(0, 60)), std::string::npos) << outcome.text;
    }
  }
}

// A proxy value with an "@" in its password and then a "#", "/" or "?",
// where libcurl would take a piece of the password for the proxy's host and
// port (here the stand-in's): the transfer ends unsent with 12007 and
// connects to nothing, named or from the machine's variables; its text
// names the proxy rather than the service, and no text of it holds the
// password.
TEST(HttpTransferProxy, AProxyWhoseHostReadsTwoWaysIsNotConnectedTo) {
  const vrl::testing::ProxyStandIn piece;
  const struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {piece.filled("http://ann:S3cret@127.0.0.1:{P}#1@proxy.corp.test:3128"), "http://ann:***"},
      {piece.filled("http://ann:S3cret@127.0.0.1:{P}/1@proxy.corp.test:3128"),
       "http://ann:***@proxy.corp.test:3128"},
      {piece.filled("socks5h://ann:S3cret@127.0.0.1:{P}?1@proxy.corp.test:1080"),
       "socks5h://ann:***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const bool named : {true, false}) {
      SCOPED_TRACE(named ? "named" : "https_proxy");
      const vrl::testing::ScopedEnv variable("https_proxy", named ? nullptr : c.value.c_str());
      http_request request;
      request.url =
          "https://127.0.0.1:" + std::to_string(vrl::testing::closed_loopback_port()) + "/";
      if (named) request.proxy = c.value;
      const http_outcome outcome = perform_http(request, {});
      EXPECT_EQ(outcome.code, 5) << outcome.text;
      EXPECT_TRUE(outcome.proxy_ambiguous);
      EXPECT_EQ(winhttp_error_of(outcome), 12007u);
      EXPECT_EQ(outcome.proxy, c.shown);
      EXPECT_NE(outcome.words.find("%40, %23, %2F and %3F"), std::string::npos) << outcome.words;
      // The party that failed is the proxy, named as the upload names it.
      EXPECT_EQ(outcome.text, outcome.words + " (proxy " + c.shown + ")");
      EXPECT_EQ(outcome.text.find(vrl::testing::kProxyPassword), std::string::npos) << outcome.text;
    }
  }
  EXPECT_TRUE(piece.requests().empty()) << piece.requests().front();
}

TEST(HttpPin, APinnedEntryNamesTheHostAndAnAddressInBrackets) {
  const struct {
    endpoint service;
    const char* address;
    const char* entry;  // null: none
  } cases[] = {
      {{"ncc.example", 80}, "192.0.2.1", "ncc.example:80:192.0.2.1"},
      {{"ncc.example", 8443}, "2001:db8::1", "ncc.example:8443:[2001:db8::1]"},
      {{"ncc.example", 8443}, "[2001:db8::1]", "ncc.example:8443:[2001:db8::1]"},
      // An address as the host is reached without a lookup: nothing to pin.
      {{"192.0.2.1", 80}, "192.0.2.1", nullptr},
      {{"::1", 8080}, "::1", nullptr},
      {{"2001:db8::1", 443}, "2001:db8::1", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> entry = http_pin(c.service, c.address);
    if (c.entry == nullptr) {
      EXPECT_FALSE(entry) << c.service.host << " " << *entry;
    } else {
      EXPECT_EQ(entry.value_or("none"), c.entry) << c.service.host;
    }
  }
}

// The URL and the pinned entry of an endpoint, as the checks build them,
// reach a service on ::1 by name and by address.
TEST(HttpPin, AnIpv6ServiceIsReachedByNameAndByAddress) {
  if (const std::string why = ServiceStandIn::ipv6_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ServiceStandIn standin(ServiceStandIn::Options{.ipv6 = true});
  standin.script("/page", {200, "on ::1"});
  for (const char* host : {"localhost", "::1"}) {
    const endpoint service{host, standin.https_port()};
    http_request request;
    request.url = "https://" + service.authority() + "/page";
    request.ca_file = standin.ca_file();
    if (std::optional<std::string> entry = http_pin(service, "::1")) request.pinned = {*entry};
    std::string body;
    request.on_data = [&body](const char* data, std::size_t size) {
      body.append(data, size);
      return true;
    };
    const http_outcome outcome = perform_http(request, {});
    EXPECT_EQ(outcome.code, 0) << host << ": " << outcome.text;
    EXPECT_EQ(outcome.status, 200) << host;
    EXPECT_EQ(body, "on ::1") << host;
  }
}

}  // namespace
}  // namespace vrl::platform
