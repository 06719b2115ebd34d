/*
 * Reports a failure by logging it, passing it to wxLogError and, when a window is shown, showing a
 * modal error box titled with the top window's title.
 */
#include "app/wizard/notice.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>

namespace vrl {

void TellUser(const log::source_record& source, const std::string& text, wxWindow* over) {
  log::write_formatted(log::level::error, source, "{}", text);
  const wxString message = wxString::FromUTF8(text);
  wxLogError("%s", message);
  // Without a window of the wizard's there is no display to show a box on.
  wxWindow* top = wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr;
  if (top == nullptr) return;
  if (over == nullptr) over = wxGetActiveWindow();
  if (over == nullptr) over = top;
  wxWindow* parent = wxGetTopLevelParent(over);
  // A missing or hidden top-level parent gets no box, although the text has already been logged
  // both ways.
  if (parent == nullptr || !parent->IsShown()) return;
  auto* frame = dynamic_cast<wxTopLevelWindow*>(top);
  wxMessageDialog box(parent, message, frame != nullptr ? frame->GetTitle() : wxString(),
                      wxOK | wxICON_ERROR);
  box.ShowModal();
}

}  // namespace vrl
