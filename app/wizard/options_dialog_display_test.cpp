/*
 * Drives vrl::OptionsDialog on a real display against a Support.ini in a temporary folder. Each
 * test points the settings at that folder and sets a product brand, and TearDown undoes both. The
 * boxes are found by walking the dialog's windows in creation order, without its protected
 * members. The tests cover the defaults and the stored values for each brand, OK writing all five
 * keys, Enter acting as OK, Cancel and the close box writing nothing, the branded label and
 * minimum size, and the whole modal path through wxTEST_DIALOG.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <wx/testing.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/wizard/options_dialog.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "platform/private_profile.h"
#include "product/product_info.h"

namespace vrl {
namespace {

using testing::Click;
using testing::DialogButton;

// The dialog's controls as the user sees them, found by their texts.
struct Boxes {
  wxCheckBox* info;
  wxCheckBox* logs;
  wxCheckBox* minidumps;
  wxCheckBox* fulldumps;
  wxCheckBox* autoSend;
};

// The walk is depth first in creation order, so the group's four boxes come before the AutoSend
// box.
Boxes FindBoxes(wxWindow* dialog) {
  std::vector<wxCheckBox*> found;
  // Depth first in creation order: the group's four boxes, then the fifth.
  std::function<void(wxWindow*)> walk = [&](wxWindow* w) {
    if (auto* box = dynamic_cast<wxCheckBox*>(w)) found.push_back(box);
    for (wxWindow* child : w->GetChildren()) walk(child);
  };
  walk(dialog);
  EXPECT_EQ(found.size(), 5u);
  // Resizing to five pads a short list with nulls, or trims a long one, so the indexing below
  // stays in range once the count failure is reported.
  found.resize(5, nullptr);
  return {found[0], found[1], found[2], found[3], found[4]};
}

class OptionsDialogTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // Without a display the base class skips the test, and no settings file is set up.
    if (IsSkipped()) return;
    SetSettingsFile(dir_.path("Support.ini"));
    UseBrand(Brand::vorel);
  }
  void TearDown() override {
    DisplayTest::TearDown();
    SetSettingsFile({});
    reset_product_info_ForTesting();
    ResetVelquistBrandForTesting();
  }

  // Brand name "Tibrol" is the name the branded label carries. The brand check is reset after the
  // product is set, so IsVelquistBrand follows this brand.
  static void UseBrand(Brand brand) {
    product_info product;
    product.brand = brand;
    product.brand_name = L"Tibrol";
    set_product_info_ForTesting(product);
    ResetVelquistBrandForTesting();
  }
  // A missing key reads as "-", so it cannot be mistaken for a written "0" or "1".
  std::string Stored(const wchar_t* key) const {
    return to_utf8(platform::read_profile_value(L"Common", key, SettingsFile()).value_or(L"-"));
  }
  bool FileExists() const { return std::filesystem::exists(dir_.native("Support.ini")); }

  // A shown, loaded and labelled dialog, as the wizard's button makes it.
  vrl::OptionsDialog* Open() {
    auto* dialog = new vrl::OptionsDialog(nullptr);
    dialog->LoadOptions();
    dialog->ApplyTexts();
    dialog->Show();
    testing::RunPendingEvents();
    return dialog;
  }

  testing::TempFolder dir_;
};

TEST_F(OptionsDialogTest, BoxesFollowTheStoredSwitchesAndTheirDefaults) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    Brand brand;
    bool info, logs, minidumps, fulldumps, autoSend, autoSendShown;
  };
  // Defaults: for vorel everything is ticked except full dumps. For brand 4, minidumps are off by
  // default and AutoSend is off and hidden. A stored 7 is read as ticked.
  const Case cases[] = {
      {"no file", nullptr, Brand::vorel, true, true, true, false, true, true},
      {"no file, brand 4", nullptr, Brand::velquist, true, true, false, false, false, false},
      {"stored values, 7 counts as on", "[Common]\nSystemInfo=0\nSystemLog=7\nFulldupms=1\n",
       Brand::vorel, false, true, true, true, true, true},
      {"brand 4 ignores a stored AutoSend", "[Common]\nAutoSend=1\nMinidumps=1\n", Brand::velquist,
       true, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case, so that no case sees another's file.
    std::filesystem::remove(dir_.native("Support.ini"));
    if (c.content != nullptr) dir_.write("Support.ini", c.content);
    UseBrand(c.brand);
    vrl::OptionsDialog* dialog = Open();
    const Boxes boxes = FindBoxes(dialog);
    EXPECT_EQ(boxes.info->GetValue(), c.info);
    EXPECT_EQ(boxes.logs->GetValue(), c.logs);
    EXPECT_EQ(boxes.minidumps->GetValue(), c.minidumps);
    EXPECT_EQ(boxes.fulldumps->GetValue(), c.fulldumps);
    EXPECT_EQ(boxes.autoSend->GetValue(), c.autoSend);
    EXPECT_EQ(boxes.autoSend->IsShown(), c.autoSendShown);
    dialog->Destroy();
    testing::RunPendingEvents();
  }
}

TEST_F(OptionsDialogTest, OkWritesAllFiveSwitchesAndClosesTheDialog) {
  // GUID is not one of the five switches; it shows that OK leaves other keys in place.
  dir_.write("Support.ini", "[Common]\nSystemLog=7\nGUID=12\n");
  vrl::OptionsDialog* dialog = Open();
  const Boxes boxes = FindBoxes(dialog);
  boxes.info->SetValue(false);
  boxes.fulldumps->SetValue(true);
  Click(DialogButton(dialog, wxID_OK));
  EXPECT_FALSE(dialog->IsShown());
  EXPECT_EQ(Stored(L"SystemInfo"), "0");
  EXPECT_EQ(Stored(L"SystemLog"), "1");  // the stored 7, rewritten
  EXPECT_EQ(Stored(L"Minidumps"), "1");
  EXPECT_EQ(Stored(L"Fulldupms"), "1");
  EXPECT_EQ(Stored(L"AutoSend"), "1");
  EXPECT_EQ(Stored(L"GUID"), "12");  // other keys stay
}

// Enter typed on the keyboard presses OK, also while a box has the focus
// (which Enter would otherwise tick).
TEST_F(OptionsDialogTest, EnterPressesOk) {
  // A stack dialog run modally, so Enter goes to a real modal loop.
  vrl::OptionsDialog dialog(nullptr);
  dialog.LoadOptions();
  dialog.ApplyTexts();
  const Boxes boxes = FindBoxes(&dialog);
  testing::ModalScript script(dialog);
  script
      .Then("Enter on a box",
            [&] {
              // The dialog must be the focused top-level window, so that the synthetic key press
              // reaches it.
              ASSERT_TRUE(testing::FocusTopLevel(dialog));
              boxes.fulldumps->SetFocus();
              testing::PressKey(XK_Return);
            })
      .When(
          "Enter closes the dialog", [] { return false; }, [] {});
  // The second step's condition never holds, so only the Enter key can end the loop with wxID_OK.
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  // The box had the focus but was not ticked, so Enter went to OK. The written "0" comes from the
  // loaded default.
  EXPECT_FALSE(boxes.fulldumps->GetValue());
  EXPECT_EQ(Stored(L"Fulldupms"), "0");
  EXPECT_EQ(Stored(L"SystemInfo"), "1");
}

// The stored AutoSend=1 is not read for brand 4, so the hidden box is unticked and OK writes "0".
// Minidumps, off by default for brand 4, is also written as "0".
TEST_F(OptionsDialogTest, OkOfBrandFourWritesAutoSendOff) {
  UseBrand(Brand::velquist);
  dir_.write("Support.ini", "[Common]\nAutoSend=1\n");
  vrl::OptionsDialog* dialog = Open();
  Click(DialogButton(dialog, wxID_OK));
  EXPECT_EQ(Stored(L"AutoSend"), "0");
  EXPECT_EQ(Stored(L"Minidumps"), "0");
  EXPECT_EQ(Stored(L"SystemInfo"), "1");
}

TEST_F(OptionsDialogTest, CancelAndTheCloseBoxWriteNothing) {
  for (const bool closeBox : {false, true}) {
    SCOPED_TRACE(closeBox ? "close box" : "Cancel");
    vrl::OptionsDialog* dialog = Open();
    FindBoxes(dialog).logs->SetValue(false);
    if (closeBox) {
      dialog->Close();
    } else {
      Click(DialogButton(dialog, wxID_CANCEL));
    }
    testing::RunPendingEvents();
    EXPECT_FALSE(dialog->IsShown());
    // No file exists from SetUp on, so any write would have created one.
    EXPECT_FALSE(FileExists());
    dialog->Destroy();
    testing::RunPendingEvents();
  }
}

TEST_F(OptionsDialogTest, TextsCarryTheBrandAndTheDialogKeepsItsMinimumSize) {
  UseBrand(Brand::tibrol);
  vrl::OptionsDialog* dialog = Open();
  EXPECT_EQ(dialog->GetTitle(), "Settings");
  EXPECT_EQ(FindBoxes(dialog).autoSend->GetLabel(), "&Automatically send to Tibrol");
  testing::SaveWindowPng(*dialog, "options-dialog");
  // The minimum size keeps a 100 x 100 request from shrinking the dialog below 230 x 240.
  dialog->SetSize(100, 100);
  EXPECT_GE(dialog->GetSize().x, 230);
  EXPECT_GE(dialog->GetSize().y, 240);
}

// The button's whole path: the modal dialog as the wizard runs it, answered
// with OK from inside.
class PressOk : public wxExpectModalBase<vrl::OptionsDialog, PressOk> {
 protected:
  // Runs once ShowOptionsDialog's ShowModal starts, with the dialog already loaded and labelled.
  // The returned wxID_OK is the modal result.
  int OnInvoked(vrl::OptionsDialog* dialog) const override {
    EXPECT_TRUE(FindBoxes(dialog).minidumps->GetValue());
    EXPECT_GE(dialog->GetMinSize().x, 230);
    FindBoxes(dialog).minidumps->SetValue(false);
    Click(DialogButton(dialog, wxID_OK));
    EXPECT_FALSE(dialog->IsShown());
    return wxID_OK;
  }
};

TEST_F(OptionsDialogTest, TheWizardsButtonRunsItModally) {
  // With no file, minidumps start ticked (checked in OnInvoked), and AutoSend stays on under the
  // vorel brand. After OK, the unticked minidumps is stored as "0".
  wxTEST_DIALOG(ShowOptionsDialog(nullptr), PressOk());
  EXPECT_EQ(Stored(L"Minidumps"), "0");
  EXPECT_EQ(Stored(L"AutoSend"), "1");
}

}  // namespace
}  // namespace vrl
