// Small helpers through which the dialogs' display tests act as the user:
// a button press is the button's own event, processed where the toolkit
// would process a click. Main thread only.
#pragma once

#include <wx/button.h>
#include <wx/event.h>
#include <wx/window.h>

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

}  // namespace vrl::testing
