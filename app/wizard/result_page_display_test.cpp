// The result page as the user reads it after a run that left much out of
// the package and whose upload then failed: in every language, on screens
// from 800 x 600 up, the File ID row, "Send file" and the package's folder
// link stay in view whatever the list of what was left out and the failure
// text hold. The list scrolls within bounds of its own, every path shows
// every character ("&" too), and the failure is said in the wizard's
// language.
//
// Each screen size is a test of its own on a private X server of that size
// (CTest gives it VRL_SCREEN, which testing/with_private_display.sh reads).
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/wizard/languages.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/window_manager.h"
#include "app/wizard/testing/wizard_fixture.h"
#include "platform/error_messages.h"
#include "platform/win32.h"

namespace vrl::result_page_test {
namespace {

using testing::AtTheResultOf;
using testing::ModalScript;
using testing::PressButton;

struct Screen {
  int width;
  int height;
  testing::Desktop desktop = testing::Desktop::Bare;
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
void PrintTo(const Screen& screen, std::ostream* out) {
  *out << screen.name() << " " << testing::DesktopName(screen.desktop);
}

// A path with "&" in a folder's and in the file's name, and one longer than
// a line of the page, without a blank to wrap at.
const std::wstring kAmpersandPath = L"/var/tmp/R&D/Q3 & Q4.log";
const std::wstring kLongPath = L"/srv/" + std::wstring(160, L'x') + L"/Sales&Marketing.log";
// Where the package went: a folder of "&" and blanks, as a user names one,
// in a folder whose name is wider than a line of the page.
const std::wstring kPackage =
    L"/Sales & R&D/"
    L"SupportPackagesOfTheLaboratoryWorkstationsCollectedBefore"
    L"TheSoftwareUpdate/20240314_0905_K7Q2Z_1234.zip";

// Twenty-four things left out: long paths, "&", screenshots and
// attachments, each with another reason.
std::vector<LeftOut> ManyLeftOut() {
  std::vector<LeftOut> items;
  items.push_back({LeftOut::Kind::Attachment, kAmpersandPath, win::ERROR_FILE_NOT_FOUND});
  items.push_back({LeftOut::Kind::Attachment, kLongPath, win::ERROR_ACCESS_DENIED});
  for (int i = 0; i < 18; ++i) {
    items.push_back({LeftOut::Kind::Attachment,
                     L"/var/log/application/subsystem-" + std::to_wstring(i) + L"/trace.log",
                     win::ERROR_FILE_NOT_FOUND});
  }
  for (int i = 0; i < 4; ++i) {
    items.push_back({LeftOut::Kind::Screenshot, L"Dialog & message " + std::to_wstring(i),
                     win::ERROR_DISK_FULL});
  }
  return items;
}

std::string Utf8(const std::wstring& text) { return wxString(text).utf8_string(); }

// The line the list shows for `item`: its name set apart from the words
// around it (first strong isolate ... pop directional isolate), each English
// text through `translate`.
std::string ShownLine(LeftOut item, const std::function<std::wstring(const wchar_t*)>& translate) {
  item.name = L"\u2068" + item.name + L"\u2069";
  return Utf8(FormatLeftOut(item, translate));
}

// Whether the clipboard comes to hold `text`; `copied` gets what it holds.
bool ClipboardComesToHold(const std::string& text, std::string& copied) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  return testing::RunEventsUntil([&] {
    gchar* got = gtk_clipboard_wait_for_text(clipboard);
    copied = got != nullptr ? got : "";
    g_free(got);
    return copied == text;
  });
}

// The failures of the upload that are the proxy's, not the service's, as
// the page tells them, with a proxy's name as long as a real one's.
struct ProxyFailure {
  UploadFailure::Cause cause;
  std::uint32_t code;
  const char* english;
};
const ProxyFailure kProxyFailures[] = {
    {UploadFailure::Cause::ProxyBrokeOff, 12030,
     "The proxy server \"%s\" broke off the connection."},
    {UploadFailure::Cause::ProxyCertificate, 12175,
     "No secure connection to the proxy server \"%s\" could be made: its certificate could not "
     "be verified."},
    {UploadFailure::Cause::ServiceNotResolved, 12007,
     "The name of the support-case service could not be resolved on this computer, which "
     "resolves it for the proxy server \"%s\"."},
};
constexpr wchar_t kProxyName[] = L"proxy-gateway.branch-office.corp.example.test";

// A job that fails its upload with `failure`, beside a long list of what
// was left out.
void FailWith(testing::JobScript& job, const ProxyFailure& failure) {
  job.uploads = true;
  job.result = failure.code;
  job.packagePath = kPackage;
  job.leftOut = ManyLeftOut();
  job.lastError = "the proxy failed";
  job.uploadFailure.cause = failure.cause;
  job.uploadFailure.proxy = kProxyName;
}

// The sentence of `failure` on the page in the page's language, whole and
// in view, and nothing else cut.
void ExpectSaidWhole(MainWindow* w, const ProxyFailure& failure) {
  const wxString format = wxGetTranslation(failure.english);
  EXPECT_EQ(testing::DrawnText(w->m_textSendHow),
            wxString::Format(format, wxString(kProxyName)).utf8_string());
  EXPECT_EQ(testing::HiddenPart(w->m_textSendHow), "");
  EXPECT_EQ(testing::HiddenPart(w->m_editFileId), "");
  EXPECT_THAT(testing::CutTexts(*w), ::testing::IsEmpty());
}

class ResultPageTest : public testing::WizardTest, public ::testing::WithParamInterface<Screen> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    GdkWindow* root = gdk_get_default_root_window();
    const Screen screen{gdk_window_get_width(root), gdk_window_get_height(root),
                        GetParam().desktop};
    if (screen.name() != GetParam().name()) {
      GTEST_SKIP() << "needs a screen of " << GetParam().name() << ", not " << screen.name()
                   << ": run it through CTest, or with VRL_SCREEN=" << GetParam().name()
                   << " testing/with_private_display.sh";
    }
    // With the "What next?" link at the page's foot.
    PrepareWizard(GetParam().desktop, "[Services]\nWebSite=127.0.0.1\nWebSiteRussian=127.0.0.2\n");
  }

  // Walks a fresh wizard in `language` to its result page, where `check`
  // reads what GTK shows; then Finish.
  void AtTheResult(const wxString& language, const std::function<void(MainWindow*)>& check) {
    AtTheResultOf(Make(), language, check);
  }
};

// Twenty-four lines left out and the upload refused because the package was
// replaced: the rows the user needs stay whole and in view, the list of
// what was left out holds every line as it is, and the failure is said in
// the page's language with the package's path whole.
TEST_P(ResultPageTest, TheFileIdRowStaysInViewBesideALongListAndAFailedUpload) {
  for (const LanguageEntry& language : GetLanguageTable()) {
    const wxString name(language.displayName.data(), language.displayName.size());
    SCOPED_TRACE(name.utf8_string());
    script_ = std::make_shared<testing::JobScript>();
    script_->uploads = true;
    script_->result = win::ERROR_FILE_INVALID;
    script_->packagePath = kPackage;
    script_->leftOut = ManyLeftOut();
    script_->lastError = "The package '" + Utf8(kPackage) +
                         "' is no longer the file this run made; nothing was sent";
    AtTheResult(name, [&](MainWindow* w) {
      EXPECT_EQ(testing::DrawnText(w->m_textResult),
                wxGetTranslation("Upload of support file failed").utf8_string());
      const std::pair<const char*, wxWindow*> needed[] = {
          {"the result", w->m_textResult},
          {"the folder link", w->m_linkFolder},
          {"the copy-file-name button", w->m_buttonCopyFileName},
          {"the failure text", w->m_textSendHow},
          {"the File ID label", w->m_labelFileId},
          {"the File ID", w->m_editFileId},
          {"the copy-File-ID button", w->m_buttonCopyFileId},
          {"Send file", w->m_buttonSendFile},
          {"the list of what was left out", w->leftOutList()},
          {"the \"What next?\" link", w->m_linkWhatNext},
          {"Finish", w->nextButton()},
      };
      for (const auto& [what, control] : needed)
        EXPECT_EQ(testing::HiddenPart(control), "") << what;
      EXPECT_THAT(testing::CutTexts(*w), ::testing::IsEmpty());
      EXPECT_EQ(testing::DrawnText(w->m_editFileId), "K7Q2Z");

      // The list shows some of its lines and scrolls to the others.
      GtkAdjustment* rows =
          gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(w->leftOutList()->GetHandle()));
      EXPECT_TRUE(testing::RunEventsUntil([rows] {
        return gtk_adjustment_get_upper(rows) > 2 * gtk_adjustment_get_page_size(rows);
      }));
      // Every line of the list, each path with every character.
      const std::string list = testing::DrawnText(w->leftOutList());
      for (const LeftOut& item : ManyLeftOut()) {
        const std::string line = ShownLine(
            item, [](const wchar_t* english) { return wxGetTranslation(english).ToStdWstring(); });
        EXPECT_NE(list.find(line), std::string::npos) << line << "\nin:\n" << list;
      }

      const wxString format = wxGetTranslation(
          "The package \"%s\" is no longer the file this run made; nothing was sent.");
      if (language.languageId != kEnglishLanguageId) {
        EXPECT_NE(format,
                  "The package \"%s\" is no longer the file this run made; nothing "
                  "was sent.");
      }
      EXPECT_EQ(testing::DrawnText(w->m_textSendHow),
                wxString::Format(format, kPackage).utf8_string());

      const std::string tag = GetParam().name() + "-" + testing::DesktopName(GetParam().desktop) +
                              "-" + std::to_string(language.languageId);
      testing::SaveWindowPng(*w, "result-page-failed-upload-" + tag);
    });
  }
}

// The proxy's failures that the page tells apart from the service's, in
// every language, beside a long list of what was left out: each sentence
// whole and in view, the proxy's name in it. The languages take the
// sentences in turn from screen to screen, so that each language meets each
// sentence on one of the screens.
TEST_P(ResultPageTest, EachProxyFailureIsSaidWholeInEveryLanguage) {
  std::size_t turn = GetParam().width == 800 ? 0 : GetParam().width == 1024 ? 1 : 2;
  for (const LanguageEntry& language : GetLanguageTable()) {
    const wxString name(language.displayName.data(), language.displayName.size());
    const ProxyFailure& failure = kProxyFailures[turn++ % std::size(kProxyFailures)];
    SCOPED_TRACE(name.utf8_string() + ": " + failure.english);
    script_ = std::make_shared<testing::JobScript>();
    FailWith(*script_, failure);
    AtTheResult(name, [&](MainWindow* w) {
      if (language.languageId != kEnglishLanguageId) {
        EXPECT_NE(wxGetTranslation(failure.english), failure.english);
      }
      ExpectSaidWhole(w, failure);
    });
  }
}

// A path with a segment longer than a line of the list, in words that
// Pango would break with a hyphen: the list draws each of its characters
// and no other, copies them as they are, and scrolls by keys.
TEST_P(ResultPageTest, TheListDrawsALongPathAsItIsAndCopiesIt) {
  std::wstring segment;
  for (int i = 0; i < 3; ++i) segment += L"PathOfAFileWhoseNameIsLongerThanOneLineOfTheListBox";
  script_ = std::make_shared<testing::JobScript>();
  script_->uploads = true;
  script_->result = win::ERROR_FILE_INVALID;
  script_->packagePath = kPackage;
  script_->leftOut = ManyLeftOut();
  script_->leftOut.insert(
      script_->leftOut.begin(),
      {LeftOut::Kind::Attachment, L"/srv/" + segment + L".log", win::ERROR_FILE_NOT_FOUND});
  AtTheResult("English", [&](MainWindow* w) {
    std::string text;
    std::string unbroken;
    const auto english = [](const wchar_t* source) { return std::wstring(source); };
    for (const LeftOut& item : script_->leftOut) {
      // Copied as it is; shown with the name set apart.
      text += (text.empty() ? "" : "\n") + Utf8(FormatLeftOut(item, english));
      unbroken += ShownLine(item, english);
    }
    const std::vector<testing::DrawnLine> lines = testing::DrawnLines(w->leftOutList());
    std::string drawn;
    for (const testing::DrawnLine& line : lines) {
      drawn += line.text;
      EXPECT_FALSE(line.widened) << "drawn wider than its characters: \"" << line.text << "\"";
    }
    // The long path takes more than a line.
    EXPECT_GT(lines.size(), script_->leftOut.size());
    EXPECT_EQ(drawn, unbroken);
    // Each row as high as its lines: none cut, no gaps between them.
    EXPECT_TRUE(testing::RunEventsUntil([w] {
      return testing::UnevenRows(w->leftOutList()).empty();
    })) << ::testing::PrintToString(testing::UnevenRows(w->leftOutList()));

    // Focused (as Tab does; a click races a window manager's own focus
    // handling), selected with Ctrl+A and copied with Ctrl+C.
    ASSERT_TRUE(testing::FocusTopLevel(*w));
    gtk_widget_grab_focus(testing::FindWidget(
        w->leftOutList()->GetHandle(), [](GtkWidget* x) { return GTK_IS_TREE_VIEW(x) != FALSE; }));
    ASSERT_TRUE(testing::RunEventsUntil(
        [w] { return testing::FocusedAmong(*w, {w->leftOutList()}) == w->leftOutList(); }));
    testing::PressKeys({XK_Control_L, XK_a});
    testing::PressKeys({XK_Control_L, XK_c});
    std::string copied;
    EXPECT_TRUE(ClipboardComesToHold(text, copied)) << copied;
    // Ctrl+Insert copies as well.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "", 0);
    ASSERT_TRUE(ClipboardComesToHold("", copied));
    testing::PressKeys({XK_Control_L, XK_Insert});
    EXPECT_TRUE(ClipboardComesToHold(text, copied)) << copied;

    // Down and Up scroll the list by a step, Page Down and End down, Home
    // back to its top.
    GtkAdjustment* rows =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(w->leftOutList()->GetHandle()));
    const auto at = [rows] { return gtk_adjustment_get_value(rows); };
    const auto bottom = [rows] {
      return gtk_adjustment_get_upper(rows) - gtk_adjustment_get_page_size(rows);
    };
    ASSERT_GT(bottom(), 0);
    EXPECT_EQ(at(), 0);
    testing::PressKey(XK_Down);
    EXPECT_TRUE(testing::RunEventsUntil([&] { return at() > 0; }));
    testing::PressKey(XK_Up);
    EXPECT_TRUE(testing::RunEventsUntil([&] { return at() == 0; })) << at();
    testing::PressKey(XK_Page_Down);
    EXPECT_TRUE(testing::RunEventsUntil([&] { return at() > 0; }));
    testing::PressKey(XK_End);
    EXPECT_TRUE(testing::RunEventsUntil([&] { return at() == bottom(); })) << at();
    testing::PressKey(XK_Home);
    EXPECT_TRUE(testing::RunEventsUntil([&] { return at() == 0; })) << at();
    testing::SaveWindowPng(*w, "result-page-long-path-" + GetParam().name());
  });
}

// Without a service the package is kept, and the page says how to send it,
// naming the settings file: in a deep folder that makes the sentence long.
// The list gives up rows where the screen has no room for all of them, so
// that the folder link, the sentence and the File ID row stay in view.
TEST_P(ResultPageTest, TheFolderLinkStaysInViewBesideALongListAndHowToSendTheKeptFile) {
  std::string deep;
  for (const char* folder : {"configuration of the workstation in the laboratory",
                             "settings & options that the support team asked for",
                             "copied from the shared drive before the update"}) {
    deep += std::string(deep.empty() ? "" : "/") + folder;
    folder_.mkdir(deep);
  }
  const std::wstring settings = folder_.write(deep + "/Support.ini",
                                              "[Services]\nWebSite=127.0.0.1\n"
                                              "WebSiteRussian=127.0.0.2\n");
  SetSettingsFile(settings);
  for (const LanguageEntry& language : GetLanguageTable()) {
    const wxString name(language.displayName.data(), language.displayName.size());
    SCOPED_TRACE(name.utf8_string());
    script_ = std::make_shared<testing::JobScript>();
    script_->serviceConfigured = false;
    script_->packagePath = kPackage;
    script_->leftOut = ManyLeftOut();
    AtTheResult(name, [&](MainWindow* w) {
      EXPECT_FALSE(testing::ShownByGtk(w->m_buttonSendFile));
      const std::pair<const char*, wxWindow*> needed[] = {
          {"the result", w->m_textResult},
          {"the folder link", w->m_linkFolder},
          {"the copy-file-name button", w->m_buttonCopyFileName},
          {"how to send it", w->m_textSendHow},
          {"the File ID label", w->m_labelFileId},
          {"the File ID", w->m_editFileId},
          {"the list of what was left out", w->leftOutList()},
          {"the \"What next?\" link", w->m_linkWhatNext},
          {"Finish", w->nextButton()},
      };
      for (const auto& [what, control] : needed)
        EXPECT_EQ(testing::HiddenPart(control), "") << what;
      EXPECT_THAT(testing::CutTexts(*w), ::testing::IsEmpty());
      // The settings file's path whole, "&" too.
      EXPECT_NE(testing::DrawnText(w->m_textSendHow).find(Utf8(settings)), std::string::npos)
          << testing::DrawnText(w->m_textSendHow);
      // At least a few rows of the list stay.
      EXPECT_GE(testing::AllocatedRect(w->leftOutList(), *w).height,
                2 * w->leftOutList()->GetCharHeight());
      const std::string tag = GetParam().name() + "-" + testing::DesktopName(GetParam().desktop) +
                              "-" + std::to_string(language.languageId);
      testing::SaveWindowPng(*w, "result-page-kept-" + tag);
    });
  }
}

class FailureTextTest : public testing::WizardTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (!IsSkipped()) PrepareWizard(testing::Desktop::Bare);
  }
};

// A generation that could not make its folder says which, under its code:
// the path as it is, "&" and all, no accelerator taken from it.
TEST_F(FailureTextTest, AFailedGenerationShowsEveryCharacterOfThePathItNames) {
  script_->result = win::ERROR_ACCESS_DENIED;
  script_->failure = platform::path_failure{platform::path_failure::sentence::make_work_folder,
                                            "/home/ann/Sales & R&D/.local",
                                            {},
                                            EACCES};
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("introduction page", [&] { PressButton(*w, wxID_FORWARD); })
      .Then("details page",
            [&] {
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            testing::AwaitFrame(*w);
            EXPECT_EQ(testing::DrawnText(w->m_textResultThanks),
                      "Cannot generate support file, error code: 5\nCannot make the work folder "
                      "\"/home/ann/Sales & R&D/.local\": Permission denied.");
            EXPECT_THAT(testing::CutTexts(*w), ::testing::IsEmpty());
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

// The controls of the result page a user reaches with Tab, in the order
// they stand on it: top to bottom, and left to right within a row.
std::vector<wxWindow*> InReadingOrder(MainWindow* w, std::vector<wxWindow*> controls) {
  std::stable_sort(controls.begin(), controls.end(), [w](wxWindow* a, wxWindow* b) {
    const wxRect ra = testing::AllocatedRect(a, *w);
    const wxRect rb = testing::AllocatedRect(b, *w);
    if (ra.GetBottom() < rb.GetTop()) return true;
    if (rb.GetBottom() < ra.GetTop()) return false;
    return ra.GetLeft() < rb.GetLeft();
  });
  return controls;
}

// Tab on the result page of a failed upload that left things out: the page
// starts on the list of what was left out, its lines, which stand above the
// folder link; Tab goes from top to bottom, then the buttons of the row, and
// round to the list's lines again.
class ResultPageKeysTest : public FailureTextTest {};

TEST_F(ResultPageKeysTest, TabGoesThroughThePageFromTopToBottom) {
  script_->uploads = true;
  script_->result = win::ERROR_FILE_INVALID;
  script_->packagePath = kPackage;
  script_->leftOut = {{LeftOut::Kind::Attachment, kAmpersandPath, win::ERROR_FILE_NOT_FOUND}};
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("introduction page", [&] { PressButton(*w, wxID_FORWARD); })
      .Then("details page",
            [&] {
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            testing::AwaitFrame(*w);
            std::vector<wxWindow*> page;
            for (wxWindow* control :
                 {static_cast<wxWindow*>(w->leftOutList()), static_cast<wxWindow*>(w->m_linkFolder),
                  static_cast<wxWindow*>(w->m_buttonCopyFileName),
                  static_cast<wxWindow*>(w->m_editFileId),
                  static_cast<wxWindow*>(w->m_buttonCopyFileId),
                  static_cast<wxWindow*>(w->m_buttonSendFile),
                  static_cast<wxWindow*>(w->m_linkWhatNext)}) {
              if (testing::ShownByGtk(control)) page.push_back(control);
            }
            ASSERT_GE(page.size(), 6u);
            std::vector<wxWindow*> stops = InReadingOrder(w, page);
            for (wxWindow* button :
                 {static_cast<wxWindow*>(w->optionsButton()),
                  static_cast<wxWindow*>(w->backButton()), static_cast<wxWindow*>(w->nextButton()),
                  static_cast<wxWindow*>(w->cancelButton())}) {
              if (button != nullptr && testing::ShownByGtk(button) && button->IsEnabled())
                stops.push_back(button);
            }
            const auto name = [](wxWindow* window) {
              if (window == nullptr) return std::string("none of them");
              return window->GetName().utf8_string() + " \"" +
                     testing::DrawnText(window).substr(0, 30) + "\" (" +
                     wxString(window->GetClassInfo()->GetClassName()).utf8_string() + ")";
            };
            const auto gtkName = [](GtkWidget* widget) {
              return std::string(widget != nullptr ? G_OBJECT_TYPE_NAME(widget) : "nothing");
            };
            ASSERT_TRUE(testing::FocusTopLevel(*w));
            // The page starts on its first control, the list, where the keys
            // reach its lines: Ctrl+A and Ctrl+C copy them at once.
            GtkWidget* const start = gtk_window_get_focus(GTK_WINDOW(w->GetHandle()));
            ASSERT_EQ(testing::FocusedAmong(*w, stops), stops.front())
                << name(testing::FocusedAmong(*w, stops));
            testing::PressKeys({XK_Control_L, XK_a});
            testing::PressKeys({XK_Control_L, XK_c});
            std::string copied;
            EXPECT_TRUE(ClipboardComesToHold(
                Utf8(FormatLeftOut(script_->leftOut[0],
                                   [](const wchar_t* english) { return std::wstring(english); })),
                copied))
                << "copied \"" << copied << "\" with the focus on " << gtkName(start);
            // Tab: the page from the top down, the buttons, and round to the
            // list's lines, where the page started.
            for (std::size_t i = 1; i <= stops.size(); ++i) {
              wxWindow* expected = stops[i % stops.size()];
              testing::PressKey(XK_Tab);
              ASSERT_TRUE(testing::RunEventsUntil([&] {
                return testing::FocusedAmong(*w, stops) == expected;
              })) << "Tab "
                  << i << " should reach " << name(expected) << ", not "
                  << name(testing::FocusedAmong(*w, stops));
            }
            EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(w->GetHandle())), start)
                << "Tab came round to the list's "
                << gtkName(gtk_window_get_focus(GTK_WINDOW(w->GetHandle())))
                << ", the page started on its " << gtkName(start);
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

// Enter on the list, where the page starts, finishes the wizard as Enter
// does elsewhere on the page: the list has nothing to open.
TEST_F(ResultPageKeysTest, EnterOnTheListFinishesTheWizard) {
  script_->leftOut = {{LeftOut::Kind::Attachment, kAmpersandPath, win::ERROR_FILE_NOT_FOUND}};
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("introduction page", [&] { PressButton(*w, wxID_FORWARD); })
      .Then("details page",
            [&] {
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            testing::AwaitFrame(*w);
            ASSERT_TRUE(testing::FocusTopLevel(*w));
            ASSERT_EQ(testing::FocusedAmong(*w, {w->leftOutList()}), w->leftOutList());
            testing::PressKey(XK_Return);
            if (!testing::RunEventsUntil([w] { return !w->IsModal(); })) {
              ADD_FAILURE() << "Enter on the list left the wizard open";
              PressButton(*w, wxID_FORWARD);
            }
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

// The rows of `list` (a reading list) that GTK shows now, first and last;
// -1 and -1 while it shows none.
std::pair<int, int> ShownRows(wxWindow* list) {
  GtkWidget* view = testing::FindWidget(list->GetHandle(),
                                        [](GtkWidget* x) { return GTK_IS_TREE_VIEW(x) != FALSE; });
  GtkTreePath* first = nullptr;
  GtkTreePath* last = nullptr;
  if (view == nullptr || !gtk_tree_view_get_visible_range(GTK_TREE_VIEW(view), &first, &last))
    return {-1, -1};
  const std::pair<int, int> rows{gtk_tree_path_get_indices(first)[0],
                                 gtk_tree_path_get_indices(last)[0]};
  gtk_tree_path_free(first);
  gtk_tree_path_free(last);
  return rows;
}

// An ordinary user's run that named five thousand log files it cannot
// read: the page shows the first of them, End shows the last and Home the
// first again, and Ctrl+A and Ctrl+C copy all of them, each as it is.
TEST_F(ResultPageKeysTest, AListOfThousandsShowsItsEndsAndCopiesWhole) {
  constexpr int kLines = 5000;
  script_->leftOut.clear();
  for (int i = 0; i < kLines; ++i) {
    script_->leftOut.push_back(
        {LeftOut::Kind::Attachment,
         L"/home/ann/logs/" + std::to_wstring(i) + L"/" + std::wstring(40 + i % 90, L'x') + L".log",
         win::ERROR_ACCESS_DENIED});
  }
  std::string text;
  for (const LeftOut& item : script_->leftOut) {
    text += (text.empty() ? "" : "\n") +
            Utf8(FormatLeftOut(item, [](const wchar_t* english) { return std::wstring(english); }));
  }
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("introduction page", [&] { PressButton(*w, wxID_FORWARD); })
      .Then("details page",
            [&] {
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            testing::AwaitFrame(*w);
            EXPECT_EQ(ShownRows(w->leftOutList()).first, 0);
            ASSERT_TRUE(testing::FocusTopLevel(*w));
            ASSERT_EQ(testing::FocusedAmong(*w, {w->leftOutList()}), w->leftOutList());
            testing::PressKey(XK_End);
            EXPECT_TRUE(testing::RunEventsUntil([&] {
              return ShownRows(w->leftOutList()).second == kLines - 1;
            })) << "rows "
                << ShownRows(w->leftOutList()).first << " to " << ShownRows(w->leftOutList()).second
                << " shown";
            testing::PressKey(XK_Home);
            EXPECT_TRUE(testing::RunEventsUntil([&] {
              return ShownRows(w->leftOutList()).first == 0;
            })) << "rows from "
                << ShownRows(w->leftOutList()).first << " shown";
            testing::PressKeys({XK_Control_L, XK_a});
            testing::PressKeys({XK_Control_L, XK_c});
            std::string copied;
            EXPECT_TRUE(ClipboardComesToHold(text, copied))
                << copied.size() << " bytes copied of " << text.size();
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

// GTK's fonts scaled by the percentage of the parameter (GDK_DPI_SCALE):
// each scale is a test of its own, in a process that CTest starts with the
// variable set.
class FontScaleTest : public testing::WizardTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    const char* set = std::getenv("GDK_DPI_SCALE");
    const double scale = set != nullptr ? std::strtod(set, nullptr) : 1.0;
    if (std::lround(scale * 100) != GetParam()) {
      GTEST_SKIP() << "needs GDK_DPI_SCALE=" << GetParam() / 100.0 << ", not "
                   << (set != nullptr ? set : "none") << ": run it through CTest";
    }
    PrepareWizard(testing::Desktop::Bare);
  }
};

// The File ID field shows its text whole at every font size: as high as
// its text and the frame GTK draws around it, and as wide as the widest
// File ID: every ID of two characters in turn ("ABABA", each pair of the
// alphabet both ways, "WWWWW" among them) fits in the room GTK draws text
// in, unscrolled with the caret at its end.
TEST_P(FontScaleTest, TheFileIdFieldFitsItsText) {
  script_->uploads = true;
  script_->result = win::ERROR_FILE_INVALID;
  script_->packagePath = kPackage;
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("introduction page", [&] { PressButton(*w, wxID_FORWARD); })
      .Then("details page",
            [&] {
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            testing::AwaitFrame(*w);
            GtkWidget* field = w->m_editFileId->GetHandle();
            ASSERT_TRUE(GTK_IS_ENTRY(field));
            EXPECT_EQ(gtk_entry_get_text(GTK_ENTRY(field)), std::string("K7Q2Z"));
            PangoRectangle text{};
            pango_layout_get_pixel_extents(gtk_entry_get_layout(GTK_ENTRY(field)), nullptr, &text);
            GtkStyleContext* style = gtk_widget_get_style_context(field);
            GtkBorder border{};
            GtkBorder padding{};
            gtk_style_context_get_border(style, gtk_style_context_get_state(style), &border);
            gtk_style_context_get_padding(style, gtk_style_context_get_state(style), &padding);
            const int frame = border.top + border.bottom + padding.top + padding.bottom;
            const int height = gtk_widget_get_allocated_height(field);
            EXPECT_GE(height, text.height + frame)
                << "the field is " << height << " px high, its text " << text.height
                << " px and its frame " << frame << " px";
            GdkRectangle area{};
            gtk_entry_get_text_area(GTK_ENTRY(field), &area);
            EXPECT_GE(area.height, text.height) << "GTK draws the text in " << area.height << " px";
            EXPECT_EQ(testing::HiddenPart(w->m_editFileId), "");
            EXPECT_THAT(testing::CutTexts(*w), ::testing::IsEmpty());

            std::string widest;
            int widestWidth = 0;
            for (const wchar_t a : kFileIdAlphabet) {
              for (const wchar_t b : kFileIdAlphabet) {
                std::wstring id;
                for (std::size_t i = 0; i < kFileIdLength; ++i) id += i % 2 == 0 ? a : b;
                const std::string utf8 = Utf8(id);
                gtk_entry_set_text(GTK_ENTRY(field), utf8.c_str());
                PangoRectangle logical{};
                pango_layout_get_pixel_extents(gtk_entry_get_layout(GTK_ENTRY(field)), nullptr,
                                               &logical);
                if (logical.width > widestWidth) {
                  widestWidth = logical.width;
                  widest = utf8;
                }
              }
            }
            gtk_entry_set_text(GTK_ENTRY(field), widest.c_str());
            gtk_editable_set_position(GTK_EDITABLE(field), -1);
            testing::AwaitFrame(*w);
            gtk_entry_get_text_area(GTK_ENTRY(field), &area);
            EXPECT_LE(widestWidth, area.width)
                << "\"" << widest << "\" is " << widestWidth << " px wide, GTK draws text in "
                << area.width << " px of the field's " << gtk_widget_get_allocated_width(field);
            int scrolled = 0;
            g_object_get(field, "scroll-offset", &scrolled, nullptr);
            EXPECT_EQ(scrolled, 0) << "\"" << widest << "\" is scrolled by " << scrolled << " px";
            testing::SaveWindowPng(*w, "result-page-font-scale-" + std::to_string(GetParam()));
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

// The proxy's failures whole at every font size, in the languages whose
// sentences are longest.
TEST_P(FontScaleTest, EachProxyFailureIsSaidWholeAtEveryFontSize) {
  for (const char* language : {"Deutsch", "Русский"}) {
    for (const ProxyFailure& failure : kProxyFailures) {
      SCOPED_TRACE(std::string(language) + ": " + failure.english);
      script_ = std::make_shared<testing::JobScript>();
      FailWith(*script_, failure);
      AtTheResultOf(Make(), wxString::FromUTF8(language),
                    [&](MainWindow* w) { ExpectSaidWhole(w, failure); });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fonts, FontScaleTest, ::testing::Values(100, 150, 175),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           return "FontScale" + std::to_string(tested.param);
                         });

// GTK's critical warnings while it lives, which it keeps from standard
// error.
class GtkCriticals {
 public:
  GtkCriticals()
      : handler_(g_log_set_handler(
            "Gtk", G_LOG_LEVEL_CRITICAL,
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
              static_cast<GtkCriticals*>(self)->messages.push_back(message);
            },
            this)) {}
  ~GtkCriticals() { g_log_remove_handler("Gtk", handler_); }
  GtkCriticals(const GtkCriticals&) = delete;
  GtkCriticals& operator=(const GtkCriticals&) = delete;

  std::vector<std::string> messages;

 private:
  guint handler_;
};

// The smallest screen with GTK's fonts twice their size, where the details
// and the result page scroll: a case named for both, which CTest starts on
// a server of that size with GDK_DPI_SCALE set.
class ScrollingPageKeysTest : public testing::WizardTest,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    GdkWindow* root = gdk_get_default_root_window();
    const char* set = std::getenv("GDK_DPI_SCALE");
    if (gdk_window_get_width(root) != 800 || gdk_window_get_height(root) != 600 || set == nullptr ||
        std::lround(std::strtod(set, nullptr) * 100) != 200) {
      GTEST_SKIP() << "needs a screen of 800x600 and GDK_DPI_SCALE=2: run it through CTest, or "
                      "with VRL_SCREEN=800x600 GDK_DPI_SCALE=2 testing/with_private_display.sh";
    }
    // With the "What next?" link at the result page's foot.
    PrepareWizard(testing::Desktop::Bare, "[Services]\nWebSite=127.0.0.1\n");
  }

  // What of `control` the view of `page` (its area that scrolls) does not
  // show: empty where it shows whole, or, where it is wider or taller than
  // the view, fills the view that way from its start.
  static std::string OutOfView(wxWindow* page, wxWindow* control) {
    GtkWidget* widget = control->GetHandle();
    GtkWidget* view = page->m_wxwindow;
    int x = 0;
    int y = 0;
    if (!gtk_widget_get_mapped(widget) ||
        !gtk_widget_translate_coordinates(widget, view, 0, 0, &x, &y)) {
      return "it is not shown";
    }
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    const int viewWidth = gtk_widget_get_allocated_width(view);
    const int viewHeight = gtk_widget_get_allocated_height(view);
    const auto shows = [](int at, int size, int room) {
      return size <= room ? at >= 0 && at + size <= room : at == 0;
    };
    if (shows(x, width, viewWidth) && shows(y, height, viewHeight)) return {};
    return "at " + std::to_string(x) + "," + std::to_string(y) + " (" + std::to_string(width) +
           " x " + std::to_string(height) + ") in the page's view of " + std::to_string(viewWidth) +
           " x " + std::to_string(viewHeight);
  }

  // From the last of the wizard's `buttons` (those shown and enabled), the
  // page scrolled to its end, Tab goes round to the first of the page's
  // `controls` and through them in turn, then the buttons: each shows
  // (OutOfView) once it has the focus, the page scrolled to it, and the
  // buttons stay in view.
  static void ExpectTabShowsEach(MainWindow* w, const std::vector<wxWindow*>& controls,
                                 const std::vector<wxWindow*>& buttons) {
    wxWindow* page = w->GetCurrentPage();
    EXPECT_TRUE(testing::HasMoreToScroll(page)) << "the page fits: there is nothing to follow";
    std::vector<wxWindow*> stops = controls;
    for (wxWindow* button : buttons) {
      if (button != nullptr && testing::ShownByGtk(button) && button->IsEnabled())
        stops.push_back(button);
    }
    const auto name = [](wxWindow* window) {
      if (window == nullptr) return std::string("none of them");
      return "\"" + testing::DrawnText(window).substr(0, 30) + "\" (" +
             wxString(window->GetClassInfo()->GetClassName()).utf8_string() + ")";
    };
    ASSERT_TRUE(testing::FocusTopLevel(*w));
    stops.back()->SetFocus();
    ASSERT_TRUE(testing::RunEventsUntil([&] {
      return testing::FocusedAmong(*w, stops) == stops.back();
    })) << name(testing::FocusedAmong(*w, stops));
    auto* scrolled = GTK_SCROLLED_WINDOW(page->GetHandle());
    for (GtkAdjustment* adjustment : {gtk_scrolled_window_get_hadjustment(scrolled),
                                      gtk_scrolled_window_get_vadjustment(scrolled)}) {
      gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment) -
                                               gtk_adjustment_get_page_size(adjustment));
    }
    testing::AwaitFrame(*w);
    for (std::size_t i = 0; i < stops.size(); ++i) {
      wxWindow* expected = stops[i];
      testing::PressKey(XK_Tab);
      ASSERT_TRUE(testing::RunEventsUntil([&] {
        return testing::FocusedAmong(*w, stops) == expected;
      })) << "Tab should reach "
          << name(expected) << ", not " << name(testing::FocusedAmong(*w, stops));
      const bool onPage = i < controls.size();
      std::string hidden;
      EXPECT_TRUE(testing::RunEventsUntil([&] {
        hidden = onPage ? OutOfView(page, expected) : testing::HiddenPart(expected);
        return hidden.empty();
      })) << name(expected)
          << ": " << hidden;
    }
  }
};

// Tab on the details page, and on the result page of a failed upload that
// left things out: GTK says nothing is amiss as the pages scroll (it warns
// of each hidden control moved with a page the toolkit's way).
TEST_P(ScrollingPageKeysTest, TabScrollsEachControlOfThePageIntoView) {
  GtkCriticals criticals;
  script_->uploads = true;
  script_->result = win::ERROR_FILE_INVALID;
  script_->packagePath = kPackage;
  script_->leftOut = ManyLeftOut();
  MainWindow* w = Make();
  ModalScript script(*w);
  script
      .Then("introduction page",
            [&] {
              testing::ChooseLanguage(w, "Deutsch");
              PressButton(*w, wxID_FORWARD);
            })
      .Then("details page",
            [&] {
              testing::AwaitFrame(*w);
              w->m_editEmail->SetValue("ann@host.test");
              ExpectTabShowsEach(
                  w,
                  {w->m_editEmail, w->m_buttonAtSign, w->m_editTicket, w->m_editDescription,
                   w->m_buttonAddFiles, w->m_buttonAddScreenshots},
                  {w->optionsButton(), w->backButton(), w->nextButton(), w->cancelButton()});
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            testing::AwaitFrame(*w);
            EXPECT_TRUE(testing::ShownByGtk(w->m_buttonSendFile));
            ExpectTabShowsEach(
                w,
                {w->leftOutList(), w->m_linkFolder, w->m_buttonCopyFileName, w->m_editFileId,
                 w->m_buttonCopyFileId, w->m_buttonSendFile, w->m_linkWhatNext},
                {w->backButton(), w->nextButton(), w->cancelButton()});
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
  EXPECT_THAT(criticals.messages, ::testing::IsEmpty());
}

// The top of `control` in the view of `page`, as GTK places it.
int TopInView(wxWindow* page, wxWindow* control) {
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(control->GetHandle(), page->m_wxwindow, 0, 0, &x, &y);
  return y;
}

// How far one notch of the mouse wheel, down, moves a scrolled window of
// GTK's own (as its lists are) with a view `view` pixels high over `extent`
// pixels. A window of its own, shown on the screen where no modal window
// keeps the input from it.
double NotchOfGtksScrolledWindow(int view, int extent) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  auto* list = GTK_SCROLLED_WINDOW(scrolled);
  gtk_scrolled_window_set_policy(list, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_min_content_height(list, view);
  gtk_scrolled_window_set_max_content_height(list, view);
  GtkWidget* content = gtk_drawing_area_new();
  gtk_widget_set_size_request(content, 200, extent);
  gtk_container_add(GTK_CONTAINER(scrolled), content);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  gtk_widget_show_all(window);
  GtkAdjustment* down = gtk_scrolled_window_get_vadjustment(list);
  testing::RunEventsUntil([&] {
    return gtk_widget_get_mapped(content) && gtk_adjustment_get_page_size(down) == view &&
           gtk_adjustment_get_upper(down) == extent;
  });
  testing::AwaitFrame(window);
  EXPECT_EQ(gtk_adjustment_get_page_size(down), view);
  EXPECT_EQ(gtk_adjustment_get_upper(down), extent);
  testing::TurnWheelDown(scrolled, 100, view / 2);
  testing::RunEventsUntil([&] { return gtk_adjustment_get_value(down) != 0; });
  const double moved = gtk_adjustment_get_value(down);
  gtk_widget_destroy(window);
  return moved;
}

// A notch of the mouse wheel over the result page where it scrolls: the
// page moves as far as a notch moves a scrolled window of GTK's own with a
// view as high over as much, and what the page shows moves with it.
TEST_P(ScrollingPageKeysTest, AWheelNotchScrollsThePageAsFarAsGtksOwnScrolledWindows) {
  script_->uploads = true;
  script_->result = win::ERROR_FILE_INVALID;
  script_->packagePath = kPackage;
  script_->leftOut = ManyLeftOut();
  int view = 0;
  int extent = 0;
  double pageMoved = 0;
  AtTheResultOf(Make(), "Deutsch", [&](MainWindow* w) {
    wxWindow* page = w->GetCurrentPage();
    GtkAdjustment* down =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page->GetHandle()));
    view = static_cast<int>(gtk_adjustment_get_page_size(down));
    extent = static_cast<int>(gtk_adjustment_get_upper(down));
    const double start = gtk_adjustment_get_value(down);
    const int linkAt = TopInView(page, w->m_linkFolder);
    // In the page's margin, beside its controls.
    testing::TurnWheelDown(page->m_wxwindow, 2, view / 2);
    ASSERT_TRUE(testing::RunEventsUntil([&] { return gtk_adjustment_get_value(down) != start; }))
        << "the page did not scroll";
    pageMoved = gtk_adjustment_get_value(down) - start;
    EXPECT_TRUE(testing::RunEventsUntil([&] {
      return std::abs(linkAt - TopInView(page, w->m_linkFolder) - pageMoved) <= 1;
    })) << "the folder link stands at "
        << TopInView(page, w->m_linkFolder) << ", was at " << linkAt << ", the page moved "
        << pageMoved;
  });
  const double listMoved = NotchOfGtksScrolledWindow(view, extent);
  EXPECT_LT(listMoved, extent - view) << "a notch should not reach the end of the page";
  EXPECT_NEAR(pageMoved, listMoved, 1.0) << "a view " << view << " pixels high over " << extent;
}

INSTANTIATE_TEST_SUITE_P(Smallest, ScrollingPageKeysTest,
                         ::testing::Values("Screen800x600_FontScale200"),
                         [](const ::testing::TestParamInfo<const char*>& tested) {
                           return std::string(tested.param);
                         });

std::string ScreenName(const ::testing::TestParamInfo<Screen>& info) {
  return "Screen" + info.param.name();
}

INSTANTIATE_TEST_SUITE_P(Bare, ResultPageTest,
                         ::testing::Values(Screen{800, 600}, Screen{1024, 768}, Screen{1280, 1024}),
                         ScreenName);
// A window manager's frame takes room of the smallest screen.
INSTANTIATE_TEST_SUITE_P(WindowManager, ResultPageTest,
                         ::testing::Values(Screen{800, 600, testing::Desktop::WindowManager}),
                         ScreenName);

}  // namespace
}  // namespace vrl::result_page_test
