#include "submission/http_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/exceptions.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "platform/last_error.h"
#include "testing/service_standin.h"

namespace vrl::net {
namespace {

using testing::ServiceStandIn;

// Each row pairs a URL with its expected parts. An http URL's :80 comes back as port 0, while
// https keeps an explicit 80. The query stops at '#', and a '#' before any '?' leaves it empty.
// The user:password part is dropped and an IPv6 host keeps its brackets.
TEST(CrackUrl, SplitsTheComponents) {
  struct Case {
    const wchar_t* url;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* path;
    const char* query;
  } cases[] = {
      {L"https://geo.example/v2/info", "https", "geo.example", 0, "/v2/info", ""},
      {L"http://h.example:8080/a?x=1#frag", "http", "h.example", 8080, "/a", "x=1"},
      {L"http://h.example:80", "http", "h.example", 0, "", ""},
      {L"https://h.example:80/", "https", "h.example", 80, "/", ""},
      {L"http://u:p@[::1]:81/p?#f", "http", "[::1]", 81, "/p", ""},
      {L"http://h.example/p#f?x", "http", "h.example", 0, "/p", ""},
  };
  for (const Case& c : cases) {
    const UrlComponents parts = crack_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

TEST(CrackUrl, RefusesWhatIsNoUrl) {
  struct Case {
    const wchar_t* url;
    const char* message;
  } cases[] = {
      {L"h.example/x", "Unable to crack the URL 'h.example/x' into components! Scheme is missing."},
      {L"https:///x", "Unable to crack the URL 'https:///x' into components! Hostname is missing."},
      {L"ftp://h.example/", "Unable to crack the URL 'ftp://h.example/' into components!"},
      {L"http://h.example:99999/",
       "Unable to crack the URL 'http://h.example:99999/' into components!"},
  };
  // Every bad URL throws code 87 with a message that quotes the URL. Only a missing scheme or host
  // adds a suffix; ftp and a port above 65535 get the bare message.
  for (const Case& c : cases) {
    try {
      crack_url(c.url);
      // Reached only when crack_url returns instead of throwing.
      ADD_FAILURE() << c.message;
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 87);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(HttpHeaders, OneEntryPerNameWhateverItsCase) {
  HttpHeaders headers;
  headers.add("X-Name", "a");
  // This name matches "X-Name" without regard to case, so it appends ",b" and the first spelling
  // is kept. The sort ignores case too, which puts Accept first.
  headers.add("x-name", "b");
  headers.add("Accept", "*/*");
  EXPECT_EQ(headers.lines(), (std::vector<std::string>{"Accept: */*", "X-Name: a,b"}));
  ASSERT_NE(headers.find("X-NAME"), nullptr);
  EXPECT_EQ(*headers.find("X-NAME"), "a,b");
}

TEST(SimpleBufOutputStream, ReservesUpToOneGibibyte) {
  SimpleBufOutputStream stream;
  // Both sizes are above the 1 GiB cap, one by a single byte. Writes after the failed reserves
  // still append.
  EXPECT_THROW(stream.reserve(0x40000001), std::bad_alloc);
  EXPECT_THROW(stream.reserve(0x100000000ull), std::bad_alloc);
  stream.write("ab", 2);
  stream.write("c", 1);
  EXPECT_EQ(stream.size(), 3u);
  EXPECT_EQ(std::string(stream.buffer()->begin(), stream.buffer()->end()), "abc");
}

// Proxy settings the handler copies from the process-wide instance.
class ScopedProxy {
 public:
  // The handler reads this instance, so it must be built while the ScopedProxy is alive. The
  // destructor clears the instance so later tests see no proxy.
  explicit ScopedProxy(ProxySettings::ProxyType mode) {
    auto settings = std::make_shared<ProxySettings>();
    settings->mode = mode;
    settings->host = L"127.0.0.1";
    set_proxy_settings_instance(std::move(settings));
  }
  ~ScopedProxy() { set_proxy_settings_instance(nullptr); }
};

TEST(WinHttpSyncMessageHandler, RefusedMethodsAndProxyModesOpenNoSocket) {
  auto request =
      HttpRequest::create_get(crack_url(L"http://127.0.0.1:9/"), nullptr, nullptr, nullptr);
  // 3 is neither GET (2) nor POST (5), so send returns -1 without connecting.
  request->method = 3;
  EXPECT_EQ(WinHttpSyncMessageHandler().send(*request, nullptr).status, -1);

  request->method = HttpRequest::GET;
  // socks4, socks5 and the out-of-range 9 all throw 1630, but only mode 9's message is checked.
  for (const auto mode :
       {ProxySettings::socks4, ProxySettings::socks5, static_cast<ProxySettings::ProxyType>(9)}) {
    const ScopedProxy proxy(mode);
    WinHttpSyncMessageHandler handler;
    try {
      handler.send(*request, nullptr);
      ADD_FAILURE() << "mode " << mode;
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 1630);
      if (mode == 9) {
        EXPECT_STREQ(e.what(), "Unsupported proxy type '9'.");
      }
    }
  }
}

class HandlerAgainstStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ServiceStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    service_ = std::make_unique<ServiceStandIn>();
    std::ofstream(dir_.native("Support.ini"))
        << "[Services]\nCaFile=" << service_->ca_file() << "\n";
    platform::set_services_settings_file(dir_.path("Support.ini"));
  }
  void TearDown() override { platform::set_services_settings_file({}); }

  HttpResponse get(const std::string& path, WinHttpSyncMessageHandler& handler,
                   std::shared_ptr<HttpHeaders> headers = nullptr) {
    // A new stream on each call keeps one reply's bytes out of the next.
    body_ = std::make_shared<SimpleBufOutputStream>();
    const std::wstring url = L"https://localhost:" + std::to_wstring(service_->https_port()) +
                             std::wstring(path.begin(), path.end());
    auto request = HttpRequest::create_get(crack_url(url), std::move(headers), nullptr, body_);
    return handler.send(*request, body_);
  }
  std::string body() const { return std::string(body_->buffer()->begin(), body_->buffer()->end()); }

  testing::TempFolder dir_;
  std::unique_ptr<ServiceStandIn> service_;
  std::shared_ptr<SimpleBufOutputStream> body_;
};

TEST_F(HandlerAgainstStandIn, RepliesOfEveryFramingArriveWhole) {
  const std::string text = "a reply of some length, sent in pieces";
  // The same text is sent with a declared length, as chunks, and ended by closing the connection.
  // Each must arrive whole with last error 0.
  for (const char* framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    service_->script("/r", {201, text, framing});
    WinHttpSyncMessageHandler handler;
    EXPECT_EQ(get("/r", handler).status, 201);
    EXPECT_EQ(win::get_last_error(), 0u);
    EXPECT_EQ(body(), text);
  }
}

TEST_F(HandlerAgainstStandIn, ABodyPastTheLimitEndsTheTransfer) {
  const struct {
    const char* framing;
    std::size_t length;
    std::int32_t status;
  } cases[] = {
      {"length", 4096, 200}, {"length", 4097, 0}, {"chunked", 4097, 0}, {"close", 1 << 20, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.framing) + " " + std::to_string(c.length));
    service_->script("/big", {200, std::string(c.length, 'b'), c.framing});
    WinHttpSyncMessageHandler handler;
    handler.set_response_limit(4096);
    EXPECT_EQ(get("/big", handler).status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(win::get_last_error(), 12017u);
      EXPECT_LE(body().size(), 4096u);
    } else {
      EXPECT_EQ(body().size(), c.length);
    }
  }
}

TEST_F(HandlerAgainstStandIn, AUserAgentHeaderReplacesTheDefault) {
  WinHttpSyncMessageHandler handler;
  // This first request sends no User-Agent, so the default shows. The second request's own header
  // replaces the default rather than adding a second one.
  ASSERT_EQ(get("/a", handler).status, 200);
  auto headers = std::make_shared<HttpHeaders>();
  headers->add("User-Agent", "Vorel Caddiwex/1.0");
  ASSERT_EQ(get("/b?q=1", handler, headers).status, 200);
  const auto records = service_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].target, "/b?q=1");
  const auto agent = [](const ServiceStandIn::Record& r) {
    for (const std::string& h : r.headers) {
      // 12 is the length of "User-Agent: ".
      if (h.rfind("User-Agent: ", 0) == 0) return h.substr(12);
    }
    return std::string();
  };
  EXPECT_EQ(agent(records[0]), "Vorel SimpleHttp/3.0");
  EXPECT_EQ(agent(records[1]), "Vorel Caddiwex/1.0");
}

// A proxy of the client's own settings is the one its requests go through:
// the machine's no_proxy is not read over it.
TEST_F(HandlerAgainstStandIn, ANamedProxyIsUsedWhateverNoProxySays) {
  auto settings = std::make_shared<ProxySettings>();
  settings->mode = ProxySettings::http;
  settings->host = L"127.0.0.1";
  settings->port = testing::closed_loopback_port();
  set_proxy_settings_instance(std::move(settings));
  for (const char* no_proxy : {"*", "localhost"}) {
    SCOPED_TRACE(no_proxy);
    const testing::ScopedEnv variable("no_proxy", no_proxy);
    WinHttpSyncMessageHandler handler;
    EXPECT_EQ(get("/a", handler).status, 0);
    EXPECT_EQ(win::get_last_error(), 12029u);
  }
  set_proxy_settings_instance(nullptr);
  EXPECT_EQ(service_->records().size(), 0u);
}

TEST_F(HandlerAgainstStandIn, FailedTransfersAreStatusZeroWithTheLastError) {
  WinHttpSyncMessageHandler handler;
  handler.set_limits(
      {std::chrono::milliseconds(5000), std::chrono::seconds(1), std::chrono::milliseconds(0)});
  service_->script("/slow", {200, "late", "length", 3000});
  EXPECT_EQ(get("/slow", handler).status, 0);
  EXPECT_EQ(win::get_last_error(), 12002u);

  // The check answers true at its first poll, so even a quick reply ends with 12017.
  handler.set_cancel_check([] { return true; });
  EXPECT_EQ(get("/a", handler).status, 0);
  EXPECT_EQ(win::get_last_error(), 12017u);

  // A new handler has no cancel check, so a refused connection to a closed port reports 12029.
  WinHttpSyncMessageHandler refused;
  auto request = HttpRequest::create_get(
      crack_url(L"http://127.0.0.1:" + std::to_wstring(testing::closed_loopback_port()) + L"/"),
      nullptr, nullptr, nullptr);
  EXPECT_EQ(refused.send(*request, nullptr).status, 0);
  EXPECT_EQ(win::get_last_error(), 12029u);
}

}  // namespace
}  // namespace vrl::net
