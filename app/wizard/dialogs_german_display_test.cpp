// The dialogs in German: their texts come from the catalog, and each is
// saved as a PNG next to the English ones.
#include <gtest/gtest.h>
#include <wx/checkbox.h>

#include <string>

#include "app/settings.h"
#include "app/wizard/attachments_dialog.h"
#include "app/wizard/languages.h"
#include "app/wizard/options_dialog.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "core/testing/temp_folder.h"
#include "product/product_info.h"

namespace vrl {
namespace {

// Fixture that runs each test as the Vorel brand, with settings kept in the test's temp folder and
// the UI language switched to German; TearDown undoes each of these.
class GermanDialogsTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // A skipped display test sets up nothing more, which is why TearDown restores the language
    // only when the test was not skipped.
    if (IsSkipped()) return;
    product_info product;
    product.brand = Brand::vorel;
    set_product_info_ForTesting(product);
    ResetVelquistBrandForTesting();
    SetSettingsFile(dir_.path("Support.ini"));
    language_.setCurrent(wxLANGUAGE_GERMAN_GERMANY);
    // A null result means German could not be applied, and the assertion ends SetUp before any
    // dialog is built.
    ASSERT_NE(language_.apply(), nullptr);
  }
  void TearDown() override {
    DisplayTest::TearDown();
    if (!IsSkipped()) {
      language_.setCurrent(wxLANGUAGE_ENGLISH_US);
      language_.apply();
    }
    // Runs even for a skipped test, since it only clears the settings path and product info back
    // to their defaults.
    SetSettingsFile({});
    reset_product_info_ForTesting();
    ResetVelquistBrandForTesting();
  }

  // The label wx holds for the button, not what GTK draws.
  static wxString LabelOfButton(wxWindow* dialog, wxWindowID id) {
    return dialog->FindWindow(id)->GetLabel();
  }
  // What GTK draws on the button of `id` below `dialog`, which must have the
  // room its text needs.
  static std::string Drawn(wxWindow* dialog, wxWindowID id) {
    wxWindow* button = dialog->FindWindow(id);
    if (button == nullptr) return "(no button)";
    const testing::LabelWidths widths = testing::ButtonLabelWidths(button);
    // Fails when the button got less width than its text needs; the id in the message tells which
    // button it was.
    EXPECT_GE(widths.allocated, widths.needed) << id;
    return testing::DrawnText(button);
  }

  testing::TempFolder dir_;
  UiLanguage language_;
};

TEST_F(GermanDialogsTest, EveryDialogShowsItsGermanTexts) {
  auto* options = new OptionsDialog(nullptr);
  options->LoadOptions();
  options->ApplyTexts();
  options->Show();
  EXPECT_EQ(options->GetTitle(), "Einstellungen");
  EXPECT_EQ(LabelOfButton(options, wxID_CANCEL), "Abbrechen");
  bool branded = false;
  // Only the direct children of the dialog's first child window are searched for the checkbox
  // whose label names the Vorel brand set in SetUp.
  for (wxWindow* w : options->GetChildren().front()->GetChildren()) {
    if (auto* box = dynamic_cast<wxCheckBox*>(w)) {
      branded |= box->GetLabel() == "&Automatisch an Vorel senden";
    }
  }
  EXPECT_TRUE(branded);
  testing::SaveWindowPng(*options, "options-dialog-de");
  // GTK draws the catalog's words, though no German locale is installed.
  EXPECT_EQ(Drawn(options, wxID_OK), "OK");
  EXPECT_EQ(Drawn(options, wxID_CANCEL), "Abbrechen");
  // Longer translations widen the dialog rather than being cut off.
  EXPECT_GE(options->GetClientSize().x, options->GetBestSize().x - 1);

  wxArrayString paths;
  paths.Add("/home/user/Dokumente/Fehlerbericht.txt");
  auto* attachments = new AttachmentsDialog(&paths, nullptr);
  // Declared after `paths`, so the dialog is destroyed before the list it was given.
  const testing::DestroyedAtScopeEnd goesBeforePaths(attachments);
  attachments->Show();
  EXPECT_EQ(attachments->GetTitle(), wxString(L"Anhänge"));
  testing::SaveWindowPng(*attachments, "attachments-dialog-de");
  EXPECT_EQ(Drawn(attachments, wxID_OK), "OK");

  ScreenshotList shots;
  shots.push_back({"Fehlermeldung", wxBitmap(16, 9)});
  auto* screenshots = new ScreenshotsDialog(&shots, nullptr);
  const testing::DestroyedAtScopeEnd goesBeforeShots(screenshots);
  screenshots->Show();
  EXPECT_EQ(screenshots->GetTitle(), "Screenshots");
  testing::SaveWindowPng(*screenshots, "screenshots-dialog-de");
  EXPECT_EQ(Drawn(screenshots, wxID_OK), "OK");

  wxImage picture(320, 180);
  // Fills the whole 320×180 image with one colour, so the saved PNG shows a plain picture.
  picture.SetRGB(wxRect(0, 0, 320, 180), 40, 90, 160);
  // The naming dialog's parent is the screenshots dialog.
  auto* name = new ScreenshotDialog(screenshots, wxBitmap(picture));
  name->Show();
  EXPECT_EQ(name->GetTitle(), "Screenshot");
  testing::SaveWindowPng(*name, "screenshot-name-dialog-de");
  EXPECT_EQ(Drawn(name, wxID_OK), "OK");
  EXPECT_EQ(Drawn(name, wxID_CANCEL), "Abbrechen");
}

}  // namespace
}  // namespace vrl
