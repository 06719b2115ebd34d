#include <gtest/gtest.h>

#include <fstream>

#include "core/exceptions.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "platform/host_paths.h"
#include "submission/submission.h"
#include "testing/netns.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

namespace vrl {
namespace {

// Resolution happens in a namespace whose resolver names a dead loopback
// address, so the query never leaves it.
TEST(SubmissionIsolated, AnUnresolvableHostGives12007) {
  testing::TempFolder dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.native());
  const platform::scoped_host_paths paths(platform::current_host_paths()
                                              ->with_registry_root(dir.native("registry"))
                                              .with_folder_prefix(dir.native("root")));
  std::ofstream(dir.native("Support.ini"))
      << "[Services]\nSupportCaseService=cases.unresolvable.invalid\n";
  std::ofstream(dir.native("package.zip")) << "PK";
  const testing::IsolatedRun run = testing::run_in_private_network([&] {
    platform::set_services_settings_file(dir.path("Support.ini"));
    try {
      submit_support_package(dir.path("package.zip"), L"a@b.example", nullptr);
    } catch (const exceptions::error& e) {
      return e.code() == 12007 ? 0 : 2;
    }
    return 3;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// The proxy variables name a proxy whose name resolves nowhere (the
// namespace's resolver is a dead loopback address, so the query never
// leaves it): the failure is the proxy's, named by its host, not the
// service's, whatever the proxy's scheme.
TEST(SubmissionIsolated, AnUnresolvableProxyIsNamedAsTheCause) {
  testing::TempFolder dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.native());
  const platform::scoped_host_paths paths(platform::current_host_paths()
                                              ->with_registry_root(dir.native("registry"))
                                              .with_folder_prefix(dir.native("root")));
  std::ofstream(dir.native("Support.ini")) << "[Services]\nSupportCaseService=127.0.0.1:9\n";
  std::ofstream(dir.native("package.zip")) << "PK";
  const struct {
    const char* variable;
    const char* proxy;
    const char* shown;  // as the message ends naming it
  } cases[] = {
      {"https_proxy", "http://proxy.invalid:3128", "http://proxy.invalid:3128"},
      {"https_proxy", "socks5h://ann:pw@proxy.invalid:1080",
       "socks5h://ann:***@proxy.invalid:1080"},
      {"ALL_PROXY", "socks5://proxy.invalid:1080", "socks5://proxy.invalid:1080"},
      {"https_proxy", "socks4://proxy.invalid:1080", "socks4://proxy.invalid:1080"},
      {"https_proxy", "socks4a://proxy.invalid:1080", "socks4a://proxy.invalid:1080"},
      {"HTTPS_PROXY", "SOCKS5H://proxy.invalid:1080", "SOCKS5H://proxy.invalid:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    const testing::IsolatedRun run = testing::run_in_private_network([&] {
      ::setenv(c.variable, c.proxy, 1);
      platform::set_services_settings_file(dir.path("Support.ini"));
      try {
        submit_support_package(dir.path("package.zip"), L"a@b.example", nullptr);
      } catch (const upload_error& e) {
        if (e.code() != 12007) return 2;
        if (e.failure().why != upload_failure::cause::proxy_not_resolved) return 3;
        if (e.failure().proxy_host != "proxy.invalid") return 4;
        return std::string(e.what()).ends_with(std::string("(proxy ") + c.shown + ")") ? 0 : 5;
      } catch (const exceptions::error&) {
        return 6;
      }
      return 7;
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

// The system's CA folder trusts the stand-in (bound over /etc/ssl/certs in a
// mount namespace of the child's own): a CA file naming another authority
// must still fail the exchange, since it replaces the system's authorities.
TEST(SubmissionIsolated, ACaFileReplacesTheSystemsAuthorities) {
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  testing::ServiceStandIn service;
  service.script("/V1/MD", {200, std::string("\x12\x05\x08\x02\x12\x01\x61", 7)});
  const std::string certs = service.system_ca_folder();
  testing::TempFolder dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.native());
  const platform::scoped_host_paths paths(platform::current_host_paths()
                                              ->with_registry_root(dir.native("registry"))
                                              .with_folder_prefix(dir.native("root")));
  std::ofstream(dir.native("package.zip")) << "PK";
  const auto submit = [&](const std::string& ca_line) {
    std::ofstream(dir.native("Support.ini"))
        << "[Services]\nSupportCaseService=127.0.0.1:" << service.https_port() << "\n"
        << ca_line;
    try {
      submit_support_package(dir.path("package.zip"), L"a@b.example", nullptr);
    } catch (const exceptions::error& e) {
      return e.code();
    }
    return 0;
  };
  const testing::IsolatedRun run = testing::run_in_private_mounts(
      [&] { return testing::bind_mount(certs, "/etc/ssl/certs"); },
      [&] {
        platform::set_services_settings_file(dir.path("Support.ini"));
        // Without a CA file the system's folder is what lets it through.
        if (submit("") != 0) return 2;
        if (submit("CaFile=" + service.other_ca_file() + "\n") != 12175) return 3;
        return 0;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(service.records().size(), 2u) << "the metadata and package of the first submission";
}

// A SOCKS proxy that takes addresses only (socks4, socks5) leaves the
// service's name to this machine, whose resolver (a dead loopback address in
// the namespace, so the query never leaves it) cannot resolve it: the
// service's name is what failed, here, and the proxy was never asked. One
// that takes names (socks4a) is asked, and its refusal is its own.
TEST(SubmissionIsolated, AServiceNameASocksProxyLeavesToThisMachineIsNotTheProxysFailure) {
  testing::TempFolder dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.native());
  const platform::scoped_host_paths paths(platform::current_host_paths()
                                              ->with_registry_root(dir.native("registry"))
                                              .with_folder_prefix(dir.native("root")));
  std::ofstream(dir.native("Support.ini"))
      << "[Services]\nSupportCaseService=cases.unresolvable.invalid\n";
  std::ofstream(dir.native("package.zip")) << "PK";
  const struct {
    const char* scheme;
    int code;
    upload_failure::cause why;
    const char* asked;  // what the proxy was asked; empty: nothing
  } cases[] = {
      {"socks4", 12007, upload_failure::cause::service_not_resolved, ""},
      {"socks5", 12007, upload_failure::cause::service_not_resolved, ""},
      {"socks4a", 12004, upload_failure::cause::proxy_failed,
       "SOCKS4A cases.unresolvable.invalid:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const testing::IsolatedRun run = testing::run_in_private_network([&] {
      // The namespace's own loopback: the proxy stands in it.
      const testing::ProxyStandIn proxy;
      ::setenv("https_proxy", proxy.url(c.scheme).c_str(), 1);
      platform::set_services_settings_file(dir.path("Support.ini"));
      try {
        submit_support_package(dir.path("package.zip"), L"a@b.example", nullptr);
      } catch (const upload_error& e) {
        if (e.code() != c.code) return 2;
        if (e.failure().why != c.why) return 3;
        if (e.failure().proxy_host != "127.0.0.1") return 4;
        const std::vector<std::string> asked = proxy.requests();
        return (asked.empty() ? std::string() : asked.front()) == c.asked ? 0 : 5;
      } catch (const exceptions::error&) {
        return 6;
      }
      return 7;
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

// An https:// proxy whose certificate the system trusts (the stand-ins'
// authority bound over /etc/ssl/certs in a mount namespace of the child's
// own) carries the upload; a service certificate the CA file of the settings
// does not trust is then the service's failure, not the proxy's.
TEST(SubmissionIsolated, AServiceCertificateBehindATrustedHttpsProxyIsTheServicesFailure) {
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  testing::ServiceStandIn service;
  service.script("/V1/MD", {200, std::string("\x12\x05\x08\x02\x12\x01\x61", 7)});
  const std::string certs = service.system_ca_folder();
  const testing::ProxyStandIn proxy({.answer = testing::ProxyStandIn::Answer::tunnel,
                                     .certificate = service.certificate_file(),
                                     .key = service.key_file()});
  testing::TempFolder dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.native());
  const platform::scoped_host_paths paths(platform::current_host_paths()
                                              ->with_registry_root(dir.native("registry"))
                                              .with_folder_prefix(dir.native("root")));
  std::ofstream(dir.native("package.zip")) << "PK";
  const auto submit = [&](const std::string& ca_file, upload_failure& failure) {
    std::ofstream(dir.native("Support.ini"))
        << "[Services]\nSupportCaseService=127.0.0.1:" << service.https_port()
        << "\nCaFile=" << ca_file << "\n";
    try {
      submit_support_package(dir.path("package.zip"), L"a@b.example", nullptr);
    } catch (const upload_error& e) {
      failure = e.failure();
      return e.code();
    } catch (const exceptions::error& e) {
      return e.code();
    }
    return 0;
  };
  const testing::IsolatedRun run = testing::run_in_private_mounts(
      [&] { return testing::bind_mount(certs, "/etc/ssl/certs"); },
      [&] {
        ::setenv("https_proxy", proxy.url("https").c_str(), 1);
        platform::set_services_settings_file(dir.path("Support.ini"));
        upload_failure failure;
        if (submit(service.ca_file(), failure) != 0) return 2;
        if (submit(service.other_ca_file(), failure) != 12175) return 3;
        return failure.why == upload_failure::cause::other ? 0 : 4;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(service.records().size(), 2u) << "the metadata and package of the first submission";
  const std::vector<std::string> asked = proxy.requests();
  ASSERT_EQ(asked.size(), 3u);
  for (const std::string& a : asked) EXPECT_TRUE(a.starts_with("CONNECT 127.0.0.1:")) << a;
}

}  // namespace
}  // namespace vrl
