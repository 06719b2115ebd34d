// The wizard's links clicked with the mouse, as a user does, with stand-ins
// that record what they are given: a browser named with "-browserpath", and
// the desktop's opener (xdg-open, which the toolkit starts when no handler
// of GIO's takes an address).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/cmd_line_args.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/wizard_fixture.h"
#include "core/process/child_process.h"
#include "core/testing/temp_folder.h"
#include "platform/shell_args.h"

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

}  // namespace
}  // namespace vrl::links_display_test
