/*
 * Tests curl_wrapper::send_request against a loopback HTTP and HTTPS server started for each test,
 * which records every request it receives. The fixture writes a settings file whose CaFile entry
 * trusts that server and points the platform settings at it, so HTTPS goes through the same CA
 * lookup as the program; TearDown clears the setting again. Each test scripts a reply for a path,
 * sends with a fresh test_stopper, and checks the result's code, status, digest and issuers, or
 * the request the server recorded.
 */
#include "netdiag/curl_wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "platform/unicode.h"
#include "testing/service_standin.h"

namespace vrl::net_diag {
namespace {

using namespace std::chrono_literals;
using header_list = std::vector<std::pair<std::wstring, std::wstring>>;
using Standin = vrl::testing::ServiceStandIn;

// The loopback stand-in, trusted through the settings file's CA entry as
// the program's own transport takes it.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body too, so no test runs without a server.
    if (const std::string why = Standin::unavailable(); !why.empty()) GTEST_SKIP() << why;
    standin_ = std::make_unique<Standin>();
    trust(standin_->ca_file());
  }
  void TearDown() override { platform::set_services_settings_file(L""); }

  void trust(const std::string& ca_file) {
    // Rewrites the same file and points the settings at it again, so every later send uses the new
    // CA entry.
    std::ofstream(folder_.native("Support.ini")) << "[Services]\nCaFile=" << ca_file << "\n";
    platform::set_services_settings_file(folder_.path("Support.ini"));
  }
  std::wstring https(const std::string& path) const {
    // HTTPS uses the name localhost, which host verification checks against the server's
    // certificate; plain HTTP needs no name and uses the address.
    return unicode::utf8_to_wide("https://localhost:" + std::to_string(standin_->https_port()) +
                                 path);
  }
  std::wstring http(const std::string& path) const {
    return unicode::utf8_to_wide("http://127.0.0.1:" + std::to_string(standin_->http_port()) +
                                 path);
  }
  http_test_result send(const std::wstring& url, const std::wstring& method = L"GET",
                        const header_list& headers = {}, const std::wstring& body = L"") {
    // A new stopper for each send, never stopped, so these sends always run to their end.
    test_stopper stopper;
    return wrapper_.send_request(url, method, headers, body, stopper);
  }

  vrl::testing::TempFolder folder_;
  std::unique_ptr<Standin> standin_;
  curl_wrapper wrapper_{nullptr};
};

TEST_F(HttpTest, ReportsStatusBodyDigestAndTheIssuerOfTheChain) {
  struct Case {
    const char* what;
    Standin::Reply reply;
    std::int32_t status;
    const wchar_t* sha1;
  } cases[] = {
      {"body", {200, "hello"}, 200, L"aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
      {"no data", {200, ""}, 200, L"da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"chunked body", {200, "hello", "chunked"}, 200, L"aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
      {"error status is a completed transfer",
       {404, ""},
       404,
       L"da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  // "hello" gives the same digest whether sent with a length or in chunks. The empty 404 body
  // gives the same digest as the empty 200 body, so an error status still has its body hashed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin_->script("/page", c.reply);
    const http_test_result r = send(https("/page"));
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.http_status, c.status);
    EXPECT_EQ(r.body_sha1, c.sha1);
    // The issuer is the chain's line with its "Issuer:" prefix cut.
    EXPECT_EQ(r.issuers, std::vector<std::wstring>{L"CN = Caddiwex test authority ca"});
    // Plain HTTP has no chain.
    const http_test_result plain = send(http("/page"));
    EXPECT_EQ(plain.error, 0u);
    EXPECT_EQ(plain.body_sha1, c.sha1);
    EXPECT_TRUE(plain.issuers.empty());
  }
}

TEST_F(HttpTest, UnknownAuthorityGivesTheVerificationCodeAndNothingElse) {
  // Trusting another authority makes verification fail, and none of status, digest or issuers is
  // filled.
  trust(standin_->other_ca_file());
  standin_->script("/page", {200, "hello"});
  const http_test_result r = send(https("/page"));
  EXPECT_EQ(r.error, 60u);  // CURLE_PEER_FAILED_VERIFICATION
  EXPECT_EQ(r.http_status, 0);
  EXPECT_TRUE(r.body_sha1.empty());
  EXPECT_TRUE(r.issuers.empty());
}

TEST_F(HttpTest, ACaFileThatIsNoRegularFileFailsAsAMissingOneWithoutBlocking) {
  // A FIFO blocks a reader's open until a writer comes, and a folder is not a file; each of these
  // and a missing path must give 77 without blocking.
  ASSERT_EQ(::mkfifo(folder_.native("ca.fifo").c_str(), 0600), 0);
  folder_.mkdir("ca.folder");
  standin_->script("/page", {200, "hello"});
  for (const char* name : {"ca.missing", "ca.fifo", "ca.folder"}) {
    SCOPED_TRACE(name);
    trust(folder_.native(name));
    // Sent on another thread with a 60 s bound, so a blocked send fails the test instead of
    // hanging it.
    auto sent = std::async(std::launch::async, [&] { return send(https("/page")); });
    if (sent.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the CA file blocked the request";
      // A reader blocked in its open of the FIFO gets the end of the file.
      do {
        ::close(::open(folder_.native("ca.fifo").c_str(), O_WRONLY | O_NONBLOCK));
      } while (sent.wait_for(1s) != std::future_status::ready);
    }
    const http_test_result r = sent.get();
    EXPECT_EQ(r.error, 77u);  // CURLE_SSL_CACERT_BADFILE
    EXPECT_EQ(r.http_status, 0);
    // Plain HTTP needs no authority.
    EXPECT_EQ(send(http("/page")).error, 0u);
  }
  // Only the three plain HTTP sends reach the server; no HTTPS attempt is recorded.
  EXPECT_EQ(standin_->records().size(), 3u);
}

TEST_F(HttpTest, MethodsBodiesAndHeadersReachTheServerAsSent) {
  struct Case {
    const wchar_t* method;
    const wchar_t* body;
    const char* received;
    std::uint64_t length;
  } cases[] = {
      {L"get", L"", "GET", 0},
      {L"GET", L"ignored", "GET", 0},
      {L"post", L"a=1&b=2", "POST", 7},
      {L"POST", L"", "POST", 0},
      {L"PUT", L"payload \u00e9", "PUT", 10},  // UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(c.method));
    const std::size_t before = standin_->records().size();
    const http_test_result r =
        send(http("/form"), c.method, {{L"X-Probe", L"value 1"}, {L"X-Empty", L""}}, c.body);
    ASSERT_EQ(r.error, 0u);
    const std::vector<Standin::Record> records = standin_->records();
    ASSERT_EQ(records.size(), before + 1);
    const Standin::Record& got = records.back();
    EXPECT_EQ(got.method, c.received);
    EXPECT_EQ(got.length, c.length);
    // No method is sent chunked, because a known size gives a Content-Length, 0 for an empty POST.
    EXPECT_FALSE(got.chunked);
    EXPECT_TRUE(got.has_header("X-Probe"));
    if (got.method != "GET") {
      EXPECT_TRUE(got.has_header("Content-Length"));
    }
    const auto probe = std::find(got.headers.begin(), got.headers.end(), "X-Probe: value 1");
    EXPECT_NE(probe, got.headers.end());
  }
}

TEST_F(HttpTest, OnlyHttpAndHttpsUrlsAreFollowed) {
  // Schemes other than http and https give code 1 and leave the digest empty.
  for (const wchar_t* url : {L"file:///etc/hostname", L"ftp://127.0.0.1/", L"dict://127.0.0.1/"}) {
    SCOPED_TRACE(unicode::wide_to_utf8(url));
    const http_test_result r = send(url);
    EXPECT_EQ(r.error, 1u);  // CURLE_UNSUPPORTED_PROTOCOL
    EXPECT_TRUE(r.body_sha1.empty());
  }
}

TEST_F(HttpTest, StopDuringATricklingAnswerEndsTheTransferWith42) {
  // A 60-byte reply sent slowly, so the transfer is still running when the stop comes.
  standin_->script("/slow", {200, std::string(60, 'x'), "trickle"});
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "stopped before" : "stopped during");
    test_stopper stopper;
    // Stopped before the call: the run ends at once with 42.
    if (before) stopper.stop();
    std::thread stopping;
    const auto start = std::chrono::steady_clock::now();
    if (!before) {
      stopping = std::thread([&] {
        // Once the answer has started, the request is recorded.
        while (standin_->records().empty()) std::this_thread::yield();
        stopper.stop();
      });
    }
    const http_test_result r = wrapper_.send_request(https("/slow"), L"GET", {}, L"", stopper);
    // Joined before the checks, since the thread refers to the stopper and the server on this
    // stack.
    if (stopping.joinable()) stopping.join();
    EXPECT_EQ(r.error, 42u);
    EXPECT_EQ(r.http_status, 0);
    EXPECT_TRUE(r.body_sha1.empty());
    // The whole answer takes a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

}  // namespace
}  // namespace vrl::net_diag
