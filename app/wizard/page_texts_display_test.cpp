// Every text of every page whole in every language, on screens from
// 800 x 600 up: the wizard as the user meets it, started in English and
// switched to each language on its first page, then walked to its result.
// What GTK allocates to each label (a static text, a button's or a link's
// text, a box's title) is measured against what its text needs, and each
// must lie inside what holds it, the window inside the screen.
//
// Each screen size is a test of its own on a private X server of that size
// (CTest gives it VRL_SCREEN, which testing/with_private_display.sh reads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/wizard/languages.h"
#include "app/wizard/main_window.h"
#include "app/wizard/page_texts.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/wizard_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"

namespace vrl {
namespace {

using testing::ModalScript;
using testing::PressButton;

// What is cut on the page shown, once GTK has laid out what changed (a
// window manager may grant a larger size later still).
void ExpectWhole(MainWindow* w, const std::string& page) {
  testing::AwaitFrame(*w);
  std::vector<std::string> cut;
  testing::RunEventsUntil([&] {
    cut = testing::CutTexts(*w);
    return cut.empty();
  });
  EXPECT_THAT(cut, ::testing::IsEmpty()) << page;
  if (!cut.empty()) testing::SaveWindowPng(*w, "cut-" + page);
}

// Walks the wizard `w` in `language` through its four pages, each checked
// whole as `tag` with the page's number and name: the progress page once
// `progressShown`, then `job` released; `atResult` reads the result page
// before Finish. Then the window goes.
void WalkEveryPage(MainWindow* w, testing::JobScript& job, const wxString& language,
                   const std::string& tag, const std::function<bool()>& progressShown,
                   const std::function<void(MainWindow*)>& atResult) {
  ModalScript script(*w);
  script
      .Then("introduction page",
            [&] {
              testing::ChooseLanguage(w, language);
              ExpectWhole(w, tag + "-1-intro");
              PressButton(*w, wxID_FORWARD);
            })
      .Then("details page",
            [&] {
              ExpectWhole(w, tag + "-2-details");
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When("progress page", progressShown,
            [&] {
              ExpectWhole(w, tag + "-3-progress");
              job.Release();
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            ExpectWhole(w, tag + "-4-result");
            atResult(w);
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
  // The next window starts from English, as the program does.
  testing::ChooseLanguage(w, "English");
  w->Destroy();
  testing::RunPendingEvents();
}

struct Screen {
  int width;
  int height;
  int firstTurn;  // which form of the result page the first language meets
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.name(); }

class WholeTextsTest : public testing::DisplayTest, public ::testing::WithParamInterface<Screen> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    GdkWindow* root = gdk_get_default_root_window();
    const Screen screen{gdk_window_get_width(root), gdk_window_get_height(root)};
    if (screen.name() != GetParam().name()) {
      GTEST_SKIP() << "needs a screen of " << GetParam().name() << ", not " << screen.name()
                   << ": run it through CTest, or with VRL_SCREEN=" << GetParam().name()
                   << " testing/with_private_display.sh";
    }
    SetSettingsFile(folder_.path("Support.ini"));
    // The details page shows the last package's date.
    folder_.write("last.zip", "PK");
    WriteLatestPackage(folder_.path("last.zip"));
  }
  void TearDown() override {
    if (script_) script_->ReleaseAll();
    DisplayTest::TearDown();
    SetSettingsFile(L"");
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
  std::shared_ptr<testing::JobScript> script_;
};

// The result page in its three forms, which the languages take in turn, so
// that each meets each form on one of the screens: "Send file" offered
// (the package made, automatic sending off), the package kept because no
// service is configured, and the package uploaded (the progress page then
// says so first).
TEST_P(WholeTextsTest, EveryPageShowsEveryTextWholeInEveryLanguage) {
  enum Form { kSendOffered, kKept, kUploaded };
  WriteOptions(OptionValues{true, true, true, false, false});
  const std::string screen = GetParam().name();
  int turn = GetParam().firstTurn;
  for (const LanguageEntry& language : GetLanguageTable()) {
    const wxString name(language.displayName.data(), language.displayName.size());
    const Form form = static_cast<Form>(turn++ % 3);
    const std::string tag =
        screen + "-" + std::to_string(language.languageId) + "-form" + std::to_string(form);
    SCOPED_TRACE(name.utf8_string() + ", result form " + std::to_string(form));
    script_ = std::make_shared<testing::JobScript>();
    script_->hold = true;
    script_->serviceConfigured = form != kKept;
    script_->uploads = form == kUploaded;
    MainWindow* w = Make();
    WalkEveryPage(
        w, *script_, name, tag,
        [&] {
          const wxString uploading = wxGetTranslation("Uploading support file, please wait.");
          return script_->Runs() == 1 &&
                 (form != kUploaded ||
                  testing::DrawnText(w->m_textProgress) == uploading.utf8_string());
        },
        [&](MainWindow* shown) {
          EXPECT_EQ(testing::ShownByGtk(shown->m_buttonSendFile), form == kSendOffered);
          EXPECT_EQ(testing::ShownByGtk(shown->m_textSendHow), form == kKept);
        });
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, WholeTextsTest,
                         ::testing::Values(Screen{800, 600, 0}, Screen{1024, 768, 1},
                                           Screen{1280, 1024, 2}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return "Screen" + info.param.name();
                         });

// The desktop's font (as a desktop sets it, GTK's "gtk-font-name") is
// Z003 at 13 points, scaled by the percentage of the parameter
// (GDK_DPI_SCALE): each scale is a test of its own, in a process that CTest
// starts with the variable set. A text of the form's own font measured in
// this face wraps into other lines, of another height.
class DesktopFontTest : public testing::WizardTest, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr char kFamily[] = "Z003";
  static constexpr char kFont[] = "Z003 13";

  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    const char* set = std::getenv("GDK_DPI_SCALE");
    const double scale = set != nullptr ? std::strtod(set, nullptr) : 1.0;
    if (std::lround(scale * 100) != GetParam()) {
      GTEST_SKIP() << "needs GDK_DPI_SCALE=" << GetParam() / 100.0 << ", not "
                   << (set != nullptr ? set : "none") << ": run it through CTest";
    }
    if (!Installed(kFamily)) {
      GTEST_SKIP() << "the font " << kFamily
                   << " is not installed: Debian's fonts-urw-base35 has it "
                      "(scripts/install-deps.sh installs it)";
    }
    GtkSettings* settings = gtk_settings_get_default();
    gchar* before = nullptr;
    g_object_get(settings, "gtk-font-name", &before, nullptr);
    fontBefore_ = before != nullptr ? before : "";
    g_free(before);
    g_object_set(settings, "gtk-font-name", kFont, nullptr);
    PrepareWizard(testing::Desktop::Bare);
  }
  void TearDown() override {
    WizardTest::TearDown();
    if (!fontBefore_.empty())
      g_object_set(gtk_settings_get_default(), "gtk-font-name", fontBefore_.c_str(), nullptr);
  }

  static bool Installed(const std::string& family) {
    PangoFontFamily** families = nullptr;
    int count = 0;
    pango_font_map_list_families(pango_cairo_font_map_get_default(), &families, &count);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
      found = family == pango_font_family_get_name(families[i]);
    g_free(families);
    return found;
  }

 private:
  std::string fontBefore_;
};

// Each page's header whole, its last line too, and every other text of
// each page, in English and German, with the result page in its two forms
// (the package sent, and kept because no service is configured).
TEST_P(DesktopFontTest, EveryPageShowsItsHeaderWhole) {
  for (const bool sent : {true, false}) {
    for (const wxString language : {"English", "Deutsch"}) {
      const std::string tag = "font-z003-" + std::to_string(GetParam()) + "-" +
                              language.utf8_string() + (sent ? "-sent" : "-kept");
      SCOPED_TRACE(tag);
      script_ = std::make_shared<testing::JobScript>();
      script_->hold = true;
      script_->uploads = sent;
      script_->serviceConfigured = sent;
      WalkEveryPage(
          Make(), *script_, language, tag, [&] { return script_->Runs() == 1; },
          [&](MainWindow* w) { testing::SaveWindowPng(*w, "result-page-" + tag); });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Z003, DesktopFontTest, ::testing::Values(100, 125, 150, 175, 200),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "FontScale" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace vrl
