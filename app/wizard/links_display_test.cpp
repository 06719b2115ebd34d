// The wizard's links clicked with the mouse, as a user does, with stand-ins
// that record what they are given: a browser named with "-browserpath", and
// the desktop's opener (xdg-open, which the toolkit starts when no handler
// of GIO's takes an address; in a root run that another user started, the
// wizard starts it itself, from the system's folders, as that user).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/frame.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/cmd_line_args.h"
#include "app/wizard/links.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/wizard_fixture.h"
#include "core/process/child_process.h"
#include "core/testing/capturing_logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/clock.h"
#include "platform/environment_user.h"
#include "platform/host_paths.h"
#include "platform/shell_args.h"
#include "platform/started_environment.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace vrl::links_display_test {
namespace {

using testing::ModalScript;

// Records its arguments, one a line, in "<its path>.args", whole at once.
constexpr char kRecorder[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.args\"\n";

// Whether GIO would hand `type` (a content type) or `scheme` (a URI
// scheme) to an application installed here rather than fail, so that the
// toolkit never reaches xdg-open.
bool GioHasHandler(const char* type, const char* scheme) {
  GAppInfo* forType = g_app_info_get_default_for_type(type, FALSE);
  GAppInfo* forScheme = g_app_info_get_default_for_uri_scheme(scheme);
  const bool found = forType != nullptr || forScheme != nullptr;
  if (forType != nullptr) g_object_unref(forType);
  if (forScheme != nullptr) g_object_unref(forScheme);
  return found;
}

class LinksDisplayTest : public testing::WizardTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    if (GioHasHandler("inode/directory", "https")) {
      GTEST_SKIP() << "an application installed here opens folders or web pages: the "
                      "toolkit would start it instead of the stand-in opener";
    }
    // The web site of the policy's address.
    PrepareWizard(testing::Desktop::Bare, "[Services]\nWebSite=127.0.0.1\n");
    for (const char* name : {"bin/xdg-open", "browser"}) {
      folder_.write(name, kRecorder);
      ::chmod(folder_.native(name).c_str(), 0755);
    }
    std::filesystem::create_directories(folder_.native("packages"));
    script_->packagePath = folder_.path("packages/20240314_0905_K7Q2Z_1234.zip");
  }
  void TearDown() override {
    WizardTest::TearDown();
    CmdLineArgs::instance()->parse(
        platform::argv_to_command_line({L"caddiwex", L"-browserpath", L""}));
  }

  // What `recorder` ("bin/xdg-open" or "browser") was started with, once it
  // was; empty when it was not within the bound. Taken away, for the next.
  std::string Recorded(const std::string& recorder) {
    const std::string file = folder_.native(recorder + ".args");
    testing::RunEventsUntil([&] { return std::filesystem::exists(file); },
                            std::chrono::seconds(20));
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) return {};
    const std::string args = testing::read_file(file);
    std::filesystem::remove(file, ignored);
    return args;
  }
  // Whether `recorder` has been started since it was last read.
  bool Started(const std::string& recorder) {
    return std::filesystem::exists(folder_.native(recorder + ".args"));
  }

  testing::ScopedEnv path_{"PATH", folder_.native("bin") + ":" + std::getenv("PATH")};
};

// Walks the wizard to its result page, clicking the privacy policy link on
// the way, and clicks the package link there; `afterPrivacy` and
// `afterFolder` read the stand-ins after each click.
void ClickTheLinks(MainWindow* w, ModalScript& script, std::function<void()> afterPrivacy,
                   std::function<void()> afterFolder) {
  script.Then("intro: Privacy Policy, clicked", [w] { testing::ClickWithMouse(w->m_linkPrivacy); })
      .Then("intro: the opener, read; Next",
            [w, afterPrivacy = std::move(afterPrivacy)] {
              afterPrivacy();
              testing::PressButton(*w, wxID_FORWARD);
            })
      .Then("details: Generate",
            [w] {
              w->m_editEmail->SetValue("ann@host.test");
              testing::PressButton(*w, wxID_FORWARD);
            })
      .When(
          "result page", [w] { return w->GetCurrentPage() == w->m_pages[3]; },
          [w] { testing::ClickWithMouse(w->m_linkFolder); })
      .Then("result: the opener, read; Finish", [w, afterFolder = std::move(afterFolder)] {
        afterFolder();
        testing::PressButton(*w, wxID_FORWARD);
      });
}

// Without "-browserpath" the desktop opens each link: the package link
// hands it the package's folder, not the package.
TEST_F(LinksDisplayTest, WithoutABrowserTheDesktopOpensThePolicyAndThePackagesFolder) {
  MainWindow* w = Make();
  ModalScript script(*w);
  ClickTheLinks(
      w, script, [&] { EXPECT_EQ(Recorded("bin/xdg-open"), "https://127.0.0.1/privacy-policy\n"); },
      [&] { EXPECT_EQ(Recorded("bin/xdg-open"), folder_.native("packages") + "\n"); });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
  EXPECT_FALSE(Started("browser"));
}

// With "-browserpath" the browser opens the package link, with the folder;
// the privacy policy link stays with the desktop.
TEST_F(LinksDisplayTest, TheCommandLinesBrowserOpensThePackagesFolderNotThePolicy) {
  CmdLineArgs::instance()->parse(
      platform::argv_to_command_line({L"caddiwex", L"-browserpath", folder_.path("browser")}));
  MainWindow* w = Make();
  ModalScript script(*w);
  ClickTheLinks(
      w, script, [&] { EXPECT_EQ(Recorded("bin/xdg-open"), "https://127.0.0.1/privacy-policy\n"); },
      [&] {
        EXPECT_EQ(Recorded("browser"), "--url=file://" + folder_.native("packages") + "\n");
        ASSERT_TRUE(systools::wait_for_background_children(std::chrono::seconds(20)));
      });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
  EXPECT_FALSE(Started("bin/xdg-open"));
  EXPECT_FALSE(Started("browser"));
}

// Records its arguments and who it runs as: "uid <id -u>", "groups
// <id -G>", "home <$HOME>" and "names <$USER> <$LOGNAME>", one a line, in
// "<its path>.args".
constexpr char kIdentityRecorder[] =
    "#!/bin/sh\n"
    "{ printf '%s\\n' \"$@\"; echo \"uid $(id -u)\"; echo \"groups $(id -G)\"; "
    "echo \"home $HOME\"; echo \"names $USER $LOGNAME\"; } > \"$0.part\" && "
    "mv \"$0.part\" \"$0.args\"\n";

// What kIdentityRecorder writes below its arguments when it runs as `who`:
// the account's home and names, whether the run was started with the
// user's own environment (sudo -E, where USER and LOGNAME are root's) or
// root's (sudo's default environment); without an entry, the home the run
// was started with where that is the user's own, and no names.
std::string IdentityLines(const platform::fs_identity& who) {
  std::string groups = std::to_string(who.gid);
  std::vector<gid_t> more = who.groups;
  std::sort(more.begin(), more.end());
  for (const gid_t group : more) {
    if (group != who.gid) groups += " " + std::to_string(group);
  }
  const passwd* account = ::getpwuid(who.uid);
  const std::optional<std::string> started = platform::started_variable("HOME");
  const std::string home = account != nullptr                              ? account->pw_dir
                           : started && *started != platform::roots_home() ? *started
                                                                           : "";
  const std::string name = account != nullptr ? account->pw_name : "";
  return "uid " + std::to_string(who.uid) + "\ngroups " + groups + "\nhome " + home + "\nnames " +
         name + " " + name + "\n";
}

constexpr char kStartedRunTest[] =
    "LinksDisplayTest.InARootRunAnotherUserStartedEveryLinkRunsAsThatUser";

// In a root run that another user started, every link's program runs as
// that user, with that user's home: the desktop's opener (the privacy
// policy, and the package's folder without "-browserpath") and the browser
// of the command line. The user is the one the process's start named
// (LinksOfASudoRunTest starts this test with SUDO_UID), else "nobody" put
// in place for the test.
TEST_F(LinksDisplayTest, InARootRunAnotherUserStartedEveryLinkRunsAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root takes another user's rights";
  const platform::run_starter* decided = platform::run_started_by_another_user();
  if (std::getenv("SUDO_UID") != nullptr) {
    ASSERT_NE(decided, nullptr) << "SUDO_UID named no one";
  }
  const platform::run_starter starter =
      decided != nullptr
          ? *decided
          : platform::run_starter{vrl::platform::fs_identity{65534, 65534, {65534}}, "the test"};
  // Only who started the run counts here: the files of its environment are
  // the fixture's.
  const platform::scoped_environment_user rule(std::nullopt, starter);
  // The stand-ins, where that user may run them and write beside them.
  ::chmod(folder_.native().c_str(), 0755);
  for (const char* name : {"prefix/usr/bin/xdg-open", "browsers/browser"}) {
    folder_.write(name, kIdentityRecorder);
    ::chmod(folder_.native(name).c_str(), 0755);
    ::chmod(std::filesystem::path(folder_.native(name)).parent_path().c_str(), 0777);
  }
  const platform::scoped_host_paths prefix(
      platform::current_host_paths()->with_folder_prefix(folder_.native("prefix")));
  // A folder whose name the package link escapes: a blank and a Latin-1 byte.
  const std::string packages = folder_.native("my pack\xE4ges");
  std::filesystem::create_directories(packages);
  script_->packagePath = folder_.path("my pack\xE4ges/20240314_0905_K7Q2Z_1234.zip");
  const std::string identity = IdentityLines(starter.identity.value());
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "with -browserpath" : "without -browserpath");
    CmdLineArgs::instance()->parse(platform::argv_to_command_line(
        {L"caddiwex", L"-browserpath", browser ? folder_.path("browsers/browser") : L""}));
    MainWindow* w = Make();
    ModalScript script(*w);
    ClickTheLinks(
        w, script,
        [&] {
          EXPECT_EQ(Recorded("prefix/usr/bin/xdg-open"),
                    "https://127.0.0.1/privacy-policy\n" + identity);
        },
        [&] {
          if (browser) {
            EXPECT_EQ(Recorded("browsers/browser"),
                      "--url=file://" + folder_.native("my%20pack%E4ges") + "\n" + identity);
          } else {
            EXPECT_EQ(Recorded("prefix/usr/bin/xdg-open"), packages + "\n" + identity);
          }
        });
    EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
    EXPECT_TRUE(script.done());
    w->Destroy();
    testing::RunPendingEvents();
    EXPECT_FALSE(Started("bin/xdg-open"));
    EXPECT_FALSE(Started("browser"));
  }
  EXPECT_TRUE(systools::wait_for_background_children(std::chrono::seconds(20)));
}

// The test above in a process that root starts for uid 65534 as sudo does,
// SUDO_UID set: with that user's environment (sudo -E, HOME a folder of
// theirs), and with root's own (sudo's default: HOME=/root, PATH its secure
// one, the display's variables kept, the rest gone).
TEST(LinksOfASudoRunTest, EveryLinkRunsAsTheUserWhoStartedTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root takes another user's rights";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "display test skipped: no display";
  testing::TempFolder dir;
  ::chmod(dir.native().c_str(), 0755);
  dir.mkdir("home");
  ASSERT_EQ(::chown(dir.native("home").c_str(), 65534, 65534), 0);
  const std::vector<std::string> sudo = {"SUDO_UID=65534", "SUDO_GID=65534", "SUDO_USER=nobody",
                                         "SUDO_COMMAND=/bin/caddiwex"};
  // What the test run itself needs, whatever sudo keeps.
  std::vector<std::string> tests;
  for (const char* name : {"TMPDIR", "VRL_MEMORY_TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                           "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) tests.push_back(std::string(name) + "=" + value);
  }
  struct Case {
    const char* name;
    bool usersEnvironment;
    std::string home;
  };
  const Case cases[] = {
      {"sudo -E", true, dir.native("home")},
      {"sudo", false, "/root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment = sudo;
    if (c.usersEnvironment) {
      // sudo -E keeps the user's environment, but for root's names.
      for (char** at = environ; *at != nullptr; ++at) {
        const std::string_view variable(*at);
        if (!variable.starts_with("HOME=") && !variable.starts_with("USER=") &&
            !variable.starts_with("LOGNAME="))
          environment.emplace_back(*at);
      }
      environment.insert(environment.end(), {"USER=root", "LOGNAME=root"});
    } else {
      environment.insert(environment.end(), tests.begin(), tests.end());
      environment.insert(environment.end(),
                         {"USER=root", "LOGNAME=root",
                          "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
      for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
        if (const char* value = std::getenv(name))
          environment.push_back(std::string(name) + "=" + value);
      }
    }
    environment.push_back("HOME=" + c.home);
    std::vector<std::uint8_t> output, errors;
    const std::string filter = std::string("--gtest_filter=") + kStartedRunTest;
    systools::process run(
        std::vector<std::wstring>{std::filesystem::read_symlink("/proc/self/exe").wstring(),
                                  std::wstring(filter.begin(), filter.end())},
        systools::infinite_wait);
    run.environment(environment).capture_stdout(output).capture_stderr(errors);
    const std::uint32_t code = run.run();
    const std::string said = std::string(output.begin(), output.end()) + "\n" +
                             std::string(errors.begin(), errors.end());
    // The fixture's own reasons (GIO's applications here) hold there too.
    if (said.find("[  SKIPPED ] " + std::string(kStartedRunTest)) != std::string::npos)
      GTEST_SKIP() << said;
    EXPECT_EQ(code, 0u) << said;
    EXPECT_NE(said.find(std::string("[       OK ] ") + kStartedRunTest), std::string::npos) << said;
  }
}

using OpenerFailureTest = testing::DisplayTest;

// In a root run that another user started, a desktop's opener that ends
// with a failure (it found no handler for the address: xdg-open's 3 or 4)
// is told: in a message box over the window shown, in the log, and in the
// toolkit's messages (the wizard's standard error). One that ends well is
// not.
TEST_F(OpenerFailureTest, AnOpenerThatFailsIsToldInABoxInTheLogAndOnStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root takes another user's rights";
  testing::TempFolder dir;
  for (const char* folder : {"", "prefix", "prefix/usr", "prefix/usr/bin"}) {
    dir.mkdir(folder);
    ::chmod(dir.native(folder).c_str(), 0755);
  }
  const std::string opener = dir.native("prefix/usr/bin/xdg-open");
  const platform::scoped_host_paths prefix(
      platform::current_host_paths()->with_folder_prefix(dir.native("prefix")));
  const platform::scoped_environment_user rule(
      std::nullopt,
      platform::run_starter{vrl::platform::fs_identity{65534, 65534, {65534}}, "SUDO_UID"});
  auto* frame = new wxFrame(nullptr, wxID_ANY, "wizard");
  const testing::DestroyedAtScopeEnd goes(frame);
  frame->Show();
  testing::RunPendingEvents();
  for (const int code : {4, 0}) {
    SCOPED_TRACE(code);
    dir.write_owned("prefix/usr/bin/xdg-open", "#!/bin/sh\nexit " + std::to_string(code) + "\n", 0,
                    0755);
    auto logger = std::make_shared<testing::CapturingLogger>();
    const testing::DefaultLoggerSwap swap(logger);
    testing::ToolkitMessages messages;
    testing::MessageBoxes boxes;
    wxHyperlinkEvent click(frame, wxID_ANY, "https://127.0.0.1/privacy-policy");
    OpenWithDesktop(click, false);
    ASSERT_TRUE(systools::wait_for_background_children(std::chrono::seconds(20)));
    testing::RunPendingEvents();
    std::vector<std::string> told;
    if (code != 0)
      told.push_back("The browser was not started: '" + opener +
                     "', run as uid 65534, who started the run, ended with exit code 4.");
    EXPECT_EQ(boxes.texts, told);
    EXPECT_EQ(messages.text, told.empty() ? "" : told.front() + "\n");
    EXPECT_EQ(logger->texts(), told);
  }
}

// A desktop's opener's failure is its answer on the address only within
// 30 s of its start: one that ends later ran the browser itself, and its
// code is the browser's, which is not told. The time passes on the
// platform's clock, which the test moves; each opener ends when the test
// lets it, after the clock moved.
TEST_F(OpenerFailureTest, AnOpenersFailureIsToldOnlyWithinThirtySecondsOfItsStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root takes another user's rights";
  testing::TempFolder dir;
  for (const char* folder : {"", "prefix", "prefix/usr", "prefix/usr/bin"}) {
    dir.mkdir(folder);
    ::chmod(dir.native(folder).c_str(), 0755);
  }
  // Holds the opener until the test writes a line.
  const std::string hold = dir.native("hold");
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(hold.c_str(), 0666), 0);
  const std::string opener = dir.write_owned(
      "prefix/usr/bin/xdg-open", "#!/bin/sh\nread line <'" + hold + "'\nexit 4\n", 0, 0755);
  const platform::scoped_host_paths prefix(
      platform::current_host_paths()->with_folder_prefix(dir.native("prefix")));
  const platform::scoped_environment_user rule(
      std::nullopt,
      platform::run_starter{vrl::platform::fs_identity{65534, 65534, {65534}}, "SUDO_UID"});
  auto* frame = new wxFrame(nullptr, wxID_ANY, "wizard");
  const testing::DestroyedAtScopeEnd goes(frame);
  frame->Show();
  testing::RunPendingEvents();
  const struct {
    std::int64_t endsAfterMs;
    bool told;
  } cases[] = {{0, true}, {29'000, true}, {30'000, true}, {30'001, false}, {31'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endsAfterMs);
    platform::manual_clock clock;
    const platform::unique_fd release(::open(hold.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(release);
    auto logger = std::make_shared<testing::CapturingLogger>();
    const testing::DefaultLoggerSwap swap(logger);
    testing::ToolkitMessages messages;
    testing::MessageBoxes boxes;
    wxHyperlinkEvent click(frame, wxID_ANY, "https://127.0.0.1/privacy-policy");
    OpenWithDesktop(click, false);
    clock.advance_ms(c.endsAfterMs);
    ASSERT_EQ(::write(release.get(), "\n", 1), 1);
    ASSERT_TRUE(systools::wait_for_background_children(std::chrono::seconds(20)));
    testing::RunPendingEvents();
    std::vector<std::string> told;
    if (c.told)
      told.push_back("The browser was not started: '" + opener +
                     "', run as uid 65534, who started the run, ended with exit code 4.");
    EXPECT_EQ(boxes.texts, told);
    EXPECT_EQ(messages.text, told.empty() ? "" : told.front() + "\n");
    EXPECT_EQ(logger->texts(), told);
  }
}

}  // namespace
}  // namespace vrl::links_display_test
