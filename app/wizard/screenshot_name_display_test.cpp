// The name dialog of a screenshot in the wizard as the user meets it: opened
// with Add screenshots and Take, on the bare server and under a window
// manager. It opens over the wizard, and with an empty name OK brings up a
// message in the wizard's language.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>

#include "app/settings.h"
#include "app/wizard/main_window.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/window_manager.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"

namespace vrl::screenshot_name_test {
namespace {

using testing::Desktop;
using testing::ModalScript;

template <typename Dialog>
Dialog* Shown() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<Dialog*>(window);
    if (dialog != nullptr && testing::ShownByGtk(dialog)) return dialog;
  }
  return nullptr;
}

// A message box of GTK's own that is shown now, or null.
GtkWindow* ShownMessageBox() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      found = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return found;
}

// Every text GTK shows below `widget`: its labels, buttons' ones included.
void CollectTexts(GtkWidget* widget, std::vector<std::string>& out) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text != nullptr && *text != '\0') out.emplace_back(text);
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        CollectTexts(child, *static_cast<std::vector<std::string>*>(data));
      },
      &out);
}

bool HasLatinLetter(const std::string& text) {
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  }
  return false;
}

wxWindow* ButtonLabelled(wxWindow* dialog, const wxString& label) {
  for (wxWindow* child : dialog->GetChildren()) {
    auto* button = dynamic_cast<wxButton*>(child);
    if (button != nullptr && button->GetLabel() == label) return button;
  }
  ADD_FAILURE() << "no button " << label.utf8_string();
  return nullptr;
}

class ScreenshotNameTest : public testing::DisplayTest,
                           public ::testing::WithParamInterface<Desktop> {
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
  static void Choose(MainWindow* w, const wxString& name) {
    const int item = w->m_comboLanguage->FindString(name);
    ASSERT_NE(item, wxNOT_FOUND) << name.utf8_string();
    w->m_comboLanguage->SetSelection(item);
    wxCommandEvent selected(wxEVT_COMBOBOX, w->m_comboLanguage->GetId());
    selected.SetEventObject(w->m_comboLanguage);
    selected.SetInt(item);
    w->m_comboLanguage->ProcessWindowEvent(selected);
  }

  testing::ScopedEnv language_{"LC_ALL", "C"};
  registry_store::temporary_store store_;
  testing::TempFolder folder_;
  std::shared_ptr<testing::JobScript> script_ = std::make_shared<testing::JobScript>();
  std::unique_ptr<testing::WindowManager> windowManager_;
};

// In the Russian wizard: Take opens the name dialog over the wizard; Enter
// with no name brings up a message whose every text is Russian, Enter
// closes it and leaves the name dialog open for a name.
TEST_P(ScreenshotNameTest, TheNameDialogOpensOverTheWizardAndSpeaksItsLanguage) {
  MainWindow* w = Make();
  ScreenshotsDialog* list = nullptr;
  ScreenshotDialog* name = nullptr;
  ModalScript script(*w);
  script
      .Then("intro: Русский, Next",
            [&] {
              Choose(w, L"Русский");
              testing::PressButton(*w, wxID_FORWARD);
            })
      .Then("details: Add screenshots, clicked",
            [&] {
              ASSERT_TRUE(testing::FocusTopLevel(*w));
              testing::ClickWithMouse(w->m_buttonAddScreenshots);
            })
      .When("the screenshots dialog is shown",
            [&] { return (list = Shown<ScreenshotsDialog>()) != nullptr; },
            [&] {
              ASSERT_TRUE(testing::FocusTopLevel(*list));
              testing::ClickWithMouse(ButtonLabelled(list, wxGetTranslation("&Take")));
            })
      .When("the name dialog is shown",
            [&] {
              name = Shown<ScreenshotDialog>();
              return name != nullptr && !testing::ShownFrame(*name).IsEmpty();
            },
            [&] {
              // A window manager places the dialog once it is mapped.
              testing::AwaitFrame(*name);
              const wxRect wizardAt = testing::ShownFrame(*w);
              wxRect nameAt;
              testing::RunEventsUntil([&] {
                nameAt = testing::ShownFrame(*name);
                return wizardAt.Contains(wxPoint(nameAt.x + nameAt.width / 2,
                                                 nameAt.y + nameAt.height / 2));
              });
              EXPECT_TRUE(wizardAt.Contains(
                  wxPoint(nameAt.x + nameAt.width / 2, nameAt.y + nameAt.height / 2)))
                  << "the name dialog at " << nameAt.x << "," << nameAt.y << " ("
                  << nameAt.width << " x " << nameAt.height << ") is not over the wizard at "
                  << wizardAt.x << "," << wizardAt.y << " (" << wizardAt.width << " x "
                  << wizardAt.height << ")";
              ASSERT_TRUE(testing::FocusTopLevel(*name));
              testing::PressKey(XK_Return);
            })
      .When("the message is shown", [] { return ShownMessageBox() != nullptr; },
            [&] {
              GtkWindow* box = ShownMessageBox();
              std::vector<std::string> texts;
              if (const char* title = gtk_window_get_title(box); title != nullptr && *title != 0)
                texts.emplace_back(title);
              CollectTexts(GTK_WIDGET(box), texts);
              EXPECT_GE(texts.size(), 2u);
              for (const std::string& text : texts)
                EXPECT_FALSE(HasLatinLetter(text)) << "\"" << text << "\" in the Russian wizard";
              ASSERT_TRUE(testing::FocusWindow(box));
              testing::PressKey(XK_Return);
            })
      .When("the message is gone", [] { return ShownMessageBox() == nullptr; },
            [&] {
              ASSERT_TRUE(testing::ShownByGtk(name)) << "the name dialog closed";
              ASSERT_TRUE(testing::FocusTopLevel(*name));
              testing::TypeText("crash");
              testing::PressKey(XK_Return);
            })
      .When("the picture is listed", [&] { return w->screenshots().size() == 1; },
            [&] { testing::PressButton(*list, wxID_OK); })
      .When("the screenshots dialog has closed",
            [&] { return Shown<ScreenshotsDialog>() == nullptr; },
            [&] { testing::PressButton(*w, wxID_CANCEL); });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done()) << "the wizard ended before its script";
  ASSERT_EQ(w->screenshots().size(), 1u);
  EXPECT_EQ(w->screenshots()[0].name, "crash");
  Choose(w, "English");
}

INSTANTIATE_TEST_SUITE_P(Desktops, ScreenshotNameTest,
                         ::testing::Values(Desktop::Bare, Desktop::WindowManager),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                           return testing::DesktopName(info.param);
                         });

}  // namespace
}  // namespace vrl::screenshot_name_test
