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

#include <memory>
#include <ostream>
#include <string>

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

// For a fixture's SetUp, after DisplayTest::SetUp: for Desktop::WindowManager
// starts one into `holder`, skipping the test where the program is not
// installed and failing it where it does not start. The caller returns
// when IsSkipped() or HasFatalFailure().
void PrepareDesktop(Desktop desktop, std::unique_ptr<WindowManager>& holder);

}  // namespace vrl::testing
