// What the display tests share. The toolkit starts once per test process,
// with vrl::Caddiwex as its application and one event loop kept active for
// the whole run, so that queued events, CallAfter and wxYield work in tests
// that do not enter a modal loop themselves; it ends after the last test.
//
// Without a display ($DISPLAY or $WAYLAND_DISPLAY unset, or GTK cannot open
// it) every test is skipped with a message saying how to run them:
// scripts/test.sh runs them under xvfb-run with a fixed screen size.
// Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <wx/window.h>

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

}  // namespace vrl::testing
