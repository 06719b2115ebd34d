// The wizard program itself when its session ends: its own process on an X
// server of its own (which a case ends), temporary XDG folders, registry
// store and system folders, and a large log folder (-addlogpath) that keeps
// the job writing the package for many seconds. The test types into the
// wizard through the X server's test extension, as a user would.
#include <X11/keysym.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/wizard/main_window.h"
#include "app/wizard/session_end.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/private_x_server.h"
#include "app/wizard/testing/scripted_job.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"
#include "testing/child_processes.h"
#include "testing/deletion_watch.h"
#include "testing/link_storm.h"
#include "testing/netns.h"

// File-local names of their own: test files share a translation unit in
// batches.
namespace vrl::session_end_test {
namespace {

using testing::JobScript;
using testing::ModalScript;
using testing::PressButton;
using testing::PrivateXServer;
using testing::TempFolder;

// How long the wizard may take to show, or to begin the package, before
// the test gives up on it.
constexpr std::chrono::seconds kPatience{60};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int exitCode = -1;
  int signal = 0;
};

class WizardSessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = PrivateXServer::unavailable(); !why.empty())
      GTEST_SKIP() << "display test skipped: " << why;
    for (const char* folder :
         {"config", "data/VorelSupport", "home", "tmp", "registry", "root", "logs"})
      dir_.mkdir(folder);
    ::chmod(dir_.native("data/VorelSupport").c_str(), 0700);
    dir_.write("config/Support.ini", "[Common]\nAutoSend=0\n[Services]\n");
    // Two gigabytes without blocks on disk: the job reads and compresses
    // them for seconds, in a build without sanitizers too.
    dir_.write("logs/big.log", "");
    std::filesystem::resize_file(dir_.native("logs/big.log"), std::uintmax_t{2} << 30);
  }
  void TearDown() override {
    if (program_ > 0) {
      ::kill(program_, SIGKILL);
      Wait();
    }
    server_.reset();
  }

  void StartServer() {
    server_ = std::make_unique<PrivateXServer>(dir_.native("xvfb.log"));
    ASSERT_TRUE(server_->ok()) << server_->why();
  }
  // `wrapper`: the command that runs `program` (its arguments, the
  // program's path after them).
  void StartProgram(std::vector<std::string> args, std::vector<std::string> wrapper = {},
                    const char* program = CADDIWEX_TEST_PROGRAM_PATH) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    std::vector<std::string> env = {
        "HOME=" + dir_.native("home"),
        "XDG_CONFIG_HOME=" + dir_.native("config"),
        "XDG_DATA_HOME=" + dir_.native("data"),
        "TMPDIR=" + dir_.native("tmp"),
        "VRL_REGISTRY_ROOT=" + dir_.native("registry"),
        "VRL_FOLDER_PREFIX=" + dir_.native("root"),
        "PATH=/usr/bin:/bin",
        "DISPLAY=" + server_->display(),
        "LC_ALL=C",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.native("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.native("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&program_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    programFd_ = static_cast<int>(::syscall(SYS_pidfd_open, program_, 0));
    ASSERT_GE(programFd_, 0);
  }
  // Waits for the program's end, and reaps it.
  Outcome Wait() {
    Outcome outcome;
    int status = 0;
    if (program_ > 0 && ::waitpid(program_, &status, 0) == program_) {
      if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    }
    program_ = -1;
    if (programFd_ >= 0) ::close(programFd_);
    programFd_ = -1;
    return outcome;
  }
  std::string Err() const { return ReadFile(dir_.native("stderr")); }

  // Types Next on the first page and Generate on the second, and waits
  // until the package file appears in the work folder: the job is writing
  // it. False when the program ends first, or no package comes.
  //
  // A button that its accelerator activates is clicked a moment later
  // (GTK shows it pressed first), so Generate may reach the first page
  // still: it is typed again until the package comes. Nothing else on the
  // pages answers to it.
  bool GeneratePackage(unsigned long wizard) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 ||
        ::inotify_add_watch(watch, dir_.native("data/VorelSupport").c_str(), IN_CREATE) < 0)
      return false;
    server_->Type(wizard, {{XK_Alt_L, XK_n}});
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    bool created = false;
    while (!created && std::chrono::steady_clock::now() < giveUp) {
      server_->Type(wizard, {{XK_Alt_L, XK_g}});
      pollfd fds[2] = {{watch, POLLIN, 0}, {programFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, 1000);
      if (ready < 0 || fds[1].revents != 0) break;
      if (ready == 0) continue;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Written under its temporary name until it is whole.
        if (event->len > 0 && std::string(event->name).starts_with("CaddiwexPackage-"))
          created = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(watch);
    return created;
  }
  // Waits until the job's log in the work folder holds `text`. False when
  // the program ends first, or the line does not come.
  bool WaitForLogLine(const std::string& text) {
    const std::string log = dir_.native("data/VorelSupport/Caddiwex.log");
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, log.c_str(), IN_MODIFY) < 0) return false;
    bool found = false;
    while (!(found = ReadFile(log).find(text) != std::string::npos)) {
      pollfd fds[2] = {{watch, POLLIN, 0}, {programFd_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0 ||
          fds[1].revents != 0)
        break;
      alignas(inotify_event) char buffer[4096];
      [[maybe_unused]] const ssize_t n = ::read(watch, buffer, sizeof buffer);
    }
    ::close(watch);
    return found;
  }
  // The names in the work folder.
  std::vector<std::string> WorkFolder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.native("data/VorelSupport")))
      names.push_back(e.path().filename().string());
    return names;
  }

  TempFolder dir_;
  std::unique_ptr<PrivateXServer> server_;
  pid_t program_ = -1;
  int programFd_ = -1;
};

// A test that holds an X server of its own and is killed, as CTest kills a
// test past its time limit (with every process below it) or as Ctrl+C or a
// supervisor does (its process group): the server ends and removes its
// socket, as one the test ends does.
TEST(PrivateXServerTest, TheServerOfAKilledTestEndsAndLeavesNoSocket) {
  if (const std::string why = PrivateXServer::unavailable(); !why.empty())
    GTEST_SKIP() << "display test skipped: " << why;
  TempFolder dir;
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "killed with its process group" : "killed with its tree");
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      // The test: its server, its display said, then held until it is killed.
      if (group) ::setpgid(0, 0);
      PrivateXServer server(dir.native("xvfb.log"));
      const std::string line = server.display() + "\n";
      (void)!::write(said[1], line.data(), line.size());
      for (;;) ::pause();
    }
    ::close(said[1]);
    std::string display;
    char c = 0;
    while (::read(said[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(said[0]);
    const std::string socket =
        "/tmp/.X11-unix/X" + display.substr(std::min<std::size_t>(1, display.size()));
    const bool served = display.size() > 1 && std::filesystem::exists(socket);
    // Watched before the kill: the next server to start may take the number
    // and make a socket of that name again.
    testing::DeletionWatch watch(socket);
    if (group) {
      ::kill(-test, SIGKILL);
    } else {
      testing::kill_tree(test);
    }
    ::waitpid(test, nullptr, 0);
    ASSERT_TRUE(served) << "no server at \"" << display
                        << "\": " << ReadFile(dir.native("xvfb.log"));
    ASSERT_TRUE(watch.armed());
    // Its socket goes once the server outside the test's tree and group has
    // ended.
    EXPECT_TRUE(watch.deleted(kPatience)) << socket << " left";
  }
}

enum class Ending { kSigterm, kSigint, kSighup, kServerEnds };

// However the session ends while the job writes the package, the job is
// stopped first: the unfinished package and the run folder go, the log
// stays, and the process ends as that ending ends it.
TEST_F(WizardSessionEndTest, ASessionThatEndsMidJobLeavesNoPackageAndNoRunFolder) {
  struct Case {
    const char* name;
    Ending ending;
    bool job;  // the session ends while the job runs, else on the first page
  };
  const Case cases[] = {
      {"SIGTERM while the package is written", Ending::kSigterm, true},
      {"SIGINT while the package is written", Ending::kSigint, true},
      {"SIGHUP (its terminal closed) while the package is written", Ending::kSighup, true},
      {"the X server ends while the package is written", Ending::kServerEnds, true},
      {"SIGTERM on the first page", Ending::kSigterm, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer();
    if (HasFatalFailure()) return;
    StartProgram({"-email", "ann@host.test", "-addlogpath", dir_.native("logs")});
    if (HasFatalFailure()) return;
    const unsigned long wizard = server_->WaitForMappedWindow(programFd_, kPatience);
    ASSERT_NE(wizard, 0u) << "the wizard did not show: " << Err();
    if (c.job) {
      ASSERT_TRUE(GeneratePackage(wizard)) << "no package was begun: " << Err();
      // The job copies the large file into the package now.
      ASSERT_TRUE(WaitForLogLine("copyFile '" + dir_.native("logs")))
          << "the job did not reach the large file: " << Err();
    }
    switch (c.ending) {
      case Ending::kSigterm:
        ::kill(program_, SIGTERM);
        break;
      case Ending::kSigint:
        ::kill(program_, SIGINT);
        break;
      case Ending::kSighup:
        ::kill(program_, SIGHUP);
        break;
      case Ending::kServerEnds:
        server_->End();
        break;
    }
    const Outcome outcome = Wait();
    server_.reset();
    const std::string log = ReadFile(dir_.native("data/VorelSupport/Caddiwex.log"));
    if (c.ending == Ending::kServerEnds) {
      EXPECT_EQ(outcome.signal, 0);
      EXPECT_NE(outcome.exitCode, 0);
    } else {
      const int signal = c.ending == Ending::kSigterm  ? SIGTERM
                         : c.ending == Ending::kSigint ? SIGINT
                                                       : SIGHUP;
      EXPECT_EQ(outcome.signal, signal) << "exit code " << outcome.exitCode;
      // Without a job there is no log yet.
      if (c.job) {
        EXPECT_NE(log.find("Signal " + std::to_string(signal) + ": the wizard ends"),
                  std::string::npos)
            << log;
      }
    }
    if (c.job) {
      EXPECT_NE(log.find("Terminating"), std::string::npos) << "the job was not stopped:\n" << log;
      EXPECT_EQ(WorkFolder(), std::vector<std::string>{"Caddiwex.log"}) << Err();
    } else {
      EXPECT_EQ(WorkFolder(), std::vector<std::string>{}) << Err();
    }
    // The next case starts from an empty work folder.
    for (const std::string& name : WorkFolder())
      std::filesystem::remove_all(dir_.native("data/VorelSupport/" + name));
  }
}

// Memory that runs short as the wizard closes and stays short until the
// process ends (every allocation refused from the end of the wizard's main
// loop on), closed on its first page or finished once its package is made:
// the wizard ends with its code, 0, as it would have, and the package is
// kept; not by a signal, nor with another code and "Error: std::bad_alloc"
// from the toolkit's teardown, which nothing needs once the code is decided.
TEST_F(WizardSessionEndTest, AWizardThatMemoryRunsShortForAsItClosesEndsWithItsCode) {
  for (const bool package : {false, true}) {
    SCOPED_TRACE(package ? "finished once its package is made" : "closed on its first page");
    StartServer();
    if (HasFatalFailure()) return;
    StartProgram({"-email", "ann@host.test"}, {}, CADDIWEX_WIZARD_END_PROGRAM_PATH);
    if (HasFatalFailure()) return;
    const unsigned long wizard = server_->WaitForMappedWindow(programFd_, kPatience);
    ASSERT_NE(wizard, 0u) << "the wizard did not show: " << Err();
    if (package) {
      ASSERT_TRUE(GeneratePackage(wizard)) << "no package was begun: " << Err();
      // Finish, once the result page has it; until then nothing answers
      // to the key.
      const auto giveUp = std::chrono::steady_clock::now() + kPatience;
      pollfd ended{programFd_, POLLIN, 0};
      while (::poll(&ended, 1, 0) == 0 && std::chrono::steady_clock::now() < giveUp) {
        server_->Type(wizard, {{XK_Alt_L, XK_f}});
        ::poll(&ended, 1, 500);
      }
    } else {
      server_->Type(wizard, {{XK_Escape}});
    }
    const Outcome outcome = Wait();
    server_.reset();
    EXPECT_EQ(outcome.signal, 0) << Err();
    EXPECT_EQ(outcome.exitCode, 0) << Err();
    EXPECT_EQ(Err().find("bad_alloc"), std::string::npos) << Err();
    const std::vector<std::string> kept = WorkFolder();
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                            [](const std::string& name) { return name.ends_with(".zip"); }),
              package ? 1 : 0)
        << Err();
    for (const std::string& name : kept)
      std::filesystem::remove_all(dir_.native("data/VorelSupport/" + name));
  }
}

// The session ends while the job is in its network-status report (the
// program's plan holds nothing else), in a network namespace where 200
// links flap: the notifier's readings there take many times the session's
// grace, and the job's cancel ends them. The job stops within the grace:
// its package and run folder go.
TEST_F(WizardSessionEndTest, ASessionThatEndsInTheNetworkReportOfAStormLeavesNoPackageOrRunFolder) {
  testing::NetworkLab lab;
  if (!lab.usable()) GTEST_SKIP() << "root test skipped: " << lab.why();
  const std::string ns = lab.add_namespace("wizard");
  ASSERT_TRUE(lab.usable()) << lab.why();
  testing::LinkStorm storm(200, false, ns);
  ASSERT_TRUE(storm.ok());
  ASSERT_TRUE(storm.start(storm.count(), testing::LinkStorm::kLongerThanTheTest));
  StartServer();
  if (HasFatalFailure()) return;
  StartProgram({"-email", "ann@host.test"}, {"/bin/ip", "netns", "exec", ns},
               CADDIWEX_NETWORK_PROGRAM_PATH);
  if (HasFatalFailure()) return;
  const unsigned long wizard = server_->WaitForMappedWindow(programFd_, kPatience);
  ASSERT_NE(wizard, 0u) << "the wizard did not show: " << Err();
  ASSERT_TRUE(GeneratePackage(wizard)) << "no package was begun: " << Err();
  ASSERT_TRUE(WaitForLogLine("Begin: networkStatus"))
      << "no report: " << Err() << ReadFile(dir_.native("data/VorelSupport/Caddiwex.log"));
  ::kill(program_, SIGTERM);
  const Outcome outcome = Wait();
  server_.reset();
  EXPECT_EQ(outcome.signal, SIGTERM) << "exit code " << outcome.exitCode;
  const std::string log = ReadFile(dir_.native("data/VorelSupport/Caddiwex.log"));
  EXPECT_EQ(log.find("has not ended"), std::string::npos) << log;
  EXPECT_EQ(WorkFolder(), std::vector<std::string>{"Caddiwex.log"}) << Err();
  EXPECT_TRUE(storm.running());
}

// What the session's end asks of the window: a job under way is cancelled
// and waited for, but a job that does not end holds the process no longer
// than the bound.
class StopJobForExitTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    SetSettingsFile(folder_.path("Support.ini"));
  }
  void TearDown() override {
    script_->ReleaseAll();
    DisplayTest::TearDown();
    SetSettingsFile(L"");
  }

  testing::ScopedEnv language_{"LC_ALL", "C"};
  registry_store::temporary_store store_;
  TempFolder folder_;
  std::shared_ptr<JobScript> script_ = std::make_shared<JobScript>();
};

TEST_F(StopJobForExitTest, AStoppedJobIsWaitedForWithinTheBound) {
  struct Case {
    const char* name;
    bool ignoreCancel;
    int endedAtReturn;
  };
  for (const Case c : {Case{"the job stops", false, 1}, Case{"the job goes on", true, 0}}) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<JobScript>();
    script_->hold = true;
    script_->ignoreCancel = c.ignoreCancel;
    MainWindowOptions options;
    options.job = std::make_unique<testing::ScriptedJob>(script_);
    options.product = build_product_info(L"vorel-av", L"");
    options.cancelDelay = std::chrono::milliseconds(60000);
    auto* w = new MainWindow(std::move(options));
    // Before any job there is nothing to stop.
    w->StopJobForExit(std::chrono::hours(1));
    ModalScript script(*w);
    script.Then("intro", [w] { PressButton(*w, wxID_FORWARD); })
        .Then("details",
              [w] {
                w->m_editEmail->SetValue("ann@host.test");
                PressButton(*w, wxID_FORWARD);
              })
        .When(
            "the job runs", [this] { return script_->Runs() == 1; },
            [&] {
              // A bound the stopping job never meets; the other one's
              // is short.
              w->StopJobForExit(c.ignoreCancel ? std::chrono::milliseconds(1)
                                               : std::chrono::milliseconds(std::chrono::hours(1)));
              std::lock_guard guard(script_->lock);
              EXPECT_TRUE(script_->cancelled);
              EXPECT_EQ(script_->ended, c.endedAtReturn);
              script_->released = true;
              script_->changed.notify_all();
            })
        .When(
            "the result", [w] { return w->GetCurrentPage() == w->m_pages[3]; },
            [w] { PressButton(*w, wxID_FORWARD); });
    EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script_->Runs(), 1);
    w->Destroy();
    testing::RunPendingEvents();
  }
}

}  // namespace
}  // namespace vrl::session_end_test
