#include "submission/submission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>

#include "core/exceptions.h"
#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "platform/host_paths.h"
#include "platform/http_status.h"
#include "platform/secret_mask.h"
#include "platform/testing/allocation_failures.h"
#include "platform/unicode.h"
#include "testing/proxy_secrets.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

namespace vrl {
namespace {

using testing::ServiceStandIn;
using testing::SilentService;

// Far past what any exchange here may take once cancelled, even on a loaded
// machine, and far short of the limits that would end it otherwise.
constexpr std::chrono::seconds kBound{60};

std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string entry(int status, const std::string& id) {
  const std::string inner =
      "\x08" + varint(static_cast<std::uint32_t>(status)) + "\x12" + varint(id.size()) + id;
  return "\x12" + varint(inner.size()) + inner;
}

TEST(CaseMetadata, OnePairEncodesAsTheGoldenBytes) {
  EXPECT_EQ(encode_case_metadata({{"k", ""}}, "csSubmit"),
            std::string("\x3A\x11\x12\x05\x0A\x01\x6B\x12\x00\x0A\x08"
                        "csSubmit",
                        19));
  EXPECT_EQ(encode_case_metadata({}, ""), std::string("\x3A\x02\x0A\x00", 4));
}

TEST(CaseReply, DecodesEntriesAndRefusesMalformedReplies) {
  const auto entries =
      decode_case_reply("\x08\x01" + entry(2, "\x0a\xff") + std::string("\x12\x00", 2));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status, 2);
  EXPECT_EQ(entries[0].id, "\x0a\xff");
  EXPECT_EQ(entries[1].status, -1);
  EXPECT_EQ(upload_path(entries[0].id), "/V1/PD/0aff");
  EXPECT_EQ(upload_path(""), "/V1/PD/");

  const std::string bad[] = {
      entry(2, "ab").substr(0, 4),                          // truncated
      std::string("\x0F\x00", 2),                           // wire type 7
      "\x08" + std::string(10, '\xFF') + "\x01",            // an 11-byte varint
      std::string("\x10\x02", 2) + "\x15\x00\x00\x00\x00",  // field 2 as a fixed32
      std::string("\x12\x02\x0A\x00", 4),                   // status as bytes
  };
  for (const std::string& reply : bad) {
    try {
      decode_case_reply(reply);
      ADD_FAILURE() << "accepted a malformed reply of " << reply.size() << " bytes";
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 12152);
    }
  }
}

class Submission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ServiceStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    service_ = std::make_unique<ServiceStandIn>();
    configure("127.0.0.1:" + std::to_string(service_->https_port()), service_->ca_file());
    std::mt19937_64 random(7);
    std::string bytes(300000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    package_ = dir_.native("20240314_0905_AB12C_1.zip");
    std::ofstream(package_, std::ios::binary) << bytes;
    // Generous: a loaded machine may pause the stand-in for more than a
    // second; the stall tests set their own short limit.
    use_stall_limit(std::chrono::seconds(10));
  }
  // A quick connect, and at most `stall` without a byte moving.
  static void use_stall_limit(std::chrono::milliseconds stall) {
    net::internal::transfer_limits limits;
    limits.connect = std::chrono::milliseconds(5000);
    limits.stall = stall;
    set_submission_limits_ForTesting(limits);
  }
  void TearDown() override {
    platform::set_services_settings_file({});
    set_submission_limits_ForTesting(
        {std::chrono::milliseconds(60000), std::chrono::seconds(30), std::chrono::milliseconds(0)});
  }
  void configure(const std::string& host, const std::string& ca) {
    std::ofstream(dir_.native("Support.ini"))
        << "[Services]\nSupportCaseService=" << host << "\nCaFile=" << ca << "\n";
    platform::set_services_settings_file(dir_.path("Support.ini"));
  }
  // submit() on a thread of its own; none when it has not returned within
  // kBound, after `unblock` (called until it has) freed it.
  std::optional<int> submit_within(upload_observer* observer,
                                   const std::function<void()>& unblock) {
    auto done = std::async(std::launch::async, [&] { return submit(observer); });
    if (done.wait_for(kBound) == std::future_status::ready) return done.get();
    do {
      unblock();
    } while (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
    done.get();
    return std::nullopt;
  }
  // The code submit raised, 0 when it returned.
  int submit(upload_observer* observer = nullptr) {
    try {
      submit_support_package(unicode::utf8_to_wide(package_), L"a@b.example", nullptr, observer);
      return 0;
    } catch (const exceptions::error& e) {
      last_message_ = e.what();
      const auto* upload = dynamic_cast<const upload_error*>(&e);
      last_failure_ = upload != nullptr ? upload->failure() : upload_failure{};
      return e.code();
    }
  }
  bool description_left() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.native())) {
      if (e.path().extension() == ".tmp") return true;
    }
    return false;
  }

  testing::TempFolder tmp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.native()};
  // No installed product: the description reads "N/A" where it asks for one.
  testing::ScopedEnv registry_{"VRL_REGISTRY_ROOT", tmp_.native("registry")};
  testing::ScopedEnv folders_{"VRL_FOLDER_PREFIX", tmp_.native("root")};  // for the child program
  platform::scoped_host_paths paths_{platform::current_host_paths()
                                         ->with_registry_root(tmp_.native("registry"))
                                         .with_folder_prefix(tmp_.native("root"))};
  testing::TempFolder dir_;
  std::unique_ptr<ServiceStandIn> service_;
  std::string package_;
  std::string last_message_;
  upload_failure last_failure_;
};

struct cancel_when : upload_observer {
  explicit cancel_when(std::function<bool()> condition) : condition(std::move(condition)) {}
  bool cancelled() override { return condition(); }
  std::function<bool()> condition;
};

TEST_F(Submission, GoAheadPostsThePackageStreamedWithItsExactLengthAndOnlyThreeHeaders) {
  service_->script("/V1/MD", {200, "\x0a\x03xyz" + entry(2, "\x0a\xff")});
  ASSERT_EQ(submit(), 0) << last_message_;
  const auto records = service_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "/V1/MD");
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].target, "/V1/PD/0aff");
  EXPECT_FALSE(records[1].chunked);
  EXPECT_EQ(records[1].length, std::filesystem::file_size(package_));
  EXPECT_EQ(records[1].sha256, testing::sha256_of_file(package_));
  for (const auto& r : records) {
    EXPECT_EQ(r.headers.size(), 3u);
    EXPECT_TRUE(r.has_header("Host"));
    EXPECT_TRUE(r.has_header("Content-Length"));
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), "User-Agent: brennix client"),
              r.headers.end());
  }
  EXPECT_FALSE(description_left());
}

TEST_F(Submission, ScenariosThatEndWithoutOrWithAFailedPackagePost) {
  using cause = upload_failure::cause;
  constexpr cause refused = cause::description_refused;
  struct Case {
    const char* name;
    ServiceStandIn::Reply md;
    ServiceStandIn::Reply pd;
    int code;
    std::size_t records;
    cause why = cause::other;
    long status = 0;  // the service's, where it failed
    std::chrono::milliseconds stall{10000};
  } cases[] = {
      {"two go-aheads post twice", {200, entry(2, "a") + entry(1, "b") + entry(2, "c")}, {}, 0, 3},
      {"status 1", {200, entry(1, "a")}, {}, 12152, 1, refused},
      {"no entry", {200, ""}, {}, 12152, 1, refused},
      // A service that fails has not refused the description.
      {"500 on the metadata", {500, "down"}, {}, 12152, 1, cause::service_failed, 500},
      {"503 on the metadata", {503, "busy"}, {}, 12152, 1, cause::service_failed, 503},
      {"403 on the metadata", {403, "no"}, {}, 12152, 1, refused},
      {"truncated reply", {200, entry(2, "abc").substr(0, 5)}, {}, 12152, 1, refused},
      {"wire type 7", {200, std::string("\x0F\x00", 2)}, {}, 12152, 1, refused},
      {"11-byte varint", {200, "\x08" + std::string(10, '\xFF') + "\x01"}, {}, 12152, 1, refused},
      {"201 on the metadata", {201, entry(2, "a")}, {}, 12152, 1, refused},
      // A refused package is the package's.
      {"500 on the package", {200, entry(2, "a")}, {500, ""}, 12152, 2},
      {"redirect not followed",
       {302, "", "length", 0, {"Location: /V1/MD2"}},
       {},
       12152,
       1,
       refused},
      {"stall past the limit",
       {200, entry(2, "a"), "length", 3000},
       {},
       12002,
       1,
       cause::other,
       0,
       std::chrono::milliseconds(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_stall_limit(c.stall);
    service_ = std::make_unique<ServiceStandIn>();
    configure("localhost:" + std::to_string(service_->https_port()), service_->ca_file());
    service_->script("/V1/MD", c.md);
    service_->script("/V1/PD/*", c.pd);
    EXPECT_EQ(submit(), c.code) << last_message_;
    const auto records = service_->records();
    EXPECT_EQ(records.size(), c.records);
    // Without a go-ahead for the case's description nothing was sent, and
    // the failure says whether the service refused it or failed.
    EXPECT_EQ(last_failure_.why, c.why) << last_message_;
    if (c.why == cause::service_failed) {
      EXPECT_EQ(last_failure_.status, c.status);
      // What silent mode prints names the status.
      EXPECT_NE(last_message_.find("answered " + std::to_string(c.status)), std::string::npos)
          << last_message_;
    }
    for (std::size_t i = 1; i < records.size(); ++i) {
      EXPECT_EQ(records[i].sha256, testing::sha256_of_file(package_));
    }
    EXPECT_FALSE(description_left());
  }
}

TEST_F(Submission, TransportFailuresGiveTheirCodes) {
  using cause = upload_failure::cause;
  const std::string closed = std::to_string(testing::closed_loopback_port());
  // Resets the connection in the TLS handshake.
  const testing::ProxyStandIn resetting({.answer = testing::ProxyStandIn::Answer::reset});
  struct Case {
    const char* name;
    std::string host;
    std::string ca;
    int code;
    cause why;
  } cases[] = {
      {"refused", "127.0.0.1:" + closed, service_->ca_file(), 12029, cause::other},
      {"another authority", "127.0.0.1:" + std::to_string(service_->https_port()),
       service_->other_ca_file(), 12175, cause::other},
      {"a CA file without a certificate", "127.0.0.1:" + std::to_string(service_->https_port()),
       service_->folder() + "/no-such.pem", 12175, cause::other},
      // The service's plain HTTP port answers the handshake with an HTTP reply.
      {"a port that does not speak TLS", "127.0.0.1:" + std::to_string(service_->http_port()),
       service_->ca_file(), 12175, cause::not_tls},
      // A broken connection, not a certificate's failure.
      {"a reset in the TLS handshake", "127.0.0.1:" + std::to_string(resetting.port()),
       service_->ca_file(), 12030, cause::other},
      {"a name that is no host", "127.0.0.1:0", service_->ca_file(), 87, cause::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.host, c.ca);
    EXPECT_EQ(submit(), c.code) << last_message_;
    EXPECT_EQ(last_failure_.why, c.why) << last_message_;
    EXPECT_EQ(last_failure_.proxy_host, "");
    EXPECT_FALSE(description_left());
  }
  EXPECT_EQ(service_->records().size(), 0u);
}

// The proxy variables name a proxy that refuses the connection: the
// failure is the proxy's, named by its host, and nothing reaches the
// service; where no_proxy lists the service, the proxy is not asked.
TEST_F(Submission, AProxyThatRefusesIsNamedAsTheCause) {
  using cause = upload_failure::cause;
  service_->script("/V1/MD", {200, entry(2, "a")});
  const std::string closed = std::to_string(testing::closed_loopback_port());
  struct Case {
    const char* name;
    const char* variable;
    std::string proxy;
    const char* no_proxy;  // null: unset
    int code;
    cause why;
    const char* host;
  } cases[] = {
      {"https_proxy by name", "https_proxy", "http://localhost:" + closed, nullptr, 12029,
       cause::proxy_not_reached, "localhost"},
      {"HTTPS_PROXY by address, no scheme", "HTTPS_PROXY", "127.0.0.1:" + closed, nullptr, 12029,
       cause::proxy_not_reached, "127.0.0.1"},
      {"all_proxy with credentials", "all_proxy", "http://ann:secret@[::1]:" + closed, nullptr,
       12029, cause::proxy_not_reached, "::1"},
      {"no_proxy lists the service's address", "https_proxy", "http://localhost:" + closed,
       "example.invalid, 127.0.0.1", 0, cause::other, ""},
      {"no_proxy lists the service's range", "https_proxy", "http://localhost:" + closed,
       "127.0.0.0/8", 0, cause::other, ""},
      {"no_proxy lists another range", "https_proxy", "http://localhost:" + closed,
       "127.0.1.0/24,::1", 12029, cause::proxy_not_reached, "localhost"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv proxy(c.variable, c.proxy);
    const testing::ScopedEnv no_proxy("no_proxy", c.no_proxy);
    last_failure_ = {};
    EXPECT_EQ(submit(), c.code) << last_message_;
    EXPECT_EQ(last_failure_.why, c.why) << last_message_;
    EXPECT_EQ(last_failure_.proxy_host, c.host);
    if (c.code == 0) sent += 2;
    EXPECT_EQ(service_->records().size(), sent);
    EXPECT_FALSE(description_left());
  }
}

// Each way a proxy on loopback fails the upload is its own cause, with the
// proxy's host, its answer, or the setting that named it (a password in it
// hidden); the message (what silent mode prints) keeps libcurl's words and
// ends naming the party that failed; nothing reaches the service.
// A proxy that has opened the tunnel leaves a service that never answers
// the service's fault, and one that works carries the case. A proxy that
// resets the connection, an http:// setting that names the service's own
// TLS port, and an https:// proxy whose certificate the system does not
// trust (the CA file of the settings, which does, is the service's alone)
// are the proxy's failures, not the service's. So is a proxy's own name
// that does not resolve, whatever its scheme, and a 407 to the login the
// value gave (a user name alone is one), which is a refusal of that login,
// not a request for one. A SOCKS 5 proxy that accepts no way to log in
// offered it asks for a login where none was given, as does one that picks a
// user name and password anyway; given one, it takes no way the program
// has, as does one that picks a way it was not offered (GSSAPI, which it is
// never offered, or a method of no standard). It is offered no login, and a
// user name and password where one was given. A value whose host reads two
// ways goes to no proxy, and names no host.
TEST_F(Submission, EachWayTheProxyFailsIsNamedWithWhatItSaid) {
  using cause = upload_failure::cause;
  using Answer = testing::ProxyStandIn::Answer;
  struct Case {
    const char* name;
    testing::ProxyStandIn::Options proxy;
    std::string variable;
    std::string value;  // "{P}": the proxy's port; "{S}": the service's
    bool serviceWaits;  // the service takes the case's description and never answers
    int code;
    cause why;
    long status;
    const char* words;               // in the message
    const char* asked;               // what the proxy recorded first; null: nothing
    std::string host = "127.0.0.1";  // the proxy's, as the failure names it
  } cases[] = {
      {"407, asking for credentials",
       {.status = 407, .headers = {"Proxy-Authenticate: Basic realm=\"corp\""}},
       "https_proxy",
       "http://127.0.0.1:{P}",
       false,
       12030,
       cause::proxy_refused,
       407,
       "CONNECT tunnel failed, response 407",
       "CONNECT 127.0.0.1:"},
      {"407 to a tunnel's request without a login",
       {.http_login = "ann:right"},
       "https_proxy",
       "http://127.0.0.1:{P}",
       false,
       12030,
       cause::proxy_refused,
       407,
       "CONNECT tunnel failed, response 407",
       "CONNECT 127.0.0.1:"},
      {"407 to the login it was given",
       {.http_login = "ann:right"},
       "https_proxy",
       "http://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       false,
       12030,
       cause::proxy_login_refused,
       0,
       "CONNECT tunnel failed, response 407",
       "CONNECT 127.0.0.1:"},
      {"407 to the login of a user name alone",
       {.http_login = "ann:right"},
       "https_proxy",
       "http://ann@127.0.0.1:{P}",
       false,
       12030,
       cause::proxy_login_refused,
       0,
       "CONNECT tunnel failed, response 407",
       "CONNECT 127.0.0.1:"},
      {"a tunnel opened to the login it was given",
       {.answer = Answer::tunnel, .http_login = "ann:" + std::string(testing::kProxyPassword)},
       "https_proxy",
       "http://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       false,
       0,
       cause::other,
       0,
       "",
       "CONNECT 127.0.0.1:"},
      {"an HTTP proxy whose name does not resolve",
       {},
       "https_proxy",
       "http://ann:" + std::string(testing::kProxyPassword) + "@" +
           testing::kUnresolvableProxyHost + ":3128",
       false,
       12007,
       cause::proxy_not_resolved,
       0,
       "Could not resolve proxy",
       nullptr,
       testing::kUnresolvableProxyHost},
      {"a socks5h proxy whose name does not resolve",
       {},
       "https_proxy",
       "socks5h://ann:" + std::string(testing::kProxyPassword) + "@" +
           testing::kUnresolvableProxyHost + ":1080",
       false,
       12007,
       cause::proxy_not_resolved,
       0,
       "Could not resolve host",
       nullptr,
       testing::kUnresolvableProxyHost},
      {"a socks5 proxy whose name does not resolve",
       {},
       "ALL_PROXY",
       "socks5://" + std::string(testing::kUnresolvableProxyHost) + ":1080",
       false,
       12007,
       cause::proxy_not_resolved,
       0,
       "Could not resolve host",
       nullptr,
       testing::kUnresolvableProxyHost},
      {"a socks4 proxy whose name does not resolve",
       {},
       "https_proxy",
       "socks4://" + std::string(testing::kUnresolvableProxyHost) + ":1080",
       false,
       12007,
       cause::proxy_not_resolved,
       0,
       "Could not resolve",
       nullptr,
       testing::kUnresolvableProxyHost},
      {"a socks4a proxy whose name does not resolve",
       {},
       "all_proxy",
       "socks4a://" + std::string(testing::kUnresolvableProxyHost) + ":1080",
       false,
       12007,
       cause::proxy_not_resolved,
       0,
       "Could not resolve host",
       nullptr,
       testing::kUnresolvableProxyHost},
      {"an upper-case SOCKS5H proxy whose name does not resolve",
       {},
       "HTTPS_PROXY",
       "SOCKS5H://" + std::string(testing::kUnresolvableProxyHost) + ":1080",
       false,
       12007,
       cause::proxy_not_resolved,
       0,
       "Could not resolve host",
       nullptr,
       testing::kUnresolvableProxyHost},
      {"403",
       {.status = 403},
       "https_proxy",
       "http://127.0.0.1:{P}",
       false,
       12030,
       cause::proxy_refused,
       403,
       "response 403",
       "CONNECT 127.0.0.1:"},
      {"502",
       {.status = 502},
       "HTTPS_PROXY",
       "127.0.0.1:{P}",
       false,
       12030,
       cause::proxy_refused,
       502,
       "response 502",
       "CONNECT 127.0.0.1:"},
      {"https:// for a plain HTTP proxy",
       {},
       "https_proxy",
       "https://127.0.0.1:{P}",
       false,
       12175,
       cause::proxy_not_tls,
       0,
       "wrong version number",
       "TLS"},
      {"a port with a letter",
       {},
       "https_proxy",
       "http://127.0.0.1:{P}x",
       false,
       12007,
       cause::proxy_unreadable,
       0,
       "Unsupported proxy syntax in 'http://127.0.0.1:",
       nullptr},
      {"a leading blank",
       {},
       "all_proxy",
       " http://127.0.0.1:{P}",
       false,
       12007,
       cause::proxy_unreadable,
       0,
       "Unsupported proxy syntax in ' http://127.0.0.1:",
       nullptr},
      {"an @ in the password, then a #: libcurl would take the stand-in for the proxy",
       {},
       "https_proxy",
       "http://ann:" + std::string(testing::kProxyPassword) +
           "@127.0.0.1:{P}#1@proxy.corp.test:3128",
       false,
       12007,
       cause::proxy_ambiguous,
       0,
       "are written as %40, %23, %2F and %3F",
       nullptr,
       ""},
      {"a scheme that is no proxy's",
       {},
       "https_proxy",
       "ftp://127.0.0.1:{P}",
       false,
       12029,
       cause::proxy_unreadable,
       0,
       "Unsupported proxy scheme",
       nullptr},
      {"a SOCKS 5 proxy that cannot reach the service",
       {},
       "https_proxy",
       "socks5://127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_failed,
       0,
       "SOCKS5",
       "SOCKS5 127.0.0.1:"},
      {"a SOCKS 5 proxy that refuses the credentials",
       {.socks_login = true},
       "https_proxy",
       "socks5://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_refused,
       0,
       "User was rejected by the SOCKS5 server",
       "SOCKS5 login ann"},
      {"a socks5h proxy that refuses the credentials",
       {.socks_login = true},
       "all_proxy",
       "socks5h://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_refused,
       0,
       "User was rejected by the SOCKS5 server",
       "SOCKS5 login ann"},
      {"a SOCKS 5 proxy that asks for a login none gave",
       {.socks_login = true},
       "https_proxy",
       "socks5://127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_wanted,
       0,
       "No authentication method was acceptable",
       "SOCKS5"},
      {"a socks5h proxy that asks for a login none gave",
       {.socks_login = true},
       "all_proxy",
       "socks5h://127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_wanted,
       0,
       "No authentication method was acceptable",
       "SOCKS5"},
      {"a SOCKS 5 proxy that accepts no way to log in, a login given",
       {.socks_no_method = true},
       "https_proxy",
       "socks5://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_unsupported,
       0,
       "No authentication method was acceptable",
       "SOCKS5 login offered"},
      {"a SOCKS 5 proxy that picks GSSAPI, a login given",
       {.socks_method = 1},
       "https_proxy",
       "socks5://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_unsupported,
       0,
       "SOCKS5 GSSAPI per-message authentication is not supported",
       "SOCKS5 offered [00 02]"},
      {"a socks5h proxy that picks GSSAPI",
       {.socks_method = 1},
       "all_proxy",
       "socks5h://127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_unsupported,
       0,
       "SOCKS5 GSSAPI per-message authentication is not supported",
       "SOCKS5 offered [00]"},
      {"a SOCKS 5 proxy that picks method 03",
       {.socks_method = 0x03},
       "https_proxy",
       "socks5://127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_unsupported,
       0,
       "Undocumented SOCKS5 mode attempted to be used by server",
       "SOCKS5 offered [00]"},
      {"a socks5h proxy that picks method 80, a login given",
       {.socks_method = 0x80},
       "all_proxy",
       "socks5h://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_unsupported,
       0,
       "Undocumented SOCKS5 mode attempted to be used by server",
       "SOCKS5 offered [00 02]"},
      {"a SOCKS 5 proxy that picks a user name and password none gave",
       {.socks_method = 2},
       "https_proxy",
       "socks5://127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_login_wanted,
       0,
       "User was rejected by the SOCKS5 server",
       "SOCKS5 offered [00]"},
      {"a SOCKS 4 proxy that refuses",
       {},
       "https_proxy",
       "socks4://127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_failed,
       0,
       "SOCKS4",
       "SOCKS4 127.0.0.1:"},
      {"an HTTP proxy that never answers",
       {.answer = Answer::silent},
       "https_proxy",
       "http://127.0.0.1:{P}",
       false,
       12002,
       cause::proxy_silent,
       0,
       "Proxy CONNECT aborted due to timeout",
       "CONNECT 127.0.0.1:"},
      {"a SOCKS proxy that never answers",
       {.answer = Answer::silent},
       "https_proxy",
       "socks5h://127.0.0.1:{P}",
       false,
       12002,
       cause::proxy_silent,
       0,
       "timed out",
       "SOCKS5"},
      {"an HTTP tunnel to a silent service",
       {.answer = Answer::tunnel},
       "https_proxy",
       "http://127.0.0.1:{P}",
       true,
       12002,
       cause::other,
       0,
       "",
       "CONNECT 127.0.0.1:"},
      {"a SOCKS tunnel to a silent service",
       {.answer = Answer::tunnel},
       "https_proxy",
       "socks5://127.0.0.1:{P}",
       true,
       12002,
       cause::other,
       0,
       "",
       "SOCKS5 127.0.0.1:"},
      {"a tunnel that works",
       {.answer = Answer::tunnel},
       "https_proxy",
       "http://127.0.0.1:{P}",
       false,
       0,
       cause::other,
       0,
       "",
       "CONNECT 127.0.0.1:"},
      {"an HTTP proxy that resets the connection",
       {.answer = Answer::reset},
       "https_proxy",
       "http://127.0.0.1:{P}",
       false,
       12030,
       cause::proxy_broke_off,
       0,
       "Connection reset by peer",
       "CONNECT 127.0.0.1:"},
      {"a SOCKS proxy that resets the connection",
       {.answer = Answer::reset},
       "https_proxy",
       "socks5h://127.0.0.1:{P}",
       false,
       12004,
       cause::proxy_broke_off,
       0,
       "Connection reset by peer",
       "SOCKS5"},
      {"an https:// proxy that resets its handshake",
       {.answer = Answer::reset},
       "https_proxy",
       "https://127.0.0.1:{P}",
       false,
       12030,
       cause::proxy_broke_off,
       0,
       "Connection reset by peer",
       "TLS"},
      {"an http:// setting that names the service's TLS port",
       {},
       "https_proxy",
       "http://127.0.0.1:{S}",
       false,
       12030,
       cause::proxy_broke_off,
       0,
       "",
       nullptr},
      {"an https:// proxy whose certificate the system does not trust",
       {.certificate = service_->certificate_file(), .key = service_->key_file()},
       "https_proxy",
       "https://127.0.0.1:{P}",
       false,
       12175,
       cause::proxy_certificate,
       0,
       "SSL certificate problem",
       "TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A silent proxy is given up on after a second, a service that waits
    // after a second without a byte; all else has the time a loaded machine
    // may need.
    net::internal::transfer_limits limits;
    limits.connect = std::chrono::milliseconds(c.proxy.answer == Answer::silent ? 1000 : 30000);
    limits.stall = std::chrono::milliseconds(c.serviceWaits ? 1000 : 30000);
    set_submission_limits_ForTesting(limits);
    service_->script("/V1/MD", {200, entry(2, "a"), "length", c.serviceWaits ? 600000 : 0});
    const testing::ProxyStandIn proxy(c.proxy);
    std::string value = proxy.filled(c.value);
    if (const std::size_t at = value.find("{S}"); at != std::string::npos)
      value.replace(at, 3, std::to_string(service_->https_port()));
    const testing::ScopedEnv set(c.variable.c_str(), value);
    const std::size_t before = service_->records().size();
    last_failure_ = {};
    last_message_.clear();
    EXPECT_EQ(submit(), c.code) << last_message_;
    EXPECT_EQ(last_failure_.why, c.why) << last_message_;
    EXPECT_NE(last_message_.find(c.words), std::string::npos) << last_message_;
    if (c.code != 0) {
      const std::string shown = platform::value_without_secrets(value);
      if (c.why != cause::proxy_unreadable) {
        EXPECT_EQ(last_failure_.proxy_host, c.host);
      }
      EXPECT_EQ(last_failure_.proxy_value, shown);
      EXPECT_EQ(last_failure_.proxy_variable, c.variable);
      EXPECT_EQ(last_failure_.status, c.status);
      // The message ends naming the party that failed, as the cause does.
      const std::string party = c.why == cause::other
                                    ? "(127.0.0.1:" + std::to_string(service_->https_port()) + ")"
                                    : "(proxy " + shown + ")";
      EXPECT_TRUE(last_message_.ends_with(party)) << last_message_;
      EXPECT_EQ(last_message_.find(testing::kProxyPassword), std::string::npos) << last_message_;
    }
    // A handshake the client gave up is recorded once the stand-in sees it
    // end, which may be after the failure reached us.
    if (c.asked != nullptr) proxy.wait_for_requests(1, std::chrono::seconds(60));
    const std::vector<std::string> asked = proxy.requests();
    EXPECT_TRUE(c.asked == nullptr ? asked.empty()
                                   : !asked.empty() && asked.front().starts_with(c.asked))
        << asked.size() << " asked, the first: " << (asked.empty() ? "" : asked.front());
    // libcurl sends the login an HTTP proxy's value holds, a user name alone
    // among them, with the tunnel's request, and only then.
    if (!asked.empty() && asked.front().starts_with("CONNECT")) {
      EXPECT_EQ(asked.front().ends_with(" login ann"),
                value.find("ann:") != std::string::npos || value.find("ann@") != std::string::npos)
          << asked.front();
    }
    // A failing proxy lets nothing through; one that works, everything.
    const std::size_t reached = c.code == 0 ? 2 : c.serviceWaits ? 1 : 0;
    EXPECT_EQ(service_->records().size(), before + reached);
    EXPECT_FALSE(description_left());
  }
}

// A proxy setting with a password that libcurl cannot read: the failure
// names the setting with its password hidden, and the message (what silent
// mode prints and the log keeps) holds libcurl's words without it.
TEST_F(Submission, AProxySettingsPasswordIsInNeitherTheMessageNorTheFailure) {
  const std::string port = std::to_string(testing::closed_loopback_port());
  for (const testing::SecretProxy& secret : testing::kSecretProxies) {
    SCOPED_TRACE(secret.what);
    const std::string value = testing::WithPort(secret.value, port);
    const testing::ScopedEnv set("https_proxy", value);
    last_failure_ = {};
    last_message_.clear();
    const std::size_t before = service_->records().size();
    const int code = submit();
    EXPECT_TRUE(code == 12007 || code == 12029) << code << " " << last_message_;
    EXPECT_EQ(last_failure_.why, upload_failure::cause::proxy_unreadable);
    EXPECT_EQ(last_failure_.proxy_value, testing::WithPort(secret.shown, port));
    EXPECT_EQ(last_failure_.proxy_variable, "https_proxy");
    EXPECT_EQ(last_message_.find(testing::kProxyPassword), std::string::npos) << last_message_;
    EXPECT_NE(last_message_.find("ann:***@"), std::string::npos) << last_message_;
    EXPECT_EQ(service_->records().size(), before);
  }
}

TEST_F(Submission, NotConfiguredIsItsOwnErrorAndSendsNothing) {
  std::ofstream(dir_.native("Support.ini")) << "[Services]\nSupportCaseService=\n";
  EXPECT_EQ(submit(), static_cast<int>(platform::endpoint_not_configured));
  EXPECT_NE(last_message_.find("SupportCaseService"), std::string::npos);
  EXPECT_EQ(service_->records().size(), 0u);
  EXPECT_FALSE(description_left());
}

TEST_F(Submission, AMissingPackageIsRefusedBeforeAnythingIsSent) {
  service_->script("/V1/MD", {200, entry(2, "a")});
  std::filesystem::remove(package_);
  EXPECT_EQ(submit(), 110);
  EXPECT_NE(last_message_.find("error: cannot open input file: "), std::string::npos);
  EXPECT_EQ(service_->records().size(), 0u);
}

// The case's description goes wherever memory runs short as the upload ends:
// one allocation refused in turn from the first cancel check on, which
// comes once the description is written.
TEST_F(Submission, TheCaseDescriptionGoesWhereverMemoryRunsShortAsTheUploadEnds) {
  if (!testing::RefusedAllocation::usable())
    GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
  for (std::size_t after = 0;; ++after) {
    SCOPED_TRACE("allocation " + std::to_string(after + 1) + " after the cancel refused");
    struct refuse_and_cancel : upload_observer {
      explicit refuse_and_cancel(std::size_t after) : after(after) {}
      bool cancelled() override {
        if (!refusal) refusal.emplace(1, after);
        return true;
      }
      const std::size_t after;
      std::optional<testing::RefusedAllocation> refusal;
    } observer(after);
    int code = 0;
    try {
      code = submit(&observer);
    } catch (const std::bad_alloc&) {
      code = -1;
    }
    ASSERT_TRUE(observer.refusal.has_value());
    const bool refused = observer.refusal->refused();
    observer.refusal.reset();
    EXPECT_TRUE(code == 12017 || code == -1) << code << " " << last_message_;
    EXPECT_FALSE(description_left());
    EXPECT_EQ(service_->records().size(), 0u);
    if (!refused) break;
  }
}

TEST_F(Submission, CancelMidUploadEndsWith12017) {
  struct cancel_after_first_bytes : upload_observer {
    void sent(std::uint64_t bytes, std::uint64_t) override { seen = seen || bytes > 0; }
    bool cancelled() override { return seen; }
    bool seen = false;
  } observer;
  std::ofstream(package_, std::ios::binary) << std::string(64 << 20, 'x');
  service_->script("/V1/MD", {200, entry(2, "a")});
  EXPECT_EQ(submit(&observer), 12017) << last_message_;
  EXPECT_TRUE(observer.seen);
  EXPECT_FALSE(description_left());
}

TEST_F(Submission, ACancelEndsEveryPhaseOfEveryRequestAndOpensNoCaseAfterIt) {
  // Only the cancel can end these exchanges within the bound.
  net::internal::transfer_limits limits;
  limits.connect = std::chrono::minutes(10);
  limits.stall = std::chrono::minutes(10);
  set_submission_limits_ForTesting(limits);
  const std::string long_body(3600, 'x');  // an hour when trickled
  struct Case {
    const char* name;
    std::optional<SilentService::Kind> silent;  // else the stand-in
    ServiceStandIn::Reply md, pd;
    std::string cancel_at;  // the target whose arrival cancels; empty: at once
    bool package_posted;
  } cases[] = {
      {"connect to a service that drops connection requests",
       SilentService::Kind::drops_connections,
       {},
       {},
       "",
       false},
      {"TLS handshake with a service that never answers",
       SilentService::Kind::never_answers,
       {},
       {},
       "",
       false},
      {"a metadata reply that never comes",
       std::nullopt,
       {200, entry(2, "a"), "length", 600000},
       {},
       "/V1/MD",
       false},
      {"a metadata reply that trickles",
       std::nullopt,
       {200, long_body, "trickle"},
       {},
       "/V1/MD",
       false},
      {"a package reply that trickles",
       std::nullopt,
       {200, entry(2, "a")},
       {200, long_body, "trickle"},
       "/V1/PD/",
       true},
      {"a cancel before anything is sent", std::nullopt, {200, entry(2, "a")}, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_unique<ServiceStandIn>();
    std::optional<SilentService> silent;
    std::function<bool()> reached = [] { return true; };
    if (c.silent) {
      silent.emplace(*c.silent);
      configure("127.0.0.1:" + std::to_string(silent->port()), service_->ca_file());
      reached = [&silent] { return silent->reached(); };
    } else {
      configure("127.0.0.1:" + std::to_string(service_->https_port()), service_->ca_file());
      service_->script("/V1/MD", c.md);
      service_->script("/V1/PD/*", c.pd);
      if (!c.cancel_at.empty()) reached = [&] { return service_->received(c.cancel_at); };
    }
    // The cancel comes only once the exchange is in the phase the case names.
    cancel_when observer(reached);
    const std::optional<int> code = submit_within(&observer, [&] {
      if (silent) silent->close();
      service_->stop();
    });
    ASSERT_TRUE(code.has_value()) << "the cancel did not end the submission";
    EXPECT_EQ(*code, 12017) << last_message_;
    EXPECT_EQ(service_->received("/V1/PD/"), c.package_posted);
    if (!c.silent && c.cancel_at.empty()) {
      EXPECT_FALSE(service_->received("/V1/MD"));
    }
    EXPECT_FALSE(description_left());
  }
}

TEST_F(Submission, ACaFileThatIsNoRegularFileFailsAsAMissingOneWithoutBlocking) {
  ASSERT_EQ(::mkfifo(dir_.native("ca.fifo").c_str(), 0600), 0);
  dir_.mkdir("ca.folder");
  dir_.write("ca.empty", "");
  service_->script("/V1/MD", {200, entry(2, "a")});
  for (const char* name : {"ca.missing", "ca.fifo", "ca.folder", "ca.empty"}) {
    SCOPED_TRACE(name);
    configure("127.0.0.1:" + std::to_string(service_->https_port()), dir_.native(name));
    const std::optional<int> code = submit_within(nullptr, [&] {
      // A reader blocked in its open of the FIFO gets the end of the file.
      ::close(::open(dir_.native("ca.fifo").c_str(), O_WRONLY | O_NONBLOCK));
    });
    ASSERT_TRUE(code.has_value()) << "the CA file blocked the submission";
    EXPECT_EQ(*code, 12175) << last_message_;
    EXPECT_NE(last_message_.find(dir_.native(name)), std::string::npos) << last_message_;
    EXPECT_FALSE(description_left());
  }
  EXPECT_EQ(service_->records().size(), 0u);
}

TEST_F(Submission, RepliesAreKeptUpToOneMebibyteAndRefusedPastIt) {
  const std::size_t cap = 1 << 20;
  // A go-ahead padded with a field the reply reader skips, to exactly the cap.
  std::string padded = entry(2, "a") + "\x1a";
  const std::size_t pad = cap - padded.size() - 3;  // a 3-byte length
  padded += varint(pad) + std::string(pad, 'p');
  ASSERT_EQ(padded.size(), cap);
  const std::string over(cap + 1, 'p');
  struct Case {
    const char* name;
    ServiceStandIn::Reply md, pd;
    int code;
  } cases[] = {
      {"a metadata reply of exactly the cap", {200, padded}, {}, 0},
      {"a metadata reply announced past the cap", {200, over}, {}, 12152},
      {"a metadata reply past the cap with no length", {200, over, "close"}, {}, 12152},
      {"a package reply past the cap", {200, entry(2, "a")}, {200, over, "close"}, 12152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->script("/V1/MD", c.md);
    service_->script("/V1/PD/*", c.pd);
    EXPECT_EQ(submit(), c.code) << last_message_;
    if (c.code != 0) {
      EXPECT_NE(last_message_.find("longer than 1048576 bytes"), std::string::npos);
    }
  }
}

TEST_F(Submission, ASettingsFileThatCannotBeReadIsReportedNotTakenForUnconfigured) {
  const std::string settings = dir_.native("Support.ini");
  const std::string services =
      "[Services]\nSupportCaseService=127.0.0.1:" + std::to_string(service_->https_port()) +
      "\nCaFile=" + service_->ca_file() + "\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    int code;
    const char* why;
  } cases[] = {
      {"over the 1 MiB cap",
       [&] { std::ofstream(settings) << services << std::string(1 << 20, ';') << "\n"; }, 223,
       "larger than the 1 MiB"},
      {"a FIFO",
       [&] {
         std::filesystem::remove(settings);
         ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
       },
       5, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(submit(), c.code) << last_message_;
    EXPECT_NE(last_message_.find("The settings file \"" + settings + "\" cannot be read: "),
              std::string::npos)
        << last_message_;
    EXPECT_NE(last_message_.find(c.why), std::string::npos) << last_message_;
    EXPECT_FALSE(description_left());
  }
  EXPECT_EQ(service_->records().size(), 0u);
}

// Heavy: over 4 GiB through TLS on loopback (sparse, so no disk is used).
TEST_F(Submission, APackageOver4GiBIsAnnouncedWithItsExactLengthAndStreamedWhole) {
  const std::uint64_t size = (std::uint64_t{4} << 30) + 4099;
  std::filesystem::resize_file(package_, size);
  // Not a stall test: a loaded machine may pause either end for more than the
  // fixture's one second while 4 GiB pass through TLS.
  use_stall_limit(std::chrono::seconds(60));
  service_->script("/V1/MD", {200, entry(2, "\x01")});
  ASSERT_EQ(submit(), 0) << last_message_;
  const auto records = service_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[1].chunked);
  EXPECT_TRUE(records[1].has_header("Content-Length"));
  EXPECT_EQ(records[1].length, size);
  // sha256sum's digest of this package (the fixture's 300,000 bytes of
  // mt19937_64(7), then zeros), fixed as its content is: reading 4 GiB once
  // more through sha256sum in every run would only repeat it.
  EXPECT_EQ(records[1].sha256, "0301bb0f4a8e97ffd31654554768d33541ca409b3f14220ec8fdb3f389153348");
}

TEST_F(Submission, AServiceGivenAsAnIpv6AddressGetsTheCaseAndThePackage) {
  if (const std::string why = ServiceStandIn::ipv6_unavailable(); !why.empty()) GTEST_SKIP() << why;
  service_ = std::make_unique<ServiceStandIn>(ServiceStandIn::Options{.ipv6 = true});
  service_->script("/V1/MD", {200, entry(2, "\x0a\xff")});
  configure("[::1]:" + std::to_string(service_->https_port()), service_->ca_file());
  ASSERT_EQ(submit(), 0) << last_message_;
  const auto records = service_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "/V1/MD");
  EXPECT_EQ(records[1].target, "/V1/PD/0aff");
  EXPECT_EQ(records[1].sha256, testing::sha256_of_file(package_));
}

// The refusal must be ours, not the system's OpenSSL policy: both sides run
// in processes whose configuration allows TLS 1.0.
TEST_F(Submission, ATls10OnlyServiceIsRefused) {
  std::ofstream(dir_.native("openssl.cnf"))
      << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
         "[sys]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n";
  const testing::ScopedEnv conf("OPENSSL_CONF", dir_.native("openssl.cnf"));
  ServiceStandIn::Options options;
  options.tls10_only = true;
  service_ = std::make_unique<ServiceStandIn>(options);
  service_->script("/V1/MD", {200, entry(2, "a")});
  configure("127.0.0.1:" + std::to_string(service_->https_port()), service_->ca_file());
  const auto result = testing::run_child(std::string(SUBMIT_PROGRAM_PATH) + " '" +
                                         dir_.native("Support.ini") + "' '" + package_ + "' 2>&1");
  ASSERT_FALSE(result.lines.empty());
  EXPECT_EQ(result.lines.back(), "12175");
  EXPECT_EQ(service_->records().size(), 0u);
}

}  // namespace
}  // namespace vrl
