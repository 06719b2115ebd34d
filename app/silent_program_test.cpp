// The program itself in silent mode, end to end: its own process without a
// display, temporary XDG folders, registry store and system folders, the
// services' loopback stand-in, and a fixture collection plan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/application.h"
#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/ini_lock_holder.h"
#include "testing/proxy_secrets.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

extern char** environ;

namespace vrl {
namespace {

using testing::ServiceStandIn;
using testing::TempFolder;

constexpr const char* kDescription = "It \"hangs\" at C:\\start, 100%";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int exitCode = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

class SilentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"config", "data", "home", "tmp", "reports", "registry", "root"})
      dir_.mkdir(folder);
  }

  void Configure(const std::string& common, const std::string& services) {
    dir_.write("config/Support.ini", "[Common]\n" + common + "[Services]\n" + services);
  }
  void UseStandIn(const std::string& common) {
    Configure(common, "SupportCaseService=127.0.0.1:" + std::to_string(service_->https_port()) +
                          "\nCaFile=" + service_->ca_file() + "\nUsageCollector=127.0.0.1:" +
                          std::to_string(service_->http_port()) + "\nUsageProperty=UA-TEST\n");
  }
  void StartStandIn() {
    if (const std::string why = ServiceStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    service_ = std::make_unique<ServiceStandIn>();
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = {
        "HOME=" + dir_.native("home"),
        "XDG_CONFIG_HOME=" + dir_.native("config"),
        "XDG_DATA_HOME=" + (dataHome_.empty() ? dir_.native("data") : dataHome_),
        "TMPDIR=" + dir_.native("tmp"),
        "VRL_REGISTRY_ROOT=" + dir_.native("registry"),
        "VRL_FOLDER_PREFIX=" + dir_.native("root"),
        "PATH=/usr/bin:/bin",
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    env.insert(env.end(), proxyEnv_.begin(), proxyEnv_.end());
    return env;  // no DISPLAY, no proxy but a test's own
  }

  // With `closedStdout` standard output is a pipe whose reader is gone.
  pid_t Start(std::vector<std::string> args, bool closedStdout = false) const {
    args.insert(args.begin(), program_);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = Environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipeEnds[2] = {-1, -1};
    if (closedStdout) {
      if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
      ::close(pipeEnds[0]);
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, dir_.native("stdout").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, dir_.native("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    return rc == 0 ? pid : -1;
  }
  Outcome Wait(pid_t pid) const {
    Outcome outcome;
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return outcome;
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.out = ReadFile(dir_.native("stdout"));
    outcome.err = ReadFile(dir_.native("stderr"));
    return outcome;
  }
  Outcome Run(std::vector<std::string> args) const { return Wait(Start(std::move(args))); }
  // Wait() for a program that must end within `bound`; it is killed when it
  // has not, and `ended` says which.
  Outcome WaitWithin(pid_t pid, std::chrono::seconds bound, bool& ended) const {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd exit{fd, POLLIN, 0};
    ended = fd >= 0 && ::poll(&exit, 1, static_cast<int>(bound.count() * 1000)) == 1;
    if (fd >= 0) ::close(fd);
    if (!ended) ::kill(pid, SIGKILL);
    return Wait(pid);
  }
  std::vector<std::string> SilentArgs() const {
    return {"-silent",    "-email",      "a@b.example",         "-description",
            kDescription, "-reportpath", dir_.native("reports")};
  }

  // The packages in the reports folder.
  std::vector<std::string> Packages() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir_.native("reports")))
      // A package still being written, or left by a run that ended, too.
      if (e.path().extension() == ".zip" ||
          e.path().filename().string().starts_with("CaddiwexPackage-"))
        found.push_back(e.path().string());
    return found;
  }
  static std::string Line(const std::string& err, const std::string& prefix) {
    const std::size_t at = err.find(prefix);
    if (at == std::string::npos) return {};
    const std::size_t start = at + prefix.size();
    return err.substr(start, err.find('\n', start) - start);
  }
  // The targets of the usage events received, as "action/label".
  std::vector<std::string> UsageEvents() const {
    std::vector<std::string> events;
    for (const auto& r : service_->records()) {
      if (r.target.rfind("/collect?", 0) != 0) continue;
      const std::size_t ea = r.target.find("&ea=");
      const std::size_t el = r.target.find("&el=");
      const std::size_t ev = r.target.find("&ev=");
      events.push_back(r.target.substr(ea + 4, el - ea - 4) + "/" +
                       r.target.substr(el + 4, ev - el - 4));
    }
    return events;
  }

  TempFolder dir_;
  const char* program_ = CADDIWEX_TEST_PROGRAM_PATH;
  std::vector<std::string> proxyEnv_;  // "name=value" of the proxy variables a test sets
  std::string dataHome_;               // empty: the test's "data"
  std::unique_ptr<ServiceStandIn> service_;
};

TEST_F(SilentProgram, UploadsThePackageAndPrintsItsFileId) {
  StartStandIn();
  service_->script("/V1/MD", {200, std::string("\x12\x07\x08\x02\x12\x03\x0a\xff\x01", 9)});
  UseStandIn("");
  const Outcome outcome = Run(SilentArgs());
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Support file was uploaded\n");

  const std::vector<std::string> packages = Packages();
  ASSERT_EQ(packages.size(), 1u) << outcome.err;
  const std::string package = packages[0];
  const std::string name = std::filesystem::path(package).filename().string();
  EXPECT_EQ(Line(outcome.err, "Package: "), package);
  EXPECT_EQ(Line(outcome.err, "File ID: "), name.substr(14, 5));

  EXPECT_EQ(testing::run_child("unzip -tq '" + package + "' >/dev/null 2>&1; echo $?").lines,
            std::vector<std::string>{"0"});
  testing::run_child("unzip -p '" + package + "' info/comment.txt > '" + dir_.native("comment") +
                     "'");
  // A byte-order mark, then the text in UTF-8.
  EXPECT_EQ(ReadFile(dir_.native("comment")),
            std::string("\xEF\xBB\xBF"
                        "email: a@b.example\r\nticket: \r\ncomment: ") +
                kDescription);

  const auto records = service_->records();
  std::vector<std::string> targets;
  for (const auto& r : records) targets.push_back(r.target);
  const auto md = std::find(targets.begin(), targets.end(), "/V1/MD");
  const auto pd = std::find(targets.begin(), targets.end(), "/V1/PD/0aff01");
  ASSERT_NE(md, targets.end());
  ASSERT_NE(pd, targets.end());
  EXPECT_NE(records[md - targets.begin()].head.find(name), std::string::npos)
      << "package_id is the package's file name";
  EXPECT_EQ(records[pd - targets.begin()].sha256, testing::sha256_of_file(package));
  EXPECT_EQ(UsageEvents(),
            (std::vector<std::string>{"GeneratingPackage/Start", "UploadingPackage/Start",
                                      "UploadingPackage/End%20(success)",
                                      "GeneratingPackage/End%20(success)"}));
}

// The program takes the proxy its environment names as libcurl would (an
// empty variable is unset), and standard error says what the proxy or the
// service answered when the upload fails; the service gets nothing then.
TEST_F(SilentProgram, TheProxyOfTheEnvironmentIsTakenAndWhatItAnsweredIsSaid) {
  StartStandIn();
  UseStandIn("");
  const std::string goAhead("\x12\x07\x08\x02\x12\x03\x0a\xff\x01", 9);
  struct Case {
    const char* name;
    testing::ProxyStandIn::Options proxy;
    std::vector<std::string> env;  // "{P}": the proxy's port
    int status;                    // of the reply to the case's description
    int exitCode;
    std::string error;  // "{P}" as above; empty: none
    const char* asked;  // what the proxy was asked first; null: nothing
    std::size_t posts;  // that reached the service: none through a failing proxy
  } cases[] = {
      {"an empty https_proxy, then HTTPS_PROXY asking for credentials",
       {.status = 407, .headers = {"Proxy-Authenticate: Basic realm=\"corp\""}},
       {"https_proxy=", "HTTPS_PROXY=http://127.0.0.1:{P}"},
       200,
       2,
       "Error 12030: CONNECT tunnel failed, response 407",
       "CONNECT 127.0.0.1:",
       0},
      {"https:// for a plain HTTP proxy",
       {},
       {"https_proxy=https://127.0.0.1:{P}"},
       200,
       2,
       "Error 12175: ",
       "TLS",
       0},
      {"a proxy setting that cannot be read",
       {},
       {"https_proxy=http://127.0.0.1:{P}x"},
       200,
       2,
       "Error 12007: Unsupported proxy syntax in 'http://127.0.0.1:{P}x'",
       nullptr,
       0},
      {"a SOCKS proxy that cannot reach the service",
       {},
       {"all_proxy=socks5://127.0.0.1:{P}"},
       200,
       2,
       "Error 12004: Can't complete SOCKS5 connection",
       "SOCKS5 127.0.0.1:",
       0},
      {"an empty no_proxy, then NO_PROXY naming the service",
       {},
       {"https_proxy=http://127.0.0.1:{P}", "no_proxy=", "NO_PROXY=localhost,127.0.0.1"},
       200,
       0,
       "",
       nullptr,
       2},
      {"a 503 to the case's description",
       {},
       {},
       503,
       2,
       "Error 12152: The support-case service answered 503 to /V1/MD",
       nullptr,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : Packages()) std::filesystem::remove(p);
    service_->script("/V1/MD", {c.status, c.status == 200 ? goAhead : "busy"});
    const testing::ProxyStandIn proxy(c.proxy);
    proxyEnv_.clear();
    for (const std::string& e : c.env) proxyEnv_.push_back(proxy.filled(e));
    const std::size_t before = service_->records().size();
    const Outcome outcome = Run(SilentArgs());
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    if (c.error.empty()) {
      EXPECT_EQ(outcome.err.find("Error "), std::string::npos) << outcome.err;
    } else {
      EXPECT_NE(outcome.err.find(proxy.filled(c.error)), std::string::npos) << outcome.err;
    }
    const std::vector<std::string> asked = proxy.requests();
    EXPECT_TRUE(c.asked == nullptr ? asked.empty()
                                   : !asked.empty() && asked.front().starts_with(c.asked))
        << asked.size() << " asked, the first: " << (asked.empty() ? "" : asked.front());
    std::size_t posts = 0;
    const auto records = service_->records();
    for (std::size_t i = before; i < records.size(); ++i)
      posts += records[i].target.starts_with("/V1/") ? 1 : 0;
    EXPECT_EQ(posts, c.posts);
  }
  proxyEnv_.clear();
}

// Whether `text` holds the proxy's password: as UTF-8, as UTF-16LE (the
// package's xmltree.xml), percent-encoded, or in base64 at any of the three
// places a group of three bytes may start (those of its forms long enough
// not to stand in a text by chance).
bool HoldsProxyPassword(const std::string& text) {
  const std::string secret = testing::kProxyPassword;
  std::vector<std::string> forms = {secret, {}, {}, {}};
  for (const char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    forms[1] += std::string{c, '\0'};
    forms[2] += {'%', "0123456789ABCDEF"[byte >> 4], "0123456789ABCDEF"[byte & 15]};
    forms[3] += {'%', "0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]};
  }
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t start = 0; start < 3; ++start) {
    std::string base64;
    for (std::size_t at = start; at + 3 <= secret.size(); at += 3) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(secret[at + i]); };
      const unsigned group = byte(0) << 16 | byte(1) << 8 | byte(2);
      for (const int shift : {18, 12, 6, 0}) base64 += digits[(group >> shift) & 63];
    }
    if (base64.size() >= 8) forms.push_back(base64);
  }
  for (const std::string& form : forms) {
    if (text.find(form) != std::string::npos) return true;
  }
  return false;
}

// A proxy setting with a password that libcurl cannot read, or with a
// token in a query that it reads after an "@", fails each run's upload:
// neither standard output nor standard error, the log, the package (whose
// log holds the earlier runs' failures), nor the usage events hold the
// secret, and the package of the next run, uploaded without a proxy,
// reaches the service without it.
TEST_F(SilentProgram, AProxyPasswordIsInNoOutputLogPackageOrUpload) {
  StartStandIn();
  UseStandIn("");
  service_->script("/V1/MD", {200, std::string("\x12\x07\x08\x02\x12\x03\x0a\xff\x01", 9)});
  const std::string port = std::to_string(testing::closed_loopback_port());
  const std::string log = dir_.native("data/VorelSupport/Caddiwex.log");
  // Every entry of a package, unpacked.
  const auto unpacked = [this](const std::string& package) {
    testing::run_child("unzip -p '" + package + "' > '" + dir_.native("unpacked") + "'");
    return ReadFile(dir_.native("unpacked"));
  };
  std::vector<testing::SecretProxy> secrets(std::begin(testing::kSecretProxies),
                                            std::end(testing::kSecretProxies));
  // libcurl goes to this one's closed port.
  secrets.push_back({"an @ in the query after the port",
                     "http://127.0.0.1:{P}/?user=ann@corp&token=S3cret", "http://127.0.0.1:***"});
  for (const testing::SecretProxy& secret : secrets) {
    SCOPED_TRACE(secret.what);
    for (const std::string& p : Packages()) std::filesystem::remove(p);
    proxyEnv_ = {"https_proxy=" + testing::WithPort(secret.value, port)};
    const std::size_t before = service_->records().size();
    const Outcome outcome = Run(SilentArgs());
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    const std::string shown = testing::WithPort(secret.shown, port).substr(0, 50);
    EXPECT_NE(outcome.err.find(shown), std::string::npos) << outcome.err;
    EXPECT_FALSE(HoldsProxyPassword(outcome.err)) << outcome.err;
    EXPECT_FALSE(HoldsProxyPassword(outcome.out)) << outcome.out;
    EXPECT_NE(ReadFile(log).find(shown), std::string::npos);
    EXPECT_FALSE(HoldsProxyPassword(ReadFile(log)));
    ASSERT_EQ(Packages().size(), 1u) << outcome.err;
    EXPECT_FALSE(HoldsProxyPassword(unpacked(Packages()[0])));
    const auto records = service_->records();
    EXPECT_EQ(records.size(), before + 4) << "the usage events alone";
    for (std::size_t i = before; i < records.size(); ++i)
      EXPECT_FALSE(HoldsProxyPassword(records[i].target + records[i].head)) << records[i].target;
  }
  // Without the proxy, the next package goes to the service: the log it
  // holds tells of the failures above, without the password.
  proxyEnv_.clear();
  for (const std::string& p : Packages()) std::filesystem::remove(p);
  const Outcome outcome = Run(SilentArgs());
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  ASSERT_EQ(Packages().size(), 1u);
  const std::string package = Packages()[0];
  std::string received;
  for (const auto& r : service_->records()) {
    if (r.target == "/V1/PD/0aff01") received = r.sha256;
  }
  EXPECT_EQ(received, testing::sha256_of_file(package)) << "the package the service received";
  const std::string content = unpacked(package);
  EXPECT_NE(content.find("Unsupported proxy syntax in 'http://ann:***@"), std::string::npos);
  EXPECT_FALSE(HoldsProxyPassword(content));
}

// Every entry of section "Services" that names a host holds a login, or a
// token in a query or fragment, in the shapes a user may write them: where
// a refused value is quoted (standard error, the log, the package's ping
// and trace-route reports) the password and the query or fragment are
// hidden, and nothing the program writes or sends holds them. So with a CA
// file named by a login and a query, which every upload quotes when it
// cannot be used; one named by a path is named whole, whatever the names of
// its folders hold. The next run's package, whose log tells of the
// refusals, reaches the service without them.
TEST_F(SilentProgram, ASettingsPasswordIsInNoOutputLogPackageOrUpload) {
  program_ = CADDIWEX_SETTINGS_PROGRAM_PATH;
  StartStandIn();
  service_->script("/V1/MD", {200, std::string("\x12\x07\x08\x02\x12\x03\x0a\xff\x01", 9)});
  const std::string log = dir_.native("data/VorelSupport/Caddiwex.log");
  const auto entry = [this](const std::string& package, const std::string& name) {
    testing::run_child("unzip -p '" + package + "' " + name + " > '" + dir_.native("unpacked") +
                       "'");
    return ReadFile(dir_.native("unpacked"));
  };
  // The password is the proxies' (testing::kProxyPassword).
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {
      {"ann:S3cret@127.0.0.1:1", "ann:***@127.0.0.1:1"},
      {"https://ann:S3cret@127.0.0.1:1/V1", "https://ann:***@127.0.0.1:1/V1"},
      {"ann:S3cret/#1@x@127.0.0.1", "ann:***@127.0.0.1"},
      {"https://127.0.0.1:1/v2/info?token=S3cret", "https://127.0.0.1:1/v2/info?***"},
      {"127.0.0.1:1/?key=S3cret", "127.0.0.1:1/?***"},
      {"127.0.0.1?S3cret", "127.0.0.1?***"},
      {"127.0.0.1/#S3cret", "127.0.0.1/#***"},
      // A ":" may start a password that the "@" ends, or a port (an empty
      // one too) before a query or fragment: both go.
      {"https://svc.example.test:443/v2/info?email=ann@example.test&token=S3cret",
       "https://svc.example.test:***"},
      {"127.0.0.1:1/#x@S3cret", "127.0.0.1:***"},
      {"127.0.0.1:7/?e=a@b&k=S3cret", "127.0.0.1:***"},
      {"https://127.0.0.1:/?user=ann@corp&token=S3cret", "https://127.0.0.1:***"},
  };
  const auto withLogins = [](const std::string& value) {
    std::string services;
    for (const char* key :
         {"IpInfo", "PingHost", "PingHostVelquist", "TraceRouteHost", "ConnectivityCheck",
          "PacketResponder", "IPv4EchoTarget1", "IPv6EchoTarget1", "WebSite", "PrivacyPolicyKyo"})
      services += std::string(key) + "=" + value + "\n";
    return services;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const std::string& p : Packages()) std::filesystem::remove(p);
    Configure("", withLogins(c.value) + "SupportCaseService=" + c.value + "\nUsageCollector=" +
                      c.value + "\nCaFile=" + service_->ca_file() + "\nUsageProperty=UA-TEST\n");
    const std::size_t before = service_->records().size();
    const Outcome outcome = Run(SilentArgs());
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    const std::string quoted = std::string("'") + c.shown + "'";
    EXPECT_NE(outcome.err.find("SupportCaseService is not a host[:port]: " + quoted),
              std::string::npos)
        << outcome.err;
    EXPECT_FALSE(HoldsProxyPassword(outcome.err + outcome.out)) << outcome.err;
    EXPECT_NE(ReadFile(log).find(std::string("The IpInfo setting \"") + c.shown + "\""),
              std::string::npos);
    EXPECT_FALSE(HoldsProxyPassword(ReadFile(log)));
    ASSERT_EQ(Packages().size(), 1u) << outcome.err;
    const std::string package = Packages()[0];
    for (const char* report : {"health/Ping.txt", "health/TraceRoute.txt"}) {
      EXPECT_NE(entry(package, report).find(std::string("\"") + c.shown + "\""), std::string::npos)
          << report;
    }
    EXPECT_FALSE(HoldsProxyPassword(entry(package, "")));
    EXPECT_EQ(service_->records().size(), before) << "nothing goes to a host with a login";
  }
  // A CA file that cannot be used fails the upload, which quotes it.
  const std::string caFile = "https://ann:S3cret@ca.example.test/ca.pem?S3cret";
  const std::string caShown = "https://ann:***@ca.example.test/ca.pem?***";
  const std::string caPath = dir_.native("certs#1") + "/ca.pem";
  for (const auto& [ca, shown] : {std::pair{caFile, caShown}, std::pair{caPath, caPath}}) {
    SCOPED_TRACE(ca);
    for (const std::string& p : Packages()) std::filesystem::remove(p);
    Configure("", "SupportCaseService=127.0.0.1:" + std::to_string(service_->https_port()) +
                      "\nCaFile=" + ca + "\nUsageCollector=127.0.0.1:" +
                      std::to_string(service_->http_port()) + "\nUsageProperty=UA-TEST\n");
    const std::size_t before = service_->records().size();
    const Outcome outcome = Run(SilentArgs());
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    EXPECT_NE(outcome.err.find("Error 12175: error setting certificate file: " + shown + " ("),
              std::string::npos)
        << outcome.err;
    EXPECT_FALSE(HoldsProxyPassword(outcome.err + outcome.out)) << outcome.err;
    EXPECT_NE(ReadFile(log).find(shown + " ("), std::string::npos);
    EXPECT_FALSE(HoldsProxyPassword(ReadFile(log)));
    ASSERT_EQ(Packages().size(), 1u) << outcome.err;
    EXPECT_FALSE(HoldsProxyPassword(entry(Packages()[0], "")));
    const auto records = service_->records();
    for (std::size_t i = before; i < records.size(); ++i)
      EXPECT_FALSE(HoldsProxyPassword(records[i].target + records[i].head)) << records[i].target;
  }
  // With the stand-in's service the package goes: the log it holds quotes
  // the refused services and the CA file without their secrets.
  for (const std::string& p : Packages()) std::filesystem::remove(p);
  Configure("", withLogins(cases[0].value) + "SupportCaseService=127.0.0.1:" +
                    std::to_string(service_->https_port()) + "\nCaFile=" + service_->ca_file() +
                    "\nUsageCollector=127.0.0.1:" + std::to_string(service_->http_port()) +
                    "\nUsageProperty=UA-TEST\n");
  const Outcome outcome = Run(SilentArgs());
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  ASSERT_EQ(Packages().size(), 1u);
  const std::string package = Packages()[0];
  std::string received;
  for (const auto& r : service_->records()) {
    EXPECT_FALSE(HoldsProxyPassword(r.target + r.head)) << r.target;
    if (r.target == "/V1/PD/0aff01") received = r.sha256;
  }
  EXPECT_EQ(received, testing::sha256_of_file(package)) << "the package the service received";
  const std::string content = entry(package, "");
  for (const auto& c : cases) {
    EXPECT_NE(
        content.find(std::string("SupportCaseService is not a host[:port]: '") + c.shown + "'"),
        std::string::npos)
        << c.shown;
  }
  for (const std::string& shown : {caShown, caPath})
    EXPECT_NE(content.find("error setting certificate file: " + shown + " ("), std::string::npos)
        << shown;
  EXPECT_FALSE(HoldsProxyPassword(content));
  EXPECT_FALSE(HoldsProxyPassword(outcome.err + outcome.out)) << outcome.err;
}

// The files the command line names are silent mode's attachments: one
// that cannot be taken is named on standard error beside the package, and
// the result and the exit code stay those of the package's making.
TEST_F(SilentProgram, ExtraLogPathsThatGiveNothingAreNamedOnStandardError) {
  Configure("", "SupportCaseService=\n");
  dir_.write("logs/app.log", "log");
  std::vector<std::string> args = SilentArgs();
  for (const std::string& path :
       {dir_.native("logs/app.log"), dir_.native("logs/gone.log"), dir_.native("nowhere/*.log")}) {
    args.push_back("-addlogpath");
    args.push_back(path);
  }
  const Outcome outcome = Run(args);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Support file was created\n");
  ASSERT_EQ(Packages().size(), 1u) << outcome.err;
  EXPECT_EQ(Line(outcome.err, "Package: "), Packages()[0]);
  EXPECT_NE(outcome.err.find("Left out of the support file: Attachment \"" +
                             dir_.native("logs/gone.log") + "\": the file does not exist\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("Left out of the support file: Attachment \"" +
                             dir_.native("nowhere/*.log") + "\": the file does not exist\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.err.find("app.log\""), std::string::npos) << outcome.err;
  const std::string listing = dir_.native("listing");
  testing::run_child("unzip -Z1 '" + Packages()[0] + "' > '" + listing + "'");
  EXPECT_NE(ReadFile(listing).find(dir_.native("logs/app.log").substr(1)), std::string::npos);
}

// The log is a few lines short of its limit when the run starts, so it
// moves to ".old" during the run: the package holds the lines from before
// that as "Caddiwex.log.old" and the rest as "Caddiwex.log".
TEST_F(SilentProgram, ALogThatReachesItsLimitDuringTheRunGoesInWhole) {
  Configure("", "SupportCaseService=\n");
  std::string earlier = "\xEF\xBB\xBF";
  while (earlier.size() < (4u << 20) - 512) earlier += "an earlier run's line\r\n";
  dir_.write("data/VorelSupport/Caddiwex.log", earlier);
  const Outcome outcome = Run(SilentArgs());
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  ASSERT_EQ(Packages().size(), 1u) << outcome.err;
  const std::string package = Packages()[0];
  const auto entry = [&](const std::string& name) {
    std::string text;
    for (const std::string& line :
         testing::run_child("unzip -p '" + package + "' " + name + " 2>/dev/null").lines)
      text += line + "\n";
    return text;
  };
  const std::string before = entry("Caddiwex.log.old");
  const std::string after = entry("Caddiwex.log");
  const std::size_t planted = before.rfind("an earlier run's line");
  ASSERT_NE(planted, std::string::npos);
  // The run's first lines, before the log moved.
  EXPECT_NE(before.find("Caddiwex ", planted), std::string::npos) << before.substr(planted);
  EXPECT_NE((before + after).find("Start generating support package"), std::string::npos);
  EXPECT_NE(after.find("End generating support package"), std::string::npos);
}

TEST_F(SilentProgram, FailuresKeepOrDropThePackageAndSayWhy) {
  StartStandIn();
  struct Case {
    const char* name;
    std::string common;
    std::string services;  // empty: the stand-in's
    std::string reply;     // of /V1/MD
    bool missingReportFolder;
    int exitCode;
    std::string out;
    bool packageKept;
    std::string errorLine;  // stderr holds it
    bool connects;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // A settings file over the 1 MiB a reader takes, its services those of
  // the stand-in: none of its entries can be read.
  const std::string oversized = "; " + std::string(1 << 20, '-') + "\n";
  const Case cases[] = {
      {"a settings file that cannot be read", oversized, "", "", false, 2,
       "Upload of support file failed\n", true,
       "The settings file \"" + dir_.native("config/Support.ini") +
           "\" cannot be read: it is larger than the 1 MiB a settings file may have.",
       false},
      {"connection refused", "", "SupportCaseService=" + closed + "\n", "", false, 2,
       "Upload of support file failed\n", true, "Error ", false},
      {"status 1 from the service", "", "", std::string("\x12\x04\x08\x01\x12\x00", 6), false, 2,
       "Upload of support file failed\n", true, "Error 12152: ", true},
      {"a missing report folder", "", "", "", true, 1,
       "Cannot generate support file, error code: 3\n", false, "Error 3: ", false},
      {"AutoSend off", "AutoSend=0\n", "", "", false, 0, "Support file was created\n", true, "",
       false},
      {"no service configured", "", "SupportCaseService=\n", "", false, 0,
       "Support file was created\n", true, "SupportCaseService", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : Packages()) std::filesystem::remove(p);
    const std::size_t before = service_->records().size();
    service_->script("/V1/MD", {200, c.reply});
    if (c.services.empty())
      UseStandIn(c.common);
    else
      Configure(c.common, c.services);
    std::vector<std::string> args = SilentArgs();
    if (c.missingReportFolder) args.back() = dir_.native("reports/missing");
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(Packages().size(), c.packageKept ? 1u : 0u);
    if (c.packageKept) {
      EXPECT_EQ(Line(outcome.err, "Package: "), Packages()[0]);
    }
    if (!c.errorLine.empty()) {
      EXPECT_NE(outcome.err.find(c.errorLine), std::string::npos) << outcome.err;
    }
    if (c.services.empty()) {
      EXPECT_EQ(outcome.err.find("No host is configured"), std::string::npos) << outcome.err;
    }
    bool connected = false;
    const auto records = service_->records();
    for (std::size_t i = before; i < records.size(); ++i)
      connected = connected || records[i].target.rfind("/V1/", 0) == 0;
    EXPECT_EQ(connected, c.connects);
  }
}

// A script that closed the job's standard output early costs the job
// neither its end, nor its standard-error lines, nor its exit code.
TEST_F(SilentProgram, AClosedStandardOutputEndsNeitherTheJobNorItsStandardError) {
  Configure("AutoSend=0\n", "");
  struct Case {
    const char* name;
    bool missingReportFolder;
    int exitCode;
    std::string errorLine;
    bool packageKept;
  };
  const Case cases[] = {
      {"a package made", false, 0, "Package: ", true},
      {"a missing report folder", true, 1, "Error 3: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : Packages()) std::filesystem::remove(p);
    std::vector<std::string> args = SilentArgs();
    if (c.missingReportFolder) args.back() = dir_.native("reports/missing");
    const Outcome outcome = Wait(Start(args, true));
    EXPECT_EQ(outcome.signal, 0) << "a write to the closed pipe ended the process";
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_NE(outcome.err.find(c.errorLine), std::string::npos) << outcome.err;
    EXPECT_EQ(Packages().size(), c.packageKept ? 1u : 0u);
    if (c.packageKept) {
      EXPECT_EQ(Line(outcome.err, "Package: "), Packages()[0]);
    }
  }
}

// SIGTERM, and SIGHUP as a closed terminal sends it, cancel a collection
// under way: no package, no half-made file and no run folder stay, and the
// log says why the run ended.
TEST_F(SilentProgram, ACancelSignalDuringCollectionCancelsAndLeavesNothing) {
  Configure("AutoSend=0\n", "");
  // A large UI log keeps the collection busy long after the package file
  // appears under its temporary name (the UI-resources step adds it; silent
  // mode always runs that step).
  const std::string uiLog = dir_.native("config/VOREL Software/Vorel/log/cef_log.txt");
  std::filesystem::create_directories(std::filesystem::path(uiLog).parent_path());
  {
    std::ofstream big(uiLog, std::ios::binary);
    big.seekp(256L << 20);
    big << 'x';
  }
  const std::string log = dir_.native("data/VorelSupport/Caddiwex.log");
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    std::filesystem::remove(log);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir_.native("reports").c_str(), IN_CREATE), 0);
    const pid_t pid = Start(SilentArgs());
    ASSERT_GT(pid, 0);
    bool created = false;
    pollfd fd{watch, POLLIN, 0};
    while (!created && ::poll(&fd, 1, 60000) == 1) {
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name).starts_with("CaddiwexPackage-"))
          created = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(watch);
    ::kill(pid, signal);
    const Outcome outcome = Wait(pid);
    ASSERT_TRUE(created) << outcome.err;
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_EQ(outcome.signal, 0) << "the signal cancels the job instead of killing the process";
    EXPECT_EQ(outcome.out, "Operation aborted by user.\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.native("reports")));
    EXPECT_NE(
        ReadFile(log).find(std::string("SIG") + ::sigabbrev_np(signal) + ": the job is cancelled"),
        std::string::npos);
  }
}

TEST_F(SilentProgram, SigtermEndsTheUploadInEveryPhaseAndKeepsThePackage) {
  StartStandIn();
  testing::SilentService mute(testing::SilentService::Kind::never_answers);
  struct Case {
    const char* name;
    ServiceStandIn::Reply md;
    bool muteService;  // the service never answers its TLS handshake
  } cases[] = {
      {"a metadata reply that does not come", {200, "", "length", 600000}, false},
      {"a metadata reply that trickles", {200, std::string(3600, 'x'), "trickle"}, false},
      {"a TLS handshake that is never answered", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : Packages()) std::filesystem::remove(p);
    const std::size_t before = service_->records().size();
    service_->script("/V1/MD", c.md);
    UseStandIn("");
    if (c.muteService) {
      Configure("", "SupportCaseService=127.0.0.1:" + std::to_string(mute.port()) +
                        "\nCaFile=" + service_->ca_file() + "\n");
    }
    const pid_t pid = Start(SilentArgs());
    ASSERT_GT(pid, 0);
    // The collection comes first; the signal waits for the phase.
    const bool reached =
        c.muteService ? mute.wait_reached(std::chrono::seconds(120))
                      : service_->wait_for_request("/V1/MD", std::chrono::seconds(120), before);
    ::kill(pid, SIGTERM);
    // The program's own limits would end the exchange after 30 s at the
    // soonest (a trickle never): this bound only tells a cancel from them.
    bool ended = false;
    const Outcome outcome = WaitWithin(pid, std::chrono::seconds(20), ended);
    ASSERT_TRUE(reached) << outcome.err;
    EXPECT_TRUE(ended) << "the signal did not end the upload";
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    EXPECT_EQ(Packages().size(), 1u);
    const auto records = service_->records();
    for (std::size_t i = before; i < records.size(); ++i)
      EXPECT_NE(records[i].target.rfind("/V1/PD/", 0), 0u) << "a package posted after the cancel";
  }
}

// Whether the process has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ignored;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
  }
  return false;
}

TEST_F(SilentProgram, SigtermEndsTheJobWhileAnotherProgramHoldsTheSettingsFileLocked) {
  Configure("", "");
  // The installer's lock while it rewrites the file, from a process of its own.
  const std::string settings = dir_.native("config/Support.ini");
  std::optional<testing::IniLockHolder> installer;
  installer.emplace(settings, true);
  ASSERT_TRUE(installer->locked());
  const pid_t pid = Start(SilentArgs());
  ASSERT_GT(pid, 0);
  // The job waits for the lock with the file open.
  bool waiting = false;
  for (int i = 0; i < 12000 && !(waiting = HasOpen(pid, settings)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGTERM);
  // Waited out one by one, the job's reads of the file take 5 s each, 25 s
  // with this plan: this bound only tells a cancel from that.
  bool ended = false;
  const Outcome outcome = WaitWithin(pid, std::chrono::seconds(15), ended);
  installer.reset();
  EXPECT_TRUE(waiting) << outcome.err;
  EXPECT_TRUE(ended) << "the signal did not end the waits for the lock";
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.out, "Operation aborted by user.\n") << outcome.err;
  EXPECT_TRUE(Packages().empty());
}

TEST_F(SilentProgram, AWorkFolderThatCannotBeMadeIsNamedWithTheSystemsReason) {
  Configure("", "");
  dir_.write("file", "");
  dataHome_ = dir_.native("file/share");
  const Outcome outcome = Run({"-silent"});
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_NE(outcome.err.find(": Cannot make the work folder \"" + dataHome_ +
                             "/VorelSupport\": Not a directory.\n"),
            std::string::npos)
      << outcome.err;
}

TEST_F(SilentProgram, WithoutSilentTheProgramSaysTheWizardIsMissing) {
  Configure("", "");
  const Outcome outcome = Run({"-email", "a@b.example"});
  EXPECT_EQ(outcome.exitCode, kNoWizardExitCode);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("\"-silent\""), std::string::npos) << outcome.err;
  EXPECT_TRUE(Packages().empty());
}

}  // namespace
}  // namespace vrl
