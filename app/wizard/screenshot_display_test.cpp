/*
 * Tests the screenshots dialogs and the screen capture on a live display. The dialog tests swap in
 * FakeCapture, which answers Take at once, and answer the modal name dialog with NameIt or a
 * dismissal. The X11 tests paint our windows magenta and count those pixels in the capture to
 * prove the windows were hidden; they skip themselves when MakeScreenCapture gives no X11 capture.
 * WizardScreenshotTest drives the whole wizard through a ModalScript, on the bare server and under
 * a window manager, and checks that the stored picture is the backdrop alone.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/wizard/main_window.h"
#include "app/wizard/screen_capture.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/window_manager.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"

namespace vrl {
namespace {

using testing::ButtonLabelled;
using testing::Click;
using testing::DialogButton;

// The colour our windows are painted, so their presence in a capture is the count of its pixels.
const wxColour kMagenta(255, 0, 255);

// A picture with a colour gradient, so that a preview shows something.
wxBitmap Picture(int width, int height) {
  // Red follows x and green follows y, as x * 255 / width, so they run from 0 up to just under
  // 255; at width 160, x = 80 gives 127. Blue stays at 160 everywhere.
  wxImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.SetRGB(x, y, static_cast<unsigned char>(x * 255 / width),
                   static_cast<unsigned char>(y * 255 / height), 160);
    }
  }
  return wxBitmap(image);
}

// An invalid bitmap counts 0, so a bitmap not yet captured reads as holding no pixels of the
// colour. A pixel counts only when all three channels match exactly.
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

// Saves `bitmap` as a PNG file in the folder of the windows' pictures.
std::string SavePng(const wxBitmap& bitmap, const std::string& name) {
  // The PNG handler is added only when none is registered, so repeated saves do not register it
  // twice.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  std::error_code ignored;
  // A folder that cannot be made is ignored here; the save then fails, and the path is still
  // returned for the failure message.
  std::filesystem::create_directories(testing::PngFolder(), ignored);
  const std::filesystem::path path = testing::PngFolder() / (name + ".png");
  bitmap.SaveFile(path.string(), wxBITMAP_TYPE_PNG);
  return path.string();
}

// Hands out a fixed picture at once, and records the windows it was given.
class FakeCapture final : public ScreenCapture {
 public:
  // `ours` is not owned and must outlive the capture.
  FakeCapture(wxBitmap picture, std::vector<wxWindow*>* ours) : picture_(picture), ours_(ours) {}
  void Capture(const std::vector<wxWindow*>& ours, Done done) override {
    *ours_ = ours;
    // `done` runs before Capture returns, so the name dialog opens inside the click on Take.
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
  // `check` sees the dialog before the name is typed. Returning wxID_OK makes this the result of
  // the dialog's ShowModal.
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
  // The dialog is shown modelessly, and the pending events are run so that its list and buttons
  // are realised before the test uses them.
  ScreenshotsDialog* Open(wxWindow* parent = nullptr) {
    auto* dialog = new ScreenshotsDialog(&shots_, parent);
    dialog->Show();
    testing::RunPendingEvents();
    return dialog;
  }
  // Null when no such control exists, or when it is no list control.
  static wxListCtrl* List(wxWindow* dialog) {
    return dynamic_cast<wxListCtrl*>(dialog->FindWindow("listCtrl"));
  }
  static wxBitmap Preview(wxWindow* dialog) {
    return dynamic_cast<wxStaticBitmap*>(dialog->FindWindow("staticBitmap"))->GetBitmap();
  }

  // The list the dialogs edit in place; it belongs to the fixture, so it outlives every dialog a
  // test opens.
  ScreenshotList shots_;
};

TEST_F(ScreenshotsTest, TakeAddsTheNamedCaptureAndCancelAddsNothing) {
  ScreenshotsDialog* dialog = Open();
  std::vector<wxWindow*> ours;
  dialog->SetScreenCaptureForTesting(std::make_unique<FakeCapture>(Picture(160, 90), &ours));
  wxButton* take = ButtonLabelled(dialog, "&Take");

  wxTEST_DIALOG(Click(take), NameIt("Error message"));
  // The windows passed to Capture are the application's top window, then the screenshots dialog,
  // in that order.
  EXPECT_EQ(ours, (std::vector<wxWindow*>{wxTheApp->GetTopWindow(), dialog}));
  // A cancelled name dialog adds nothing, so two takes with OK leave exactly two screenshots.
  wxTEST_DIALOG(Click(take), wxExpectDismissableModal<ScreenshotDialog>(wxID_CANCEL));
  // Names need not be unique: the second "Error message" is stored as well.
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
  // Selecting row 0 enables Remove, clearing the selection disables it again, and a second
  // selection enables it for the click.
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
  // Removing the only selected row leaves no selection, so Remove is disabled again.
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
  // OK with the name empty makes the validator show its message box, which is answered with OK;
  // the name dialog stays open.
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
  // Each shape is a plain picture the size of that screen, to check the proportions the preview
  // keeps.
  for (const Shape shape :
       {Shape{"4x3", wxSize(1024, 768)}, Shape{"5x4", wxSize(1280, 1024)},
        Shape{"16x9", wxSize(1920, 1080)}, Shape{"16x10", wxSize(1920, 1200)}}) {
    SCOPED_TRACE(shape.name);
    wxImage picture(shape.screen);
    picture.SetRGB(wxRect(shape.screen), 40, 90, 160);
    auto* dialog = new ScreenshotDialog(nullptr, wxBitmap(picture));
    dialog->Show();
    testing::SaveWindowPng(*dialog, std::string("screenshot-name-dialog-") + shape.name);
    // The size OnShow sets: 400 x 300 here.
    EXPECT_EQ(dialog->GetSize(), wxSize(400, 300));
    const wxRect client(wxPoint(0, 0), testing::AllocatedClientSize(*dialog));
    ASSERT_FALSE(client.IsEmpty());
    for (wxWindow* control :
         {dialog->FindWindow("staticBitmap"), dialog->FindWindow("staticText"),
          dialog->FindWindow("text"), static_cast<wxWindow*>(DialogButton(dialog, wxID_OK)),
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
    // The preview must take more than half the client height even though the other controls fit
    // below it.
    EXPECT_GT(preview.y, client.height / 2);
    // The preview's width times the screen's height over its width is compared with the preview's
    // height. At 16x9 a width of 350 gives 196.875 against a truncated height of 196, within the
    // allowed 1.
    EXPECT_NEAR(preview.x * double(shape.screen.y) / shape.screen.x, preview.y, 1.0);
    // Destroy only schedules the deletion; running the pending events deletes the dialog before
    // the next shape makes a new one.
    dialog->Destroy();
    testing::RunPendingEvents();
  }
}

TEST_F(ScreenshotsTest, EnterInTheNameFieldPressesOk) {
  ScreenshotDialog dialog(nullptr, Picture(320, 180));
  // The script's steps run while ShowModal below is running.
  testing::ModalScript script(dialog);
  script
      .Then("a name and Enter, typed",
            [&] {
              ASSERT_TRUE(testing::FocusTopLevel(dialog));
              testing::TypeText("Crash");
              testing::PressKey(XK_Return);
            })
      .When(
          "Enter closes the dialog", [] { return false; }, [] {});
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  EXPECT_EQ(dialog.NameEntered(), "Crash");
}

TEST_F(ScreenshotsTest, ThePreviewKeepsTheScreensProportionsAtEverySize) {
  auto* dialog = new ScreenshotDialog(nullptr, Picture(1920, 1080));
  dialog->Show();
  testing::RunPendingEvents();
  // 400 x 300 and 1000 x 420 leave too little height for the full width, so the preview fits the
  // height; 600 x 900 makes the width the limit.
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
  // The size hints keep the dialog at least 400 x 300 however small a size is asked for.
  dialog->SetSize(100, 100);
  EXPECT_GE(dialog->GetSize().x, 400);
  EXPECT_GE(dialog->GetSize().y, 300);
}

// The real capture on the X server: the picture is the whole screen, and the
// wizard and the dialog, hidden for it, are not in it.
TEST_F(ScreenshotsTest, TheCaptureIsTheWholeScreenWithoutOurWindows) {
  // The capture made for the check is destroyed at the end of the statement.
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

  // Our windows must be on the screen first, or their absence proves nothing.
  X11ScreenCapture plain;
  wxBitmap before;
  // With no windows to hide, X11ScreenCapture calls back before Capture returns, so `before` is
  // set within each round. The loop runs events until the picture shows at least 300 x 150 magenta
  // pixels, for at most 1000 rounds.
  for (int round = 0; round < 1000 && CountPixels(before, kMagenta) < 300 * 150; ++round) {
    testing::RunPendingEvents();
    plain.Capture({}, [&](const wxBitmap& picture) { before = picture; });
  }
  ASSERT_GE(CountPixels(before, kMagenta), 300 * 150);

  // Where the server shows them (the toolkit's own positions would carry
  // frame sizes it learnt from a window manager of an earlier test).
  const wxRect wizardAt = testing::ShownFrame(*wizard);
  const wxRect dialogAt = testing::ShownFrame(*dialog);
  // Run by NameIt while the name dialog is open: both windows must already be back at the places
  // the server showed them before.
  const auto backInPlace = [&](ScreenshotDialog*) {
    EXPECT_EQ(testing::ShownFrame(*wizard), wizardAt);
    EXPECT_EQ(testing::ShownFrame(*dialog), dialogAt);
  };
  // The picture is taken once the server has unmapped our windows, and the
  // name dialog follows.
  const auto take = [&] {
    Click(ButtonLabelled(dialog, "&Take"));
    // The X11 capture calls back only once the server reports the unmaps, so events must run until
    // the name dialog has been answered and the shot stored.
    testing::RunEventsUntil([&] { return !shots_.empty(); });
  };
  wxTEST_DIALOG(take(), NameIt("whole screen", backInPlace));
  ASSERT_EQ(shots_.size(), 1u);
  const wxBitmap& shot = shots_[0].bitmap;
  // The picture has the size of the whole display.
  EXPECT_EQ(shot.GetSize(), wxGetDisplaySize());
  // No magenta pixel may remain: the wizard and the dialog were hidden for the picture.
  EXPECT_EQ(CountPixels(shot, kMagenta), 0);
  // The frame stays open; only its role as the application's top window is cleared.
  wxTheApp->SetTopWindow(nullptr);
}

// Our windows are hidden until the server reports them gone: a second
// Take meanwhile does nothing, and a capture object that goes before the
// picture is taken shows them again and calls nothing.
TEST_F(ScreenshotsTest, ACaptureUnderWayTakesNoSecondAndEndsWithOurWindowsShown) {
  if (dynamic_cast<X11ScreenCapture*>(MakeScreenCapture().get()) == nullptr) {
    GTEST_SKIP() << "the display is no X11 display";
  }
  auto* frame = new wxFrame(nullptr, wxID_ANY, "ours", wxPoint(50, 40), wxSize(200, 150));
  frame->Show();
  ASSERT_TRUE(testing::RunEventsUntil([&] { return testing::ShownByGtk(frame); }));
  // The first pass lets the capture end by itself; the second destroys the capture while it is
  // still under way.
  for (const bool destroyedEarly : {false, true}) {
    SCOPED_TRACE(destroyedEarly ? "destroyed before the picture" : "to its end");
    int first = 0;
    int second = 0;
    auto capture = std::make_unique<X11ScreenCapture>();
    // The capture withdraws the frame at once and stays busy until the server has unmapped it.
    capture->Capture({frame}, [&](const wxBitmap&) { ++first; });
    ASSERT_TRUE(capture->Busy());
    EXPECT_FALSE(testing::ShownByGtk(frame));
    // This call comes while the first capture is under way, so it does nothing and `second` stays
    // 0.
    capture->Capture({frame}, [&](const wxBitmap&) { ++second; });
    // Destroying the capture early shows the frame again and never calls the first `done`.
    if (destroyedEarly) capture.reset();
    EXPECT_TRUE(testing::RunEventsUntil(
        [&] { return testing::ShownByGtk(frame) && (!capture || !capture->Busy()); }));
    testing::RunPendingEvents();
    EXPECT_EQ(first, destroyedEarly ? 0 : 1);
    EXPECT_EQ(second, 0);
  }
}

// The wizard's own screenshots through what the user does, on the bare
// server and under a window manager, which frames our windows and acts on
// their unmaps in its own time: the stored picture is the whole screen
// and shows only what lies behind our windows, and they come back in their
// places.
class WizardScreenshotTest : public testing::DisplayTest,
                             public ::testing::WithParamInterface<testing::Desktop> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // DisplayTest may skip the test; PrepareDesktop may then skip it, fail, or start a window
    // manager into `windowManager_`.
    if (IsSkipped()) return;
    testing::PrepareDesktop(GetParam(), windowManager_);
    if (IsSkipped() || HasFatalFailure()) return;
    SetSettingsFile(folder_.path("Support.ini"));
  }
  void TearDown() override {
    // The job script releases whatever it holds before the display fixture is torn down; the
    // window manager goes last.
    script_->ReleaseAll();
    DisplayTest::TearDown();
    SetSettingsFile(L"");
    windowManager_.reset();
  }

  template <typename Dialog>
  static Dialog* Shown() {
    // The first top-level window of that type that GTK shows, or null when there is none.
    for (wxWindow* window : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<Dialog*>(window);
      if (dialog != nullptr && testing::ShownByGtk(dialog)) return dialog;
    }
    return nullptr;
  }

  testing::ScopedEnv language_{"LC_ALL", "C"};
  registry_store::temporary_store store_;
  testing::TempFolder folder_;
  std::shared_ptr<testing::JobScript> script_ = std::make_shared<testing::JobScript>();
  std::unique_ptr<testing::WindowManager> windowManager_;
};

TEST_P(WizardScreenshotTest, TheStoredPictureShowsWhatIsBehindOurWindows) {
  const wxColour backdrop(0, 160, 90);
  // The whole screen shows this colour behind our windows; every pixel of the stored picture must
  // match it.
  const testing::ScopedBackdrop behind(backdrop);
  MainWindowOptions options;
  options.job = std::make_unique<testing::ScriptedJob>(script_);
  options.product = build_product_info(L"vorel-av", L"");
  auto* w = new MainWindow(std::move(options));
  ScreenshotsDialog* list = nullptr;
  wxRect wizardAt;
  wxRect listAt;
  testing::ModalScript script(*w);
  // The steps run in order, each once its condition holds, while RunWizard runs the wizard
  // modally.
  script.Then("intro: Next", [&] { testing::PressButton(*w, wxID_FORWARD); })
      .Then("details: Add screenshots, clicked",
            [&] {
              ASSERT_TRUE(testing::FocusTopLevel(*w));
              testing::ClickWithMouse(w->m_buttonAddScreenshots);
            })
      // Without a window manager nothing gives a new window the keyboard:
      // the test does, as the user's click would under one.
      .When(
          "the screenshots dialog is shown", [&] { return (list = Shown<ScreenshotsDialog>()); },
          [&] {
            ASSERT_TRUE(testing::FocusTopLevel(*list));
            // The places of both windows, recorded before Take, are checked again once the name
            // dialog opens.
            wizardAt = testing::ShownFrame(*w);
            listAt = testing::ShownFrame(*list);
            ASSERT_FALSE(wizardAt.IsEmpty());
            ASSERT_FALSE(listAt.IsEmpty());
            testing::ClickWithMouse(ButtonLabelled(list, "&Take"));
          })
      .When(
          "the name dialog is shown", [] { return Shown<ScreenshotDialog>() != nullptr; },
          [&] {
            EXPECT_EQ(testing::ShownFrame(*w), wizardAt);
            EXPECT_EQ(testing::ShownFrame(*list), listAt);
            ASSERT_TRUE(testing::FocusTopLevel(*Shown<ScreenshotDialog>()));
            testing::TypeText("whole screen");
            // Enter presses OK, the name dialog's default button.
            testing::PressKey(XK_Return);
          })
      .When(
          "the picture is listed", [&] { return w->screenshots().size() == 1; },
          [&] { testing::PressButton(*list, wxID_OK); })
      .When(
          "the screenshots dialog has closed",
          [&] { return Shown<ScreenshotsDialog>() == nullptr; },
          [&] { testing::PressButton(*w, wxID_CANCEL); });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  ASSERT_TRUE(script.done());

  ASSERT_EQ(w->screenshots().size(), 1u);
  const Screenshot& shot = w->screenshots()[0];
  EXPECT_EQ(shot.name, "whole screen");
  GdkWindow* root = gdk_get_default_root_window();
  // The picture must have the size of the root window.
  ASSERT_EQ(shot.bitmap.GetSize(), wxSize(gdk_window_get_width(root), gdk_window_get_height(root)));
  const long pixels = static_cast<long>(shot.bitmap.GetWidth()) * shot.bitmap.GetHeight();
  // The picture is saved only when the check fails, since gtest builds the streamed message only
  // on failure.
  EXPECT_EQ(CountPixels(shot.bitmap, backdrop), pixels)
      << "our windows or their frames are in the picture, saved as "
      << SavePng(shot.bitmap, "screenshot-stored-" + testing::DesktopName(GetParam()));
}

// Runs every WizardScreenshotTest once per desktop, named by DesktopName.
INSTANTIATE_TEST_SUITE_P(Desktops, WizardScreenshotTest,
                         ::testing::Values(testing::Desktop::Bare, testing::Desktop::WindowManager),
                         [](const ::testing::TestParamInfo<testing::Desktop>& tested) {
                           return testing::DesktopName(tested.param);
                         });

}  // namespace
}  // namespace vrl
