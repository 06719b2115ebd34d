// What the display tests share. The toolkit starts once per test process,
// with an application that makes no window of its own and one event loop
// kept active for the whole run, so that queued events, CallAfter and
// wxYield work in tests that do not enter a modal loop themselves; it ends
// after the last test.
//
// Without a display ($DISPLAY or $WAYLAND_DISPLAY unset, or GTK cannot open
// it) every test is skipped with a message saying how to run them:
// scripts/test.sh runs them under xvfb-run with a fixed screen size.
// Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

namespace vrl::testing {

// Derived fixtures call DisplayTest::SetUp() first and return when
// IsSkipped(). TearDown() destroys the top-level windows a test left behind.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Handles everything already queued (native events, queued and CallAfter
// events, idle-time deletions), repeating while handling it queues more;
// bounded, so a window that keeps queueing cannot hang a test.
void RunPendingEvents();

// The folder that SaveWindowPng writes to: "wizard-png" in the build folder.
std::filesystem::path PngFolder();

// Renders `window` (shown; its size allocated by GTK, which this waits for
// by running the toolkit's events) with all its children into
// PngFolder()/<name>.png and returns the path. Throws std::runtime_error
// when the window cannot be rendered or the file cannot be written.
std::filesystem::path SaveWindowPng(wxWindow& window, const std::string& name);

// Drives a modal dialog from inside its own loop, without sleeping: at each
// idle time the next step is tried, and runs once its condition holds. A
// step that is not ready within its patience (20 seconds, unless Patience()
// says otherwise) fails the test and ends the dialog's modal loop, as does
// a step that fails an assertion; modal dialogs shown meanwhile (which hold
// that loop) end first. Answer nested modal dialogs inside a step with
// wxTEST_DIALOG. Make the script before ShowModal (or RunWizard).
class ModalScript {
 public:
  explicit ModalScript(wxDialog& dialog);
  ~ModalScript();
  ModalScript(const ModalScript&) = delete;
  ModalScript& operator=(const ModalScript&) = delete;

  // A step that runs as soon as the one before has run.
  ModalScript& Then(std::string what, std::function<void()> act);
  // A step that waits for `ready`.
  ModalScript& When(std::string what, std::function<bool()> ready, std::function<void()> act);
  // How long the steps added after this wait for their condition at most.
  ModalScript& Patience(std::chrono::milliseconds patience);
  // Whether every step has run.
  bool done() const { return steps_.empty(); }

 private:
  struct Step {
    std::string what;
    std::function<bool()> ready;
    std::function<void()> act;
    std::chrono::milliseconds patience;
  };
  void OnIdle(wxIdleEvent& event);
  // Drops the steps left and ends the modal loops: those shown inside the
  // dialog's, one at a time, then its own.
  void GiveUp();
  void EndInnermost();

  wxWeakRef<wxDialog> dialog_;  // may go before the script
  std::deque<Step> steps_;
  bool acting_ = false;
  bool givingUp_ = false;
  std::chrono::milliseconds patience_ = std::chrono::seconds(20);
  std::chrono::steady_clock::time_point waitingSince_;
};

// Presses the button of `id` (wxID_FORWARD, wxID_CANCEL ...) below `parent`.
void PressButton(wxWindow& parent, wxWindowID id);
// Presses `button` as a click would.
void PressButton(wxWindow* button);

}  // namespace vrl::testing
