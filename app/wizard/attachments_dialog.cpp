/*
 * Edits the main window's attachment list in place through the list-with-buttons dialog. The
 * constructor hands the same list to the list control and shows one row per path. Add appends the
 * picked path and then its row, and EraseRow removes the path at the row's index.
 */
#include "app/wizard/attachments_dialog.h"

#include <wx/filedlg.h>
#include <wx/intl.h>

namespace vrl {

AttachmentsDialog::AttachmentsDialog(wxArrayString* attachments, wxWindow* parent)
    : ListWithButtonsDialog(parent, {"Attachments", "&Add", "File"}, 600, 200,
                            ListOf<AttachmentsListCtrl>([attachments](AttachmentsListCtrl& list) {
                              list.SetAttachments(attachments);
                            })),
      m_attachments(attachments) {
  ShowRows(static_cast<long>(m_attachments->size()));
}

void AttachmentsDialog::OnAction() {
  // "*" rather than "*.*": on this system a name needs no dot, and GTK's
  // filter would hide every file without one.
  wxFileDialog picker(this, wxGetTranslation("Select file"), wxEmptyString, wxEmptyString, "*",
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_SHOW_HIDDEN, wxDefaultPosition,
                      wxDefaultSize, "filedlg");
  // Cancel or closing the picker leaves the list as it was.
  if (picker.ShowModal() != wxID_OK) return;
  m_attachments->Add(picker.GetPath());
  // The path is appended first, so the new count already includes the row the list control then
  // reads.
  RowAppended(static_cast<long>(m_attachments->size()));
}

void AttachmentsDialog::EraseRow(long item) { m_attachments->RemoveAt(static_cast<size_t>(item)); }

}  // namespace vrl
