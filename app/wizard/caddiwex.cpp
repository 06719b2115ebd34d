#include "app/wizard/caddiwex.h"

#include <gdk/gdk.h>
#include <pthread.h>
#include <wx/debug.h>
#include <wx/init.h>
#include <wx/log.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/kept_environment.h"
#include "app/silent_mode.h"
#include "app/support_job.h"
#include "app/wizard/display_server.h"
#include "app/wizard/events.h"
#include "app/wizard/main_window.h"
#include "app/wizard/session_end.h"
#include "core/log/log.h"

namespace vrl {

wxDEFINE_EVENT(EVT_JOB_FINISHED, wxCommandEvent);
wxDEFINE_EVENT(EVT_UPLOAD_STARTED, wxCommandEvent);

namespace {
constexpr log::source_record kSource = log::make_source("caddiwex");

// Where a display was refused, the run's log says why as well: a user who
// started the wizard from a menu has no terminal. The log is the one a job
// of this run would start; failing to start it changes nothing else.
void LogWhyNoDisplayOpens() noexcept {
  try {
    SupportJob(ProcessSupportJobConfig(), NativeSupportJobBackend()).StartLog();
    log::write_formatted(log::level::error, kSource, "The wizard cannot open a display.");
  } catch (const std::exception& e) {
    log::log_exception(kSource, e);
  } catch (...) {
  }
}
}  // namespace

Caddiwex::Caddiwex() = default;
Caddiwex::~Caddiwex() = default;

bool Caddiwex::OnInit() {
  delete wxLog::SetActiveTarget(new wxLogStderr());
  wxLog::SetLogLevel(wxLOG_Info);
  try {
    window_ = std::make_unique<MainWindow>(ProcessMainWindowOptions());
    sessionEnd_ =
        std::make_unique<SessionEndWatch>([this] { window_->StopJobForExit(kSessionEndGrace); });
  } catch (const std::exception& e) {
    log::log_exception(kSource, e);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return false;
  }
  return true;
}

int Caddiwex::OnRun() {
  window_->RunWizard(window_->m_pages.front());
  return 0;
}

void Caddiwex::EndWizard() noexcept {
  // Signals end the process at once again.
  sessionEnd_.reset();
  if (window_) window_->EndJob();
}

void OpenOnlyWaylandAndX11Displays() { gdk_set_allowed_backends(kDisplayBackends); }

void PrepareWizardProcess() {
  // main() blocks the cancel signals for silent mode's watcher. The wizard
  // takes them in its main loop instead (SessionEndWatch), and the programs
  // it starts get them back as any desktop program's children do.
  const sigset_t cancel = CancelSignals();
  pthread_sigmask(SIG_UNBLOCK, &cancel, nullptr);
  // A failed check inside the toolkit would otherwise stop the user with
  // the toolkit's debugging dialog; the program carries on as the toolkit
  // built without checks would.
  wxSetAssertHandler(nullptr);
  OpenOnlyWaylandAndX11Displays();
}

int RunWizardApplication(char* programName) {
  PrepareWizardProcess();
  wxApp::SetInstance(new Caddiwex());
  char* argv[] = {programName, nullptr};
  int argc = 1;
  bool started = false;
  std::string why;
  std::string runtimeWhy;
  {
    // The toolkit reads them as it opens the display, and never again.
    const StartersXauthority xauthority;
    const ToolkitRuntimeFolder runtime;
    started = wxEntryStart(argc, argv);
    why = xauthority.why();
    runtimeWhy = runtime.why();
  }
  if (!started) {
    // Where the user's X authority was not handed over, or the toolkit had
    // no runtime folder for a Wayland display, that is the likely cause
    // (root may not take the user's rights to read it).
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    if (!runtimeWhy.empty()) std::fprintf(stderr, "%s\n", runtimeWhy.c_str());
    // A display that another account serves was closed as it opened.
    const std::vector<std::string> refused = RefusedDisplays();
    for (const std::string& sentence : refused) std::fprintf(stderr, "%s\n", sentence.c_str());
    std::fputs(
        "The wizard cannot open a display. Run with \"-silent\" to make a support package from "
        "the command line.\n",
        stderr);
    if (!refused.empty()) LogWhyNoDisplayOpens();
    return kNoWizardExitCode;
  }
  if (!wxTheApp->CallOnInit()) return 1;
  const int code = wxTheApp->OnRun();
  static_cast<Caddiwex*>(wxTheApp)->EndWizard();
  return code;
}

}  // namespace vrl
