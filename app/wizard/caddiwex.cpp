#include "app/wizard/caddiwex.h"

#include <wx/log.h>

#include "app/wizard/events.h"

namespace vrl {

wxDEFINE_EVENT(EVT_JOB_FINISHED, wxCommandEvent);
wxDEFINE_EVENT(EVT_UPLOAD_STARTED, wxCommandEvent);

bool Caddiwex::OnInit() {
  delete wxLog::SetActiveTarget(new wxLogStderr());
  wxLog::SetLogLevel(wxLOG_Info);
  return true;
}

}  // namespace vrl
