// The languages, page texts and links through the real wizard: the
// language chosen in its combo box, the system language at its start, the
// texts and accelerators GTK shows in each language, and its links opening
// the command line's browser.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app/cmd_line_args.h"
#include "app/settings.h"
#include "app/wizard/attachments_dialog.h"
#include "app/wizard/languages.h"
#include "app/wizard/main_window.h"
#include "app/wizard/options_dialog.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/wizard_fixture.h"
#include "core/process/child_process.h"
#include "core/testing/temp_folder.h"
#include "platform/shell_args.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"

namespace vrl {
namespace {

using testing::ModalScript;
using testing::PressButton;

// Runs the wizard over a scripted job, with a temporary registry store and a settings file in a
// temporary folder. The shared script lets each test set `hold` or `serviceConfigured` before the
// window's job reads them.
class WizardLanguagesTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // When the display tests are skipped, no settings file is written and nothing else here runs.
    if (IsSkipped()) return;
    SetSettingsFile(folder_.write("Support.ini", "[Services]\nWebSite=127.0.0.1\n"));
  }
  void TearDown() override {
    // The script is dealt with before DisplayTest's teardown, and the settings file is cleared
    // after it, so the next test starts without this one's settings.
    script_->ReleaseAll();
    DisplayTest::TearDown();
    SetSettingsFile(L"");
  }

  // The window's job shares `script_`, so what a test sets on `script_` steers this window's run.
  // Each test destroys the window itself.
  MainWindow* Make() {
    MainWindowOptions options;
    options.job = std::make_unique<testing::ScriptedJob>(script_);
    options.product = build_product_info(L"vorel-av", L"");
    return new MainWindow(std::move(options));
  }
  // The user's choice in the combo box of the introduction page.
  static void Choose(MainWindow* w, const char* name) {
    testing::ChooseLanguage(w, wxString::FromUTF8(name));
  }
  static std::string Label(const wxWindow* window) { return window->GetLabel().utf8_string(); }
  // The texts of `top` that GTK shows with one accelerator, as "a" and "b"
  // pairs; empty when every accelerator is its own.
  static std::string SharedAccelerators(wxWindow& top) {
    // Maps each accelerator key to the first text that showed it. A failed emplace means the key
    // is already taken: "&Next" and "&New" both on 'n' give "\"Next\" and \"New\"; ".
    std::map<unsigned, std::string> seen;
    std::string shared;
    for (const testing::ShownAccelerator& shown : testing::ShownAccelerators(top)) {
      const auto [at, added] = seen.emplace(shown.key, shown.text);
      if (!added) shared += "\"" + at->second + "\" and \"" + shown.text + "\"; ";
    }
    return shared;
  }
  // What GTK draws on each button, and that it has the room its text needs
  // (a label squeezed below its width runs into the button's edges).
  static void ExpectButtonsDrawn(std::initializer_list<std::pair<wxWindow*, const char*>> buttons) {
    for (const auto& [button, text] : buttons) {
      EXPECT_EQ(testing::DrawnText(button), text);
      const testing::LabelWidths widths = testing::ButtonLabelWidths(button);
      // A button that got less width than its label needs fails here, with its text named.
      EXPECT_GE(widths.allocated, widths.needed) << text;
    }
  }

  registry_store::temporary_store store_;
  testing::TempFolder folder_;
  std::shared_ptr<testing::JobScript> script_ = std::make_shared<testing::JobScript>();
};

// Walks every page in German, checking texts, accelerators as labelled, links and how GTK draws
// the buttons. Afterwards it switches back to English and checks that pages no longer shown are
// translated again too.
TEST_F(WizardLanguagesTest, GermanChosenShowsOnEveryPageAndEnglishComesBack) {
  MainWindow* w = Make();
  ModalScript script(*w);
  script
      .Then("intro",
            [&] {
              // Choosing the language retranslates the window at once, so the checks that follow
              // already see German.
              Choose(w, "Deutsch");
              EXPECT_EQ(Label(w->m_textWelcome),
                        "Dieses Tool hilft bei der Lösung häufiger Probleme mit Vorel.");
              EXPECT_EQ(Label(w->m_buttonAbout), "Über Caddiwex");
              EXPECT_EQ(Label(w->m_linkPrivacy), "Datenschutzerklärung");
              EXPECT_EQ(w->m_linkPrivacy->GetURL(), "https://127.0.0.1/privacy-policy");
              // The label keeps the '&' that marks the accelerator; the drawn text checked below
              // has it removed.
              EXPECT_EQ(Label(w->nextButton()), "&Weiter >");
              EXPECT_EQ(w->GetTitle(), "Vorel Caddiwex");
              testing::SaveWindowPng(*w, "wizard-de-1-intro");
              // German texts, though no German locale is installed here.
              ExpectButtonsDrawn({{w->backButton(), "< Zurück"},
                                  {w->nextButton(), "Weiter >"},
                                  {w->cancelButton(), "Abbrechen"}});
              PressButton(*w, wxID_FORWARD);
            })
      .Then("details",
            [&] {
              EXPECT_EQ(Label(w->m_labelEmail), "Ihre E-Mail-Adresse (erforderlich):");
              EXPECT_EQ(Label(w->m_buttonAddScreenshots), "&Screenshots hinzufügen");
              EXPECT_EQ(Label(w->m_editDescription->GetParent()),
                        "Details zu Ihrem Problem (optional)");
              EXPECT_EQ(Label(w->optionsButton()), "Optionen...");
              EXPECT_EQ(Label(w->nextButton()), "&Erstellen");
              w->m_editEmail->SetValue("ann@host.test");
              testing::SaveWindowPng(*w, "wizard-de-2-details");
              ExpectButtonsDrawn({{w->optionsButton(), "Optionen..."},
                                  {w->backButton(), "< Zurück"},
                                  {w->nextButton(), "Erstellen"},
                                  {w->cancelButton(), "Abbrechen"},
                                  {w->m_buttonAddFiles, "Dateien hinzufügen"},
                                  {w->m_buttonAddScreenshots, "Screenshots hinzufügen"}});
              // Held, so the run stays on the progress page until the next step has checked it.
              script_->hold = true;
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "the job runs", [&] { return script_->Runs() == 1; },
          [&] {
            EXPECT_EQ(Label(w->m_textProgress), "Die Supportdatei wird erstellt, bitte warten.");
            testing::SaveWindowPng(*w, "wizard-de-3-progress");
            // Lets the held run finish, so the wizard moves on to its result page.
            script_->Release();
          })
      .When(
          "the result", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            EXPECT_EQ(Label(w->m_labelFileId), "Datei-ID:");
            EXPECT_EQ(Label(w->m_buttonSendFile), "Datei senden");
            EXPECT_EQ(Label(w->m_linkWhatNext), "Wie geht es weiter?");
            EXPECT_EQ(w->m_linkWhatNext->GetURL(),
                      "https://127.0.0.1/de-de/faq.php?article=RUQ117");
            EXPECT_TRUE(Label(w->m_textResult).starts_with("Die Supportdatei wurde "));
            EXPECT_EQ(Label(w->nextButton()), "&Fertig stellen");
            testing::SaveWindowPng(*w, "wizard-de-4-result");
            ExpectButtonsDrawn({{w->backButton(), "< Zurück"},
                                {w->nextButton(), "Fertig stellen"},
                                {w->cancelButton(), "Abbrechen"}});
            PressButton(*w, wxID_FORWARD);
          });
  // The script presses Finish on the result page, so RunWizard ends with success.
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());

  // After the wizard has ended, English must also come back on pages not shown, and the language
  // id must follow: 1033.
  Choose(w, "English");
  EXPECT_EQ(Label(w->m_textWelcome), "This tool helps solve common Vorel issues.");
  EXPECT_EQ(Label(w->m_labelEmail), "Your e-mail (required):");
  EXPECT_EQ(Label(w->m_textProgress), "Generating support file, please wait.");
  EXPECT_EQ(Label(w->m_labelFileId), "File ID:");
  EXPECT_EQ(w->m_linkWhatNext->GetURL(), "https://127.0.0.1/en-us/faq.php?article=RUQ117");
  // The next window starts from English, because the language stays set between windows.
  EXPECT_EQ(UiLanguageId(), 1033);
}

// With no support-case service, the result page in German says the file was kept, names its
// folder, explains how to send it, and hides the send button.
TEST_F(WizardLanguagesTest, WithoutAServiceTheResultSaysSoInGerman) {
  script_->serviceConfigured = false;
  MainWindow* w = Make();
  ModalScript script(*w);
  script
      .Then("intro",
            [&] {
              Choose(w, "Deutsch");
              PressButton(*w, wxID_FORWARD);
            })
      .Then("details",
            [&] {
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "the result", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            EXPECT_EQ(testing::DrawnText(w->m_textResultThanks),
                      "Die Supportdatei wurde behalten und nicht gesendet, da kein "
                      "Supportfall-Dienst konfiguriert ist.");
            EXPECT_EQ(testing::DrawnText(w->m_textFolderLead),
                      "Die Supportdatei ist in diesem Ordner gespeichert:");
            std::string how = testing::DrawnText(w->m_textSendHow);
            // GTK wraps the drawn text over lines, so newlines become blanks before the prefix is
            // compared.
            std::replace(how.begin(), how.end(), '\n', ' ');
            EXPECT_TRUE(
                how.starts_with("Um sie zu senden, hängen Sie die Datei an Ihre Nachricht "))
                << how;
            // The sending instructions must contain the settings file's path.
            EXPECT_NE(how.find(wxString(SettingsFile()).utf8_string()), std::string::npos) << how;
            EXPECT_FALSE(testing::ShownByGtk(w->m_buttonSendFile));
            testing::SaveWindowPng(*w, "wizard-de-4-result-not-sent");
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

// One accelerator letter per window in every language, read from what GTK
// shows (each shown label's mnemonic) on every page of the wizard and in
// every dialog with accelerators, language by language as the user picks
// them.
TEST_F(WizardLanguagesTest, NoWindowShowsOneAcceleratorTwiceInAnyLanguage) {
  // Checks each language in the table, each with a new window and a new script.
  for (const LanguageEntry& language : GetLanguageTable()) {
    const wxString name(language.displayName.data(), language.displayName.size());
    SCOPED_TRACE(name.utf8_string());
    {
      // Set before the window exists, so the run of this language waits on the progress page until
      // the check there releases it.
      std::lock_guard guard(script_->lock);
      script_->hold = true;
    }
    MainWindow* w = Make();
    // Requires at least one accelerator as well, so a page whose labels GTK never parsed cannot
    // pass without any.
    const auto check = [w](const char* page) {
      EXPECT_EQ(SharedAccelerators(*w), "") << page;
      EXPECT_FALSE(testing::ShownAccelerators(*w).empty()) << page;
    };
    ModalScript script(*w);
    script
        .Then("introduction page",
              [&] {
                Choose(w, name.utf8_str());
                check("introduction page");
                PressButton(*w, wxID_FORWARD);
              })
        .Then("details page",
              [&] {
                check("details page");
                w->m_editEmail->SetValue("ann@host.test");
                PressButton(*w, wxID_FORWARD);
              })
        .When(
            "progress page", [&] { return script_->Runs() == 1; },
            [&] {
              check("progress page");
              script_->Release();
            })
        .When(
            "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
            [&] {
              check("result page");
              PressButton(*w, wxID_FORWARD);
            });
    EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
    EXPECT_TRUE(script.done());

    // The dialogs, in the language the wizard chose.
    auto* settings = new OptionsDialog(w);
    settings->LoadOptions();
    settings->ApplyTexts();
    wxArrayString paths;
    auto* attachments = new AttachmentsDialog(&paths, w);
    ScreenshotList shots;
    auto* screenshots = new ScreenshotsDialog(&shots, w);
    for (wxDialog* dialog : {static_cast<wxDialog*>(settings), static_cast<wxDialog*>(attachments),
                             static_cast<wxDialog*>(screenshots)}) {
      dialog->Show();
      // Mnemonics are read only once GTK shows the dialog; without that the check would see
      // nothing.
      ASSERT_TRUE(testing::RunEventsUntil([&] { return testing::ShownByGtk(dialog); }));
      EXPECT_EQ(SharedAccelerators(*dialog), "") << dialog->GetTitle().utf8_string();
      dialog->Destroy();
    }
    // Back to English before the window goes, so the next language starts from the same state as
    // the program does.
    Choose(w, "English");
    w->Destroy();
    testing::RunPendingEvents();
    // A new script, because the old one has already counted a run and `Runs() == 1` must hold
    // afresh for the next language.
    script_ = std::make_shared<testing::JobScript>();
  }
}

// LANG decides the start language. de_DE and es_ES start in their own languages, while de_AT
// starts in English (1033).
TEST_F(WizardLanguagesTest, StartsInTheSystemLanguageWhenTheTableHasIt) {
  struct Case {
    const char* lang;
    const char* shown;
    std::uint16_t languageId;
    const char* welcome;
  };
  const Case cases[] = {
      {"de_AT.UTF-8", "English", 1033, "This tool helps solve common Vorel issues."},
      {"de_DE.UTF-8", "Deutsch", 1031,
       "Dieses Tool hilft bei der Lösung häufiger Probleme mit Vorel."},
      {"es_ES.UTF-8", "Español", 3082,
       "Esta herramienta ayuda a resolver problemas comunes de Vorel."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    // LC_ALL and LC_MESSAGES would take precedence over LANG, so they are out of the way for each
    // case.
    const testing::ScopedEnv lcAll("LC_ALL", nullptr);
    const testing::ScopedEnv lcMessages("LC_MESSAGES", nullptr);
    const testing::ScopedEnv lang("LANG", c.lang);
    MainWindow* w = Make();
    EXPECT_EQ(w->m_comboLanguage->GetValue().utf8_string(), c.shown);
    EXPECT_EQ(UiLanguageId(), c.languageId);
    EXPECT_EQ(Label(w->m_textWelcome), c.welcome);
    w->Destroy();
    testing::RunPendingEvents();
  }
}

// Clicks two links and checks the command line's browser received each address as one argument:
// the help page, and the package's folder, not the file.
TEST_F(WizardLanguagesTest, LinksOpenTheCommandLinesBrowserWithTheirAddress) {
  // A recording stand-in browser in a folder whose name has a blank and a quote.
  const std::string browser = folder_.native("my \"browser's\" dir/browser");
  // The script appends each argument it receives on its own line to a file named after itself with
  // ".args" added.
  folder_.write("my \"browser's\" dir/browser",
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.args\"\n");
  ::chmod(browser.c_str(), 0755);
  // The path's blank and quotes test that the browser path survives the command line's quoting.
  CmdLineArgs::instance()->parse(platform::argv_to_command_line(
      {L"caddiwex", L"-browserpath", folder_.path("my \"browser's\" dir/browser")}));

  MainWindow* w = Make();
  // A file address whose folder name has an encoded blank; the browser must receive that folder
  // with the encoding kept.
  w->m_linkFolder->SetURL("file:///tmp/My%20Files/pkg.zip");
  for (wxHyperlinkCtrl* link : {w->m_linkWhatNext, w->m_linkFolder}) {
    wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
    link->ProcessWindowEvent(click);
    // Waits until the browser has exited, so its lines are written in click order before the next
    // click.
    ASSERT_TRUE(systools::wait_for_background_children(std::chrono::seconds(20)));
  }
  CmdLineArgs::instance()->parse(
      platform::argv_to_command_line({L"caddiwex", L"-browserpath", L""}));
  // The help link comes in English because no other language was chosen, and the folder link drops
  // "/pkg.zip".
  EXPECT_EQ(testing::read_file(browser + ".args"),
            "--url=https://127.0.0.1/en-us/faq.php?article=RUQ117\n"
            "--url=file:///tmp/My%20Files\n");
}

// The toolkit shows its About box as GTK's own dialog, outside the
// toolkit's windows: it is found among GTK's top-level windows.
GtkAboutDialog* ShownAboutDialog() {
  // The list is this function's own; only the list itself is freed below.
  GList* windows = gtk_window_list_toplevels();
  GtkAboutDialog* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    // Only a visible About box counts; if more than one is shown, the last one in the list wins.
    if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_ABOUT_DIALOG(w->data);
  }
  g_list_free(windows);
  return found;
}

TEST_F(WizardLanguagesTest, AboutButtonShowsTheProgramsDescription) {
  MainWindow* w = Make();
  Choose(w, "Deutsch");
  // Pressing the button alone does not show the box; the pending events must run first.
  PressButton(w->m_buttonAbout);
  testing::RunPendingEvents();
  GtkAboutDialog* about = ShownAboutDialog();
  ASSERT_NE(about, nullptr);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Caddiwex");
  // These are the product's own values, and they are the same whichever language was chosen.
  EXPECT_STREQ(gtk_about_dialog_get_version(about), "1.0.0.0");
  EXPECT_STREQ(gtk_about_dialog_get_comments(about), "Caddiwex support tool");
  EXPECT_TRUE(std::string(gtk_about_dialog_get_license(about)).starts_with("Third party Software"));
  // Closed as its Close button closes it: the toolkit then destroys it,
  // and the next test's box is a new one.
  gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);
  // Lets the toolkit finish destroying the box before the next test.
  testing::RunPendingEvents();
}

}  // namespace
}  // namespace vrl
