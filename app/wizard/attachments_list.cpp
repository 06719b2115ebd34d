/*
 * Shows the attachment paths in a virtual list, each row with a small icon for its kind of file.
 * The control pulls rows through OnGetItemText and OnGetItemImage. The image callback gives each
 * path an image-list index once. It gets the icon from FileIconProvider, which turns the path into
 * a query key, caches valid icons per key, and otherwise asks its look-up (LookUpThemeIcon by
 * default, through the MIME-types manager). StretchLastColumn and RemoveSelectedRows work on any
 * list control: the first binds a size handler, the second deletes the selected rows while telling
 * the caller each index.
 */
#include "app/wizard/attachments_list.h"

#include <wx/artprov.h>
#include <wx/iconloc.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mimetype.h>

#include <memory>

namespace vrl {
namespace {

constexpr int kIconSize = 16;

// Takes the image by value so it can be rescaled in place. A 48 x 48 theme picture, for instance,
// is scaled down to 16 x 16, and a picture that failed to load gives an invalid icon.
wxIcon IconFromImage(wxImage image) {
  if (!image.IsOk()) return wxIcon();
  if (image.GetWidth() != kIconSize || image.GetHeight() != kIconSize) {
    image.Rescale(kIconSize, kIconSize, wxIMAGE_QUALITY_HIGH);
  }
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

}  // namespace

FileIconProvider::FileIconProvider() : FileIconProvider(&LookUpThemeIcon) {}

FileIconProvider::FileIconProvider(Lookup lookup) : m_lookup(std::move(lookup)) {}

FileIconProvider::Query FileIconProvider::QueryFor(const wxFileName& file) {
  Query query;
  if (!file.HasName() && !file.HasExt()) {
    query.kind = Query::Kind::Folder;
    query.key = "folder";
  } else if (file.GetExt().Lower() == "exe") {
    // Keyed by path, as each program may carry an icon of its own.
    query.kind = Query::Kind::Program;
    query.key = file.GetFullPath();
    query.extension = file.GetExt();
  } else {
    query.kind = Query::Kind::File;
    // The leading " ." keeps any extension key apart from the key "folder". A named file without
    // an extension gets the key " ." and an empty extension, which LookUpThemeIcon answers with no
    // icon.
    query.key = " ." + file.GetExt();
    query.extension = file.GetExt();
  }
  return query;
}

wxIcon FileIconProvider::GetFileIcon(const wxFileName& file) {
  const Query query = QueryFor(file);
  if (const auto found = m_iconByKey.find(query.key); found != m_iconByKey.end()) {
    return found->second;
  }
  // Reached only on a cache miss, so each key costs at most one successful look-up.
  wxIcon icon = m_lookup(query);
  if (icon.IsOk()) m_iconByKey.emplace(query.key, icon);
  return icon;
}

wxIcon LookUpThemeIcon(const FileIconProvider::Query& query) {
  if (query.kind == FileIconProvider::Query::Kind::Folder) {
    return wxArtProvider::GetIcon(wxART_FOLDER, wxART_LIST, wxSize(kIconSize, kIconSize));
  }
  // Without an extension the MIME-types manager has nothing to go by.
  if (query.extension.empty()) return wxIcon();
  const std::unique_ptr<wxFileType> type(
      wxTheMimeTypesManager->GetFileTypeFromExtension(query.extension));
  wxIconLocation location;
  // A missing file type, a type without an icon, or an icon location without a file all end in an
  // invalid icon.
  if (!type || !type->GetIcon(&location) || location.GetFileName().empty()) return wxIcon();
  // The theme gives a large picture file; the manager's loader needs the
  // handler of its format, which the toolkit does not register by itself.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  wxImage image;
  {
    wxLogNull quiet;  // an unreadable theme file is just no icon
    if (!image.LoadFile(location.GetFileName())) return wxIcon();
  }
  return IconFromImage(image);
}

void StretchLastColumn(wxListCtrl& list) {
  list.Bind(wxEVT_SIZE, [&list](wxSizeEvent& event) {
    event.Skip();
    // With no columns there is nothing to stretch. The event is skipped first so that the
    // control's own size handling still runs.
    const int last = list.GetColumnCount() - 1;
    if (last < 0) return;
    int width = list.GetClientSize().x;
    // For example, a client width of 400 with columns of 150 and 100 before the last one leaves
    // 150 for the last column; a negative or zero remainder leaves the width as it was.
    for (int column = 0; column < last; ++column) width -= list.GetColumnWidth(column);
    if (width > 0) list.SetColumnWidth(last, width);
  });
}

void RemoveSelectedRows(wxListCtrl& list, const std::function<void(long)>& erase) {
  // Starting from -1 finds the first selected row.
  long item = list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  while (item != -1) {
    if (!list.DeleteItem(item)) break;
    erase(item);
    // Deleting row n moves every later row up by one, so the search restarts from n - 1. With rows
    // 2 and 3 selected, deleting 2 makes the old row 3 into row 2, and GetNextItem(1) finds it.
    item = list.GetNextItem(item - 1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  }
}

AttachmentsListCtrl::AttachmentsListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                         const wxSize& size, long style,
                                         const wxValidator& validator, const wxString& name)
    : wxListCtrl(parent, id, pos, size, style, validator, name),
      m_imageList(kIconSize, kIconSize, true, 1) {
  // The image list is the control's small list, so OnGetItemImage returns indices into it.
  SetImageList(&m_imageList, wxIMAGE_LIST_SMALL);
  StretchLastColumn(*this);
}

AttachmentsListCtrl::~AttachmentsListCtrl() {
  // The image list is a member: the control must stop using it first.
  SetImageList(nullptr, wxIMAGE_LIST_SMALL);
}

bool AttachmentsListCtrl::HasItem(long item) const {
  // Rejects a null array, negative rows and rows past the end of the array.
  return m_attachments != nullptr && item >= 0 && static_cast<size_t>(item) < m_attachments->size();
}

wxString AttachmentsListCtrl::OnGetItemText(long item, long column) const {
  if (column != 0 || !HasItem(item)) return wxString();
  return (*m_attachments)[item];
}

int AttachmentsListCtrl::OnGetItemImage(long item) const {
  if (!HasItem(item)) return -1;
  const wxString& path = (*m_attachments)[item];
  // Paths without an icon are cached here as -1 too, so this control asks the provider only once
  // per path, even though the provider itself would try again.
  if (const auto found = m_imageIndexByPath.find(path); found != m_imageIndexByPath.end()) {
    return found->second;
  }
  const wxIcon icon = m_iconProvider.GetFileIcon(wxFileName(path));
  const int index = icon.IsOk() ? m_imageList.Add(icon) : -1;
  m_imageIndexByPath.emplace(path, index);
  return index;
}

}  // namespace vrl
