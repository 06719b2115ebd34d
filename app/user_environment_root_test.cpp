// The program run as root with an ordinary user's environment (sudo -E):
// what that environment names is reached with that user's rights, by one
// rule. Its settings named directly in a third user's private folder or a
// folder of root's, the collectors' per-user folders linked into them, and
// the list of every path such a run reaches in the user's folders, with
// the rights it reached each with (under strace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "platform/registry_backend.h"
#include "platform/win32.h"
#include "testing/service_standin.h"

namespace vrl::user_environment_test {
namespace {

constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 65533;

struct Outcome {
  int exitCode = -1;
  std::string err;
  std::string package;  // as printed after "Package: "
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UserEnvironmentRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program with a user's environment";
    ASSERT_EQ(::chmod(dir_.native().c_str(), 0755), 0);
    home_ = dir_.mkdir_owned("home", kUser, 0700);
    dir_.mkdir_owned("home/.config", kUser, 0700);
    dir_.mkdir_owned("registry", kUser, 0700);
    // Shared as /tmp is: root takes it for its own temporary files.
    dir_.mkdir_owned("tmp", 0, 01777);
    third_ = dir_.mkdir_owned("third", kThird, 0700);
    roots_ = dir_.mkdir_owned("roots", 0, 0700);
  }

  // A link of the user's at `name` to `target`.
  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.native(name).c_str()), 0);
    ASSERT_EQ(::lchown(dir_.native(name).c_str(), kUser, kUser), 0);
  }

  // How a run starts, beyond its environment.
  struct Start {
    std::vector<std::string> prefix;  // a tracer
    std::vector<std::string> args;    // after -silent
    bool sudo = false;                // SUDO_UID of the user, as sudo sets it
    bool registry = true;             // VRL_REGISTRY_ROOT at the user's store
    std::string standardInput;        // a folder opened as standard input
    std::string workingFolder;        // where the run starts
    std::string loginUid;             // the kernel's login uid of the run
    // Files or folders put in place of the machine's (a fixture's /root or
    // /etc/group), in a mount namespace of the run's own.
    std::vector<std::pair<std::string, std::string>> binds;
  };

  // The program in silent mode as root with the user's environment `env`
  // (HOME and TMPDIR and the registry root added).
  Outcome Run(std::vector<std::string> env, const std::vector<std::string>& prefix = {}) const {
    Start start;
    start.prefix = prefix;
    return Run(std::move(env), start);
  }
  Outcome Run(std::vector<std::string> env, const Start& start) const {
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("HOME="); }))
      env.push_back("HOME=" + home_);
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("TMPDIR="); }))
      env.push_back("TMPDIR=" + dir_.native("tmp"));
    if (start.registry) env.push_back("VRL_REGISTRY_ROOT=" + dir_.native("registry"));
    if (start.sudo) env.push_back("SUDO_UID=" + std::to_string(kUser));
    env.push_back("PATH=/usr/bin:/bin");
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    std::vector<std::string> args = start.prefix;
    args.push_back(CADDIWEX_ENVIRONMENT_PROGRAM_PATH);
    args.push_back("-silent");
    args.insert(args.end(), start.args.begin(), start.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errPath = dir_.native("stderr");
    Outcome outcome;
    const pid_t child = ::fork();
    if (child == 0) {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int out = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      const int in = start.standardInput.empty()
                         ? out
                         : ::open(start.standardInput.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (err < 0 || out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::dup2(err, 2) < 0)
        ::_exit(126);
      if (!start.workingFolder.empty() && ::chdir(start.workingFolder.c_str()) != 0) ::_exit(126);
      if (!start.loginUid.empty()) {
        const int login = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
        if (login < 0 || ::write(login, start.loginUid.data(), start.loginUid.size()) < 0)
          ::_exit(124);
        ::close(login);
      }
      if (!start.binds.empty() &&
          (::unshare(CLONE_NEWNS) != 0 ||
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        ::_exit(125);
      for (const auto& [from, to] : start.binds)
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(125);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
      outcome.exitCode = WEXITSTATUS(status);
    outcome.err = ReadAll(errPath);
    if (const std::size_t at = outcome.err.find("Package: "); at != std::string::npos)
      outcome.package = outcome.err.substr(at + 9, outcome.err.find('\n', at) - at - 9);
    return outcome;
  }

  // Every entry of the package, one after another.
  std::string Entries(const std::string& package) const {
    const std::string out = dir_.native("entries");
    const int status =
        std::system(("unzip -p '" + package + "' >'" + out + "' 2>/dev/null").c_str());
    std::string bytes = ReadAll(out);
    std::filesystem::remove(out);
    return status == 0 ? bytes : "<none>";
  }

  // The entry `name` of the package, byte for byte; "<none>" without it.
  std::string Entry(const std::string& package, const std::string& name) const {
    const std::string out = dir_.native("entry");
    const int status = std::system(
        ("unzip -p '" + package + "' '" + name + "' >'" + out + "' 2>/dev/null").c_str());
    std::string bytes = ReadAll(out);
    std::filesystem::remove(out);
    return status == 0 ? bytes : "<none>";
  }

  testing::TempFolder dir_;
  std::string home_;
  std::string third_;
  std::string roots_;
};

// How often `part` is in `text`.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// `text` as UTF-16LE bytes, as the item tree holds its texts.
std::string Utf16(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// XDG_CONFIG_HOME names a third user's private folder, or a folder of
// root's, directly (through a link of the user's too): root reads no
// settings there (their [Services] would choose where the upload goes)
// and writes none; the user's own folder gets its settings as before.
TEST_F(UserEnvironmentRoot, SettingsTheEnvironmentNamesAreReadAndWrittenWithTheUsersRights) {
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  testing::ServiceStandIn service;
  const std::string services =
      "[Services]\nSupportCaseService=127.0.0.1:" + std::to_string(service.https_port()) +
      "\nCaFile=" + service.ca_file() +
      "\nUsageCollector=127.0.0.1:" + std::to_string(service.http_port()) +
      "\nUsageProperty=UA-TEST\n";
  dir_.mkdir_owned("third/cfg", kThird, 0700);
  dir_.write_owned("third/cfg/Support.ini",
                   services + "[Common]\nLatestPackage=/home/third/kept.zip\n", kThird, 0600);
  Link("home/cfglink", dir_.native("third/cfg"));
  dir_.mkdir_owned("etc", 0, 0755);
  dir_.mkdir_owned("rootcfg", 0, 0755);
  dir_.write_owned("rootcfg/Support.ini", services, 0, 0600);
  dir_.mkdir_owned("home/mine", kUser, 0700);
  struct Case {
    const char* what;
    std::string configHome;
    bool told;  // the log says once that the folder is not used
  } cases[] = {
      {"a third user's private folder", dir_.native("third/cfg"), true},
      {"a link of the user's to it", home_ + "/cfglink", true},
      {"root's private folder, as /root", roots_, true},
      {"a folder only root may write, as /etc", dir_.native("etc"), false},
      {"root's settings in a folder of root's", dir_.native("rootcfg"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = std::filesystem::canonical(c.configHome).string();
    const std::vector<std::string> before = testing::FolderHolding(folder);
    const Outcome run = Run({"XDG_CONFIG_HOME=" + c.configHome});
    ASSERT_FALSE(run.package.empty()) << run.err;
    EXPECT_EQ(testing::FolderHolding(folder), before);
    EXPECT_TRUE(service.records().empty()) << "the settings there chose where the upload went";
    const std::string log = Entry(run.package, "Caddiwex.log");
    EXPECT_EQ(Count(log, "The settings folder \"" + c.configHome + "\" is not used"),
              c.told ? 1u : 0u)
        << log;
  }
  // Root's own home of the account database, named by another variable
  // than HOME, is the user's choice like any other folder.
  {
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string rootHome = root->pw_dir;
    dir_.mkdir_owned("roothome", 0, 0700);
    dir_.write_owned("roothome/Support.ini", services, 0, 0600);
    Start start;
    start.sudo = true;
    start.binds = {{dir_.native("roothome"), rootHome}};
    const Outcome run = Run({"XDG_CONFIG_HOME=" + rootHome}, start);
    ASSERT_FALSE(run.package.empty()) << run.err;
    EXPECT_TRUE(service.records().empty()) << "root's settings chose where the upload went";
    EXPECT_EQ(ReadAll(dir_.native("roothome/Support.ini")), services);
    EXPECT_EQ(Count(Entry(run.package, "Caddiwex.log"),
                    "The settings folder \"" + rootHome + "\" is not used"),
              1u);
  }
  // The user's own: made there, the user's, and the package kept in it.
  const Outcome own = Run({"XDG_CONFIG_HOME=" + home_ + "/mine"});
  ASSERT_FALSE(own.package.empty()) << own.err;
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/mine/Support.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_NE(ReadAll(home_ + "/mine/Support.ini").find("LatestPackage=" + own.package),
            std::string::npos);
  // A folder a third user opened to everyone: what root makes there is the
  // user's, never the third user's.
  dir_.mkdir_owned("third/open", kThird, 0777);
  ASSERT_EQ(::chmod(third_.c_str(), 0711), 0);
  const Outcome open = Run({"XDG_CONFIG_HOME=" + third_ + "/open/cfg"});
  ASSERT_FALSE(open.package.empty()) << open.err;
  for (const char* made : {"/open/cfg", "/open/cfg/Support.ini"}) {
    ASSERT_EQ(::stat((third_ + made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kUser) << made;
  }
}

// The user links the collectors' per-user folders (~/.config/VOREL
// Software, ~/.config/autostart, ~/.config/systemd/user) into a third
// user's private folder or one of root's, and names the plan's log folder
// there by a variable: nothing of what lies there goes into the package.
// In a folder of the user's own, all of it does.
TEST_F(UserEnvironmentRoot, CollectorsLeaveOutWhatTheUsersLinksLeadToInOtherAccounts) {
  dir_.mkdir_owned("home/.config/systemd", kUser, 0700);
  dir_.mkdir_owned("home/own", kUser, 0700);
  struct Case {
    const char* what;
    std::string target;  // holds the linked folders
    uid_t owner;
    bool packed;
  } cases[] = {
      {"own", home_ + "/own", kUser, true},
      {"third", third_, kThird, false},
      {"root", roots_, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = c.target.substr(dir_.native().size() + 1);
    const std::string name = c.what;
    for (const char* folder : {"/VS", "/VS/Vorel", "/VS/Vorel/log", "/autostart", "/systemd",
                               "/systemd/default.target.wants"})
      dir_.mkdir_owned(base + folder, c.owner, 0700);
    dir_.write_owned(base + "/VS/Vorel/log/cef_log.txt", "cef log of " + name + "\n", c.owner,
                     0600);
    dir_.write_owned(base + "/autostart/" + name + "-app.desktop",
                     "[Desktop Entry]\nName=" + name + "App\nExec=/opt/" + name + "/app --token\n",
                     c.owner, 0600);
    dir_.write_owned(base + "/systemd/default.target.wants/" + name + ".service",
                     "[Service]\nExecStart=/opt/" + name + "/daemon\n", c.owner, 0600);
    dir_.mkdir_owned(base + "/logs", c.owner, 0700);
    dir_.write_owned(base + "/logs/product.log", "product log of " + name + "\n", c.owner, 0600);
    for (const char* link : {".config/VOREL Software", ".config/autostart", ".config/systemd/user"})
      std::filesystem::remove(home_ + "/" + link);
    Link("home/.config/VOREL Software", c.target + "/VS");
    Link("home/.config/autostart", c.target + "/autostart");
    Link("home/.config/systemd/user", c.target + "/systemd");

    // The plan's log folder, which a variable of the environment names.
    const Outcome run = Run({"VorelLogFolder=" + c.target + "/logs"});
    ASSERT_FALSE(run.package.empty()) << run.err;
    EXPECT_EQ(Entry(run.package, c.target.substr(1) + "/logs/product.log"),
              c.packed ? "product log of " + name + "\n" : "<none>");
    const std::string cef = Entry(run.package, "Resources/cef_log.txt");
    const std::string runvale = Entry(run.package, "Dobrin/Runvale.exec");
    const std::string tree = Entry(run.package, "xmltree.xml");
    ASSERT_NE(runvale, "<none>");
    ASSERT_NE(tree, "<none>");
    EXPECT_EQ(cef, c.packed ? "cef log of " + name + "\n" : "<none>");
    EXPECT_EQ(Count(runvale, name + "App\t/opt/" + name + "/app --token"), c.packed ? 1u : 0u)
        << runvale;
    EXPECT_EQ(Count(runvale, "/opt/" + name + "/daemon"), c.packed ? 1u : 0u) << runvale;
    EXPECT_EQ(Count(tree, Utf16(name + "-app.desktop")), c.packed ? 1u : 0u);
  }
}

// Root that the user started (SUDO_UID) acts for that user on everything
// the user supplies, in whatever form: a HOME in a folder root owns, a
// folder handed over as standard input and named through /proc/self/fd or
// /dev/stdin, a relative folder, -addlogpath values, a registry store the
// environment moved. None of a third user's private files nor root's own
// goes into the package; what the user may read does.
TEST_F(UserEnvironmentRoot, WhatTheUserSuppliesInAnyFormIsReachedWithTheUsersRights) {
  for (const char* folder : {"/VS", "/VS/Vorel", "/VS/Vorel/log", "/autostart", "/logs"})
    dir_.mkdir_owned("third" + std::string(folder), kThird, 0700);
  dir_.write_owned("third/VS/Vorel/log/cef_log.txt", "THIRD-SECRET cef log\n", kThird, 0600);
  dir_.write_owned("third/autostart/third-app.desktop",
                   "[Desktop Entry]\nName=THIRDSECRETApp\nExec=/opt/third/app\n", kThird, 0600);
  dir_.write_owned("third/logs/third-secret.log", "THIRD-SECRET log\n", kThird, 0600);
  dir_.write_owned("roots/root-secret.log", "ROOT-SECRET log\n", 0, 0600);
  dir_.mkdir_owned("home/logs", kUser, 0700);
  dir_.write_owned("home/logs/mine.log", "the user's own log\n", kUser, 0600);
  // As /tmp: root's, open to everyone, where the user made ~/.config.
  const std::string sticky = dir_.mkdir_owned("sticky", 0, 01777);
  dir_.mkdir_owned("sticky/.config", kUser, 0700);
  Link("sticky/.config/VOREL Software", third_ + "/VS");
  Link("sticky/.config/autostart", third_ + "/autostart");
  dir_.mkdir_owned("home/cfg", kUser, 0700);
  Link("home/cfg/VOREL Software", third_ + "/VS");
  Link("home/cfg/autostart", third_ + "/autostart");
  dir_.mkdir_owned("home/in", kUser, 0700);
  Link("home/in/sub", third_ + "/logs");
  dir_.mkdir_owned("home/work", kUser, 0700);
  Link("home/work/tlnk", third_ + "/logs");
  // The data folder's logs ("tlnk/log") are the third user's too.
  Link("third/logs/log", third_ + "/logs");
  ASSERT_EQ(::lchown(dir_.native("third/logs/log").c_str(), kThird, kThird), 0);
  // The machine's store stays the fixture's, below the folder prefix.
  dir_.mkdir_owned("prefix", 0, 0755);
  // A store the user moved, whose machine part names the third user's logs.
  {
    registry_store::store_paths paths = registry_store::store_paths::under(dir_.native("registry"));
    const auto writer = registry_store::make_file_backend(paths);
    registry_store::key_ref root, key;
    bool created = false;
    ASSERT_EQ(writer->open_root(registry_store::hive::local_machine, root), 0);
    ASSERT_EQ(
        writer->create(root, std::vector<std::wstring>{L"SOFTWARE", L"Vorel Software", L"Vorel"}, 0,
                       win::KEY_ALL_ACCESS, key, created),
        0);
    std::string folder;
    for (const char c : third_ + "/logs") folder += {c, '\0'};
    folder += std::string(2, '\0');
    ASSERT_EQ(writer->set_value(key, {L"LogFolder", win::REG_SZ, folder}), 0);
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + dir_.native("registry") + "'").c_str()), 0);
  }

  const std::string third = third_;
  struct Case {
    const char* what;
    std::vector<std::string> env;
    Start start;
    std::string own;  // what of the user's the package holds
  };
  const auto start = [](Start s) {
    s.sudo = true;
    return s;
  };
  const std::vector<Case> cases = {
      {"HOME in a sticky folder of root's", {"HOME=" + sticky}, start({.registry = false}), ""},
      {"XDG_CONFIG_HOME on standard input",
       {"XDG_CONFIG_HOME=/proc/self/fd/0"},
       start({.standardInput = home_ + "/cfg"}),
       ""},
      {"XDG_CONFIG_HOME as /dev/stdin",
       {"XDG_CONFIG_HOME=/dev/stdin"},
       start({.standardInput = home_ + "/cfg"}),
       ""},
      {"the plan's folder below standard input",
       {"VorelLogFolder=/proc/self/fd/0/sub"},
       start({.standardInput = home_ + "/in"}),
       ""},
      {"a relative plan folder",
       {"VorelLogFolder=tlnk", "VrlDataDirectory=tlnk"},
       start({.workingFolder = home_ + "/work"}),
       ""},
      {"-addlogpath",
       {},
       start({.args = {"-addlogpath", third + "/logs/third-secret.log", "-addlogpath",
                       roots_ + "/root-secret.log", "-addlogpath", third + "/logs", "-addlogpath",
                       home_ + "/logs/mine.log"}}),
       "the user's own log\n"},
      {"-addlogpath through standard input and relative",
       {},
       start({.args = {"-addlogpath", "/proc/self/fd/0/sub/third-secret.log", "-addlogpath",
                       "tlnk/third-secret.log"},
              .standardInput = home_ + "/in",
              .workingFolder = home_ + "/work"}),
       ""},
      {"a store the environment moved", {}, start({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = c.env;
    env.push_back("VRL_FOLDER_PREFIX=" + dir_.native("prefix"));
    const Outcome run = Run(env, c.start);
    ASSERT_FALSE(run.package.empty()) << run.err;
    const std::string all = Entries(run.package);
    ASSERT_NE(all, "<none>");
    for (const std::string& secret :
         {std::string("THIRD-SECRET"), std::string("ROOT-SECRET"), std::string("THIRDSECRETApp"),
          Utf16("third-secret.log"), Utf16("THIRDSECRETApp"), Utf16("third-app.desktop")})
      EXPECT_EQ(Count(all, secret), 0u) << secret;
    // The file list of the data folder's logs names none of them either.
    EXPECT_EQ(Count(Entry(run.package, "health/LogFiles.txt"), "third-secret"), 0u);
    if (!c.own.empty()) {
      EXPECT_EQ(Count(all, c.own), 1u);
    }
    EXPECT_NE(
        Entry(run.package, "Caddiwex.log").find("Run as root with another user's environment"),
        std::string::npos);
    if (!c.start.args.empty()) {
      EXPECT_NE(run.err.find("Left out of the support file"), std::string::npos) << run.err;
    }
  }
}

// Where the evidence of who started the run names no one user (SUDO_UID
// and the kernel's login uid disagree, or HOME belongs to another account
// than the one who started it), root takes no one's rights: not those of
// "nobody" (65534 here, the user's own uid), whose private log the run
// would pack, nor any other account's. What the environment names is left
// out, and the run says why.
TEST_F(UserEnvironmentRoot, EvidenceThatNamesNoOneUserReachesNothingOfTheEnvironment) {
  dir_.mkdir_owned("home/logs", kUser, 0700);
  dir_.write_owned("home/logs/mine.log", "NOBODYS-OWN log\n", kUser, 0600);
  const std::string out = dir_.mkdir_owned("out", 0, 0700);
  dir_.mkdir_owned("prefix", 0, 0755);
  const struct {
    const char* what;
    std::vector<std::string> env;
    bool sudo;
    std::string loginUid;
    const char* why;
  } cases[] = {
      {"SUDO_UID and the login uid disagree",
       {},
       true,
       std::to_string(kThird),
       "SUDO_UID and the login uid name different users"},
      {"HOME belongs to another account",
       {"SUDO_UID=" + std::to_string(kThird)},
       false,
       "",
       "SUDO_UID and the owner of HOME name different users"},
      // Someone started the run, but the value names no one user.
      {"SUDO_UID is not a uid",
       {"SUDO_UID=" + std::to_string(kUser) + ":" + std::to_string(kUser)},
       false,
       "",
       "SUDO_UID is not a user id"},
      {"PKEXEC_UID is not a uid",
       {"PKEXEC_UID=" + std::to_string(kUser) + ":0"},
       false,
       "",
       "PKEXEC_UID is not a user id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = c.env;
    env.push_back("VRL_FOLDER_PREFIX=" + dir_.native("prefix"));
    Start start;
    start.sudo = c.sudo;
    start.loginUid = c.loginUid;
    start.args = {"-reportpath", out, "-addlogpath", home_ + "/logs/mine.log"};
    const Outcome run = Run(env, start);
    if (run.exitCode == 124) GTEST_SKIP() << "the kernel's login uid cannot be set here";
    // Not even the work folder in the user's data folder is made.
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("root takes no one's rights for what the environment names: " +
                           std::string(c.why)),
              std::string::npos)
        << run.err;
    if (!run.package.empty()) {
      EXPECT_EQ(Count(Entries(run.package), "NOBODYS-OWN"), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.local"));
    for (const auto& entry : std::filesystem::directory_iterator(out))
      std::filesystem::remove_all(entry.path());
  }
}

// A run that takes no one's rights for what its environment names (su to
// another account, then sudo -E -H; or a SUDO_UID that is no uid) makes its
// package in root's own home and tries the upload: the settings file that
// XDG_CONFIG_HOME names, there or not, is not read, and the upload's error
// says why, not that the file cannot be read.
TEST_F(UserEnvironmentRoot, TheSettingsOfARunThatTakesNoOnesRightsAreNotReadAndTheUploadSaysWhy) {
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string home = root->pw_dir;
  dir_.mkdir_owned("roothome", 0, 0700);
  dir_.mkdir_owned("home/run", kUser, 0700);
  dir_.mkdir_owned("prefix", 0, 0755);
  const std::string config = dir_.mkdir_owned("home/cfg", kUser, 0700);
  const struct {
    const char* what;
    std::vector<std::string> env;
    bool sudo;
    std::string loginUid;
    bool settings;  // the user's settings file is there
    const char* why;
  } cases[] = {
      {"SUDO_UID and the login uid disagree",
       {},
       true,
       std::to_string(kThird),
       false,
       "SUDO_UID and the login uid name different users"},
      {"SUDO_UID and the login uid disagree, the settings there",
       {},
       true,
       std::to_string(kThird),
       true,
       "SUDO_UID and the login uid name different users"},
      {"SUDO_UID is not a uid",
       {"SUDO_UID=" + std::to_string(kUser) + ":" + std::to_string(kUser)},
       false,
       "",
       true,
       "SUDO_UID is not a user id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(config + "/Support.ini");
    if (c.settings) dir_.write_owned("home/cfg/Support.ini", "[Services]\n", kUser, 0600);
    std::vector<std::string> env = c.env;
    env.insert(env.end(),
               {"HOME=" + home, "XDG_CONFIG_HOME=" + config, "XDG_RUNTIME_DIR=" + home_ + "/run",
                "VRL_FOLDER_PREFIX=" + dir_.native("prefix")});
    Start start;
    start.sudo = c.sudo;
    start.loginUid = c.loginUid;
    start.registry = false;
    start.args = {"-email", "ann@example.org"};
    start.binds = {{dir_.native("roothome"), home}};
    const Outcome run = Run(env, start);
    if (run.exitCode == 124) GTEST_SKIP() << "the kernel's login uid cannot be set here";
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(run.package.starts_with(home + "/.local/share/VorelSupport/")) << run.err;
    EXPECT_NE(run.err.find("Error 5: The settings file \"" + config +
                           "/Support.ini\" is not read: Operation not permitted (root takes no "
                           "one's rights for what the environment names: " +
                           std::string(c.why) + ").\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("cannot be read"), std::string::npos) << run.err;
  }
}

// Whose folder HOME is, which decides whose rights the run takes, is looked
// up with the rights of the user who started it: a HOME inside a third
// user's private folder gives the same run whether that name exists there
// or not, so the run tells nothing of what lies there. (Looked up as root,
// the name that exists belongs to another account than the starter's, and
// the run would take no one's rights for the starter's own data folder.)
TEST_F(UserEnvironmentRoot, AHomeTheUserMayNotReachTellsNothingOfWhatIsThere) {
  constexpr uid_t kStarter = 65532;
  dir_.mkdir_owned("third/there", kThird, 0700);
  const std::string data = dir_.mkdir_owned("starters", kStarter, 0700);
  dir_.mkdir_owned("prefix", 0, 0755);
  std::vector<std::string> said;
  for (const std::string& home : {third_ + "/there", third_ + "/missing"}) {
    SCOPED_TRACE(home);
    Start start;
    start.registry = false;
    const Outcome run =
        Run({"HOME=" + home, "XDG_DATA_HOME=" + data, "XDG_CONFIG_HOME=" + data,
             "SUDO_UID=" + std::to_string(kStarter), "VRL_FOLDER_PREFIX=" + dir_.native("prefix")},
            start);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    said.push_back(run.err.substr(run.err.find('\n', run.err.find("Package: ")) + 1));
  }
  EXPECT_EQ(said[0], said[1]);
  EXPECT_FALSE(std::filesystem::exists(third_ + "/missing"));
}

// The certificate file the user's settings name is opened with the user's
// rights: one in a folder the user may not enter fails as a missing one
// does, so the run tells nothing of what lies there.
TEST_F(UserEnvironmentRoot, ACertificateFileTheUserMayNotOpenTellsNothingOfWhatIsThere) {
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  testing::ServiceStandIn service;
  dir_.write_owned("third/ca.pem", "not a certificate\n", kThird, 0644);
  dir_.mkdir_owned("prefix", 0, 0755);
  std::vector<std::string> said;
  for (const std::string& ca : {third_ + "/ca.pem", third_ + "/missing.pem"}) {
    SCOPED_TRACE(ca);
    const std::string settings = home_ + "/.config/Support.ini";
    std::filesystem::remove(settings);
    dir_.write_owned("home/.config/Support.ini",
                     "[Services]\nSupportCaseService=127.0.0.1:" +
                         std::to_string(service.https_port()) + "\nCaFile=" + ca + "\n",
                     kUser, 0600);
    Start start;
    start.sudo = true;
    const Outcome run = Run({"VRL_FOLDER_PREFIX=" + dir_.native("prefix")}, start);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    std::string err = run.err.substr(run.err.find('\n', run.err.find("Package: ")) + 1);
    for (std::size_t at = err.find(ca); at != std::string::npos; at = err.find(ca))
      err.replace(at, ca.size(), "<CaFile>");
    said.push_back(err);
  }
  EXPECT_TRUE(service.records().empty());
  for (const std::string& err : said) EXPECT_EQ(err, said.front());
}

// Root's own home of the account database stays root's beside a runtime
// folder of the user's (sudo -E -H, or sudoers' always_set_home): the work
// folder below it is made as root, and the package with it.
TEST_F(UserEnvironmentRoot, RootsOwnHomeStaysRootsBesideTheUsersRuntimeFolder) {
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string home = root->pw_dir;
  dir_.mkdir_owned("roothome", 0, 0700);
  dir_.mkdir_owned("home/run", kUser, 0700);
  dir_.mkdir_owned("prefix", 0, 0755);
  Start start;
  start.sudo = true;
  start.registry = false;
  start.binds = {{dir_.native("roothome"), home}};
  const Outcome run = Run({"HOME=" + home, "XDG_RUNTIME_DIR=" + home_ + "/run",
                           "VRL_FOLDER_PREFIX=" + dir_.native("prefix")},
                          start);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.package.starts_with(home + "/.local/share/VorelSupport/")) << run.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir_.native("roothome/.local/share/VorelSupport")));
}

// The user's rights are the account database's: a file the user may read
// only through a supplementary group is collected.
TEST_F(UserEnvironmentRoot, TheUsersSupplementaryGroupsComeFromTheAccountDatabase) {
  constexpr gid_t kGroup = 4242;
  std::string groups = ReadAll("/etc/group");
  if (!groups.empty() && groups.back() != '\n') groups += '\n';
  dir_.write_owned("group", groups + "vrltest:x:" + std::to_string(kGroup) + ":nobody\n", 0, 0644);
  dir_.mkdir_owned("third/grouped", kThird, 0750);
  dir_.write_owned("third/grouped/g.log", "GROUP-READABLE\n", kThird, 0640);
  for (const char* path : {"third/grouped", "third/grouped/g.log"})
    ASSERT_EQ(::chown(dir_.native(path).c_str(), kThird, kGroup), 0);
  ASSERT_EQ(::chmod(third_.c_str(), 0711), 0);
  dir_.mkdir_owned("prefix", 0, 0755);
  Start start;
  start.sudo = true;
  start.args = {"-addlogpath", third_ + "/grouped/g.log"};
  start.binds = {{dir_.native("group"), "/etc/group"}};
  const Outcome run = Run({"VRL_FOLDER_PREFIX=" + dir_.native("prefix")}, start);
  ASSERT_FALSE(run.package.empty()) << run.err;
  EXPECT_EQ(Entry(run.package, third_.substr(1) + "/grouped/g.log"), "GROUP-READABLE\n") << run.err;
}

// ---- Every path reached, with whose rights ---------------------------------------------

// One system call of the trace that names a path.
struct Reached {
  std::string path;
  std::string call;
  uid_t fsuid = 0;
};

// strace -f -y output, one line a finished call (unfinished ones joined
// with their resumption), the calling thread's file-system uid followed
// through setfsuid and execve: every path each call named, as written
// (absolute, or relative to its decoded folder descriptor) and as the
// kernel resolved an opened one.
std::vector<Reached> PathsOfTrace(const std::string& trace) {
  static const std::regex line(R"(^(\d+) +(.*)$)");
  static const std::regex resumed(R"(^<\.\.\. (\w+) resumed>(.*)$)");
  static const std::regex call(R"(^(\w+)\((.*)$)");
  static const std::regex token(R"re((\d+|AT_FDCWD)<([^>]*)>|"((?:[^"\\]|\\.)*)")re");
  static const std::regex opened(R"(\) += \d+<([^>]*)>)");
  std::map<std::string, std::string> pending;
  std::map<std::string, uid_t> fsuid;
  std::vector<Reached> reached;
  std::istringstream in(trace);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const std::string tid = m[1];
    std::string rest = m[2];
    if (const std::size_t cut = rest.find(" <unfinished ...>"); cut != std::string::npos) {
      pending[tid] = rest.substr(0, cut);
      continue;
    }
    if (std::smatch r; std::regex_match(rest, r, resumed)) {
      rest = pending[tid] + std::string(r[2]);
      pending.erase(tid);
    }
    std::smatch c;
    if (!std::regex_match(rest, c, call)) continue;
    const std::string name = c[1];
    const std::string args = c[2];
    if (name == "setfsuid") {
      const std::size_t equals = args.rfind("= ");
      const std::string asked = args.substr(0, args.find(')'));
      // What it answers is the one in force before it; -1 asks only that.
      if (asked == "-1" && equals != std::string::npos)
        fsuid[tid] = static_cast<uid_t>(std::stoul(args.substr(equals + 2)));
      else if (asked != "-1")
        fsuid[tid] = static_cast<uid_t>(std::stoul(asked));
      continue;
    }
    if (name == "execve" && args.ends_with("= 0")) fsuid[tid] = 0;
    const uid_t who = fsuid.count(tid) != 0 ? fsuid[tid] : 0;
    // The call's own arguments: not execve's argument list, nor the text a
    // new link holds.
    std::string own = args.substr(0, args.rfind(") = "));
    if (name == "execve") own = own.substr(0, own.find(", ["));
    bool skipFirstString = name == "symlink" || name == "symlinkat";
    std::string folder;
    for (std::sregex_iterator t(own.begin(), own.end(), token), end; t != end; ++t) {
      if ((*t)[2].matched) {
        folder = (*t)[2];
        continue;
      }
      const std::string path = (*t)[3];
      if (skipFirstString) {
        skipFirstString = false;
        continue;
      }
      if (path.empty()) continue;  // AT_EMPTY_PATH: the descriptor itself
      reached.push_back({path.front() == '/' ? path : folder + "/" + path, name, who});
    }
    if (std::smatch o; std::regex_search(args, o, opened))
      reached.push_back({o[1], name + " (opened)", who});
  }
  return reached;
}

bool Below(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// Root's own files in the work folder, made there exclusively through the
// descriptor of the folder the user's rights opened: its log (and what it
// moves aside) and its package; and that descriptor opened again (or read
// through /proc/self/fd).
bool RootsOwnInWorkFolder(std::string path, const std::string& work, const std::string& call) {
  if (path.ends_with("/.")) path.resize(path.size() - 2);
  if (path == work) return call.starts_with("openat") || call == "readlink";
  if (!Below(path, work)) return false;
  const std::string name = path.substr(work.size() + 1);
  if (name.find('/') != std::string::npos) return false;
  return name == "support.log" || name.starts_with("Caddiwex.log") ||
         (name.starts_with("CaddiwexPackage-") && name.ends_with(".part")) ||
         name.ends_with(".zip");
}

// Every path a root run that the user started reaches in the user's
// folders, and in the other accounts' folders that the user's links and
// variables lead to, is reached with the user's rights: the settings, the
// work folder's walk, the registry store the environment moved, the
// collectors' folders, a folder of the plan that a variable names through
// standard input, a relative -addlogpath, and the autostart lister in its
// own process. Only root's own log and package in the work folder are not.
TEST_F(UserEnvironmentRoot, EveryPathOfTheUsersEnvironmentIsReachedWithTheUsersRights) {
  if (testing::run_child("command -v strace").status != 0)
    GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh)";
  dir_.mkdir_owned("home/.config/systemd", kUser, 0700);
  dir_.write_owned("home/.config/Support.ini", "[Common]\nAutoSend=0\n", kUser, 0600);
  dir_.mkdir_owned("third/VS", kThird, 0700);
  Link("home/.config/VOREL Software", third_ + "/VS");
  Link("home/.config/autostart", roots_);
  dir_.mkdir_owned("home/.config/systemd/user", kUser, 0700);
  dir_.mkdir_owned("home/logs", kUser, 0700);
  dir_.write_owned("home/logs/product.log", "the user's product log\n", kUser, 0600);
  // A TMPDIR that only root may change the way to, but the user may not
  // write: root's temporary files go to the system's temporary folder (moved
  // below the folder prefix, as the known folders are).
  const std::string readable = dir_.mkdir_owned("readable", 0, 0755);
  dir_.mkdir_owned("prefix", 0, 0755);
  dir_.mkdir_owned("prefix/tmp", 0, 01777);
  // The plan's folder handed over as standard input, and a file named on
  // the command line relative to the user's working folder.
  dir_.mkdir_owned("home/work", kUser, 0700);
  dir_.write_owned("home/work/rel.log", "the user's relative log\n", kUser, 0600);
  const std::string trace = dir_.native("trace");
  Start start;
  start.prefix = {"/usr/bin/strace",
                  "-f",
                  "-qq",
                  "-y",
                  "-s",
                  "4096",
                  "-o",
                  trace,
                  "-e",
                  "trace=%file,setfsuid,execve"};
  start.sudo = true;
  start.standardInput = home_ + "/logs";
  start.workingFolder = home_ + "/work";
  start.args = {"-addlogpath", "rel.log"};
  const Outcome run = Run({"VorelLogFolder=/proc/self/fd/0", "TMPDIR=" + readable,
                           "VRL_FOLDER_PREFIX=" + dir_.native("prefix")},
                          start);
  ASSERT_FALSE(run.package.empty()) << run.err;
  // The plan's folder that the variable named was read, as the user, and
  // the file the command line named.
  EXPECT_EQ(Count(Entries(run.package), "the user's product log\n"), 1u);
  EXPECT_EQ(Entry(run.package, home_.substr(1) + "/work/rel.log"), "the user's relative log\n");

  const std::string work = home_ + "/.local/share/VorelSupport";
  const std::vector<std::string> users = {home_, dir_.native("registry"), third_, roots_, readable};
  const std::vector<std::string> named = {home_, dir_.native("registry"), readable};
  std::set<std::string> asUser;
  std::set<std::string> asRoot;
  std::vector<std::string> wrong;
  for (const Reached& r : PathsOfTrace(ReadAll(trace))) {
    if (std::none_of(users.begin(), users.end(),
                     [&](const std::string& folder) { return Below(r.path, folder); }))
      continue;
    // ThreadSanitizer's runtime makes (and unlinks) a file of its own in
    // $TMPDIR before the program starts.
    if (std::filesystem::path(r.path).filename().string().starts_with("tsan.rodata.")) continue;
    const std::string seen = r.call + " " + r.path;
    // Whose environment it is, the owner of HOME and of the other folders
    // the variables name tells, looked at before anything is reached.
    const bool owner =
        r.call == "newfstatat" && std::find(named.begin(), named.end(), r.path) != named.end();
    // The name of the working folder the user started the run in, which a
    // relative path is taken from; nothing in it is reached.
    const bool where = r.call == "getcwd";
    if (r.fsuid == kUser) {
      asUser.insert(seen);
    } else if (r.fsuid == 0 && (RootsOwnInWorkFolder(r.path, work, r.call) || owner || where)) {
      asRoot.insert(seen);
    } else {
      wrong.push_back(seen + " as uid " + std::to_string(r.fsuid));
    }
  }
  std::filesystem::remove(trace);
  std::ostringstream listed;
  for (const std::string& seen : asUser) listed << "  uid 65534: " << seen << "\n";
  for (const std::string& seen : asRoot) listed << "  root's own: " << seen << "\n";
  std::cout << "Paths of the user's environment reached (" << asUser.size() << " as the user, "
            << asRoot.size() << " root's own files):\n"
            << listed.str();
  EXPECT_EQ(wrong, std::vector<std::string>{}) << listed.str();
  // The run went through each of them.
  for (const std::string& must :
       {home_ + "/.config/Support.ini", work, home_ + "/.config/VOREL Software",
        home_ + "/.config/autostart", home_ + "/.config/systemd/user", home_ + "/logs/product.log",
        home_ + "/work/rel.log"}) {
    EXPECT_TRUE(std::any_of(asUser.begin(), asUser.end(), [&](const std::string& seen) {
      return seen.find(" " + must) != std::string::npos;
    })) << must;
  }
}

}  // namespace
}  // namespace vrl::user_environment_test
