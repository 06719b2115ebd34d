/*
 * Builds Ui::OptionsDialog's panel, check boxes and OK/Cancel row in code and connects OK's click
 * to the virtual OnOkClicked. vrl::OptionsDialog adds the behaviour: LoadOptions sets the boxes
 * from the settings, ApplyTexts translates the texts and grows the dialog to fit them, and
 * OnOkClicked writes the switches back. ShowOptionsDialog calls these in order: construct,
 * DPI-scale the size, load, label, ShowModal. ApplyTexts comes after the scaling so that its
 * growth is measured from the scaled size.
 */
#include "app/wizard/options_dialog.h"

#include <wx/intl.h>
#include <wx/statbox.h>

#include "app/settings.h"
#include "app/wizard/dpi_size.h"
#include "app/wizard/gtk_labels.h"
#include "app/wizard/languages.h"

namespace Ui {

OptionsDialog::OptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog") {
  // This sets the unscaled 230 x 240 minimum. SetDpiScaledSize later sets the size actually shown.
  SetSizeHints(wxSize(230, 240), wxDefaultSize);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  m_panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  auto* panelSizer = new wxBoxSizer(wxVERTICAL);

  // The four boxes are children of the static box, which is the parent a wxStaticBoxSizer expects
  // for its contents.
  m_groupItems = new wxStaticBox(m_panel, wxID_ANY, "Items to include");
  auto* groupSizer = new wxStaticBoxSizer(m_groupItems, wxVERTICAL);
  const auto newBox = [](wxWindow* owner, const wxString& label) {
    return new wxCheckBox(owner, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "check");
  };
  m_checkInfo = newBox(m_groupItems, "&Basic information");
  m_checkLogs = newBox(m_groupItems, "&Log files");
  m_checkMinidumps = newBox(m_groupItems, "&Minidumps");
  m_checkFulldumps = newBox(m_groupItems, "&Full dumps");
  for (wxCheckBox* box : {m_checkInfo, m_checkLogs, m_checkMinidumps, m_checkFulldumps}) {
    groupSizer->Add(box, 0, wxALL, 5);
  }
  panelSizer->Add(groupSizer, 1, wxEXPAND, 5);

  m_checkAutoSend = newBox(m_panel, "&Automatically send to Vorel");
  panelSizer->Add(m_checkAutoSend, 0, wxALL, 5);

  // Realize arranges OK and Cancel in the platform's order. Their standard ids give the dialog its
  // default OK and Cancel handling.
  m_sdbSizer = new wxStdDialogButtonSizer();
  m_sdbSizerOK = new wxButton(m_panel, wxID_OK);
  m_sdbSizer->AddButton(m_sdbSizerOK);
  m_sdbSizerCancel = new wxButton(m_panel, wxID_CANCEL);
  m_sdbSizer->AddButton(m_sdbSizerCancel);
  m_sdbSizer->Realize();
  panelSizer->Add(m_sdbSizer, 1, wxEXPAND, 5);

  m_panel->SetSizer(panelSizer);
  m_panel->Layout();
  panelSizer->Fit(m_panel);
  outer->Add(m_panel, 1, wxALL | wxEXPAND, 5);
  SetSizer(outer);
  Layout();
  Centre(wxBOTH);

  // Connected on the button itself, so OnOkClicked runs before the event reaches the dialog's own
  // wxID_OK handling.
  m_sdbSizerOK->Connect(wxEVT_BUTTON, wxCommandEventHandler(OptionsDialog::OnOkClicked), nullptr,
                        this);
}

OptionsDialog::~OptionsDialog() {
  m_sdbSizerOK->Disconnect(wxEVT_BUTTON, wxCommandEventHandler(OptionsDialog::OnOkClicked), nullptr,
                           this);
}

}  // namespace Ui

namespace vrl {

OptionsDialog::OptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& pos, const wxSize& size, long style)
    : Ui::OptionsDialog(parent, id, title, pos, size, style) {
  // Enter presses OK, whichever box has the focus.
  m_sdbSizerOK->SetDefault();
}

void OptionsDialog::LoadOptions() {
  // The brand flag decides the defaults and whether AutoSend is read at all.
  const OptionValues values = ReadOptions(IsVelquistBrand());
  m_checkInfo->SetValue(values.systemInfo);
  m_checkLogs->SetValue(values.systemLog);
  m_checkMinidumps->SetValue(values.minidumps);
  m_checkFulldumps->SetValue(values.fullDumps);
  m_checkAutoSend->SetValue(values.autoSend);
}

void OptionsDialog::ApplyTexts() {
  SetTitle(wxGetTranslation("Settings"));
  m_groupItems->SetLabel(wxGetTranslation("Items to include"));
  m_checkInfo->SetLabel(wxGetTranslation("&Basic information"));
  m_checkLogs->SetLabel(wxGetTranslation("&Log files"));
  m_checkMinidumps->SetLabel(wxGetTranslation("&Minidumps"));
  m_checkFulldumps->SetLabel(wxGetTranslation("&Full dumps"));
  m_checkAutoSend->SetLabel(BrandedTranslation("&Automatically send to Vorel"));
  SetButtonLabel(m_sdbSizerOK, wxGetTranslation("OK"));
  SetButtonLabel(m_sdbSizerCancel, wxGetTranslation("Cancel"));
  // Hiding the box changes the layout, so the layout is redone after it.
  m_checkAutoSend->Show(!IsVelquistBrand());
  m_panel->Layout();
  Layout();
  // Translations are often longer than the English texts the size was
  // chosen for: grow rather than cut them off.
  wxSize size = GetSize();
  // IncTo keeps the larger value on each axis. For example, 230 x 240 with a best size of 280 x
  // 230 becomes 280 x 240.
  size.IncTo(GetBestSize());
  SetSize(size);
}

void OptionsDialog::OnOkClicked(wxCommandEvent& event) {
  WriteOptions({m_checkInfo->GetValue(), m_checkLogs->GetValue(), m_checkMinidumps->GetValue(),
                m_checkFulldumps->GetValue(), m_checkAutoSend->GetValue()});
  // Without Skip the dialog's wxID_OK handling would never run, and the dialog would stay open
  // after writing.
  event.Skip();
}

void ShowOptionsDialog(wxWindow* parent) {
  OptionsDialog dialog(parent, wxID_ANY, "Settings", wxDefaultPosition, wxSize(230, 240),
                       wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  // The dialog lives on the stack and is destroyed when this function returns, after ShowModal has
  // ended.
  SetDpiScaledSize(&dialog, 230, 240);
  dialog.LoadOptions();
  dialog.ApplyTexts();
  dialog.ShowModal();
}

}  // namespace vrl
