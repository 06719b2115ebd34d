// What a root run that another user started takes of its display's own
// settings: the session settings a settings manager serves (XSETTINGS,
// which GTK asks GDK for by its own names, "gtk-theme-name" and the like)
// and the X resources of the display's root window (RESOURCE_MANAGER, which
// Xlib parses for GDK's Xft settings, cairo and libXcursor).
//
// Both come from a program of the user's, and the libraries of root's
// process open the files they name with root's rights: a theme's style
// sheet found through a name with "../" in it, which imports another
// account's files, or a resource file an "#include" line names. So in such
// a run a theme is taken by its name alone, looked up in root's and the
// system's folders only, and the resources without their directives; the
// program's own definitions of gdk_screen_get_setting and XOpenDisplay,
// which stand in for GDK's and Xlib's wherever a library calls them (an
// executable's definition comes first), see to it. Every executable that
// links the wizard's library contains them.
//
// Nothing here locks, waits or keeps state.
#pragma once

#include <string>
#include <string_view>

namespace vrl {

// Whether `setting` (GTK's name of a display setting) names a theme that
// GTK or a library it loads looks up as a folder of that name in its
// search folders: the theme, key theme, icon theme, cursor theme and sound
// theme.
bool NamesATheme(std::string_view setting);

// Whether `value` is a name alone, which no lookup below a folder can take
// out of that folder: it holds no "/" and no "..".
bool IsNameAlone(std::string_view value);

// `resources` (the text of X resources) without the lines that Xlib could
// take for a directive ("#include" of a file): every line whose first
// character other than blanks is "#". The other lines stay as they are.
std::string WithoutResourceDirectives(std::string_view resources);

}  // namespace vrl
