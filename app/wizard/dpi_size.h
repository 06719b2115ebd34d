// Window sizes given in pixels at 96 dots per inch, scaled by the desktop's
// "AppliedDPI" (HKEY_CURRENT_USER "Control Panel\Desktop\WindowMetrics").
// GTK already scales its own drawing, so without that value the factor is 1.
// Main thread only.
#pragma once

#include <wx/window.h>

namespace vrl {

// "AppliedDPI" when it is a DWORD from 1 to 9600; 96 when it is missing, of
// another type, zero, larger or unreadable.
int AppliedDpi();

// `width` x `height` times AppliedDpi()/96, truncated toward zero.
wxSize DpiScaledSize(int width, int height);

// The scaled size becomes the window's minimum size; a window smaller than
// it in either direction grows to it in that direction, keeping its
// position.
void SetDpiScaledSize(wxWindow* window, int width, int height);

}  // namespace vrl
