// A window manager on the test's X display, for tests of what a desktop
// does to our windows: frames around them, its own placement, focus and
// stacking, and requests that take effect only once it has acted on them.
// It is Openbox (scripts/install-deps.sh installs it) with its stock
// settings, started by the test and ended with it; its files go to a
// temporary home removed afterwards.
//
// Main thread only, with the toolkit started (DisplayTest) on an X display,
// before the test makes its windows.
#pragma once

#include <sys/types.h>
#include <wx/gdicmn.h>
#include <wx/window.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vrl::testing {

class TempFolder;

// How a test runs: on the bare server, or with a window manager.
enum class Desktop { Bare, WindowManager };
std::string DesktopName(Desktop desktop);
// For GoogleTest's names of parameterised cases.
void PrintTo(Desktop desktop, std::ostream* out);

class WindowManager {
 public:
  // Starts the window manager and waits until it manages the screen; a
  // window manager already there is used as it is. Check failure().
  WindowManager();
  // Ends the one it started and waits for its end.
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Empty while it runs, else why it does not.
  const std::string& failure() const { return failure_; }
  // Whether the failure is that the program is not installed.
  bool missing() const { return missing_; }

 private:
  std::unique_ptr<TempFolder> home_;
  pid_t pid_ = -1;
  std::string failure_;
  bool missing_ = false;
};

// Whether a window manager manages the screen now.
bool WindowManagerRuns();

// What the X server tells a connection of the test's own of the frames a
// window manager puts top-level windows in (their ConfigureNotify and
// MapNotify, as children of the root window), heard from the watch's
// making on: where the user sees a window, not where the toolkit believes
// it put it. Make it before the window it watches; it reads what it heard
// when asked. Main thread only.
class FrameWatch {
 public:
  FrameWatch();
  ~FrameWatch();
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;

  // Whether the connection is open.
  bool ok() const { return connection_ != nullptr; }
  // Where the frame around `top` (a shown top-level window) stood from its
  // mapping on, one entry for each change of size or place: the first is
  // where it mapped. Empty while the window has not been framed and
  // mapped. What the server has done up to the call is heard.
  std::vector<wxRect> FramesSinceMapped(wxWindow& top);
  // Asks the window manager to maximise `top` or to restore it, as a
  // user's click on the frame's button or a pager does (the _NET_WM_STATE
  // message of the desktop's conventions); it acts when it gets to it.
  void Maximize(wxWindow& top, bool maximize);
  // Sets the frame that the window manager says it puts around `top`
  // (_NET_FRAME_EXTENTS), as a window manager does that sets it when it
  // gets to it, and returns once GTK has taken it in and the server has
  // what GTK asked in turn.
  void SetFrameExtents(wxWindow& top, int left, int right, int above, int below);
  // The least size of `top`'s client area that its window manager is asked
  // to keep (WM_NORMAL_HINTS), as the server has it; wxDefaultSize where
  // none.
  wxSize LeastSize(wxWindow& top);

 private:
  // What an event said of a child of the root window.
  struct Heard {
    enum Kind { Made, Configured, Mapped } kind;
    unsigned long window = 0;
    wxRect rect;  // Made, Configured
  };
  void Hear();

  void* connection_ = nullptr;  // Display*
  std::vector<Heard> heard_;
};

// For a fixture's SetUp, after DisplayTest::SetUp: for Desktop::WindowManager
// starts one into `holder`, skipping the test where the program is not
// installed and failing it where it does not start. The caller returns
// when IsSkipped() or HasFatalFailure().
void PrepareDesktop(Desktop desktop, std::unique_ptr<WindowManager>& holder);

}  // namespace vrl::testing
