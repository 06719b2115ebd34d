#include "app/silent_mode.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>

#include "app/cmd_line_args.h"
#include "app/settings.h"
#include "app/testing/fake_job_backend.h"
#include "app/testing/left_out_names.h"
#include "core/files/file_handle.h"
#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "platform/error_messages.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "submission/submission.h"
#include "testing/proxy_secrets.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

namespace vrl {
namespace {

using testing::FakeBackend;
using testing::TempFolder;

TEST(SilentMode, ArgumentsReachTheCommandLineParserIntact) {
  const std::vector<std::string> values = {
      "two  blanks",
      "a \"quoted\" word",
      "C:\\trailing\\",
      "\\\\\"",
      "\xff\xfe not UTF-8",
      "",
      "tab\there",
      "-silent",
      "ends with \\\\\"\\\\",
      "\xc3\xa9t\xc3\xa9",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::string program = "/opt/my tools/caddiwex";
    const char* argv[] = {program.c_str(), "-ReportPath", value.c_str(), "-addlogpath",
                          value.c_str(),   "-email",      value.c_str(), "-silent"};
    CmdLineArgs args;
    args.parse(CommandLineOfArgv(8, argv));
    EXPECT_EQ(files::native_path(args.reportPath()), value);
    ASSERT_EQ(args.addLogPaths().size(), 1u);
    EXPECT_EQ(args.addLogPaths()[0], unicode::path_to_wide(value));
    EXPECT_EQ(args.email(), unicode::path_to_wide(value));
    EXPECT_TRUE(args.silent());
  }
}

class SilentReportTest : public ::testing::Test {
 protected:
  SilentReportTest() {
    SetSettingsFile(dir_.path("config/Support.ini"));
    dir_.write("config/Support.ini", "[Common]\n");
  }
  ~SilentReportTest() override { SetSettingsFile({}); }

  SupportJobConfig Config() const {
    SupportJobConfig config;
    config.brandName = L"Vorel";
    config.localAppData = dir_.path("data");
    config.silent = true;
    return config;
  }

  TempFolder dir_;
};

TEST_F(SilentReportTest, OutputAndExitCodeFollowTheOutcome) {
  struct Case {
    const char* name;
    std::uint32_t generate;
    std::deque<int> attempts;
    bool configured;
    bool autoSend;
    std::string out;
    int exitCode;
    bool package;
    bool fileId;
    std::string error;  // the failure line's start; empty: none
    // The engine's, of a failed generation.
    std::optional<platform::path_failure> failure = {};
  };
  const Case cases[] = {
      {"uploaded", 0, {0}, true, true, "Support file was uploaded\n", 0, true, true, ""},
      {"upload refused",
       0,
       {12029, 12029},
       true,
       true,
       "Upload of support file failed\n",
       2,
       true,
       false,
       "Error 12029: refused"},
      {"AutoSend off", 0, {}, true, false, "Support file was created\n", 0, true, false, ""},
      {"no service", 0, {}, false, true, "Support file was created\n", 0, true, false, ""},
      {"archive not creatable",
       575,
       {},
       true,
       true,
       "Cannot generate support file, error code: 575\n",
       1,
       false,
       false,
       "Error 575: "},
      {"no private folder for the run",
       575,
       {},
       true,
       true,
       "Cannot generate support file, error code: 575\n",
       1,
       false,
       false,
       "Error 575: The temporary folder '/media/stick/tmp' is not private\n",
       platform::path_failure{platform::path_failure::sentence::temporary_not_private,
                              "/media/stick/tmp"}},
      {"generation cancelled",
       995,
       {},
       true,
       true,
       "Operation aborted by user.\n",
       1,
       false,
       false,
       "Error 995: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("config/Support.ini", c.autoSend ? "[Common]\n" : "[Common]\nAutoSend=0\n");
    FakeBackend backend;
    backend.generateResult = c.generate;
    backend.failure = c.failure;
    backend.attempts = c.attempts;
    backend.configured = c.configured;
    SupportJob job(Config(), backend);
    const SilentReport report = MakeSilentReport(job, job.Run({}));
    EXPECT_EQ(report.out, c.out);
    EXPECT_EQ(report.exitCode, c.exitCode);
    const std::string packageLine = "Package: " + files::native_path(job.packagePath()) + "\n";
    EXPECT_EQ(report.err.find(packageLine) != std::string::npos, c.package) << report.err;
    EXPECT_EQ(report.err.find("File ID: " + to_utf8(job.fileId()) + "\n") != std::string::npos,
              c.fileId)
        << report.err;
    EXPECT_EQ(report.err.find("SupportCaseService") != std::string::npos, !c.configured)
        << report.err;
    if (c.error.empty())
      EXPECT_EQ(report.err.find("Error "), std::string::npos) << report.err;
    else
      EXPECT_NE(report.err.find(c.error), std::string::npos) << report.err;
  }
}

// Where memory runs short for the report, the result line still comes, and
// one line says why the others are missing: the same for every outcome,
// with the exit code of a failure that kept the package or made none.
TEST_F(SilentReportTest, AReportThatMemoryCutsShortStillGivesTheResultAndSaysWhy) {
  const struct {
    const char* name;
    std::uint32_t result;
    UiState state;
    bool kept;
    std::string out;
    int exitCode;
  } cases[] = {
      {"created", 0, UiState::Generating, true, "Support file was created\n", 2},
      {"uploaded", 0, UiState::Uploading, true, "Support file was uploaded\n", 2},
      {"upload refused", 12029, UiState::Uploading, true, "Upload of support file failed\n", 2},
      {"cancelled", 995, UiState::Generating, false, "Operation aborted by user.\n", 1},
      {"before the job", 8, UiState::Idle, false, "Cannot generate support file, error code: 8\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::unique_fd out(
        ::open(dir_.native("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const platform::unique_fd err(
        ::open(dir_.native("err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out && err);
    EXPECT_EQ(PrintSilentReportShortOfMemory(c.result, c.state, c.kept, out.get(), err.get()),
              c.exitCode);
    EXPECT_EQ(testing::read_file(dir_.native("out")), c.out);
    EXPECT_EQ(testing::read_file(dir_.native("err")),
              "Error 8: Not enough memory resources are available to process this command.\n");
  }
}

// The silent job and its report with every allocation refused from the
// n-th on, for every n from the job's start to the report's end, as
// SQLite's malloc tests sweep theirs (app/testing/silent_job_program.cpp):
// the run ends by itself with its result line, says that memory ran short,
// and keeps a package exactly where its exit code says so; the same from
// the package's making on where the package is no longer under its name
// (1006). Each case sweeps every other point of one variant, so that the
// four run side by side.
struct SweepCase {
  const char* variant;  // "kept" or "moved"
  unsigned part;        // the points n with n % 2 == part
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.variant << c.part; }

class SilentJobShortOfMemory : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SilentJobShortOfMemory, WhereverAllocationsStartFailingTheRunEndsWithItsResultAndSaysWhy) {
  const std::regex resultLine(
      "(Support file was (created|uploaded)|Operation aborted by user\\.|Upload of support file "
      "failed|Cannot generate support file, error code: -?[0-9]+)\n");
  const char* const variant = GetParam().variant;
  const auto run = [&](const std::string& mode, TempFolder& folder) {
    for (const char* sub : {"config", "data", "reports"}) folder.mkdir(sub);
    return testing::run_child(std::string(APP_SILENT_JOB_PROGRAM_PATH) + " '" + folder.native() +
                              "' " + variant + " " + mode + " 2>'" + folder.native("err") + "'");
  };
  TempFolder counted;
  const testing::ChildResult count = run("count", counted);
  ASSERT_EQ(count.status, 0);
  ASSERT_EQ(count.lines.size(), 1u);
  unsigned long long start = 0;
  unsigned long long made = 0;
  unsigned long long end = 0;
  ASSERT_EQ(std::sscanf(count.lines[0].c_str(), "%llu %llu %llu", &start, &made, &end), 3);
  if (end == 0)
    GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
  ASSERT_TRUE(start < made && made < end);
  const unsigned long long first = std::string(variant) == "moved" ? made : start;
  for (unsigned long long from = first + 1; from <= end; ++from) {
    if (from % 2 != GetParam().part) continue;
    SCOPED_TRACE("allocations refused from the " + std::to_string(from) + ". on");
    TempFolder folder;
    const testing::ChildResult child = run(std::to_string(from), folder);
    const std::string err = testing::read_file(folder.native("err"));
    ASSERT_TRUE(WIFEXITED(child.status)) << err;
    const int exitCode = WEXITSTATUS(child.status);
    std::string out;
    for (const std::string& line : child.lines) out += line + "\n";
    EXPECT_TRUE(std::regex_match(out, resultLine)) << out << err;
    EXPECT_NE(err.find("memory"), std::string::npos) << err;
    std::size_t packages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.native("reports")))
      packages += entry.path().extension() == ".zip";
    EXPECT_EQ(packages, exitCode == 1 ? 0u : 1u) << "exit code " << exitCode << ": " << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SilentJobShortOfMemory,
                         ::testing::Values(SweepCase{"kept", 0}, SweepCase{"kept", 1},
                                           SweepCase{"moved", 0}, SweepCase{"moved", 1}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return std::string(info.param.variant) + std::to_string(info.param.part);
                         });

// What the package could not take is named on standard error beside the
// package, and changes neither the result nor the exit code.
TEST_F(SilentReportTest, WhatWasLeftOutIsNamedOnStandardError) {
  FakeBackend backend;
  backend.configured = false;
  backend.unadded = {{LeftOut::Kind::Attachment, L"/var/log/app/gone.log", 2},
                     {LeftOut::Kind::Attachment, L"/root/secret.log", 5}};
  SupportJob job(Config(), backend);
  const SilentReport report = MakeSilentReport(job, job.Run({}));
  EXPECT_EQ(report.out, "Support file was created\n");
  EXPECT_EQ(report.exitCode, 0);
  EXPECT_NE(report.err.find("Left out of the support file: Attachment \"/var/log/app/gone.log\": "
                            "the file does not exist\n"
                            "Left out of the support file: Attachment \"/root/secret.log\": the "
                            "file may not be read\n"),
            std::string::npos)
      << report.err;

  FakeBackend whole;
  SupportJob complete(Config(), whole);
  EXPECT_EQ(MakeSilentReport(complete, complete.Run({})).err.find("Left out"), std::string::npos);
}

// A name is printed as the program's text holds it, whatever its bytes: a
// byte that is no UTF-8 as one replacement mark, direction controls as
// they are (the wizard's list copies the same text).
TEST_F(SilentReportTest, ANameIsPrintedAsTextWhateverItsBytes) {
  FakeBackend backend;
  backend.configured = false;
  std::string lines;
  for (const testing::LeftOutName& name : testing::LeftOutNames()) {
    backend.unadded.push_back(
        {LeftOut::Kind::Attachment, unicode::path_to_wide(name.bytes), win::ERROR_FILE_NOT_FOUND});
    lines += "Left out of the support file: Attachment \"" + name.printed +
             "\": the file does not exist\n";
  }
  SupportJob job(Config(), backend);
  const SilentReport report = MakeSilentReport(job, job.Run({}));
  EXPECT_NE(report.err.find(lines), std::string::npos) << report.err;
  EXPECT_TRUE(unicode::is_valid_utf8(report.err));
}

// The line of `err` that starts with "Error ", whole; empty when none does.
std::string ErrorLine(const std::string& err) {
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end == std::string::npos ? end : end - at);
    if (line.starts_with("Error ")) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

// Each way a proxy or the service fails an upload, through the real
// submission to stand-ins on loopback: the job keeps the cause the page
// tells in its sentence, and silent mode's line keeps saying what libcurl
// and the service said, then names the party the page names: the proxy by
// its setting (a password in it hidden) where the proxy failed, else the
// service: a proxy's own name that does not resolve, whatever its scheme,
// and a login it refuses (a SOCKS 5 proxy's refusal, or an HTTP proxy's 407
// to the login it was given, a user name alone among them) are the proxy's,
// as is a SOCKS 5 proxy that asks for a login where none was given, and one
// that takes no way to log in the program offers, a login given or not; a
// setting whose host reads two ways is not used, and its sentence says how
// a password is written. A
// connection that breaks in the service's TLS handshake, whether reset there
// or ended by a proxy that carried it, is a broken connection, not a
// certificate's failure.
TEST_F(SilentReportTest, EachProxyOrServiceFailureIsToldByThePageAndSilentMode) {
  using Answer = testing::ProxyStandIn::Answer;
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  testing::ServiceStandIn service;
  // A service that resets the connection in its TLS handshake.
  const testing::ProxyStandIn resetting({.answer = Answer::reset});
  // The case's description is written in the run's private temporary
  // folder, which goes with the test's own.
  dir_.mkdir("tmp");
  const testing::ScopedEnv tmp("TMPDIR", dir_.native("tmp"));
  struct Case {
    const char* name;
    testing::ProxyStandIn::Options proxy;
    const char* variable;  // null: no proxy
    std::string value;     // "{P}": the proxy's port, "{S}": the service's
    testing::ServiceStandIn::Reply md;
    std::string page;  // "{P}" and "{S}" as above
    // The whole line, "{P}" and "{S}" as above; "{TLS}": libcurl's TLS
    // library and its version, which its words name.
    std::string silent;
    bool resets = false;  // the service is the one that resets its handshake
  } cases[] = {
      {"a proxy asking for credentials",
       {.status = 407, .headers = {"Proxy-Authenticate: Basic realm=\"corp\""}},
       "https_proxy",
       "http://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" asks for credentials (status 407).",
       "Error 12030: CONNECT tunnel failed, response 407 (proxy http://127.0.0.1:{P})"},
      {"a proxy refusing the login it was given",
       {.http_login = "ann:right"},
       "https_proxy",
       "http://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" refused the credentials it was given.",
       "Error 12030: CONNECT tunnel failed, response 407 (proxy http://ann:***@127.0.0.1:{P})"},
      {"a proxy refusing the login of a user name alone",
       {.http_login = "ann:right"},
       "https_proxy",
       "http://ann@127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" refused the credentials it was given.",
       "Error 12030: CONNECT tunnel failed, response 407 (proxy http://ann@127.0.0.1:{P})"},
      {"a SOCKS proxy whose name does not resolve",
       {},
       "ALL_PROXY",
       "socks5h://ann:" + std::string(testing::kProxyPassword) + "@" +
           testing::kUnresolvableProxyHost + ":1080",
       {},
       "The name of the proxy server \"" + std::string(testing::kUnresolvableProxyHost) +
           "\" could not be resolved.",
       "Error 12007: Could not resolve host: " + std::string(testing::kUnresolvableProxyHost) +
           " (proxy socks5h://ann:***@" + testing::kUnresolvableProxyHost + ":1080)"},
      {"a SOCKS proxy by an upper-case scheme whose name does not resolve",
       {},
       "https_proxy",
       "SOCKS5://" + std::string(testing::kUnresolvableProxyHost) + ":1080",
       {},
       "The name of the proxy server \"" + std::string(testing::kUnresolvableProxyHost) +
           "\" could not be resolved.",
       "Error 12007: Could not resolve host: " + std::string(testing::kUnresolvableProxyHost) +
           " (proxy SOCKS5://" + testing::kUnresolvableProxyHost + ":1080)"},
      {"a proxy answering 403",
       {.status = 403},
       "https_proxy",
       "http://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" did not connect to the support-case service (status 403).",
       "Error 12030: CONNECT tunnel failed, response 403 (proxy http://127.0.0.1:{P})"},
      {"a proxy answering 502",
       {.status = 502},
       "https_proxy",
       "http://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" did not connect to the support-case service (status 502).",
       "Error 12030: CONNECT tunnel failed, response 502 (proxy http://127.0.0.1:{P})"},
      {"https:// for a plain HTTP proxy",
       {},
       "https_proxy",
       "https://127.0.0.1:{P}",
       {},
       "No secure connection to the proxy server \"127.0.0.1\" could be set up: it did not "
       "answer as a TLS server.",
       "Error 12175: {TLS}: error:0A00010B:SSL routines::wrong version number (proxy "
       "https://127.0.0.1:{P})"},
      {"a proxy setting with a letter in its port",
       {},
       "https_proxy",
       "http://127.0.0.1:{P}x",
       {},
       "The proxy setting https_proxy cannot be read: \"http://127.0.0.1:{P}x\".",
       "Error 12007: Unsupported proxy syntax in 'http://127.0.0.1:{P}x' (proxy "
       "http://127.0.0.1:{P}x)"},
      {"a proxy setting whose password holds an @, then a #",
       {},
       "https_proxy",
       "http://ann:" + std::string(testing::kProxyPassword) +
           "@127.0.0.1:{P}#1@proxy.corp.test:3128",
       {},
       "The proxy setting https_proxy cannot be read: \"http://ann:***\". In a password, \"@\", "
       "\"#\", \"/\" and \"?\" are written as %40, %23, %2F and %3F.",
       "Error 12007: The proxy's value cannot be read: its host reads two ways. In a password, "
       "\"@\", \"#\", \"/\" and \"?\" are written as %40, %23, %2F and %3F (proxy "
       "http://ann:***)"},
      {"a proxy setting with a leading blank",
       {},
       "https_proxy",
       " http://127.0.0.1:{P}",
       {},
       "The proxy setting https_proxy cannot be read: \" http://127.0.0.1:{P}\".",
       "Error 12007: Unsupported proxy syntax in ' http://127.0.0.1:{P}' (proxy  "
       "http://127.0.0.1:{P})"},
      {"a SOCKS proxy that cannot reach the service",
       {},
       "https_proxy",
       "socks5://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" did not connect to the support-case service.",
       "Error 12004: Can't complete SOCKS5 connection to 127.0.0.1. (5) (proxy "
       "socks5://127.0.0.1:{P})"},
      {"a SOCKS 5 proxy that refuses the credentials",
       {.socks_login = true},
       "https_proxy",
       "socks5://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" refused the credentials it was given.",
       "Error 12004: User was rejected by the SOCKS5 server (1 1). (proxy "
       "socks5://ann:***@127.0.0.1:{P})"},
      {"a socks5h proxy that refuses the credentials",
       {.socks_login = true},
       "all_proxy",
       "socks5h://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" refused the credentials it was given.",
       "Error 12004: User was rejected by the SOCKS5 server (1 1). (proxy "
       "socks5h://ann:***@127.0.0.1:{P})"},
      {"a SOCKS 5 proxy that asks for a login none gave",
       {.socks_login = true},
       "https_proxy",
       "socks5://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" asks for credentials.",
       "Error 12004: No authentication method was acceptable. (proxy socks5://127.0.0.1:{P})"},
      {"a socks5h proxy that asks for a login none gave",
       {.socks_login = true},
       "all_proxy",
       "socks5h://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" asks for credentials.",
       "Error 12004: No authentication method was acceptable. (proxy socks5h://127.0.0.1:{P})"},
      {"a SOCKS 5 proxy that accepts no way to log in, a login given",
       {.socks_no_method = true},
       "https_proxy",
       "socks5://ann:" + std::string(testing::kProxyPassword) + "@127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" accepts none of the ways to log in that this program "
       "offers.",
       "Error 12004: No authentication method was acceptable. (proxy "
       "socks5://ann:***@127.0.0.1:{P})"},
      {"a socks5h proxy that picks GSSAPI",
       {.socks_method = 1},
       "all_proxy",
       "socks5h://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" accepts none of the ways to log in that this program "
       "offers.",
       "Error 12004: SOCKS5 GSSAPI per-message authentication is not supported. (proxy "
       "socks5h://127.0.0.1:{P})"},
      {"a proxy that never answers",
       {.answer = Answer::silent},
       "https_proxy",
       "http://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" did not answer in time.",
       "Error 12002: Proxy CONNECT aborted due to timeout (proxy http://127.0.0.1:{P})"},
      {"an https:// proxy that never answers its handshake",
       {.answer = Answer::silent},
       "https_proxy",
       "https://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" did not answer in time.",
       "Error 12002: SSL connection timeout (proxy https://127.0.0.1:{P})"},
      {"a proxy that resets the connection",
       {.answer = Answer::reset},
       "https_proxy",
       "http://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" broke off the connection.",
       "Error 12030: Recv failure: Connection reset by peer (proxy http://127.0.0.1:{P})"},
      {"an https:// proxy that resets its handshake",
       {.answer = Answer::reset},
       "https_proxy",
       "https://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" broke off the connection.",
       "Error 12030: Recv failure: Connection reset by peer (proxy https://127.0.0.1:{P})"},
      {"a SOCKS proxy that resets the connection",
       {.answer = Answer::reset},
       "https_proxy",
       "socks5h://127.0.0.1:{P}",
       {},
       "The proxy server \"127.0.0.1\" broke off the connection.",
       "Error 12004: Recv failure: Connection reset by peer (proxy socks5h://127.0.0.1:{P})"},
      {"an http:// setting that names the service's TLS port",
       {},
       "https_proxy",
       "http://127.0.0.1:{S}",
       {},
       "The proxy server \"127.0.0.1\" broke off the connection.",
       "Error 12030: Proxy CONNECT aborted (proxy http://127.0.0.1:{S})"},
      {"an https:// proxy whose certificate the system does not trust",
       {.certificate = service.certificate_file(), .key = service.key_file()},
       "https_proxy",
       "https://127.0.0.1:{P}",
       {},
       "No secure connection to the proxy server \"127.0.0.1\" could be made: its certificate "
       "could not be verified.",
       "Error 12175: SSL certificate problem: unable to get local issuer certificate (proxy "
       "https://127.0.0.1:{P})"},
      {"a service that resets its TLS handshake",
       {},
       nullptr,
       "",
       {},
       "The connection to the support-case service broke off.",
       "Error 12030: Recv failure: Connection reset by peer (127.0.0.1:{S})",
       true},
      {"a proxy's tunnel to a service that resets its TLS handshake",
       {.answer = Answer::tunnel},
       "https_proxy",
       "http://127.0.0.1:{P}",
       {},
       "The connection to the support-case service broke off.",
       "Error 12030: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 127.0.0.1:{S}  "
       "(127.0.0.1:{S})",
       true},
      {"a 500 to the case's description",
       {},
       nullptr,
       "",
       {500, "down"},
       "The support-case service failed (status 500); nothing was sent.",
       "Error 12152: The support-case service answered 500 to /V1/MD (127.0.0.1:{S})"},
      {"a 503 to the case's description",
       {},
       nullptr,
       "",
       {503, "busy"},
       "The support-case service failed (status 503); nothing was sent.",
       "Error 12152: The support-case service answered 503 to /V1/MD (127.0.0.1:{S})"},
      {"a refusal of the case's description",
       {},
       nullptr,
       "",
       {200, std::string("\x12\x04\x08\x01\x12\x00", 6)},
       "The support-case service refused the case's description; nothing was sent.",
       "Error 12152: the support-case service refused the case's description; nothing was sent "
       "(statuses 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string port = std::to_string(c.resets ? resetting.port() : service.https_port());
    dir_.write("config/Support.ini", "[Common]\n[Services]\nSupportCaseService=127.0.0.1:" + port +
                                         "\nCaFile=" + service.ca_file() + "\n");
    service.script("/V1/MD", c.md);
    // A silent proxy is given up on after a second.
    set_submission_limits_ForTesting(
        {std::chrono::milliseconds(c.proxy.answer == Answer::silent ? 1000 : 30000),
         std::chrono::seconds(30), std::chrono::milliseconds(0)});
    const testing::ProxyStandIn proxy(c.proxy);
    const auto filled = [&](const std::string& text) {
      std::string out = proxy.filled(text);
      for (const auto& [mark, with] :
           {std::pair<std::string, std::string>{"{S}", port},
            {"{TLS}", curl_version_info(CURLVERSION_NOW)->ssl_version}}) {
        for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at))
          out.replace(at, mark.size(), with);
      }
      return out;
    };
    const std::string value = filled(c.value);
    const testing::ScopedEnv variable(c.variable != nullptr ? c.variable : "https_proxy",
                                      c.variable != nullptr ? value.c_str() : nullptr);
    FakeBackend backend;
    backend.submit = [](const platform::held_file& package, upload_observer& observer) {
      submit_support_package(package, L"a@b.example", L"", &observer);
    };
    SupportJob job(Config(), backend);
    const std::uint32_t result = job.Run({});
    UploadFailure failure = job.uploadFailure();
    failure.code = result;
    EXPECT_EQ(to_utf8(FormatUploadFailure(failure,
                                          [](const wchar_t* text) { return std::wstring(text); })),
              filled(c.page));
    const SilentReport report = MakeSilentReport(job, result);
    EXPECT_EQ(report.out, "Upload of support file failed\n");
    EXPECT_EQ(ErrorLine(report.err), filled(c.silent)) << report.err;
    EXPECT_EQ(report.err.find(testing::kProxyPassword), std::string::npos) << report.err;
  }
  set_submission_limits_ForTesting(
      {std::chrono::milliseconds(60000), std::chrono::seconds(30), std::chrono::milliseconds(0)});
}

// A proxy setting with a password that libcurl cannot read, through the
// real submission: the page's sentence names the setting with the password
// hidden and the rest of it kept, and silent mode's report keeps libcurl's
// words without the password.
TEST_F(SilentReportTest, APasswordInAProxySettingIsInNeitherThePageNorTheReport) {
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  testing::ServiceStandIn service;
  dir_.mkdir("tmp");
  const testing::ScopedEnv tmp("TMPDIR", dir_.native("tmp"));
  dir_.write("config/Support.ini", "[Common]\n[Services]\nSupportCaseService=127.0.0.1:" +
                                       std::to_string(service.https_port()) +
                                       "\nCaFile=" + service.ca_file() + "\n");
  const std::string port = std::to_string(testing::closed_loopback_port());
  for (const testing::SecretProxy& secret : testing::kSecretProxies) {
    SCOPED_TRACE(secret.what);
    const testing::ScopedEnv variable("https_proxy", testing::WithPort(secret.value, port));
    FakeBackend backend;
    backend.submit = [](const platform::held_file& package, upload_observer& observer) {
      submit_support_package(package, L"a@b.example", L"", &observer);
    };
    SupportJob job(Config(), backend);
    const std::uint32_t result = job.Run({});
    UploadFailure failure = job.uploadFailure();
    failure.code = result;
    const std::string page = to_utf8(
        FormatUploadFailure(failure, [](const wchar_t* text) { return std::wstring(text); }));
    const std::string shown = testing::WithPort(secret.shown, port);
    // A long value keeps its ends on the page.
    EXPECT_TRUE(
        page.starts_with("The proxy setting https_proxy cannot be read: \"" + shown.substr(0, 50)))
        << page;
    EXPECT_EQ(page.find(testing::kProxyPassword), std::string::npos) << page;
    const SilentReport report = MakeSilentReport(job, result);
    EXPECT_NE(report.err.find("Error 120"), std::string::npos) << report.err;
    EXPECT_NE(report.err.find(shown.substr(0, 50)), std::string::npos) << report.err;
    EXPECT_EQ(report.err.find(testing::kProxyPassword), std::string::npos) << report.err;
    EXPECT_EQ(report.out.find(testing::kProxyPassword), std::string::npos) << report.out;
  }
}

TEST(CancelSignalWatcher, SigtermSigintAndSighupReachTheCallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          BlockCancelSignals();
          std::promise<int> seen;
          CancelSignalWatcher watcher([&](int s) { seen.set_value(s); });
          ::kill(::getpid(), signal);
          std::future<int> f = seen.get_future();
          if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ::_exit(3);
          ::_exit(f.get() == signal ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A run started to outlive its terminal (nohup: SIGHUP ignored) is not
// cancelled by a hangup; any other is.
TEST(CancelSignalWatcher, AHangupCancelsUnlessTheRunWasStartedToOutliveIt) {
  struct sigaction before {};
  ::sigaction(SIGHUP, nullptr, &before);
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "nohup" : "a terminal's");
    ::signal(SIGHUP, ignored ? SIG_IGN : SIG_DFL);
    const sigset_t cancel = CancelSignals();
    EXPECT_EQ(sigismember(&cancel, SIGHUP), ignored ? 0 : 1);
    EXPECT_EQ(sigismember(&cancel, SIGTERM), 1);
    EXPECT_EQ(sigismember(&cancel, SIGINT), 1);
  }
  ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace vrl
