// One accelerator letter per window in every language: what GTK shows
// (each shown label's mnemonic) on every page of the wizard and in every
// dialog with accelerators, language by language as the user picks them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/settings.h"
#include "app/wizard/attachments_dialog.h"
#include "app/wizard/languages.h"
#include "app/wizard/main_window.h"
#include "app/wizard/options_dialog.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "core/testing/temp_folder.h"
#include "platform/registry_testing.h"
#include "platform/unicode.h"
#include "product/product_info.h"

namespace vrl {
namespace {

using testing::ModalScript;
using testing::PressButton;

// Each test gets a temporary_store and a temporary folder whose Support.ini becomes the settings
// file. The settings file is set only when the display is usable, and TearDown sets it back to an
// empty path.
class AcceleratorsTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    SetSettingsFile(folder_.path("Support.ini"));
  }
  void TearDown() override {
    // Lets every run the script still holds go before the display is torn down, so no scripted job
    // is left waiting.
    script_->ReleaseAll();
    DisplayTest::TearDown();
    SetSettingsFile(L"");
  }

  // Picks a language the way the combo box would. It sets the selection, then sends the control's
  // own wxEVT_COMBOBOX event with the item's index, so the window's handler switches language. A
  // name not in the list fails the test and returns before anything changes.
  static void Choose(MainWindow* w, const wxString& name) {
    const int item = w->m_comboLanguage->FindString(name);
    ASSERT_NE(item, wxNOT_FOUND) << name.utf8_string();
    w->m_comboLanguage->SetSelection(item);
    wxCommandEvent selected(wxEVT_COMBOBOX, w->m_comboLanguage->GetId());
    selected.SetEventObject(w->m_comboLanguage);
    selected.SetInt(item);
    w->m_comboLanguage->ProcessWindowEvent(selected);
  }

  // The texts of `top` that GTK shows with one accelerator, as "a" and "b"
  // pairs; empty when every accelerator is its own.
  static std::string SharedAccelerators(wxWindow& top) {
    // Maps each accelerator key to the first text shown with it. A later text with the same key
    // fails emplace and is paired with that first text: texts "X" then "Y" on one key give "\"X\"
    // and \"Y\"; ", and a third text on the key is paired with "X" again.
    std::map<unsigned, std::string> seen;
    std::string shared;
    for (const testing::ShownAccelerator& shown : testing::ShownAccelerators(top)) {
      const auto [at, added] = seen.emplace(shown.key, shown.text);
      if (!added) shared += "\"" + at->second + "\" and \"" + shown.text + "\"; ";
    }
    return shared;
  }

  registry_store::temporary_store store_;
  testing::TempFolder folder_;
  std::shared_ptr<testing::JobScript> script_ = std::make_shared<testing::JobScript>();
};

TEST_F(AcceleratorsTest, NoWindowShowsOneAcceleratorTwiceInAnyLanguage) {
  // One whole wizard run per language in the table, each with a new MainWindow and, at its end, a
  // new JobScript.
  for (const LanguageEntry& language : GetLanguageTable()) {
    const wxString name(language.displayName.data(), language.displayName.size());
    SCOPED_TRACE(name.utf8_string());
    {
      // Set under the script's lock before the job is made, so the job's first run stops on the
      // progress page until Release.
      std::lock_guard guard(script_->lock);
      script_->hold = true;
    }
    MainWindowOptions options;
    options.job = std::make_unique<testing::ScriptedJob>(script_);
    options.product = build_product_info(L"vorel-av", L"");
    auto* w = new MainWindow(std::move(options));
    // Fails both when two texts share a key and when the window shows no accelerator at all, so a
    // page whose labels were not read cannot pass.
    const auto check = [w](const char* page) {
      EXPECT_EQ(SharedAccelerators(*w), "") << page;
      EXPECT_FALSE(testing::ShownAccelerators(*w).empty()) << page;
    };
    ModalScript script(*w);
    script
        .Then("introduction page",
              [&] {
                Choose(w, name);
                check("introduction page");
                PressButton(*w, wxID_FORWARD);
              })
        .Then("details page",
              [&] {
                check("details page");
                w->m_editEmail->SetValue("ann@host.test");
                PressButton(*w, wxID_FORWARD);
              })
        .When("progress page", [&] { return script_->Runs() == 1; },
              [&] {
                check("progress page");
                script_->Release();
              })
        .When("result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
              [&] {
                check("result page");
                PressButton(*w, wxID_FORWARD);
              });
    // True only when the wizard ends through the last page's Forward, not through Cancel.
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
    for (wxDialog* dialog : {static_cast<wxDialog*>(settings),
                             static_cast<wxDialog*>(attachments),
                             static_cast<wxDialog*>(screenshots)}) {
      dialog->Show();
      // Accelerators are read only once GTK has shown the dialog.
      ASSERT_TRUE(testing::RunEventsUntil([&] { return testing::ShownByGtk(dialog); }));
      EXPECT_EQ(SharedAccelerators(*dialog), "") << dialog->GetTitle().utf8_string();
      dialog->Destroy();
    }
    // English is chosen again before the window goes, so each round starts from the same language.
    Choose(w, "English");
    w->Destroy();
    // Runs the pending events so the destroyed windows are gone before the next round.
    testing::RunPendingEvents();
    script_ = std::make_shared<testing::JobScript>();
  }
}

}  // namespace
}  // namespace vrl
