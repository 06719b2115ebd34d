#include "app/wizard/display_settings.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <dlfcn.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/log/log.h"
#include "platform/environment_user.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");

// The settings of GTK 3.24 that name a theme and that a display's session
// settings can set: its own style sheet and key bindings
// (themes/<name>/gtk-3.0), its icons (icons/<name>/index.theme), the X
// cursors it hands libXcursor (icons/<name>/cursors), and the sound theme
// it keeps for modules such as libcanberra's. The others name no file:
// fonts (fontconfig looks a family up among its own fonts), input methods
// (ids in the system's module cache), colours, sizes, layouts, times.
constexpr std::array<std::string_view, 5> kThemeSettings = {
    "gtk-theme-name", "gtk-key-theme-name", "gtk-icon-theme-name", "gtk-cursor-theme-name",
    "gtk-sound-theme-name"};

// Xlib's own blanks at the start of a line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool NamesATheme(std::string_view setting) {
  return std::find(kThemeSettings.begin(), kThemeSettings.end(), setting) != kThemeSettings.end();
}

bool IsNameAlone(std::string_view value) {
  return value.find('/') == std::string_view::npos && value.find("..") == std::string_view::npos;
}

std::string WithoutResourceDirectives(std::string_view resources) {
  // Xlib reads a directive where a line's first character after blanks is
  // "#", a line being what follows a newline that no backslash escaped.
  // Dropping every such line, escaped or not, drops all it could read as
  // one; an escaped one was part of a value, which loses that part.
  std::string kept;
  kept.reserve(resources.size());
  for (std::size_t begin = 0; begin < resources.size();) {
    std::size_t end = resources.find('\n', begin);
    end = end == std::string_view::npos ? resources.size() : end + 1;
    const std::string_view line = resources.substr(begin, end - begin);
    const auto first = std::find_if_not(line.begin(), line.end(), IsBlank);
    if (first == line.end() || *first != '#') kept.append(line);
    begin = end;
  }
  return kept;
}

}  // namespace vrl

// GDK's lookup of a display setting, which GTK calls for each of its
// settings as it makes them and whenever the display's change. In a run
// that another user started, no toolkit module the display names loads
// ("gtk-modules", "Gtk/Modules" of XSETTINGS, which GTK 3 loads from any
// path as the display opens, with no setting of its own to refuse them),
// and a theme the display names by anything but its name alone counts as
// not set: GTK then takes its own default, as without a settings manager.
// Every other setting, and every other run, gets GDK's own answer.
extern "C" gboolean gdk_screen_get_setting(GdkScreen* screen, const gchar* name, GValue* value) {
  using Lookup = gboolean (*)(GdkScreen*, const gchar*, GValue*);
  static const auto gdks = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "gdk_screen_get_setting"));
  if (gdks == nullptr) return FALSE;
  if (name == nullptr || vrl::platform::run_started_by_another_user() == nullptr)
    return gdks(screen, name, value);
  if (std::strcmp(name, "gtk-modules") == 0) return FALSE;
  if (!gdks(screen, name, value)) return FALSE;
  if (vrl::NamesATheme(name) && G_VALUE_HOLDS_STRING(value)) {
    const gchar* theme = g_value_get_string(value);
    if (theme != nullptr && !vrl::IsNameAlone(theme)) {
      g_value_reset(value);
      return FALSE;
    }
  }
  return TRUE;
}

// Xlib's opening of a display, which reads the root window's X resources
// (RESOURCE_MANAGER) as it opens: they are parsed when a library first
// asks for one (GDK for its Xft settings as its display opens, cairo,
// libXcursor), and an "#include" line opens the file it names. In a run
// that another user started, the resources lose their directives before
// anyone parses them, and a cursor theme they name (Xcursor.theme, which
// libXcursor looks up in its folders as it does GTK's cursor theme) is
// taken by its name alone: otherwise it counts as libXcursor's default
// theme. Every other run gets the display as Xlib opened it.
extern "C" Display* XOpenDisplay(const char* name) {
  using Open = Display* (*)(const char*);
  static const auto xlibs = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "XOpenDisplay"));
  Display* display = xlibs != nullptr ? xlibs(name) : nullptr;
  if (display == nullptr || vrl::platform::run_started_by_another_user() == nullptr) return display;
  // Xlib's own copy of the property, parsed later: rewritten in place, as
  // what is kept is never longer.
  if (char* resources = XResourceManagerString(display)) {
    const std::string kept = vrl::WithoutResourceDirectives(resources);
    if (kept.size() != std::strlen(resources)) {
      std::memcpy(resources, kept.c_str(), kept.size() + 1);
      vrl::log::write_formatted(vrl::log::level::info, vrl::kSource,
                                "The display's X resources are taken without their directives");
    }
  }
  // This parses them into the display's database; the most specific entry
  // there is what libXcursor reads.
  if (const char* theme = XGetDefault(display, "Xcursor", "theme");
      theme != nullptr && !vrl::IsNameAlone(theme)) {
    XrmDatabase resources = XrmGetDatabase(display);
    XrmPutStringResource(&resources, "Xcursor.theme", "default");
  }
  return display;
}
