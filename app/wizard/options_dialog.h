// The options dialog of the wizard's "Options..." button: which kinds of data
// go into the support package and whether it is sent without being asked.
//
// Ui::OptionsDialog is the form: a group box "Items to include" with four
// check boxes, a fifth box below it and an OK/Cancel row. vrl::OptionsDialog
// adds the behaviour: LoadOptions ticks the boxes from "Support.ini",
// ApplyTexts sets the translated (and branded) texts, and OK writes all five
// switches back before the dialog closes. Cancel, Escape and the close box
// write nothing.
//
// The controls are children of the dialog; the members do not own them.
// Main thread only.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>

namespace Ui {

class OptionsDialog : public wxDialog {
 public:
  OptionsDialog(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "Settings",
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(230, 240),
                long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  ~OptionsDialog() override;

 protected:
  virtual void OnOkClicked(wxCommandEvent& event) { event.Skip(); }

  wxPanel* m_panel;
  wxCheckBox* m_checkInfo;
  wxCheckBox* m_checkLogs;
  wxCheckBox* m_checkMinidumps;
  wxCheckBox* m_checkFulldumps;
  wxCheckBox* m_checkAutoSend;
  wxStdDialogButtonSizer* m_sdbSizer;  // owned by the panel's sizer
  wxButton* m_sdbSizerOK;
  wxButton* m_sdbSizerCancel;
  wxStaticBox* m_groupItems;  // "Items to include"
};

}  // namespace Ui

namespace vrl {

class OptionsDialog : public Ui::OptionsDialog {
 public:
  // The form, with OK as its default button.
  OptionsDialog(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "Settings",
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(230, 240),
                long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);

  // Ticks each box from its key of "Support.ini" (missing keys take their
  // defaults); for brand 4 the automatic-sending box stays unticked and its
  // key is not read.
  void LoadOptions();
  // The translated title, group, box and button texts; the automatic-sending
  // box gets the running brand's name, and for brand 4 it is hidden.
  void ApplyTexts();

 protected:
  // Writes all five keys ("1" ticked, "0" not), the hidden box of brand 4
  // too, then lets the toolkit close the dialog with wxID_OK.
  void OnOkClicked(wxCommandEvent& event) override;
};

// What the wizard's "Options..." button does: the dialog with `parent`, sized
// for the screen (230 x 240 at 96 DPI), loaded and labelled, run modally.
// Its result is not needed: OK has already written the file.
void ShowOptionsDialog(wxWindow* parent);

}  // namespace vrl
