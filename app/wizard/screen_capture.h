// The picture of the whole screen behind the screenshots dialog's "Take".
//
// On X11 the program reads the screen itself: the given windows (ours) are
// moved just beyond the screen's bottom-right corner, the moves are synced
// with the server, the root window is read with everything on it, and the
// windows go back, in reverse order. Nothing waits for a repaint.
//
// Other displays (Wayland) let no program read the screen: there nothing is
// captured, and that is logged.
//
// Main thread only. `done` runs on the main thread, at most once per
// Capture, and never after the capture object is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <wx/bitmap.h>
#include <wx/window.h>

namespace vrl {

class ScreenCapture {
 public:
  using Done = std::function<void(const wxBitmap&)>;
  virtual ~ScreenCapture() = default;
  // Captures the screen; `ours` are the windows to keep out of the picture
  // (where the system lets the program move them). A capture still under
  // way makes a second call do nothing.
  virtual void Capture(const std::vector<wxWindow*>& ours, Done done) = 0;
};

// The capture that suits the display GTK runs on.
std::unique_ptr<ScreenCapture> MakeScreenCapture();

// Reads the X server's screen directly.
class X11ScreenCapture final : public ScreenCapture {
 public:
  void Capture(const std::vector<wxWindow*>& ours, Done done) override;
};

}  // namespace vrl
