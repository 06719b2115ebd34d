/*
 * Tests the wizard's language switching on a real display. Each test builds the main window's form
 * with a hidden "Options..." button and fills its combo box from the language table, then switches
 * language the way the main window does: Start at launch, Choose on the user's pick. Each switch
 * relabels every page. The tests check the relabelled texts, the UI language id, the link
 * addresses, branding, the About info and that LC_NUMERIC stays "C". TearDown switches back to
 * English and restores the C locale, so tests do not leak a language or locale into each other.
 */
#include <gtest/gtest.h>
#include <wx/log.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/wizard/about.h"
#include "app/wizard/languages.h"
#include "app/wizard/main_window_form.h"
#include "app/wizard/page_texts.h"
#include "app/wizard/testing/display_test.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "product/product_info.h"

namespace vrl {
namespace {

// Keeps what the toolkit logs at warning level or above while it lives.
class LogRecorder : public wxLog {
 public:
  // Becomes the active log target on construction and gives the previous target back on
  // destruction, so only messages logged during its lifetime are kept.
  LogRecorder() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogRecorder() override { wxLog::SetActiveTarget(previous_); }
  std::vector<std::string> messages;

 protected:
  // Lower wxLogLevel values are more severe, so this keeps fatal errors, errors and warnings and
  // drops info, verbose and debug messages.
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
    if (level <= wxLOG_Warning) messages.push_back(message.utf8_string());
  }

 private:
  wxLog* previous_;
};

// The form with the language table in its combo box and the links' hosts
// set, relabelled the way the main window does after each switch.
class LanguagesDisplayTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // Without a display the test is skipped before form_ is made; TearDown relies on form_ staying
    // null then.
    if (IsSkipped()) return;
    platform::set_services_settings_file(
        dir_.write("Support.ini", "[Services]\nWebSite=127.0.0.1\nWebSiteRussian=127.0.0.2\n"));
    form_ = new Ui::MainWindow(nullptr, wxID_ANY, "Form");
    // The main window's own button, which these tests only relabel.
    options_ = new wxButton(form_, wxID_ANY, "Options...");
    options_->Hide();
    UiLanguage::fillChoice(*form_->m_comboLanguage);
  }
  void TearDown() override {
    // The next test starts from the program's own English texts, in the C
    // locale the process started with.
    if (form_ != nullptr) Choose(wxLANGUAGE_ENGLISH_US);
    // Destroying UiLanguage destroys its wxLocale, which puts back the C locale it found; the
    // setlocale after it also resets categories a test changed itself, such as LC_NUMERIC.
    language_.reset();
    std::setlocale(LC_ALL, "C");
    platform::set_services_settings_file({});
    DisplayTest::TearDown();
  }

  void Relabel() {
    RelabelIntroPage(*form_, get_product_info());
    RelabelDetailsPage(*form_, options_, get_product_info());
    RelabelResultPage(*form_, get_product_info());
  }
  // The user's choice in the combo box.
  void Choose(int language) {
    // Selects the item whose data equals the language number in decimal, as fillChoice stores it;
    // takeSelection then parses that data back, so the test goes through the same path as a user's
    // pick.
    for (unsigned i = 0; i < form_->m_comboLanguage->GetCount(); ++i) {
      const auto* data =
          dynamic_cast<wxStringClientData*>(form_->m_comboLanguage->GetClientObject(i));
      if (data->GetData() == wxString::Format("%d", language)) {
        form_->m_comboLanguage->SetSelection(static_cast<int>(i));
      }
    }
    language_->takeSelection(*form_->m_comboLanguage);
    language_->apply();
    Relabel();
  }
  // What the main window does at its start.
  void Start() {
    // takeSystemLanguage may pick a language outside the table (de_AT); selectCurrent then falls
    // back to English before apply, so apply always gets a table language here.
    language_->takeSystemLanguage();
    language_->selectCurrent(*form_->m_comboLanguage);
    language_->apply();
    Relabel();
  }

  testing::TempFolder dir_;
  Ui::MainWindow* form_ = nullptr;
  wxButton* options_ = nullptr;
  // A fresh UiLanguage per test, starting as English (US) with no locale made yet.
  std::unique_ptr<UiLanguage> language_ = std::make_unique<UiLanguage>();
};

// One text of each kind on every relabelled page: the introduction, the
// details (with the main window's "Options..." button) and the result page.
using PageTexts = std::vector<wxString>;
// The order must match kEnglish and kGerman, since ExpectTexts compares by index. The
// description's label is read from its parent box, and the copy button's text from its tooltip.
PageTexts TextsOf(const Ui::MainWindow& form, const wxButton& options) {
  return {form.m_textWelcome->GetLabel(),
          form.m_linkPrivacy->GetLabel(),
          form.m_buttonAbout->GetLabel(),
          form.m_textDetailsIntro->GetLabel(),
          form.m_buttonAddFiles->GetLabel(),
          form.m_editDescription->GetParent()->GetLabel(),
          options.GetLabel(),
          form.m_textResultThanks->GetLabel(),
          form.m_labelFileId->GetLabel(),
          form.m_linkWhatNext->GetLabel(),
          form.m_buttonSendFile->GetLabel(),
          form.m_buttonCopyFileId->GetToolTipText()};
}
void ExpectTexts(const PageTexts& actual, const PageTexts& expected) {
  // Stops before indexing when the counts differ.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].utf8_string(), expected[i].utf8_string()) << "text " << i;
  }
}

// Labels come back with their "&" accelerator markers, as in "Add &files".
const PageTexts kEnglish = {
    "This tool helps solve common Vorel issues.",
    "Privacy Policy",
    "About the Caddiwex",
    "This tool allows you to generate and submit a file with information that helps the Vorel "
    "Support team to troubleshoot your issue.",
    "Add &files",
    "Details of your issue (optional)",
    "Options...",
    "Thank you for using the Vorel Caddiwex. Please provide us with 'File ID' so we can continue "
    "troubleshooting the issue.",
    "File ID:",
    "What next?",
    "Send file",
    "Copy file ID to clipboard"};

const PageTexts kGerman = {
    wxString::FromUTF8("Dieses Tool hilft bei der Lösung häufiger Probleme mit Vorel."),
    wxString::FromUTF8("Datenschutzerklärung"),
    wxString::FromUTF8("Über Caddiwex"),
    wxString::FromUTF8("Mit diesem Tool können Sie eine Datei mit Informationen erstellen und "
                       "übermitteln, die dem Vorel Support-Team bei der Behebung Ihres Problems "
                       "helfen."),
    wxString::FromUTF8("&Dateien hinzufügen"),
    "Details zu Ihrem Problem (optional)",
    "Optionen...",
    wxString::FromUTF8("Vielen Dank, dass Sie Vorel Caddiwex verwenden. Bitte teilen Sie uns die "
                       "'Datei-ID' mit, damit wir die Fehlerbehebung fortsetzen können."),
    "Datei-ID:",
    "Wie geht es weiter?",
    "Datei senden",
    "Datei-ID in die Zwischenablage kopieren"};

// snprintf formats by LC_NUMERIC, so "1.5" shows that the decimal point stayed a point after the
// switches.
std::string Formatted(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

TEST_F(LanguagesDisplayTest, GermanAndBackToEnglishRelabelEveryPageWithoutTouchingNumbers) {
  // A numeric locale of the user's that the switches must not keep either.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C.UTF-8"), nullptr);
  Start();
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  ExpectTexts(TextsOf(*form_, *options_), kEnglish);
  EXPECT_EQ(form_->m_textCategoriesInfo->GetToolTipText(), Ui::kCategoryList);

  // Made after Start, so only the switch to German and back is checked. The message after the
  // final expectation is streamed only when that expectation fails, so front() is read only on a
  // non-empty list.
  LogRecorder log;
  Choose(wxLANGUAGE_GERMAN_GERMANY);
  // No German system locale is installed on the test machines: the catalog
  // loads all the same, and nothing is reported.
  ExpectTexts(TextsOf(*form_, *options_), kGerman);
  EXPECT_TRUE(form_->m_textCategoriesInfo->GetToolTipText().StartsWith(
      "- Netzwerkinformationen (Adapter, Topologie"));
  EXPECT_EQ(form_->m_comboLanguage->GetValue(), "Deutsch");
  EXPECT_EQ(UiLanguageId(), 1031);
  // The address is built from the host set in SetUp and from the UI language id: 1031 gives
  // "de-de" here, and 1033 gives "en-us" below.
  EXPECT_EQ(form_->m_linkWhatNext->GetURL(), "https://127.0.0.1/de-de/faq.php?article=RUQ117");
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_EQ(Formatted(1.5), "1.5");

  Choose(wxLANGUAGE_ENGLISH_US);
  ExpectTexts(TextsOf(*form_, *options_), kEnglish);
  EXPECT_EQ(form_->m_textCategoriesInfo->GetToolTipText(), Ui::kCategoryList);
  EXPECT_EQ(UiLanguageId(), 1033);
  EXPECT_EQ(form_->m_linkWhatNext->GetURL(), "https://127.0.0.1/en-us/faq.php?article=RUQ117");
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_TRUE(log.messages.empty()) << log.messages.front();
}

TEST_F(LanguagesDisplayTest, SystemLanguageSelectsItsEntryOrEnglish) {
  struct Case {
    const char* lang;
    const char* shown;
    std::uint16_t languageId;
    const char* next;  // the Next button's text, translated
  };
  // With LC_ALL and LC_MESSAGES unset, LANG decides. For "de_AT.UTF-8" LanguageOfLocaleName
  // returns the toolkit's own language, which is not in the table. selectCurrent then picks
  // English, which has catalog 0, so "&Next >" stays untranslated and the id is 1033.
  const Case cases[] = {
      // Austrian German is not in the table: English, without a catalog.
      {"de_AT.UTF-8", "English", 1033, "&Next >"},
      {"de_DE.UTF-8", "Deutsch", 1031, "&Weiter >"},
      {"es_ES.UTF-8", "Español", 3082, "&Siguiente >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    const testing::ScopedEnv lcAll("LC_ALL", nullptr);
    const testing::ScopedEnv lcMessages("LC_MESSAGES", nullptr);
    const testing::ScopedEnv lang("LANG", c.lang);
    // Resets the language between cases so that each case starts from English, as a new UiLanguage
    // would.
    language_->setCurrent(wxLANGUAGE_ENGLISH_US);
    Start();
    EXPECT_EQ(form_->m_comboLanguage->GetValue(), wxString::FromUTF8(c.shown));
    EXPECT_EQ(UiLanguageId(), c.languageId);
    EXPECT_EQ(wxGetTranslation("&Next >"), wxString::FromUTF8(c.next));
  }
}

TEST_F(LanguagesDisplayTest, TranslatedTextsAreBrandedForTheProduct) {
  Start();
  Choose(wxLANGUAGE_GERMAN_GERMANY);
  // Relabelling with another product rewrites the vendor word and program name inside the German
  // translations, not just in the English source texts.
  const product_info kyo = build_product_info(L"kyo-av", L"");
  RelabelIntroPage(*form_, kyo);
  RelabelResultPage(*form_, kyo);
  EXPECT_EQ(form_->m_textWelcome->GetLabel().utf8_string(),
            "Dieses Tool hilft bei der Lösung häufiger Probleme mit Kyo.");
  EXPECT_EQ(form_->m_buttonAbout->GetLabel().utf8_string(), "Über Sorbane");
  EXPECT_TRUE(form_->m_textCategoriesInfo->GetToolTipText().Contains(
      "Registrierung, INI- und Protokolldateien der Kyo-Produkte"));
  EXPECT_EQ(form_->m_textResultThanks->GetLabel().utf8_string(),
            "Vielen Dank, dass Sie Kyo Sorbane verwenden. Bitte teilen Sie uns die 'Datei-ID' "
            "mit, damit wir die Fehlerbehebung fortsetzen können.");
}

TEST_F(LanguagesDisplayTest, LinksWithoutAHostAreHidden) {
  platform::set_services_settings_file(dir_.write("Support.ini", "[Services]\n"));
  Start();
  EXPECT_FALSE(form_->m_linkPrivacy->IsShown());
  EXPECT_FALSE(form_->m_textPrivacyLead->IsShown());
  EXPECT_FALSE(form_->m_linkWhatNext->IsShown());
  platform::set_services_settings_file(
      dir_.write("Support.ini", "[Services]\nWebSite=[::1]:8443\n"));
  Relabel();
  EXPECT_TRUE(form_->m_linkPrivacy->IsShown());
  EXPECT_TRUE(form_->m_textPrivacyEnd->IsShown());
  EXPECT_EQ(form_->m_linkPrivacy->GetURL(), "https://[::1]:8443/privacy-policy");
  EXPECT_TRUE(form_->m_linkWhatNext->IsShown());
}

TEST_F(LanguagesDisplayTest, EveryPageInGermanIsSavedAsPng) {
  Start();
  Choose(wxLANGUAGE_GERMAN_GERMANY);
  std::vector<std::string> saved;
  // Runs once RunWizard's loop has started. Each pass saves the page shown, then sends a Forward
  // click. The click on the fourth page finishes the wizard, so RunWizard returns true with four
  // files saved.
  form_->CallAfter([&] {
    // The size the main window gives itself.
    form_->SetSize(wxSize(600, 500));
    for (std::size_t i = 0; i < form_->m_pages.size(); ++i) {
      saved.push_back(testing::SaveWindowPng(*form_, "de-page-" + std::to_string(i + 1)).string());
      wxWindow* next = form_->FindWindow(wxID_FORWARD);
      wxCommandEvent click(wxEVT_BUTTON, wxID_FORWARD);
      click.SetEventObject(next);
      next->ProcessWindowEvent(click);
    }
  });
  EXPECT_TRUE(form_->RunWizard(form_->m_pages[0]));
  ASSERT_EQ(saved.size(), 4u);
  for (const std::string& path : saved) EXPECT_GT(std::filesystem::file_size(path), 0u) << path;
}

TEST_F(LanguagesDisplayTest, AboutDescribesTheProgramFromItsVersionBlock) {
  const wxAboutDialogInfo info = BuildAboutInfo(L"/proc/self/exe");
  EXPECT_EQ(info.GetName(), "Caddiwex");
  EXPECT_EQ(info.GetVersion(), "1.0.0.0");
  EXPECT_EQ(info.GetDescription(), "Caddiwex support tool");
  EXPECT_EQ(info.GetCopyright(), "Copyright (C) Vorel Software");
  EXPECT_TRUE(info.GetIcon().IsOk());
  EXPECT_TRUE(info.GetLicence().StartsWith("Third party Software\n- wxWidgets\n\n- protozero\n"));
  EXPECT_TRUE(info.GetLicence().Contains("Mapbox"));

  const wxAboutDialogInfo fallback = BuildAboutInfo(dir_.path("no such program"));
  EXPECT_EQ(fallback.GetName(), "Caddiwex");
  EXPECT_EQ(fallback.GetDescription(), wxTheApp->GetAppName());
  EXPECT_EQ(fallback.GetCopyright(), "Copyright (C) Vorel Software. All rights reserved.");
  EXPECT_EQ(fallback.GetLicence(), info.GetLicence());
}

}  // namespace
}  // namespace vrl
