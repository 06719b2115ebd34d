// The room a top-level window may take on its screen with the frame that a
// window manager puts around it (title bar and borders), so that the window
// shows whole, frame and all, on the screen's work area.
//
// A window manager sets the frame (_NET_FRAME_EXTENTS) when it takes the
// window in, after the window was first sized, and another one while the
// window is maximised: the room counts the frame of the window's normal
// state as the window manager last set it, and the toolkit's own guess
// until it has set one (none without a window manager). Main thread only.
#pragma once

#include <wx/gdicmn.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <functional>

namespace vrl {

struct ScreenRoom {
  wxRect area;   // the work area of the monitor that shows the window
  wxSize frame;  // what the frame adds to the window's client area
  // The largest client area that shows whole on the work area with the
  // frame around it.
  wxSize Client() const { return area.GetSize() - frame; }
};

// The room of the top-level window that holds `window`.
ScreenRoom RoomOnScreen(wxWindow* window);

// Whether the window manager sizes `window` itself now: maximised, full
// screen or tiled.
bool SizedByWindowManager(wxTopLevelWindow* window);

// What CallOnFrameChange calls for.
enum class FrameChange {
  Normal,  // another frame around the window in its normal state
  Other,   // a frame set again as it was, or one of a maximised, full-screen
           // or tiled window: the window manager sizes the window, and
           // restores the size and place it had
};

// Calls `changed` whenever the window manager sets a frame around
// `window`, after the toolkit has taken it in (it resizes the window to
// keep its client area, and derives the least size it asks of the window
// manager anew, from sizes of the window that may be the window manager's),
// so that `changed` has the last word. It is called as long as `window`
// lives. Once per window.
void CallOnFrameChange(wxTopLevelWindow* window, std::function<void(FrameChange)> changed);

}  // namespace vrl
