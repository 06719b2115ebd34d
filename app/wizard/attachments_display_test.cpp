/*
 * Tests the attachments dialog and its list. It checks how FileIconProvider turns a path into a
 * kind and a cache key, that each key is looked up once while failed look-ups are asked again, and
 * that the desktop theme gives 16 x 16 icons. It also checks how rows map to texts and image
 * indexes, and how Remove, Add and OK change the path list. CountingLookup stands in for the
 * look-up: it records every key asked and finds nothing for the keys it is given as missing.
 * Dialogs are shown without a modal loop and driven with pending events between steps, and
 * ChooseFile answers the file chooser.
 */
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/testing.h>

#include <string>
#include <vector>

#include "app/wizard/attachments_dialog.h"
#include "app/wizard/attachments_list.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "core/testing/temp_folder.h"

namespace vrl {
namespace {

using Kind = FileIconProvider::Query::Kind;
using testing::ButtonLabelled;
using testing::Click;

// A plain 16 x 16 icon of one colour, standing in for the theme's.
wxIcon SolidIcon(const wxColour& colour) {
  wxImage image(16, 16);
  image.SetRGB(wxRect(0, 0, 16, 16), colour.Red(), colour.Green(), colour.Blue());
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

// Counts look-ups by key; keys in `missing` find nothing.
struct CountingLookup {
  std::vector<wxString>* asked;
  std::vector<wxString> missing;
  wxIcon operator()(const FileIconProvider::Query& query) const {
    // Recorded before the missing check, so failed look-ups are counted too.
    asked->push_back(query.key);
    for (const wxString& key : missing) {
      // An empty icon is not IsOk, which the provider takes as nothing found.
      if (key == query.key) return wxIcon();
    }
    return SolidIcon(*wxBLUE);
  }
};

using AttachmentsTest = testing::DisplayTest;

TEST_F(AttachmentsTest, IconKeysFollowTheKindOfFile) {
  struct Case {
    const char* path;
    Kind kind;
    const char* key;
  };
  // A trailing slash means a folder, with key "folder". A file is keyed by a space and its last
  // extension with its case kept, so ".tar.gz" gives " .gz" and no extension gives " .". An .exe
  // in any case is a Program keyed by its whole path.
  const Case cases[] = {
      {"/home/u/docs/", Kind::Folder, "folder"},
      {"/p/a.txt", Kind::File, " .txt"},
      {"/p/b.TXT", Kind::File, " .TXT"},
      {"/p/archive.tar.gz", Kind::File, " .gz"},
      {"/p/README", Kind::File, " ."},
      {"/p/setup.exe", Kind::Program, "/p/setup.exe"},
      {"/p/TOOL.EXE", Kind::Program, "/p/TOOL.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileIconProvider::Query query = FileIconProvider::QueryFor(wxFileName(c.path));
    EXPECT_EQ(query.kind, c.kind);
    EXPECT_EQ(query.key, c.key);
  }
}

TEST_F(AttachmentsTest, OneLookupPerKeyAndFailuresAreTriedAgain) {
  std::vector<wxString> asked;
  // Traced: a.txt asks " .txt" and b.txt reuses it; c.TXT asks " .TXT"; x.exe and y.EXE are asked
  // by path and x.exe again is cached; u.zzq fails, so v.zzq asks " .zzq" again. That makes six
  // look-ups.
  FileIconProvider provider(CountingLookup{&asked, {" .zzq"}});
  for (const char* path : {"/p/a.txt", "/q/b.txt", "/p/c.TXT", "/p/a.txt", "/p/x.exe", "/p/y.EXE",
                           "/p/x.exe", "/p/u.zzq", "/p/v.zzq"}) {
    const wxIcon icon = provider.GetFileIcon(wxFileName(path));
    EXPECT_EQ(icon.IsOk(), wxString(path).AfterLast('.') != "zzq") << path;
  }
  EXPECT_EQ(asked,
            (std::vector<wxString>{" .txt", " .TXT", "/p/x.exe", "/p/y.EXE", " .zzq", " .zzq"}));
}

TEST_F(AttachmentsTest, TheDesktopThemeGivesSmallIconsForKnownTypesOnly) {
  const auto look = [](Kind kind, const char* extension) {
    FileIconProvider::Query query;
    query.kind = kind;
    query.extension = extension;
    return LookUpThemeIcon(query);
  };
  for (const wxIcon& icon : {look(Kind::File, "txt"), look(Kind::File, "PNG"),
                             look(Kind::Program, "exe"), look(Kind::Folder, "")}) {
    ASSERT_TRUE(icon.IsOk());
    EXPECT_EQ(icon.GetWidth(), 16);
    EXPECT_EQ(icon.GetHeight(), 16);
  }
  // An unknown type and an empty extension both give no icon at all.
  EXPECT_FALSE(look(Kind::File, "no-such-type-zzq").IsOk());
  EXPECT_FALSE(look(Kind::File, "").IsOk());
}

// The list's callbacks, reachable from the test.
class ListProbe : public AttachmentsListCtrl {
 public:
  // Same style as the dialog's list: a virtual report view whose rows come through the callbacks,
  // single selection, and named "listCtrl".
  explicit ListProbe(wxWindow* parent)
      : AttachmentsListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, wxDefaultValidator,
                            "listCtrl") {}
  using AttachmentsListCtrl::OnGetItemImage;
  using AttachmentsListCtrl::OnGetItemText;
};

TEST_F(AttachmentsTest, RowsShowTheirPathAndShareIconsByPathOnly) {
  testing::TempFolder dir;
  wxArrayString paths;
  for (const char* name : {"a.txt", "b.txt", "c.TXT", "a.txt", "gone.txt", "d.zzq"}) {
    paths.Add(wxString(dir.native(name)));
  }
  // Only a.txt exists, so the icons below show the names are enough.
  dir.write("a.txt", "x");  // the others do not exist: icons go by name alone
  std::vector<wxString> asked;
  auto* frame = new wxFrame(nullptr, wxID_ANY, "list");
  auto* list = new ListProbe(frame);
  // Set before SetAttachments, so every image request goes through CountingLookup.
  list->SetIconProviderForTesting(FileIconProvider(CountingLookup{&asked, {" .zzq"}}));
  list->AppendColumn("File");
  list->SetAttachments(&paths);
  // A virtual list shows only as many rows as its item count.
  list->SetItemCount(static_cast<long>(paths.size()));

  std::vector<int> indexes;
  for (long i = 0; i < static_cast<long>(paths.size()); ++i) {
    EXPECT_EQ(list->OnGetItemText(i, 0), paths[i]);
    EXPECT_EQ(list->OnGetItemText(i, 1), "");
    indexes.push_back(list->OnGetItemImage(i));
  }
  // Each path its own entry, the same path the same one; no icon is -1.
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 0, 3, -1}));
  // Asking again keeps the answer: no second " .zzq" look-up appears below, so the list keeps a
  // path's failure as well.
  EXPECT_EQ(list->OnGetItemImage(5), -1);
  EXPECT_EQ(list->GetImageList(wxIMAGE_LIST_SMALL)->GetImageCount(), 4);
  EXPECT_EQ(asked, (std::vector<wxString>{" .txt", " .TXT", " .zzq"}));
  // A row past the end, 6 of 6 paths, gives empty text and no icon.
  EXPECT_EQ(list->OnGetItemText(6, 0), "");
  EXPECT_EQ(list->OnGetItemImage(6), -1);
}

// The file dialog answered with `path` (or cancelled). GTK's chooser takes a
// path it is given only after it has read the folder, so the answer waits
// for that by running the toolkit's events, within a bound.
class ChooseFile : public wxExpectModalBase<wxFileDialog, ChooseFile> {
 public:
  explicit ChooseFile(const wxString& path, int answer = wxID_OK) : path_(path), answer_(answer) {}

 protected:
  int OnInvoked(wxFileDialog* dialog) const override {
    EXPECT_EQ(dialog->GetMessage(), "Select file");
    EXPECT_EQ(dialog->GetWildcard(), "*");
    if (answer_ != wxID_OK) return answer_;
    dialog->SetPath(path_);
    // Bounded at 100000 yields, so a chooser that never takes the path ends in the check below
    // instead of hanging.
    for (int round = 0; round < 100000 && dialog->GetPath() != path_; ++round) {
      wxTheApp->Yield(true);
    }
    EXPECT_EQ(dialog->GetPath(), path_);
    return answer_;
  }

 private:
  wxString path_;
  int answer_;
};

class AttachmentsDialogTest : public testing::DisplayTest {
 protected:
  // Shown without a modal loop, so that the test can act between events.
  AttachmentsDialog* Open() {
    auto* dialog = new AttachmentsDialog(&paths_, nullptr);
    dialog->Show();
    testing::RunPendingEvents();
    return dialog;
  }
  static wxListCtrl* List(wxWindow* dialog) {
    return dynamic_cast<wxListCtrl*>(dialog->FindWindow("listCtrl"));
  }

  wxArrayString paths_;
};

TEST_F(AttachmentsDialogTest, RemoveIsEnabledOnlyWhileARowIsSelected) {
  paths_.Add("/p/first.txt");
  paths_.Add("/p/second.pdf");
  paths_.Add("/p/third.png");
  AttachmentsDialog* dialog = Open();
  wxListCtrl* list = List(dialog);
  wxButton* remove = ButtonLabelled(dialog, "&Remove");
  ASSERT_EQ(list->GetItemCount(), 3);
  // No selection means no Remove, however many rows there are.
  EXPECT_FALSE(remove->IsEnabled());  // even with rows in the list

  list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  testing::RunPendingEvents();
  EXPECT_TRUE(remove->IsEnabled());
  list->SetItemState(1, 0, wxLIST_STATE_SELECTED);
  testing::RunPendingEvents();
  EXPECT_FALSE(remove->IsEnabled());

  list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  testing::RunPendingEvents();
  // Removes the selected row from both the paths and the list. Nothing is left selected, so Remove
  // is disabled again.
  Click(remove);
  EXPECT_FALSE(remove->IsEnabled());
  EXPECT_EQ(list->GetItemCount(), 2);
  ASSERT_EQ(paths_.size(), 2u);
  EXPECT_EQ(paths_[0], "/p/first.txt");
  EXPECT_EQ(paths_[1], "/p/third.png");
  EXPECT_EQ(list->GetItemText(1), "/p/third.png");

  // Remove with nothing selected changes nothing.
  Click(remove);
  EXPECT_EQ(paths_.size(), 2u);
}

TEST_F(AttachmentsDialogTest, AddAppendsTheChosenFileEvenTwiceAndCancelAddsNothing) {
  testing::TempFolder dir;
  const wxString file(dir.native("report with space.log"));
  dir.write("report with space.log", "log");
  paths_.Add("/p/earlier.txt");
  AttachmentsDialog* dialog = Open();
  wxButton* add = ButtonLabelled(dialog, "&Add");

  // The same file, with spaces in its name, is added twice whole; the cancelled third Add appends
  // nothing.
  wxTEST_DIALOG(Click(add), ChooseFile(file));
  wxTEST_DIALOG(Click(add), ChooseFile(file));
  wxTEST_DIALOG(Click(add), ChooseFile(file, wxID_CANCEL));
  ASSERT_EQ(paths_.size(), 3u);
  EXPECT_EQ(paths_[1], file);
  EXPECT_EQ(paths_[2], file);
  wxListCtrl* list = List(dialog);
  EXPECT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(list->GetItemText(2), file);
  testing::SaveWindowPng(*dialog, "attachments-dialog");

  // OK closes without undoing anything.
  Click(testing::DialogButton(dialog, wxID_OK));
  EXPECT_FALSE(dialog->IsShown());
  EXPECT_EQ(paths_.size(), 3u);
}

TEST_F(AttachmentsDialogTest, TheDialogKeepsItsTextsAndMinimumSize) {
  AttachmentsDialog* dialog = Open();
  EXPECT_EQ(dialog->GetTitle(), "Attachments");
  EXPECT_EQ(List(dialog)->GetColumnCount(), 1);
  // The one column takes the list's width, so whole paths show.
  EXPECT_GT(List(dialog)->GetClientSize().x, 300);
  EXPECT_EQ(List(dialog)->GetColumnWidth(0), List(dialog)->GetClientSize().x);
  // The 600 x 200 given to ListWithButtonsDialog holds as the minimum, so a smaller size is not
  // taken.
  dialog->SetSize(100, 100);
  EXPECT_GE(dialog->GetSize().x, 600);
  EXPECT_GE(dialog->GetSize().y, 200);
}

}  // namespace
}  // namespace vrl
