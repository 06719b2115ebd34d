// The About box of the running wizard, as the user meets it: opened with its
// button, closed with Escape typed through the X server, on the bare server
// and under a window manager; its licence opened with Alt+L on the small
// and the large screen.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "app/wizard/about.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/wizard_fixture.h"

namespace vrl {
namespace {

using testing::Desktop;
using testing::ModalScript;

// The About box is GTK's own dialog, outside the toolkit's windows: it is
// found among GTK's top-level windows.
GtkWindow* ShownAboutBox() {
  return testing::ShownGtkWindow([](GtkWindow* w) { return GTK_IS_ABOUT_DIALOG(w) != FALSE; });
}

// The first button below `widget` whose label GTK draws as `text`.
GtkWidget* ButtonShowing(GtkWidget* widget, const std::string& text) {
  return testing::FindWidget(widget, [&text](GtkWidget* w) {
    if (!GTK_IS_BUTTON(w)) return false;
    const char* label = gtk_button_get_label(GTK_BUTTON(w));
    if (label == nullptr) return false;
    // Without the mnemonic's underscore.
    std::string drawn;
    for (const char* c = label; *c != '\0'; ++c) {
      if (*c != '_') drawn += *c;
    }
    return drawn == text;
  });
}

// Where the X server shows `widget` on the screen: a window's frame, or a
// widget's allocation.
GdkRectangle OnScreen(GtkWidget* widget) {
  GdkRectangle where{};
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return where;
  if (GTK_IS_WINDOW(widget)) {
    gdk_window_get_frame_extents(gtk_widget_get_window(widget), &where);
    return where;
  }
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
  int inTopX = 0;
  int inTopY = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &inTopX, &inTopY);
  return {x + inTopX, y + inTopY, gtk_widget_get_allocated_width(widget),
          gtk_widget_get_allocated_height(widget)};
}

// Why `where` is not wholly on the screen; empty when it is.
std::string OffScreen(const char* what, const GdkRectangle& where) {
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  if (where.width > 0 && where.height > 0 && where.x >= 0 && where.y >= 0 &&
      where.x + where.width <= width && where.y + where.height <= height) {
    return {};
  }
  return std::string(what) + " at " + std::to_string(where.x) + "," + std::to_string(where.y) +
         " (" + std::to_string(where.width) + " x " + std::to_string(where.height) +
         ") is not wholly on the screen of " + std::to_string(width) + " x " +
         std::to_string(height);
}

class AboutBoxTest : public testing::WizardTest, public ::testing::WithParamInterface<Desktop> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (!IsSkipped()) PrepareWizard(GetParam());
  }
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
      .When(
          "the About box is shown", [] { return ShownAboutBox() != nullptr; },
          [] {
            ASSERT_TRUE(testing::FocusWindow(ShownAboutBox()));
            testing::PressKey(XK_Escape);
          })
      .When(
          "the About box is gone", [] { return ShownAboutBox() == nullptr; },
          [&] {
            EXPECT_EQ(w->GetCurrentPage(), w->m_pages[0]);
            testing::ClickWithMouse(w->nextButton());
          })
      .When(
          "the wizard answers Next", [&] { return w->GetCurrentPage() == w->m_pages[1]; },
          [&] { testing::PressButton(*w, wxID_CANCEL); });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done()) << "the wizard ended before its script";
}

// In the Russian wizard the box's own words, its title and its buttons,
// are Russian too, though GTK's catalogs are not installed.
TEST_P(AboutBoxTest, TheBoxSpeaksTheWizardsLanguage) {
  MainWindow* w = Make();
  ModalScript script(*w);
  script
      .Then("Русский, About",
            [&] {
              testing::ChooseLanguage(w, L"Русский");
              testing::PressButton(w->m_buttonAbout);
            })
      .When(
          "the About box is shown", [] { return ShownAboutBox() != nullptr; },
          [] {
            GtkWindow* box = ShownAboutBox();
            EXPECT_STREQ(gtk_window_get_title(box), "О программе Caddiwex");
            EXPECT_NE(ButtonShowing(GTK_WIDGET(box), "Лицензия"), nullptr);
            EXPECT_NE(ButtonShowing(GTK_WIDGET(box), "Закрыть"), nullptr);
            EXPECT_EQ(ButtonShowing(GTK_WIDGET(box), "License"), nullptr);
            EXPECT_EQ(ButtonShowing(GTK_WIDGET(box), "Close"), nullptr);
            ASSERT_TRUE(testing::FocusWindow(box));
            testing::PressKey(XK_Escape);
          })
      .When(
          "the About box is gone", [] { return ShownAboutBox() == nullptr; },
          [&] {
            testing::ChooseLanguage(w, "English");
            testing::PressButton(*w, wxID_CANCEL);
          });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done()) << "the wizard ended before its script";
}

INSTANTIATE_TEST_SUITE_P(Desktops, AboutBoxTest,
                         ::testing::Values(Desktop::Bare, Desktop::WindowManager),
                         [](const ::testing::TestParamInfo<Desktop>& tested) {
                           return testing::DesktopName(tested.param);
                         });

// Under a window manager, on a screen of the size in its name (CTest gives
// the case a private X server of that size).
class AboutLicenceTest : public testing::WizardTest, public ::testing::WithParamInterface<wxSize> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    GdkWindow* root = gdk_get_default_root_window();
    const wxSize screen(gdk_window_get_width(root), gdk_window_get_height(root));
    if (screen != GetParam()) {
      GTEST_SKIP() << "needs a screen of " << Name(GetParam()) << ", not " << Name(screen)
                   << ": run it through CTest, or with VRL_SCREEN=" << Name(GetParam())
                   << " testing/with_private_display.sh";
    }
    PrepareWizard(Desktop::WindowManager);
  }

 public:
  static std::string Name(const wxSize& size) {
    return std::to_string(size.x) + "x" + std::to_string(size.y);
  }
};

// The licence, opened with the box's License button (typed as Alt+L), wraps
// within the screen: the box and its Close button stay on it, and Escape
// closes it.
TEST_P(AboutLicenceTest, TheLicenceWrapsAndTheBoxStaysOnTheScreen) {
  MainWindow* w = Make();
  ModalScript script(*w);
  GtkWidget* licence = nullptr;
  const auto licenceShown = [] {
    return testing::FindWidget(GTK_WIDGET(ShownAboutBox()), [](GtkWidget* widget) {
      return GTK_IS_TEXT_VIEW(widget) && gtk_widget_get_mapped(widget) &&
             gtk_widget_get_allocated_width(widget) > 1;
    });
  };
  script.Then("About, pressed", [&] { testing::PressButton(w->m_buttonAbout); })
      .When(
          "the About box is shown", [] { return ShownAboutBox() != nullptr; },
          [&] {
            ASSERT_TRUE(testing::FocusWindow(ShownAboutBox()));
            licence = ButtonShowing(GTK_WIDGET(ShownAboutBox()), "License");
            ASSERT_NE(licence, nullptr) << "the box offers no License button";
            testing::PressKeys({XK_Alt_L, XK_l});
          })
      .When(
          "the licence is shown",
          [&] {
            return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(licence)) &&
                   licenceShown() != nullptr;
          },
          [&] {
            GtkWidget* box = GTK_WIDGET(ShownAboutBox());
            testing::AwaitFrame(box);
            EXPECT_EQ(OffScreen("the About box", OnScreen(box)), "");
            GtkWidget* close = ButtonShowing(box, "Close");
            ASSERT_NE(close, nullptr) << "the box has no Close button";
            EXPECT_EQ(OffScreen("its Close button", OnScreen(close)), "");
            testing::PressKey(XK_Escape);
          })
      .When(
          "the About box is gone", [] { return ShownAboutBox() == nullptr; },
          [&] { testing::PressButton(*w, wxID_CANCEL); });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done()) << "the wizard ended before its script";
}

INSTANTIATE_TEST_SUITE_P(Screens, AboutLicenceTest,
                         ::testing::Values(wxSize(800, 600), wxSize(1280, 1024)),
                         [](const ::testing::TestParamInfo<wxSize>& tested) {
                           return "Screen" + AboutLicenceTest::Name(tested.param);
                         });

}  // namespace
}  // namespace vrl
