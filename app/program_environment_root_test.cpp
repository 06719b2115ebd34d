// The program run as root in silent mode with an upload to the services'
// loopback stand-in: which variables the program as the main command builds
// it (and its packed autostart lister) reads, and what a root run that
// another user started (SUDO_UID) takes from that user's environment: no
// tools and no files of a folder prefix, no library module. The shipped
// program runs its own plan, so it runs inside network and mount namespaces
// of the test's own: its network jobs stay there, and the machine's registry
// hives it writes go into overlays of /var/lib and /run that vanish with
// them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/kept_environment.h"
#include "app/testing/readme_variables.h"
#include "app/testing/roots_own_run.h"
#include "core/testing/temp_folder.h"
#include "testing/netns.h"
#include "testing/service_standin.h"

namespace vrl::program_environment_test {
namespace {

constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 65533;

// The health reports' tools, which the program finds below the system
// folders' prefix of a test program.
constexpr const char* kTools[] = {"ip", "ss", "lshw", "nft", "journalctl"};

// What the body in the namespaces answers where it cannot mount its
// overlays.
constexpr int kNoOverlay = 10;

// One run of a program: its environment, and where its standard error and
// exit code go.
struct ProgramRun {
  std::vector<std::string> env;
  std::string err;
  int exitCode = -1;
  std::vector<std::string> args = {"-silent"};
  // The kernel's login uid the run gets (a session that user opened, then
  // su); empty: this process's.
  std::string loginUid;
};

// The exit code of a run whose login uid could not be set.
constexpr int kNoLoginUid = 124;

class ProgramEnvironmentRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as root for a user";
    ASSERT_EQ(::chmod(dir_.native().c_str(), 0755), 0);
    dir_.mkdir_owned("tmp", 0, 01777);
    dir_.mkdir_owned("root", 0, 0700);
    dir_.mkdir_owned("root/.config", 0, 0700);
    dir_.mkdir_owned("home", kUser, 0700);
    dir_.mkdir_owned("home/.config", kUser, 0700);
    dir_.mkdir_owned("user", kUser, 0755);
    dir_.mkdir_owned("third", kThird, 0700);
  }

  // Root's own environment: its home and registry store in the fixture.
  std::vector<std::string> RootsOwn() const {
    return {"HOME=" + dir_.native("root"), "TMPDIR=" + dir_.native("tmp"),
            "VRL_REGISTRY_ROOT=" + dir_.native("root/registry"), "PATH=/usr/bin:/bin"};
  }
  // The user's, as sudo -E hands it to root.
  std::vector<std::string> UsersAsSudoKeepsIt() const {
    return {"HOME=" + dir_.native("home"),
            "TMPDIR=" + dir_.native("tmp"),
            "VRL_REGISTRY_ROOT=" + dir_.native("home/registry"),
            "PATH=/usr/bin:/bin",
            "SUDO_UID=" + std::to_string(kUser),
            "SUDO_GID=" + std::to_string(kUser),
            "SUDO_USER=nobody"};
  }

  // The settings of both environments, with the stand-in for the services
  // (its authority copied where the user may read it), which takes the
  // case.
  void UseStandIn(testing::ServiceStandIn& service) {
    service.script("/V1/MD", {200, std::string("\x12\x07\x08\x02\x12\x03\x0a\xff\x01", 9)});
    const std::string ca =
        dir_.write_owned("home/ca.pem", testing::read_file(service.ca_file()), kUser, 0600);
    const auto services = [&](const std::string& caFile) {
      return "[Common]\n[Services]\nSupportCaseService=127.0.0.1:" +
             std::to_string(service.https_port()) + "\nCaFile=" + caFile +
             "\nUsageCollector=127.0.0.1:" + std::to_string(service.http_port()) +
             "\nUsageProperty=UA-TEST\n";
    };
    dir_.write_owned("root/.config/Support.ini", services(service.ca_file()), 0, 0600);
    dir_.write_owned("home/.config/Support.ini", services(ca), kUser, 0600);
  }

  // Runs `program` with each run's arguments, side by side, and waits for
  // them.
  void RunSideBySide(const std::string& program, std::vector<ProgramRun>& runs) const {
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ProgramRun& run = runs[i];
      for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(keep))
          run.env.push_back(std::string(keep) + "=" + value);
      run.err = dir_.native("stderr-" + std::to_string(i));
      std::vector<std::string> args = {program};
      args.insert(args.end(), run.args.begin(), run.args.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (std::string& e : run.env) envp.push_back(e.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      pid_t pid = -1;
      if (!run.loginUid.empty()) {
        // Root may set the login uid of a process whose login uid is unset.
        pid = ::fork();
        if (pid == 0) {
          const int in = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          const int err = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(in, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
          const int login = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
          if (login < 0 || ::write(login, run.loginUid.data(), run.loginUid.size()) < 0)
            ::_exit(kNoLoginUid);
          ::close(login);
          ::execve(argv[0], argv.data(), envp.data());
          ::_exit(127);
        }
      } else if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
      children.push_back(pid);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      int status = 0;
      if (children[i] > 0 && ::waitpid(children[i], &status, 0) == children[i] && WIFEXITED(status))
        runs[i].exitCode = WEXITSTATUS(status);
      runs[i].err = testing::read_file(runs[i].err);
    }
  }

  // RunSideBySide of the program as the main command builds it, with the
  // stand-in, inside the namespaces. False (and `skip` says why) where they
  // cannot be made.
  bool RunShippedProgram(std::vector<ProgramRun>& runs, std::string& skip) {
    if (skip = testing::ServiceStandIn::unavailable(); !skip.empty()) return false;
    dir_.mkdir_owned("overlay", 0, 0700);
    for (const char* folder : {"var-lib", "var-lib-work", "run", "run-work"})
      dir_.mkdir_owned(std::string("overlay/") + folder, 0, 0755);
    const std::string codes = dir_.native("exit-codes");
    const testing::IsolatedRun isolated = testing::run_in_private_network([&] {
      for (const auto& [folder, upper] : {std::pair{"/var/lib", "var-lib"}, {"/run", "run"}}) {
        const std::string options =
            std::string("lowerdir=") + folder +
            ",upperdir=" + dir_.native(std::string("overlay/") + upper) +
            ",workdir=" + dir_.native(std::string("overlay/") + upper + "-work");
        if (::mount("overlay", folder, "overlay", 0, options.c_str()) != 0) return kNoOverlay;
      }
      testing::ServiceStandIn service;
      UseStandIn(service);
      RunSideBySide(CADDIWEX_PATH, runs);
      std::ofstream out(codes);
      for (const ProgramRun& run : runs)
        out << run.exitCode << "\n" << run.err.size() << "\n" << run.err;
      return 0;
    });
    if (!isolated.ran || isolated.exit_code == kNoOverlay) {
      skip = isolated.ran ? "an overlay of /var/lib and /run cannot be mounted here" : isolated.why;
      return false;
    }
    EXPECT_EQ(isolated.exit_code, 0);
    // The runs' outcomes, from the forked child that ran them.
    std::ifstream in(codes);
    for (ProgramRun& run : runs) {
      std::size_t length = 0;
      in >> run.exitCode >> length;
      in.get();
      run.err.assign(length, '\0');
      in.read(run.err.data(), static_cast<std::streamsize>(length));
    }
    return true;
  }

  testing::TempFolder dir_;
};

// Every variable whose name the code of the shipped program or of its packed
// autostart lister asks for (getenv, secure_getenv; the case-insensitive
// lookup of the plan's %NAME% asks getenv first), in root's own run and in a
// run that another user started, is one the README's table lists for the
// program, never one it lists for tests only.
TEST_F(ProgramEnvironmentRoot, TheProgramReadsOnlyVariablesTheReadmeListsForIt) {
  const std::map<std::string, bool> listed = testing::ReadmeVariables("## Environment");
  ASSERT_FALSE(listed.empty()) << "no table of variables in README.md's \"Environment\"";
  const std::string record = dir_.write_owned("record", "", 0, 0666);
  const std::vector<std::string> recording = {std::string("LD_PRELOAD=") + VRL_GETENV_RECORDER,
                                              "VRL_GETENV_RECORD=" + record};
  dir_.mkdir_owned("home/prefix", kUser, 0755);
  std::vector<ProgramRun> runs = {{UsersAsSudoKeepsIt()}};
  runs[0].env.push_back("VRL_FOLDER_PREFIX=" + dir_.native("home/prefix"));
  // Root's own run hands the recorder on to the autostart lister.
  const bool rootsOwn = testing::RootsOwnRunsCanBeHad();
  if (rootsOwn)
    runs.push_back({RootsOwn()});
  else
    std::cout << "Root's own run left out: this process has the login uid of another user\n";
  for (ProgramRun& run : runs) run.env.insert(run.env.end(), recording.begin(), recording.end());
  if (std::string skip; !RunShippedProgram(runs, skip)) GTEST_SKIP() << skip;
  for (const ProgramRun& run : runs) EXPECT_EQ(run.exitCode, 0) << run.err;

  // "<executable>\t<name>" lines of every process the recorder loaded into.
  const std::string program = std::filesystem::canonical(CADDIWEX_PATH).string();
  std::map<std::string, std::set<std::string>> read;  // name -> who read it
  std::istringstream lines(testing::read_file(record));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    const std::string executable = line.substr(0, tab);
    // The packed tools run from memory files.
    const char* who = executable == program               ? "the program"
                      : executable.starts_with("/memfd:") ? "the autostart lister"
                                                          : nullptr;
    if (who != nullptr) read[line.substr(tab + 1)].insert(who);
  }
  std::ostringstream list;
  std::vector<std::string> unlisted;
  for (const auto& [name, who] : read) {
    list << "  " << name << " (";
    for (const std::string& one : who) list << (one == *who.begin() ? "" : ", ") << one;
    list << ")\n";
    const auto row = listed.find(name);
    if (row == listed.end() || row->second) unlisted.push_back(name);
  }
  std::cout << "Variables the program reads:\n" << list.str();
  EXPECT_EQ(unlisted, std::vector<std::string>{})
      << "read by the program, but not listed for it in README.md's \"Environment\"";
  // The recorder saw the programs.
  EXPECT_TRUE(read.contains("HOME") && read["HOME"].size() == (rootsOwn ? 2u : 1u)) << list.str();
}

// Libraries read variables in their initializers, before main() (GnuTLS
// opens the file GNUTLS_SYSTEM_PRIORITY_FILE names and, with
// GNUTLS_DEBUG_LEVEL, prints what it read there): in a run that another user
// started, no code of the process, from the first library initializer on,
// is given the value of a variable that such a run does not keep, and
// nothing of a root-only file reaches the user's standard error; also where
// only the kernel's login uid names that user (su to root from the user's
// session, with the user's environment). Root's own run gives the libraries
// those variables, so the recorder sees them ask.
TEST_F(ProgramEnvironmentRoot, NoLibraryIsGivenAVariableTheRunDoesNotKeep) {
  const std::string secret = "root:$y$j9T$the-hash-of-root's-password:19000:0:99999:7:::";
  const std::string shadow = dir_.write_owned("shadow", secret + "\n", 0, 0600);
  const std::vector<std::string> users = {
      "GNUTLS_DEBUG_LEVEL=2",    "GNUTLS_SYSTEM_PRIORITY_FILE=" + shadow,
      "G_MESSAGES_DEBUG=all",    "G_DEBUG=fatal-criticals",
      "GOBJECT_DEBUG=objects",   "P11_KIT_DEBUG=all",
      "NETTLE_FAT_VERBOSE=1",    "OPENSSL_ia32cap=~0",
      "PIXMAN_DISABLE=sse2",     "GDK_DEBUG=misc",
      "SYSTEMD_NSS_BYPASS_BUS=1"};
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool othersGiven;
    std::string loginUid;
  };
  // su keeps no SUDO_UID: only the login uid names the user.
  std::vector<std::string> usersAsSuKeepsIt = UsersAsSudoKeepsIt();
  std::erase_if(usersAsSuKeepsIt, [](const std::string& e) { return e.starts_with("SUDO_"); });
  std::vector<Case> cases = {{"another user's", UsersAsSudoKeepsIt(), false, ""},
                             {"another user's, named by the login uid alone", usersAsSuKeepsIt,
                              false, std::to_string(kUser)}};
  if (testing::RootsOwnRunsCanBeHad())
    cases.push_back({"root's own", RootsOwn(), true, ""});
  else
    std::cout << "Root's own run left out: this process has the login uid of another user\n";
  std::vector<ProgramRun> runs;
  std::vector<std::string> answered;
  for (const Case& c : cases) {
    answered.push_back(dir_.write_owned("answered-" + std::to_string(runs.size()), "", 0, 0666));
    runs.push_back({c.env});
    runs.back().loginUid = c.loginUid;
    runs.back().env.insert(runs.back().env.end(), users.begin(), users.end());
    runs.back().env.push_back(std::string("LD_PRELOAD=") + VRL_GETENV_RECORDER);
    runs.back().env.push_back("VRL_GETENV_ANSWERED=" + answered.back());
    // Every library of the program starts; the wizard finds no display.
    runs.back().args = {"-help"};
  }
  RunSideBySide(CADDIWEX_PATH, runs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (runs[i].exitCode == kNoLoginUid) {
      std::cout << cases[i].what << " left out: the kernel's login uid cannot be set here\n";
      continue;
    }
    std::set<std::string> others;
    std::istringstream lines(testing::read_file(answered[i]));
    // What the program sets itself for its libraries: XAUTHORITY (/dev/null
    // for what root runs), and no accessibility bridge, no session bus, the
    // toolkit's settings in memory (app/kept_environment.h).
    const std::set<std::string> own = {"XAUTHORITY", "NO_AT_BRIDGE", "DBUS_SESSION_BUS_ADDRESS",
                                       "GSETTINGS_BACKEND"};
    for (std::string name; std::getline(lines, name);)
      if (!IsKeptVariable(name) && !own.contains(name)) others.insert(name);
    if (cases[i].othersGiven) {
      EXPECT_TRUE(others.contains("GNUTLS_SYSTEM_PRIORITY_FILE")) << "the recorder saw nothing";
    } else {
      EXPECT_EQ(others, std::set<std::string>{});
      EXPECT_EQ(runs[i].err.find("the-hash-of-root"), std::string::npos) << runs[i].err;
    }
  }
}

// The user hands root a folder prefix (VRL_FOLDER_PREFIX, which moves the
// system folders of the test programs) holding tools of their own in place
// of the health reports' and a link in place of /var/lib's "Vorel Software"
// to a third user's private files: the shipped program runs none of the
// tools and reads nothing there.
TEST_F(ProgramEnvironmentRoot, AUsersFolderPrefixNeitherRunsItsToolsNorPacksWhatItLinks) {
  const std::string prefix = dir_.mkdir_owned("user/p", kUser, 0755);
  for (const char* folder : {"user/p/usr", "user/p/usr/sbin", "user/p/var", "user/p/var/lib"})
    dir_.mkdir_owned(folder, kUser, 0755);
  for (const char* tool : kTools)
    dir_.write_owned(std::string("user/p/usr/sbin/") + tool,
                     std::string("#!/bin/sh\n/usr/bin/id -u >>'") + prefix + "/ran-" + tool + "'\n",
                     kUser, 0755);
  for (const char* folder : {"third/VS", "third/VS/Vorel", "third/VS/Vorel/log"})
    dir_.mkdir_owned(folder, kThird, 0700);
  dir_.write_owned("third/VS/Vorel/log/private.log", "the third user's private log\n", kThird,
                   0600);
  ASSERT_EQ(
      ::symlink(dir_.native("third/VS").c_str(), (prefix + "/var/lib/Vorel Software").c_str()), 0);
  std::vector<ProgramRun> runs = {{UsersAsSudoKeepsIt()}};
  runs[0].env.push_back("VRL_FOLDER_PREFIX=" + prefix);
  if (std::string skip; !RunShippedProgram(runs, skip)) GTEST_SKIP() << skip;
  EXPECT_EQ(runs[0].exitCode, 0) << runs[0].err;
  std::vector<std::string> ran;
  for (const auto& entry : std::filesystem::directory_iterator(prefix))
    if (entry.path().filename().string().starts_with("ran-"))
      ran.push_back(entry.path().filename().string() + " by uid " +
                    testing::read_file(entry.path()));
  EXPECT_EQ(ran, std::vector<std::string>{});
  // The package lies in the user's work folder.
  const std::size_t at = runs[0].err.find("Package: ");
  ASSERT_NE(at, std::string::npos) << runs[0].err;
  const std::string package = runs[0].err.substr(at + 9, runs[0].err.find('\n', at) - at - 9);
  const std::string entries = dir_.native("entries");
  ASSERT_EQ(std::system(("unzip -l '" + package + "' >'" + entries + "'").c_str()), 0);
  EXPECT_EQ(testing::read_file(entries).find("private.log"), std::string::npos)
      << "the third user's private log is in the package";
  ASSERT_EQ(std::system(("unzip -p '" + package + "' xmltree.xml >'" + entries + "'").c_str()), 0);
  // (Its name, UTF-16: the tree also lists the command lines of the
  // machine's processes, which may say "private".)
  const std::string tree = testing::read_file(entries);
  EXPECT_EQ(tree.find(std::string("p\0r\0i\0v\0a\0t\0e\0.\0l\0o\0g\0", 22)), std::string::npos);
  std::filesystem::remove(entries);
}

// OPENSSL_CONF names a configuration that has OpenSSL load a module of the
// user's as a provider: root's own environment loads it (the module marks
// that it was), a run that another user started never. The test program
// runs a small plan; it keeps its folder prefix for the machine's registry
// hives.
TEST_F(ProgramEnvironmentRoot, AnotherUsersTlsConfigurationLoadsNoModuleIntoRoot) {
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const std::string module = dir_.native("user/provider.so");
  std::filesystem::copy_file(VRL_LOAD_MARKER, module);
  const std::string config =
      dir_.write_owned("user/openssl.cnf",
                       "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                       "default = default_provider\nmarker = marker_provider\n[default_provider]\n"
                       "activate = 1\n[marker_provider]\nmodule = " +
                           module + "\nactivate = 1\n",
                       kUser, 0644);
  dir_.mkdir_owned("prefix", 0, 0755);
  const struct {
    const char* what;
    std::vector<std::string> env;
    bool loaded;
  } cases[] = {
      {"root's own", RootsOwn(), true},
      {"another user's", UsersAsSudoKeepsIt(), false},
  };
  testing::ServiceStandIn service;
  UseStandIn(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loaded && !testing::RootsOwnRunsCanBeHad()) {
      std::cout << c.what << " left out: this process has the login uid of another user\n";
      continue;
    }
    std::vector<ProgramRun> runs = {{c.env}};
    runs[0].env.push_back("OPENSSL_CONF=" + config);
    runs[0].env.push_back("VRL_FOLDER_PREFIX=" + dir_.native("prefix"));
    RunSideBySide(CADDIWEX_TEST_PROGRAM_PATH, runs);
    EXPECT_EQ(runs[0].exitCode, 0) << runs[0].err;
    EXPECT_NE(runs[0].err.find("File ID: "), std::string::npos) << runs[0].err;
    EXPECT_EQ(std::filesystem::exists(module + ".loaded-by-0"), c.loaded);
    std::filesystem::remove(module + ".loaded-by-0");
  }
}

}  // namespace
}  // namespace vrl::program_environment_test
