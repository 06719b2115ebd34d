// The toolkit's application object of the wizard, and the wizard's start.
// Main thread only.
#pragma once

#include <wx/app.h>

#include <memory>

namespace vrl {

class MainWindow;
class SessionEndWatch;

class Caddiwex : public wxApp {
 public:
  Caddiwex();
  ~Caddiwex() override;

  // The toolkit's log goes to standard error rather than into message
  // boxes; the main window is made (it loads the settings) but not shown,
  // and the session's end (a signal, the display lost) stops its job.
  bool OnInit() override;
  // Runs the wizard modally from its first page; 0 whatever the outcome.
  int OnRun() override;
  // The wizard's own end once it has closed: the watch of the session ends
  // and the main window's job is joined (MainWindow::EndJob). The windows
  // and the toolkit are left as they are: the process ends next.
  void EndWizard() noexcept;

 private:
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SessionEndWatch> sessionEnd_;
};

// The display backends GDK may try, in the order GTK 3 tries them by
// itself: a Wayland display (where XDG_RUNTIME_DIR is set), then X11.
inline constexpr char kDisplayBackends[] = "wayland,x11";

// Has GDK open Wayland and X11 displays alone (kDisplayBackends), whatever
// GDK_BACKEND and BROADWAY_DISPLAY say (GDK passes over a backend of
// GDK_BACKEND that is not allowed): where neither opens, GTK would go on to
// broadway, which connects to an abstract socket named after the runtime
// folder ("@/root/.cache/broadway1.socket"). Such a name has no file
// permissions: any local user may bind it first and be handed the window
// and its keys. Before the toolkit opens a display: wxEntryStart allows no
// backends of its own.
void OpenOnlyWaylandAndX11Displays();

// What the wizard's process sets before the toolkit starts: the cancel
// signals (SIGINT, SIGTERM, SIGHUP but where ignored) unblocked (they end
// the wizard: SessionEndWatch), the toolkit's assertion handler switched
// off, and the display backends it may try (OpenOnlyWaylandAndX11Displays).
void PrepareWizardProcess();

// PrepareWizardProcess(), then starts the toolkit (given only the program
// name: the command line is ours; in a run that another user started, with
// a copy of that user's X authority: StartersXauthority, and for a Wayland
// display a runtime folder of root's: ToolkitRuntimeFolder), runs the
// wizard and ends its own work (Caddiwex::EndWizard). The toolkit is not
// ended: its teardown (the windows' deletion, wxEntryCleanup) allocates,
// so that memory short as the wizard closes would end the process by a
// signal or with another code, and nothing of it is needed once the code
// is decided; the caller ends the process with it (end_program).
// Returns 0, or kNoWizardExitCode with a message on standard error when
// there is no display to open, or 1 when the window could not be made.
int RunWizardApplication(char* programName);

}  // namespace vrl
