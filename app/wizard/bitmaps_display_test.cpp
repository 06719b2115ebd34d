/*
 * Display tests of the embedded drawings (their sizes, their white masks, a missing id) and of the
 * test fixture's helper that saves a window as a PNG file.
 */
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <filesystem>

#include "app/wizard/bitmaps.h"
#include "app/wizard/testing/display_test.h"

namespace vrl {
namespace {

using BitmapsTest = testing::DisplayTest;

TEST_F(BitmapsTest, EmbeddedDrawingsHaveTheirSizesAndWhiteIsTransparent) {
  struct Case {
    std::uint16_t id;
    int size;
  };
  // The logo is 36 pixels square and the copy icon 16.
  for (const Case c : {Case{kLogoBitmapResource, 36}, Case{kCopyBitmapResource, 16}}) {
    SCOPED_TRACE(c.id);
    const wxBitmap bitmap = LoadMaskedBitmap(c.id, *wxWHITE);
    ASSERT_TRUE(bitmap.IsOk());
    EXPECT_EQ(bitmap.GetWidth(), c.size);
    EXPECT_EQ(bitmap.GetHeight(), c.size);
    ASSERT_NE(bitmap.GetMask(), nullptr);
    const wxImage image = bitmap.ConvertToImage();
    // The corner is white background, the middle is drawing.
    EXPECT_TRUE(image.IsTransparent(0, 0));
    // The point sampled is just below the centre: (8, 10) for the 16-pixel icon and (18, 20) for
    // the 36-pixel logo.
    EXPECT_FALSE(image.IsTransparent(c.size / 2, c.size / 2 + 2));
  }
}

TEST_F(BitmapsTest, MissingBitmapIsInvalid) {
  EXPECT_FALSE(LoadMaskedBitmap(9999, *wxWHITE).IsOk());
  // The icon's id under the bitmap type is not the icon.
  EXPECT_FALSE(LoadMaskedBitmap(kProgramIconResource, *wxWHITE).IsOk());
}

TEST_F(BitmapsTest, ProgramIconLoads) {
  const wxIcon icon = LoadProgramIcon();
  ASSERT_TRUE(icon.IsOk());
  // The program icon is expected at 32 x 32.
  EXPECT_EQ(icon.GetWidth(), 32);
  EXPECT_EQ(icon.GetHeight(), 32);
}

TEST_F(BitmapsTest, SavedPngShowsTheWindowsContents) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "png");
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  auto* red = new wxPanel(frame, wxID_ANY, wxDefaultPosition, wxSize(60, 40));
  red->SetBackgroundColour(*wxRED);
  auto* blue = new wxPanel(frame, wxID_ANY, wxDefaultPosition, wxSize(60, 40));
  blue->SetBackgroundColour(*wxBLUE);
  sizer->Add(red);
  sizer->Add(blue);
  frame->SetSizerAndFit(sizer);
  frame->Show();

  const std::filesystem::path path = testing::SaveWindowPng(*frame, "png-helper-check");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(path.parent_path(), testing::PngFolder());
  // The PNG handler is registered before loading, because LoadFile needs the handler of the format
  // it reads.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  wxImage image;
  ASSERT_TRUE(image.LoadFile(path.string(), wxBITMAP_TYPE_PNG));
  const wxSize client = frame->GetClientSize();
  // The saved picture is at least as large as the frame's client area.
  ASSERT_GE(image.GetWidth(), client.x);
  ASSERT_GE(image.GetHeight(), client.y);
  // (30, 20) is the middle of a 60 x 40 panel, so each sample falls well inside its panel's
  // colour.
  const wxPoint inRed = red->GetPosition() + wxPoint(30, 20);
  const wxPoint inBlue = blue->GetPosition() + wxPoint(30, 20);
  EXPECT_EQ(wxColour(image.GetRed(inRed.x, inRed.y), image.GetGreen(inRed.x, inRed.y),
                     image.GetBlue(inRed.x, inRed.y)),
            *wxRED);
  EXPECT_EQ(wxColour(image.GetRed(inBlue.x, inBlue.y), image.GetGreen(inBlue.x, inBlue.y),
                     image.GetBlue(inBlue.x, inBlue.y)),
            *wxBLUE);
}

}  // namespace
}  // namespace vrl
