#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <wx/app.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include "app/wizard/screen_capture.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"

namespace vrl {
namespace {

using testing::Click;
using testing::DialogButton;

const wxColour kMagenta(255, 0, 255);

// A picture with a colour gradient, so that a preview shows something.
wxBitmap Picture(int width, int height) {
  wxImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.SetRGB(x, y, static_cast<unsigned char>(x * 255 / width),
                   static_cast<unsigned char>(y * 255 / height), 160);
    }
  }
  return wxBitmap(image);
}

long CountPixels(const wxBitmap& bitmap, const wxColour& colour) {
  if (!bitmap.IsOk()) return 0;
  const wxImage image = bitmap.ConvertToImage();
  long count = 0;
  for (int y = 0; y < image.GetHeight(); ++y) {
    for (int x = 0; x < image.GetWidth(); ++x) {
      count += image.GetRed(x, y) == colour.Red() && image.GetGreen(x, y) == colour.Green() &&
               image.GetBlue(x, y) == colour.Blue();
    }
  }
  return count;
}

// Hands out a fixed picture at once, and records the windows it was given.
class FakeCapture final : public ScreenCapture {
 public:
  FakeCapture(wxBitmap picture, std::vector<wxWindow*>* ours) : picture_(picture), ours_(ours) {}
  void Capture(const std::vector<wxWindow*>& ours, Done done) override {
    *ours_ = ours;
    done(picture_);
  }

 private:
  wxBitmap picture_;
  std::vector<wxWindow*>* ours_;
};

// Answers the name dialog: types `name` and presses OK, after `check` had a
// look at the dialog.
class NameIt : public wxExpectModalBase<ScreenshotDialog, NameIt> {
 public:
  explicit NameIt(wxString name, std::function<void(ScreenshotDialog*)> check = {})
      : name_(std::move(name)), check_(std::move(check)) {}

 protected:
  int OnInvoked(ScreenshotDialog* dialog) const override {
    if (check_) check_(dialog);
    EXPECT_EQ(dialog->NameEntered(), "");  // no name is proposed
    dynamic_cast<wxTextCtrl*>(dialog->FindWindow("text"))->SetValue(name_);
    return wxID_OK;
  }

 private:
  wxString name_;
  std::function<void(ScreenshotDialog*)> check_;
};

class ScreenshotsTest : public testing::DisplayTest {
 protected:
  ScreenshotsDialog* Open(wxWindow* parent = nullptr) {
    auto* dialog = new ScreenshotsDialog(&shots_, parent);
    dialog->Show();
    testing::RunPendingEvents();
    return dialog;
  }
  static wxListCtrl* List(wxWindow* dialog) {
    return dynamic_cast<wxListCtrl*>(dialog->FindWindow("listCtrl"));
  }
  static wxButton* ButtonLabelled(wxWindow* dialog, const wxString& label) {
    for (wxWindow* child : dialog->GetChildren()) {
      auto* button = dynamic_cast<wxButton*>(child);
      if (button != nullptr && button->GetLabel() == label) return button;
    }
    ADD_FAILURE() << "no button " << label;
    return nullptr;
  }
  static wxBitmap Preview(wxWindow* dialog) {
    return dynamic_cast<wxStaticBitmap*>(dialog->FindWindow("staticBitmap"))->GetBitmap();
  }

  ScreenshotList shots_;
};

TEST_F(ScreenshotsTest, TakeAddsTheNamedCaptureAndCancelAddsNothing) {
  ScreenshotsDialog* dialog = Open();
  std::vector<wxWindow*> ours;
  dialog->SetScreenCaptureForTesting(std::make_unique<FakeCapture>(Picture(160, 90), &ours));
  wxButton* take = ButtonLabelled(dialog, "&Take");

  wxTEST_DIALOG(Click(take), NameIt("Error message"));
  EXPECT_EQ(ours, (std::vector<wxWindow*>{wxTheApp->GetTopWindow(), dialog}));
  wxTEST_DIALOG(Click(take), wxExpectDismissableModal<ScreenshotDialog>(wxID_CANCEL));
  wxTEST_DIALOG(Click(take), NameIt("Error message"));  // the same name again
  ASSERT_EQ(shots_.size(), 2u);
  for (const Screenshot& shot : shots_) {
    EXPECT_EQ(shot.name, "Error message");
    EXPECT_EQ(shot.bitmap.GetSize(), wxSize(160, 90));
  }
  EXPECT_EQ(List(dialog)->GetItemCount(), 2);
  EXPECT_EQ(List(dialog)->GetItemText(1), "Error message");
}

TEST_F(ScreenshotsTest, RemoveIsEnabledOnlyWhileARowIsSelected) {
  shots_.push_back({"one", Picture(16, 9)});
  shots_.push_back({"two", Picture(16, 9)});
  ScreenshotsDialog* dialog = Open();
  wxListCtrl* list = List(dialog);
  wxButton* remove = ButtonLabelled(dialog, "&Remove");
  EXPECT_FALSE(remove->IsEnabled());
  list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  testing::RunPendingEvents();
  EXPECT_TRUE(remove->IsEnabled());
  list->SetItemState(0, 0, wxLIST_STATE_SELECTED);
  testing::RunPendingEvents();
  EXPECT_FALSE(remove->IsEnabled());
  list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  testing::RunPendingEvents();
  testing::SaveWindowPng(*dialog, "screenshots-dialog");
  EXPECT_TRUE(remove->IsEnabled());
  Click(remove);
  EXPECT_FALSE(remove->IsEnabled());
  ASSERT_EQ(shots_.size(), 1u);
  EXPECT_EQ(shots_[0].name, "two");
  EXPECT_EQ(list->GetItemCount(), 1);
  EXPECT_EQ(list->GetItemText(0), "two");
}

TEST_F(ScreenshotsTest, AnEmptyNameIsRefusedAndTheDialogStaysOpen) {
  auto* dialog = new ScreenshotDialog(nullptr, Picture(320, 200));
  dialog->Show();
  testing::RunPendingEvents();
  wxTEST_DIALOG(Click(DialogButton(dialog, wxID_OK)), wxExpectModal<wxMessageDialog>(wxOK));
  EXPECT_TRUE(dialog->IsShown());
  dynamic_cast<wxTextCtrl*>(dialog->FindWindow("text"))->SetValue("Crash");
  testing::SaveWindowPng(*dialog, "screenshot-name-dialog");
  Click(DialogButton(dialog, wxID_OK));
  EXPECT_FALSE(dialog->IsShown());
  EXPECT_EQ(dialog->NameEntered(), "Crash");
}

// GTK sizes the dialog before it is shown; the preview must leave the name
// and the buttons their room from the first size on, whatever the screen.
TEST_F(ScreenshotsTest, TheNameDialogShowsEveryControlAtItsFirstSizeForEveryScreenShape) {
  struct Shape {
    const char* name;
    wxSize screen;
  };
  for (const Shape shape : {Shape{"4x3", wxSize(1024, 768)}, Shape{"5x4", wxSize(1280, 1024)},
                            Shape{"16x9", wxSize(1920, 1080)}, Shape{"16x10", wxSize(1920, 1200)}}) {
    SCOPED_TRACE(shape.name);
    wxImage picture(shape.screen);
    picture.SetRGB(wxRect(shape.screen), 40, 90, 160);
    auto* dialog = new ScreenshotDialog(nullptr, wxBitmap(picture));
    dialog->Show();
    testing::SaveWindowPng(*dialog, std::string("screenshot-name-dialog-") + shape.name);
    EXPECT_EQ(dialog->GetSize(), wxSize(400, 300));
    const wxRect client(wxPoint(0, 0), testing::AllocatedClientSize(*dialog));
    ASSERT_FALSE(client.IsEmpty());
    for (wxWindow* control :
         {dialog->FindWindow("staticBitmap"), dialog->FindWindow("staticText"),
          dialog->FindWindow("text"),
          static_cast<wxWindow*>(DialogButton(dialog, wxID_OK)),
          static_cast<wxWindow*>(DialogButton(dialog, wxID_CANCEL))}) {
      ASSERT_NE(control, nullptr);
      const wxRect rect = testing::AllocatedRect(control, *dialog);
      EXPECT_FALSE(rect.IsEmpty()) << control->GetName();
      EXPECT_TRUE(client.Contains(rect))
          << control->GetName() << " at " << rect.x << "," << rect.y << " " << rect.width << "x"
          << rect.height << " outside the client area " << client.width << "x" << client.height;
    }
    // The preview still takes most of the room, at the screen's proportions.
    const wxSize preview = Preview(dialog).GetSize();
    EXPECT_GT(preview.y, client.height / 2);
    EXPECT_NEAR(preview.x * double(shape.screen.y) / shape.screen.x, preview.y, 1.0);
    dialog->Destroy();
    testing::RunPendingEvents();
  }
}

TEST_F(ScreenshotsTest, EnterInTheNameFieldPressesOk) {
  ScreenshotDialog dialog(nullptr, Picture(320, 180));
  testing::ModalScript script(dialog);
  script
      .Then("a name and Enter, typed",
            [&] {
              ASSERT_TRUE(testing::FocusTopLevel(dialog));
              testing::TypeText("Crash");
              testing::PressKey(XK_Return);
            })
      .When("Enter closes the dialog", [] { return false; }, [] {});
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  EXPECT_EQ(dialog.NameEntered(), "Crash");
}

TEST_F(ScreenshotsTest, ThePreviewKeepsTheScreensProportionsAtEverySize) {
  auto* dialog = new ScreenshotDialog(nullptr, Picture(1920, 1080));
  dialog->Show();
  testing::RunPendingEvents();
  for (const wxSize size : {wxSize(400, 300), wxSize(1000, 420), wxSize(600, 900)}) {
    SCOPED_TRACE(::testing::Message() << size.x << " x " << size.y);
    dialog->SetSize(size);
    testing::RunPendingEvents();
    const wxSize preview = Preview(dialog).GetSize();
    ASSERT_GT(preview.y, 0);
    // Truncation costs at most one pixel in either direction.
    EXPECT_NEAR(preview.x * 9.0 / 16.0, preview.y, 1.0);
    EXPECT_LE(preview.x, dialog->GetClientSize().x);
    EXPECT_LE(preview.y, dialog->GetClientSize().y);
  }
  dialog->SetSize(100, 100);
  EXPECT_GE(dialog->GetSize().x, 400);
  EXPECT_GE(dialog->GetSize().y, 300);
}

// The real capture on the X server: the picture is the whole screen, and the
// wizard and the dialog, moved away for it, are not in it.
TEST_F(ScreenshotsTest, TheCaptureIsTheWholeScreenWithoutOurWindows) {
  if (dynamic_cast<X11ScreenCapture*>(MakeScreenCapture().get()) == nullptr) {
    GTEST_SKIP() << "the display is no X11 display";
  }
  auto* wizard = new wxFrame(nullptr, wxID_ANY, "wizard", wxPoint(100, 80), wxSize(300, 200));
  wizard->SetBackgroundColour(kMagenta);
  wizard->Show();
  wxTheApp->SetTopWindow(wizard);
  ScreenshotsDialog* dialog = Open(wizard);
  dialog->SetBackgroundColour(kMagenta);
  dialog->Move(600, 500);
  dialog->Refresh();
  const wxPoint dialogAt = dialog->GetPosition();

  // Our windows must be on the screen first, or their absence proves nothing.
  X11ScreenCapture plain;
  wxBitmap before;
  for (int round = 0; round < 1000 && CountPixels(before, kMagenta) < 300 * 150; ++round) {
    testing::RunPendingEvents();
    plain.Capture({}, [&](const wxBitmap& picture) { before = picture; });
  }
  ASSERT_GE(CountPixels(before, kMagenta), 300 * 150);

  const auto backInPlace = [&](ScreenshotDialog*) {
    EXPECT_EQ(wizard->GetPosition(), wxPoint(100, 80));
    EXPECT_EQ(dialog->GetPosition(), dialogAt);
  };
  wxTEST_DIALOG(Click(ButtonLabelled(dialog, "&Take")), NameIt("whole screen", backInPlace));
  ASSERT_EQ(shots_.size(), 1u);
  const wxBitmap& shot = shots_[0].bitmap;
  EXPECT_EQ(shot.GetSize(), wxGetDisplaySize());
  EXPECT_EQ(CountPixels(shot, kMagenta), 0);
  wxTheApp->SetTopWindow(nullptr);
}

}  // namespace
}  // namespace vrl
