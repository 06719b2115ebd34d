// Small helpers through which the dialogs' display tests act as the user:
// a button press is the button's own event, processed where the toolkit
// would process a click. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/event.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/window.h>

#include <string>
#include <vector>

#include "app/wizard/testing/display_test.h"

namespace vrl::testing {

// Processes wxEVT_BUTTON of `button` as a click would (its handlers first,
// then its parents'). Returns whether a handler took it.
inline bool Click(wxWindow* button) {
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  return button->ProcessWindowEvent(event);
}

// The dialog's button with `id` (wxID_OK, wxID_CANCEL), null when none.
inline wxButton* DialogButton(wxWindow* dialog, wxWindowID id) {
  return dynamic_cast<wxButton*>(dialog->FindWindow(id));
}

// The button labelled `label` (accelerator mark included) among the
// children of `dialog`; null, and a failure, when none is.
inline wxButton* ButtonLabelled(wxWindow* dialog, const wxString& label) {
  for (wxWindow* child : dialog->GetChildren()) {
    auto* button = dynamic_cast<wxButton*>(child);
    if (button != nullptr && button->GetLabel() == label) return button;
  }
  ADD_FAILURE() << "no button " << label;
  return nullptr;
}

// Picks the entry `name` of `combo` as a choice in its list does: the
// entry selected and the combo's wxEVT_COMBOBOX processed.
inline void Choose(wxComboBox* combo, const wxString& name) {
  const int item = combo->FindString(name);
  ASSERT_NE(item, wxNOT_FOUND) << name;
  combo->SetSelection(item);
  wxCommandEvent selected(wxEVT_COMBOBOX, combo->GetId());
  selected.SetEventObject(combo);
  selected.SetInt(item);
  combo->ProcessWindowEvent(selected);
}

// Destroys `window` at the end of its scope and lets the toolkit carry that
// out. Declared after the data a dialog shows, it goes first: until then the
// toolkit may paint the window again, reading that data.
class DestroyedAtScopeEnd {
 public:
  explicit DestroyedAtScopeEnd(wxWindow* window) : window_(window) {}
  DestroyedAtScopeEnd(const DestroyedAtScopeEnd&) = delete;
  DestroyedAtScopeEnd& operator=(const DestroyedAtScopeEnd&) = delete;
  ~DestroyedAtScopeEnd() {
    window_->Destroy();
    RunPendingEvents();
  }

 private:
  wxWindow* window_;
};

// While it lives, every message box is answered with OK without showing,
// and its text kept; other dialogs show as usual.
class MessageBoxes : public wxModalDialogHook {
 public:
  MessageBoxes() { Register(); }
  ~MessageBoxes() override { Unregister(); }
  MessageBoxes(const MessageBoxes&) = delete;
  MessageBoxes& operator=(const MessageBoxes&) = delete;

  std::vector<std::string> texts;

 protected:
  int Enter(wxDialog* dialog) override {
    auto* box = dynamic_cast<wxMessageDialog*>(dialog);
    if (box == nullptr) return wxID_NONE;
    texts.push_back(box->GetMessage().utf8_string());
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

// While it lives, the toolkit's messages (the wizard's standard error) are
// kept here, one a line, in place of their usual target.
class ToolkitMessages : public wxLog {
 public:
  ToolkitMessages() : previous_(wxLog::SetActiveTarget(this)) {}
  ~ToolkitMessages() override { wxLog::SetActiveTarget(previous_); }
  ToolkitMessages(const ToolkitMessages&) = delete;
  ToolkitMessages& operator=(const ToolkitMessages&) = delete;

  std::string text;

 protected:
  void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
    text += message.utf8_string() + "\n";
  }

 private:
  wxLog* previous_;
};

}  // namespace vrl::testing
