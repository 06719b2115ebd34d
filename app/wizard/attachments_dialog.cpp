#include "app/wizard/attachments_dialog.h"

#include <wx/filedlg.h>
#include <wx/intl.h>

#include "app/wizard/dpi_size.h"
#include "app/wizard/form_wiring.h"
#include "app/wizard/gtk_labels.h"

namespace Ui {

AttachmentsDialog::AttachmentsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                     const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog") {
  SetSizeHints(wxSize(600, 200), wxDefaultSize);
  auto* mainSizer = new wxBoxSizer(wxHORIZONTAL);
  m_listCtrl = new vrl::AttachmentsListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                            wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL,
                                            wxDefaultValidator, "listCtrl");
  mainSizer->Add(m_listCtrl, 100, wxALL | wxEXPAND, 5);

  auto* buttons = new wxBoxSizer(wxVERTICAL);
  m_buttonAdd = new wxButton(this, wxID_ANY, "&Add");
  buttons->Add(m_buttonAdd, 0, wxALL, 5);
  m_buttonRemove = new wxButton(this, wxID_ANY, "&Remove");
  m_buttonRemove->Enable(false);
  buttons->Add(m_buttonRemove, 0, wxALL, 5);
  buttons->Add(0, 0, 1, wxEXPAND, 5);
  m_sdbSizer = new wxStdDialogButtonSizer();
  m_sdbSizerOK = new wxButton(this, wxID_OK);
  m_sdbSizer->AddButton(m_sdbSizerOK);
  m_sdbSizer->Realize();
  buttons->Add(m_sdbSizer, 1, wxEXPAND, 5);
  mainSizer->Add(buttons, 1, wxEXPAND, 5);

  SetSizer(mainSizer);
  Layout();
  Centre(wxBOTH);
  Wire(true);
}

AttachmentsDialog::~AttachmentsDialog() { Wire(false); }

void AttachmentsDialog::Wire(bool connect) {
  const vrl::FormWiring link(this, connect);
  link(m_listCtrl, wxEVT_LIST_ITEM_DESELECTED,
       wxListEventHandler(AttachmentsDialog::OnListItemDeselected));
  link(m_listCtrl, wxEVT_LIST_ITEM_SELECTED,
       wxListEventHandler(AttachmentsDialog::OnListItemSelected));
  link(m_buttonAdd, wxEVT_BUTTON, wxCommandEventHandler(AttachmentsDialog::OnAddClicked));
  link(m_buttonRemove, wxEVT_BUTTON, wxCommandEventHandler(AttachmentsDialog::OnRemoveClicked));
}

}  // namespace Ui

namespace vrl {

AttachmentsDialog::AttachmentsDialog(wxArrayString* attachments, wxWindow* parent)
    : Ui::AttachmentsDialog(parent, wxID_ANY, "Attachments", wxDefaultPosition, wxSize(600, 200),
                            wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_attachments(attachments) {
  SetDpiScaledSize(this, 600, 200);
  m_listCtrl->AppendColumn(wxGetTranslation("File"), wxLIST_FORMAT_LEFT,
                           wxLIST_AUTOSIZE_USEHEADER);
  ApplyTexts();
  m_listCtrl->SetAttachments(m_attachments);
  m_listCtrl->SetItemCount(static_cast<long>(m_attachments->size()));
}

void AttachmentsDialog::ApplyTexts() {
  SetTitle(wxGetTranslation("Attachments"));
  SetButtonLabel(m_buttonAdd, wxGetTranslation("&Add"));
  SetButtonLabel(m_buttonRemove, wxGetTranslation("&Remove"));
  SetButtonLabel(m_sdbSizerOK, wxGetTranslation("OK"));
}

void AttachmentsDialog::OnListItemDeselected(wxListEvent&) { m_buttonRemove->Enable(false); }

void AttachmentsDialog::OnListItemSelected(wxListEvent&) { m_buttonRemove->Enable(true); }

void AttachmentsDialog::OnAddClicked(wxCommandEvent&) {
  // "*" rather than "*.*": on this system a name needs no dot, and GTK's
  // filter would hide every file without one.
  wxFileDialog picker(this, wxGetTranslation("Select file"), wxEmptyString, wxEmptyString, "*",
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_SHOW_HIDDEN, wxDefaultPosition,
                      wxDefaultSize, "filedlg");
  if (picker.ShowModal() != wxID_OK) return;
  m_attachments->Add(picker.GetPath());
  m_listCtrl->SetItemCount(static_cast<long>(m_attachments->size()));
  m_listCtrl->RefreshItem(static_cast<long>(m_attachments->size()) - 1);
}

void AttachmentsDialog::OnRemoveClicked(wxCommandEvent&) {
  RemoveSelectedRows(*m_listCtrl,
                     [this](long item) { m_attachments->RemoveAt(static_cast<size_t>(item)); });
  m_buttonRemove->Enable(false);
}

}  // namespace vrl
