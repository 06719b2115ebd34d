// The attachments dialog of the details page's "Add files" button: the main
// window's attachment paths in a list with file icons, "Add" to pick one
// more file with the desktop's file-open dialog, "Remove" for the selected
// row. Every change goes straight into the main window's list; OK, Escape
// and the close box only close the dialog. The same file may be added twice.
//
// Ui::AttachmentsDialog is the form; vrl::AttachmentsDialog the behaviour.
// The controls are children of the dialog. Main thread only.
#pragma once

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>

#include "app/wizard/attachments_list.h"

namespace Ui {

class AttachmentsDialog : public wxDialog {
 public:
  AttachmentsDialog(wxWindow* parent, wxWindowID id = wxID_ANY,
                    const wxString& title = "Attachments", const wxPoint& pos = wxDefaultPosition,
                    const wxSize& size = wxSize(600, 200),
                    long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  ~AttachmentsDialog() override;

 protected:
  virtual void OnListItemDeselected(wxListEvent& event) { event.Skip(); }
  virtual void OnListItemSelected(wxListEvent& event) { event.Skip(); }
  virtual void OnAddClicked(wxCommandEvent& event) { event.Skip(); }
  virtual void OnRemoveClicked(wxCommandEvent& event) { event.Skip(); }

  vrl::AttachmentsListCtrl* m_listCtrl;
  wxButton* m_buttonAdd;
  wxButton* m_buttonRemove;
  wxStdDialogButtonSizer* m_sdbSizer;  // owned by the dialog's sizers
  wxButton* m_sdbSizerOK;

 private:
  void Wire(bool connect);
};

}  // namespace Ui

namespace vrl {

class AttachmentsDialog : public Ui::AttachmentsDialog {
 public:
  // `attachments` is the main window's list, edited in place; it must
  // outlive the dialog.
  AttachmentsDialog(wxArrayString* attachments, wxWindow* parent);

  // The translated title and button texts.
  void ApplyTexts();

 protected:
  void OnListItemDeselected(wxListEvent& event) override;
  void OnListItemSelected(wxListEvent& event) override;
  // The file-open dialog; a chosen file is appended as a new last row.
  void OnAddClicked(wxCommandEvent& event) override;
  // Removes the selected row and its path, then disables "Remove".
  void OnRemoveClicked(wxCommandEvent& event) override;

 private:
  wxArrayString* m_attachments;
};

}  // namespace vrl
