// The list of the attachments dialog: a virtual report list over the main
// window's attachment paths, each row with the desktop's small icon for its
// kind of file.
//
// FileIconProvider finds those icons through the toolkit's MIME-types
// manager (the desktop's icon theme), one look-up per icon key: "folder" for
// a folder path, the full path for a program (extension "exe" in any case),
// and " ." plus the extension as written for any other file, so "a.txt" and
// "b.txt" share a look-up while "c.TXT" has its own. A look-up that finds
// nothing gives an invalid icon and is not cached, so it is tried again.
//
// Main thread only; the list and its provider live as long as the dialog.
#pragma once

#include <wx/arrstr.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>

#include <functional>
#include <unordered_map>

namespace vrl {

class FileIconProvider {
 public:
  // What one look-up asks for.
  struct Query {
    enum class Kind { Folder, Program, File };
    Kind kind = Kind::File;
    wxString key;        // the cache key
    wxString extension;  // as written; empty for a folder or a name without one
  };
  // Answers a query with a 16 x 16 icon, or an invalid icon when there is none.
  using Lookup = std::function<wxIcon(const Query&)>;

  // Looks icons up in the desktop's theme through the MIME-types manager.
  FileIconProvider();
  explicit FileIconProvider(Lookup lookup);

  // The query for `file`: which kind, under which key.
  static Query QueryFor(const wxFileName& file);

  // The cached icon of the file's key, else the look-up's, cached when valid.
  wxIcon GetFileIcon(const wxFileName& file);

 private:
  Lookup m_lookup;
  std::unordered_map<wxString, wxIcon> m_iconByKey;
};

// The desktop's icon for a query, scaled to 16 x 16: the theme's folder icon,
// or the icon of the MIME type that the extension names.
wxIcon LookUpThemeIcon(const FileIconProvider::Query& query);

// Keeps the list's last column as wide as the space its other columns leave,
// as a Windows list does with an auto-sized last column; the toolkit's own
// list would cut every row to the header's width.
void StretchLastColumn(wxListCtrl& list);

// Deletes the selected rows of a virtual list one by one, calling `erase`
// with each row's index after the control dropped it, so the caller removes
// the same entry from its data; stops when the control refuses a deletion.
void RemoveSelectedRows(wxListCtrl& list, const std::function<void(long)>& erase);

class AttachmentsListCtrl : public wxListCtrl {
 public:
  AttachmentsListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                      long style, const wxValidator& validator, const wxString& name);
  ~AttachmentsListCtrl() override;

  // The paths shown; not owned, must outlive the control. Null shows nothing.
  void SetAttachments(wxArrayString* attachments) { m_attachments = attachments; }
  // Replaces the icon look-up (tests).
  void SetIconProviderForTesting(FileIconProvider provider) {
    m_iconProvider = std::move(provider);
  }

 protected:
  // Column 0: the full path; other columns empty.
  wxString OnGetItemText(long item, long column) const override;
  // The image-list index given to the row's path, adding its icon on first
  // use; -1 (no icon) when there is none.
  int OnGetItemImage(long item) const override;

 private:
  bool HasItem(long item) const;

  mutable FileIconProvider m_iconProvider;
  mutable wxImageList m_imageList;
  mutable std::unordered_map<wxString, int> m_imageIndexByPath;
  wxArrayString* m_attachments = nullptr;
};

}  // namespace vrl
