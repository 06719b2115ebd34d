// The About box of the running wizard, as the user meets it: opened with its
// button, closed with Escape typed through the X server, on the bare server
// and under a window manager.
#include "app/wizard/about.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>

#include "app/settings.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/window_manager.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"

namespace vrl {
namespace {

using testing::Desktop;
using testing::ModalScript;

// The About box is GTK's own dialog, outside the toolkit's windows: it is
// found among GTK's top-level windows.
GtkWindow* ShownAboutBox() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      found = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return found;
}

class AboutBoxTest : public testing::DisplayTest, public ::testing::WithParamInterface<Desktop> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    testing::PrepareDesktop(GetParam(), windowManager_);
    if (IsSkipped() || HasFatalFailure()) return;
    SetSettingsFile(folder_.path("Support.ini"));
  }
  void TearDown() override {
    script_->ReleaseAll();
    DisplayTest::TearDown();
    SetSettingsFile(L"");
    windowManager_.reset();
  }

  MainWindow* Make() {
    MainWindowOptions options;
    options.job = std::make_unique<testing::ScriptedJob>(script_);
    options.product = build_product_info(L"vorel-av", L"");
    return new MainWindow(std::move(options));
  }

  testing::ScopedEnv language_{"LC_ALL", "C"};
  registry_store::temporary_store store_;
  testing::TempFolder folder_;
  std::shared_ptr<testing::JobScript> script_ = std::make_shared<testing::JobScript>();
  std::unique_ptr<testing::WindowManager> windowManager_;
};

// Escape typed into the About box closes the box and nothing else: the
// wizard stays on its page and takes the next click.
TEST_P(AboutBoxTest, EscapeClosesOnlyTheAboutBox) {
  MainWindow* w = Make();
  ModalScript script(*w);
  script
      .Then("About, pressed", [&] { testing::PressButton(w->m_buttonAbout); })
      // A window manager gives the new box the keyboard; on the bare
      // server the user's focus goes there as the test's does.
      .When("the About box is shown", [] { return ShownAboutBox() != nullptr; },
            [] {
              ASSERT_TRUE(testing::FocusWindow(ShownAboutBox()));
              testing::PressKey(XK_Escape);
            })
      .When("the About box is gone", [] { return ShownAboutBox() == nullptr; },
            [&] {
              EXPECT_EQ(w->GetCurrentPage(), w->m_pages[0]);
              testing::ClickWithMouse(w->nextButton());
            })
      .When("the wizard answers Next", [&] { return w->GetCurrentPage() == w->m_pages[1]; },
            [&] { testing::PressButton(*w, wxID_CANCEL); });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done()) << "the wizard ended before its script";
}

INSTANTIATE_TEST_SUITE_P(Desktops, AboutBoxTest,
                         ::testing::Values(Desktop::Bare, Desktop::WindowManager),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                           return testing::DesktopName(info.param);
                         });

}  // namespace
}  // namespace vrl
