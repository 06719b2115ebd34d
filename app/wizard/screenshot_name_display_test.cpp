// The name dialog of a screenshot in the wizard as the user meets it: opened
// with Add screenshots and Take, on the bare server and under a window
// manager. It opens over the wizard, and with an empty name OK brings up a
// message in the wizard's language.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/wizard/main_window.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/wizard_fixture.h"

namespace vrl::screenshot_name_test {
namespace {

using testing::Desktop;
using testing::ModalScript;

// A message box of GTK's own that is shown now, or null.
GtkWindow* ShownMessageBox() {
  return testing::ShownGtkWindow([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w) != FALSE; });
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

class ScreenshotNameTest : public testing::WizardTest,
                           public ::testing::WithParamInterface<Desktop> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (!IsSkipped()) PrepareWizard(GetParam());
  }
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
              testing::ChooseLanguage(w, L"Русский");
              testing::PressButton(*w, wxID_FORWARD);
            })
      .Then("details: Add screenshots, clicked",
            [&] {
              ASSERT_TRUE(testing::FocusTopLevel(*w));
              testing::ClickWithMouse(w->m_buttonAddScreenshots);
            })
      .When(
          "the screenshots dialog is shown",
          [&] { return (list = testing::ShownDialog<ScreenshotsDialog>()) != nullptr; },
          [&] {
            ASSERT_TRUE(testing::FocusTopLevel(*list));
            testing::ClickWithMouse(ButtonLabelled(list, wxGetTranslation("&Take")));
          })
      .When(
          "the name dialog is shown",
          [&] {
            name = testing::ShownDialog<ScreenshotDialog>();
            return name != nullptr && !testing::ShownFrame(*name).IsEmpty();
          },
          [&] {
            // A window manager places the dialog once it is mapped.
            testing::AwaitFrame(*name);
            const wxRect wizardAt = testing::ShownFrame(*w);
            wxRect nameAt;
            testing::RunEventsUntil([&] {
              nameAt = testing::ShownFrame(*name);
              return wizardAt.Contains(
                  wxPoint(nameAt.x + nameAt.width / 2, nameAt.y + nameAt.height / 2));
            });
            EXPECT_TRUE(wizardAt.Contains(
                wxPoint(nameAt.x + nameAt.width / 2, nameAt.y + nameAt.height / 2)))
                << "the name dialog at " << nameAt.x << "," << nameAt.y << " (" << nameAt.width
                << " x " << nameAt.height << ") is not over the wizard at " << wizardAt.x << ","
                << wizardAt.y << " (" << wizardAt.width << " x " << wizardAt.height << ")";
            ASSERT_TRUE(testing::FocusTopLevel(*name));
            testing::PressKey(XK_Return);
          })
      .When(
          "the message is shown", [] { return ShownMessageBox() != nullptr; },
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
      .When(
          "the message is gone", [] { return ShownMessageBox() == nullptr; },
          [&] {
            ASSERT_TRUE(testing::ShownByGtk(name)) << "the name dialog closed";
            ASSERT_TRUE(testing::FocusTopLevel(*name));
            testing::TypeText("crash");
            testing::PressKey(XK_Return);
          })
      .When(
          "the picture is listed", [&] { return w->screenshots().size() == 1; },
          [&] { testing::PressButton(*list, wxID_OK); })
      .When(
          "the screenshots dialog has closed",
          [&] { return testing::ShownDialog<ScreenshotsDialog>() == nullptr; },
          [&] { testing::PressButton(*w, wxID_CANCEL); });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done()) << "the wizard ended before its script";
  ASSERT_EQ(w->screenshots().size(), 1u);
  EXPECT_EQ(w->screenshots()[0].name, "crash");
  testing::ChooseLanguage(w, "English");
}

INSTANTIATE_TEST_SUITE_P(Desktops, ScreenshotNameTest,
                         ::testing::Values(Desktop::Bare, Desktop::WindowManager),
                         [](const ::testing::TestParamInfo<Desktop>& tested) {
                           return testing::DesktopName(tested.param);
                         });

}  // namespace
}  // namespace vrl::screenshot_name_test
