// What the wizard could not do for the person at the screen, told three
// ways: in the log (an error), in the toolkit's messages (the wizard's
// standard error) and in a message box over the window shown, where there
// is one. Main thread only.
#pragma once

#include <wx/window.h>

#include <string>

#include "core/log/log.h"

namespace vrl {

// `over`: the window the box belongs to; null: the active window, else the
// application's top window. No box where no window is shown.
void TellUser(const log::source_record& source, const std::string& text, wxWindow* over = nullptr);

}  // namespace vrl
