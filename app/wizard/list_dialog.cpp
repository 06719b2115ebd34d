/*
 * Builds the list-with-buttons form and handles its buttons and selection. The constructor
 * connects four handlers and the destructor disconnects them, both through Wire, so the two lists
 * of handlers stay the same. The rows' data stay with the derived class: the caller's factory
 * makes the list control, and action and removal go to the pure virtual OnAction and EraseRow.
 */
#include "app/wizard/list_dialog.h"

#include <wx/intl.h>

#include "app/wizard/attachments_list.h"
#include "app/wizard/dpi_size.h"
#include "app/wizard/form_wiring.h"
#include "app/wizard/gtk_labels.h"

namespace vrl {

ListWithButtonsDialog::ListWithButtonsDialog(wxWindow* parent, const Texts& texts, int width,
                                             int height, const ListFactory& makeList)
    : wxDialog(parent, wxID_ANY, texts.title, wxDefaultPosition, wxSize(width, height),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog"),
      m_texts(texts),
      m_width(width),
      m_height(height) {
  // The first size is also the minimum size; there is no maximum.
  SetSizeHints(wxSize(width, height), wxDefaultSize);
  auto* mainSizer = new wxBoxSizer(wxHORIZONTAL);
  m_listCtrl = makeList(this, wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, "listCtrl");
  // A proportion of 100 against the button column's 1 gives nearly all extra width to the list.
  mainSizer->Add(m_listCtrl, 100, wxALL | wxEXPAND, 5);

  auto* buttons = new wxBoxSizer(wxVERTICAL);
  m_buttonAction = new wxButton(this, wxID_ANY, texts.action);
  buttons->Add(m_buttonAction, 0, wxALL, 5);
  m_buttonRemove = new wxButton(this, wxID_ANY, "&Remove");
  // "Remove" starts disabled because no row is selected yet; the selection handlers turn it on and
  // off.
  m_buttonRemove->Enable(false);
  buttons->Add(m_buttonRemove, 0, wxALL, 5);
  // This stretching spacer pushes the OK button's sizer to the bottom of the column.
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
  // Wire runs only after all the controls exist, since it connects handlers on their pointers.
  Wire(true);
}

ListWithButtonsDialog::~ListWithButtonsDialog() { Wire(false); }

void ListWithButtonsDialog::Wire(bool connect) {
  const FormWiring link(this, connect);
  link(m_listCtrl, wxEVT_LIST_ITEM_DESELECTED,
       wxListEventHandler(ListWithButtonsDialog::OnListItemDeselected));
  link(m_listCtrl, wxEVT_LIST_ITEM_SELECTED,
       wxListEventHandler(ListWithButtonsDialog::OnListItemSelected));
  link(m_buttonAction, wxEVT_BUTTON, wxCommandEventHandler(ListWithButtonsDialog::OnActionClicked));
  link(m_buttonRemove, wxEVT_BUTTON, wxCommandEventHandler(ListWithButtonsDialog::OnRemoveClicked));
}

void ListWithButtonsDialog::ShowRows(long rows) {
  // Scales the 96-DPI size for the screen before the column is sized from its header.
  SetDpiScaledSize(this, m_width, m_height);
  m_listCtrl->AppendColumn(wxGetTranslation(m_texts.column), wxLIST_FORMAT_LEFT,
                           wxLIST_AUTOSIZE_USEHEADER);
  ApplyTexts();
  // A virtual list needs only its item count; the derived list control supplies each row's text
  // when it is drawn.
  m_listCtrl->SetItemCount(rows);
}

void ListWithButtonsDialog::ApplyTexts() {
  SetTitle(wxGetTranslation(m_texts.title));
  SetButtonLabel(m_buttonAction, wxGetTranslation(m_texts.action));
  SetButtonLabel(m_buttonRemove, wxGetTranslation("&Remove"));
  SetButtonLabel(m_sdbSizerOK, wxGetTranslation("OK"));
}

void ListWithButtonsDialog::RowAppended(long rows) {
  m_listCtrl->SetItemCount(rows);
  // Only the new last row, at index rows - 1, is redrawn.
  m_listCtrl->RefreshItem(rows - 1);
}

void ListWithButtonsDialog::OnListItemDeselected(wxListEvent&) { m_buttonRemove->Enable(false); }

void ListWithButtonsDialog::OnListItemSelected(wxListEvent&) { m_buttonRemove->Enable(true); }

void ListWithButtonsDialog::OnActionClicked(wxCommandEvent&) { OnAction(); }

void ListWithButtonsDialog::OnRemoveClicked(wxCommandEvent&) {
  // RemoveSelectedRows calls EraseRow for the row it drops from the control, so the data follow.
  // "Remove" is then disabled, since nothing is selected any more.
  RemoveSelectedRows(*m_listCtrl, [this](long item) { EraseRow(item); });
  m_buttonRemove->Enable(false);
}

}  // namespace vrl
