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
#include <sstream>
#include <string>
#include <utility>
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
// window manager may grant a larger size later still). A page that fits
// the screen has nothing to scroll; one that `mayScroll` shows each of its
// texts whole where the user scrolls to it, and the wizard's buttons below
// it stay in view.
void ExpectWhole(MainWindow* w, const std::string& page, bool mayScroll) {
  testing::AwaitFrame(*w);
  wxWindow* shown = w->GetCurrentPage();
  std::vector<std::string> cut;
  testing::RunEventsUntil([&] {
    cut = mayScroll ? testing::CutTextsScrolledThrough(*w, shown) : testing::CutTexts(*w);
    return cut.empty();
  });
  EXPECT_THAT(cut, ::testing::IsEmpty()) << page;
  if (!cut.empty()) testing::SaveWindowPng(*w, "cut-" + page);
  if (!mayScroll) {
    EXPECT_FALSE(testing::HasMoreToScroll(shown)) << page << " scrolls";
    return;
  }
  for (wxWindow* button :
       {static_cast<wxWindow*>(w->backButton()), static_cast<wxWindow*>(w->nextButton()),
        static_cast<wxWindow*>(w->cancelButton())}) {
    EXPECT_EQ(testing::HiddenPart(button), "") << page << ": " << testing::DrawnText(button);
  }
}

// How a page is checked: the window, and the page's tag.
using PageCheck = std::function<void(MainWindow*, const std::string&)>;

// Each text whole (ExpectWhole).
PageCheck WholeTexts(bool mayScroll) {
  return [mayScroll](MainWindow* w, const std::string& page) { ExpectWhole(w, page, mayScroll); };
}

// Walks the wizard `w` in `language` (as it stands where empty) through its
// four pages, each checked by `check` as `tag` with the page's number and
// name: the progress page once `progressShown`, then `job` released;
// `atResult` reads the result page before Finish. Then the window goes.
void WalkEveryPage(MainWindow* w, testing::JobScript& job, const wxString& language,
                   const std::string& tag, const std::function<bool()>& progressShown,
                   const std::function<void(MainWindow*)>& atResult, const PageCheck& check) {
  ModalScript script(*w);
  script
      .Then("introduction page",
            [&] {
              if (!language.empty()) testing::ChooseLanguage(w, language);
              check(w, tag + "-1-intro");
              PressButton(*w, wxID_FORWARD);
            })
      .Then("details page",
            [&] {
              check(w, tag + "-2-details");
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When("progress page", progressShown,
            [&] {
              check(w, tag + "-3-progress");
              job.Release();
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            check(w, tag + "-4-result");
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
  // GTK's fonts scaled by this percentage (GDK_DPI_SCALE): where the screen
  // is too small for the pages at it, they scroll.
  int scale = 100;
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
  // The case's name, which tells CTest the screen and the scale to start
  // it with.
  std::string caseName() const {
    return "Screen" + name() + (scale != 100 ? "_FontScale" + std::to_string(scale) : "");
  }
};
void PrintTo(const Screen& screen, std::ostream* out) {
  *out << screen.name() << " at " << screen.scale << "%";
}

// Why the test of `wanted` cannot run on this display (the screen's size
// and GTK's font scale); empty where it can.
std::string UnlikeScreen(const Screen& wanted) {
  GdkWindow* root = gdk_get_default_root_window();
  const Screen screen{gdk_window_get_width(root), gdk_window_get_height(root)};
  std::ostringstream why;
  if (screen.name() != wanted.name()) {
    why << "needs a screen of " << wanted.name() << ", not " << screen.name()
        << ": run it through CTest, or with VRL_SCREEN=" << wanted.name()
        << " testing/with_private_display.sh";
    return why.str();
  }
  const char* set = std::getenv("GDK_DPI_SCALE");
  if (std::lround((set != nullptr ? std::strtod(set, nullptr) : 1.0) * 100) != wanted.scale) {
    why << "needs GDK_DPI_SCALE=" << wanted.scale / 100.0 << ", not "
        << (set != nullptr ? set : "none") << ": run it through CTest";
  }
  return why.str();
}

class WholeTextsTest : public testing::DisplayTest, public ::testing::WithParamInterface<Screen> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = UnlikeScreen(GetParam()); !why.empty()) GTEST_SKIP() << why;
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
// says so first). With larger fonts on the smallest screen the pages
// scroll where they must.
TEST_P(WholeTextsTest, EveryPageShowsEveryTextWholeInEveryLanguage) {
  enum Form { kSendOffered, kKept, kUploaded };
  WriteOptions(OptionValues{true, true, true, false, false});
  const bool scaled = GetParam().scale != 100;
  const std::string screen =
      GetParam().name() + (scaled ? "-scale" + std::to_string(GetParam().scale) : "");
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
        },
        WholeTexts(scaled));
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, WholeTextsTest,
                         ::testing::Values(Screen{800, 600, 0}, Screen{1024, 768, 1},
                                           Screen{1280, 1024, 2}, Screen{800, 600, 1, 150},
                                           Screen{800, 600, 2, 200}),
                         [](const ::testing::TestParamInfo<Screen>& tested) {
                           return tested.param.caseName();
                         });

// The screens 600 pixels high under a window manager, with GTK's fonts
// twice their size: there every page needs more room than the screen has,
// and the window manager's frame (title bar and borders) takes some of it.
class FrameFitTest : public testing::WizardTest, public ::testing::WithParamInterface<Screen> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = UnlikeScreen(GetParam()); !why.empty()) GTEST_SKIP() << why;
    PrepareWizard(testing::Desktop::WindowManager);
  }

  // What of the wizard `w` the screen does not show whole, as the X server
  // places it: its frame reaching outside the work area, and each of the
  // wizard's own buttons cut or off the screen (Options where it shows).
  static std::vector<std::string> NotWhole(MainWindow* w) {
    std::vector<std::string> cut;
    if (std::string outside = testing::FrameOutsideWorkArea(*w); !outside.empty())
      cut.push_back(std::move(outside));
    for (wxWindow* button :
         {static_cast<wxWindow*>(w->optionsButton()), static_cast<wxWindow*>(w->backButton()),
          static_cast<wxWindow*>(w->nextButton()), static_cast<wxWindow*>(w->cancelButton())}) {
      if (button == w->optionsButton() && w->GetCurrentPage() != w->m_pages[1]) continue;
      if (std::string hidden = testing::HiddenPart(button); !hidden.empty())
        cut.push_back(testing::DrawnText(button) + ": " + hidden);
    }
    return cut;
  }

  // The page that `w` shows, as it stands, then maximised, then restored:
  // each time, once the window manager has acted and GTK taken it in, the
  // window lies on the work area with its frame and the buttons show whole.
  static void ExpectWholeOnScreen(MainWindow* w, const std::string& page) {
    struct State {
      bool maximised;
      const char* name;
    };
    for (const State& state :
         {State{false, "as shown"}, State{true, "maximised"}, State{false, "restored"}}) {
      const bool maximised = state.maximised;
      if (w->IsMaximized() != maximised) w->Maximize(maximised);
      ASSERT_TRUE(testing::RunEventsUntil([&] {
        return w->IsMaximized() == maximised && testing::FramedByWindowManager(*w);
      })) << page
          << ": the window manager has not " << state.name << " the window";
      testing::AwaitFrame(*w);
      std::vector<std::string> cut;
      testing::RunEventsUntil([&] {
        cut = NotWhole(w);
        return cut.empty();
      });
      EXPECT_THAT(cut, ::testing::IsEmpty()) << page << ", " << state.name;
    }
  }
};

// Russian, whose texts run longest, is the language the wizard starts in
// (as the program takes the desktop's), so that the window is sized for
// the pages before the window manager has framed it.
TEST_P(FrameFitTest, EveryPageShowsWholeWithTheWindowsFrameAlsoMaximised) {
  script_->hold = true;
  MainWindow* w = Make();
  testing::ChooseLanguage(w, wxString::FromUTF8("Русский"));
  WalkEveryPage(
      w, *script_, wxEmptyString, "frame-" + GetParam().name(),
      [&] { return script_->Runs() == 1; }, [](MainWindow*) {},
      [](MainWindow* shown, const std::string& page) { ExpectWholeOnScreen(shown, page); });
}

INSTANTIATE_TEST_SUITE_P(WindowManager, FrameFitTest,
                         ::testing::Values(Screen{800, 600, 0, 200}, Screen{1024, 600, 0, 200}),
                         [](const ::testing::TestParamInfo<Screen>& tested) {
                           return tested.param.caseName();
                         });

// The usual screen under a window manager, at the desktop's own font size,
// where the wizard takes less than the screen and the user may move it.
class FrameRestoreTest : public FrameFitTest {
 protected:
  static std::string Text(const wxSize& size) {
    return std::to_string(size.x) + " x " + std::to_string(size.y);
  }
  static std::string Text(const wxRect& rect) {
    return Text(rect.GetSize()) + " at " + std::to_string(rect.x) + "," + std::to_string(rect.y);
  }
  // Whether the frame of `w` has settled where `done` holds of it: the
  // server shows it where `watch` last heard of it, with `frames` where it
  // stood since it mapped.
  static bool Settled(testing::FrameWatch& watch, MainWindow* w, std::vector<std::string>& frames,
                      const std::function<bool(const wxRect&)>& done) {
    return testing::RunEventsUntil([&] {
      const wxRect shown = testing::ShownFrame(*w);
      frames.clear();
      for (const wxRect& frame : watch.FramesSinceMapped(*w)) frames.push_back(Text(frame));
      return !frames.empty() && frames.back() == Text(shown) && done(shown);
    });
  }
};

// As the wizard first shows, its frame maps where it stays, at one size and
// place: the window is not sized or moved again once the window manager has
// framed it. Maximised by the user and restored, it returns to the size and
// the place it had, frame and all, and the least size it asks of the window
// manager stays. All as the X server shows them.
TEST_P(FrameRestoreTest, ShowsWhereItStaysAndReturnsThereOnceRestored) {
  testing::FrameWatch watch;
  ASSERT_TRUE(watch.ok());
  MainWindow* w = Make();
  std::vector<std::string> frames;
  const auto settled = [&](const std::function<bool(const wxRect&)>& done) {
    return Settled(watch, w, frames, done);
  };
  ModalScript script(*w);
  script.When(
      "the window manager has framed the wizard",
      [&] { return testing::FramedByWindowManager(*w); },
      [&] {
        testing::AwaitFrame(*w);
        ASSERT_TRUE(settled([](const wxRect&) { return true; }));
        const wxRect shown = testing::ShownFrame(*w);
        EXPECT_THAT(frames, ::testing::ElementsAre(Text(shown))) << "as first shown";
        ASSERT_FALSE(w->IsMaximized());
        const wxSize least = watch.LeastSize(*w);
        ASSERT_TRUE(least.IsFullySpecified());

        watch.Maximize(*w, true);
        ASSERT_TRUE(testing::RunEventsUntil([&] { return w->IsMaximized(); }))
            << "the window manager has not maximised the window";
        testing::AwaitFrame(*w);
        ASSERT_TRUE(settled([&](const wxRect& frame) { return frame != shown; }))
            << "the window manager has not maximised the window";
        // A window manager that sets the maximised window's frame once the
        // window has taken its size: the least size asked of it stays.
        watch.SetFrameExtents(*w, 3, 3, 30, 3);
        EXPECT_EQ(Text(watch.LeastSize(*w)), Text(least)) << "maximised, its frame set late";

        watch.Maximize(*w, false);
        ASSERT_TRUE(testing::RunEventsUntil([&] { return !w->IsMaximized(); }))
            << "the window manager has not restored the window";
        testing::AwaitFrame(*w);
        settled([&](const wxRect& frame) { return frame == shown; });
        EXPECT_EQ(Text(testing::ShownFrame(*w)), Text(shown)) << "restored";
        EXPECT_EQ(Text(watch.LeastSize(*w)), Text(least)) << "restored";
        PressButton(*w, wxID_CANCEL);
      });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

INSTANTIATE_TEST_SUITE_P(WindowManager, FrameRestoreTest, ::testing::Values(Screen{1280, 1024, 0}),
                         [](const ::testing::TestParamInfo<Screen>& tested) {
                           return tested.param.caseName();
                         });

// Screens with room for every page in English with GTK's fonts twice their
// size, under a window manager.
using LargeFontTest = FrameRestoreTest;

// The details page shows whole as it first shows: its last line in view,
// and nothing to scroll, as GTK lays the page out. Maximised and restored
// from there, the window returns to the size and place it first had. The
// page is measured as the window is sized, before GTK has ever laid it
// out, and must take no more room once shown.
TEST_P(LargeFontTest, TheDetailsPageShowsWholeAndTheWindowReturnsToItsFirstSize) {
  testing::FrameWatch watch;
  ASSERT_TRUE(watch.ok());
  MainWindow* w = Make();
  wxRect first;
  ModalScript script(*w);
  script
      .When(
          "the window manager has framed the wizard",
          [&] { return testing::FramedByWindowManager(*w); },
          [&] {
            testing::AwaitFrame(*w);
            std::vector<std::string> frames;
            ASSERT_TRUE(Settled(watch, w, frames, [](const wxRect&) { return true; }));
            first = testing::ShownFrame(*w);
            PressButton(*w, wxID_FORWARD);
          })
      .When(
          "details page", [&] { return w->GetCurrentPage() == w->m_pages[1]; },
          [&] {
            testing::AwaitFrame(*w);
            wxWindow* page = w->GetCurrentPage();
            wxStaticText* last = w->m_textNewFileQuestion;
            EXPECT_EQ(testing::DrawnText(last), "Do you want to make a new support file now?");
            EXPECT_EQ(testing::HiddenPart(last), "");
            EXPECT_FALSE(testing::HasMoreToScroll(page)) << "the details page scrolls";
            if (HasFailure()) testing::SaveWindowPng(*w, "large-font-details-" + GetParam().name());
            // Maximised by the user, then restored.
            std::vector<std::string> frames;
            watch.Maximize(*w, true);
            ASSERT_TRUE(testing::RunEventsUntil([&] { return w->IsMaximized(); }))
                << "the window manager has not maximised the window";
            testing::AwaitFrame(*w);
            ASSERT_TRUE(Settled(watch, w, frames, [&](const wxRect& frame) {
              return frame != first;
            })) << "the window manager has not maximised the window";
            watch.Maximize(*w, false);
            ASSERT_TRUE(testing::RunEventsUntil([&] { return !w->IsMaximized(); }))
                << "the window manager has not restored the window";
            testing::AwaitFrame(*w);
            Settled(watch, w, frames, [&](const wxRect& frame) { return frame == first; });
            EXPECT_EQ(Text(testing::ShownFrame(*w)), Text(first)) << "restored";
            PressButton(*w, wxID_CANCEL);
          });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

INSTANTIATE_TEST_SUITE_P(WindowManager, LargeFontTest,
                         ::testing::Values(Screen{800, 600, 0, 200}, Screen{1024, 768, 0, 200},
                                           Screen{1280, 1024, 0, 200}),
                         [](const ::testing::TestParamInfo<Screen>& tested) {
                           return tested.param.caseName();
                         });

// A scale of the desktop's font, on the usual screen or on the smallest.
struct FontRow {
  int scale;              // percent
  bool smallest = false;  // 800 x 600, where the pages scroll where they must
  std::string caseName() const {
    return std::string(smallest ? "Screen800x600_" : "") + "FontScale" + std::to_string(scale);
  }
};
void PrintTo(const FontRow& row, std::ostream* out) { *out << row.caseName(); }

// The desktop's font (as a desktop sets it, GTK's "gtk-font-name") is
// Z003 at 13 points, scaled by the percentage of the parameter
// (GDK_DPI_SCALE): each scale is a test of its own, in a process that CTest
// starts with the variable set (and on the smallest screen, with a server
// of that size). A text of the form's own font measured in this face wraps
// into other lines, of another height.
class DesktopFontTest : public testing::WizardTest, public ::testing::WithParamInterface<FontRow> {
 protected:
  static constexpr char kFamily[] = "Z003";
  static constexpr char kFont[] = "Z003 13";

  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    const char* set = std::getenv("GDK_DPI_SCALE");
    const double scale = set != nullptr ? std::strtod(set, nullptr) : 1.0;
    if (std::lround(scale * 100) != GetParam().scale) {
      GTEST_SKIP() << "needs GDK_DPI_SCALE=" << GetParam().scale / 100.0 << ", not "
                   << (set != nullptr ? set : "none") << ": run it through CTest";
    }
    GdkWindow* root = gdk_get_default_root_window();
    if (GetParam().smallest &&
        (gdk_window_get_width(root) != 800 || gdk_window_get_height(root) != 600)) {
      GTEST_SKIP() << "needs a screen of 800x600: run it through CTest, or with "
                      "VRL_SCREEN=800x600 testing/with_private_display.sh";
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
// (the package sent, and kept because no service is configured). On the
// smallest screen, where the pages scroll, German and Russian, whose texts
// run longest, once each: one meets each form, the other way round at the
// other scale.
TEST_P(DesktopFontTest, EveryPageShowsItsHeaderWhole) {
  struct Walk {
    const char* language;
    bool sent;
  };
  std::vector<Walk> walks;
  if (GetParam().smallest) {
    const bool germanSent = GetParam().scale == 150;
    walks = {{"Deutsch", germanSent}, {"Русский", !germanSent}};
  } else {
    for (const bool sent : {true, false}) {
      for (const char* language : {"English", "Deutsch"}) walks.push_back({language, sent});
    }
  }
  for (const Walk& walk : walks) {
    const wxString language = wxString::FromUTF8(walk.language);
    const std::string tag = "font-z003-" + GetParam().caseName() + "-" + walk.language +
                            (walk.sent ? "-sent" : "-kept");
    SCOPED_TRACE(tag);
    script_ = std::make_shared<testing::JobScript>();
    script_->hold = true;
    script_->uploads = walk.sent;
    script_->serviceConfigured = walk.sent;
    WalkEveryPage(
        Make(), *script_, language, tag, [&] { return script_->Runs() == 1; },
        [&](MainWindow* w) { testing::SaveWindowPng(*w, "result-page-" + tag); },
        WholeTexts(GetParam().smallest));
  }
}

INSTANTIATE_TEST_SUITE_P(Z003, DesktopFontTest,
                         ::testing::Values(FontRow{100}, FontRow{125}, FontRow{150}, FontRow{175},
                                           FontRow{200}, FontRow{150, true}, FontRow{200, true}),
                         [](const ::testing::TestParamInfo<FontRow>& tested) {
                           return tested.param.caseName();
                         });

}  // namespace
}  // namespace vrl
