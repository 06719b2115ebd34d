// The attachments dialog of the details page's "Add files" button: the main
// window's attachment paths in a list with file icons, "Add" to pick one
// more file with the desktop's file-open dialog, "Remove" for the selected
// row. Every change goes straight into the main window's list; OK, Escape
// and the close box only close the dialog. The same file may be added twice.
//
// The form and its list behaviour are the list-with-buttons dialog's
// (list_dialog.h). The controls are children of the dialog. Main thread
// only.
#pragma once

#include <wx/arrstr.h>

#include "app/wizard/attachments_list.h"
#include "app/wizard/list_dialog.h"

namespace vrl {

class AttachmentsDialog : public ListWithButtonsDialog {
 public:
  // `attachments` is the main window's list, edited in place; it must
  // outlive the dialog.
  AttachmentsDialog(wxArrayString* attachments, wxWindow* parent);

 protected:
  // The file-open dialog; a chosen file is appended as a new last row.
  void OnAction() override;
  // Removes the row's path.
  void EraseRow(long item) override;

 private:
  wxArrayString* m_attachments;
};

}  // namespace vrl
