// The two events through which the support job's worker reports to the main
// window. Both are wxCommandEvent objects with window id 0, only ever
// delivered with wxQueueEvent (safe from any thread) to the main window,
// which binds them for any id.
#pragma once

#include <wx/event.h>

namespace vrl {

// GetInt() is the job's Win32 result: 0 success, 995 cancelled, else a
// failure. Sent by the job at its end and by the cancel timer with 995.
wxDECLARE_EVENT(EVT_JOB_FINISHED, wxCommandEvent);
// No payload; sent by the job just before its first upload attempt.
wxDECLARE_EVENT(EVT_UPLOAD_STARTED, wxCommandEvent);

}  // namespace vrl
