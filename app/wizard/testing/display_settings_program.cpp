// A program that starts as the program does (its environment kept, trimmed
// and given root's folders where another user started the run), opens
// $DISPLAY through GTK as the wizard does (no backend but Wayland and X11),
// and then has the toolkit use every theme the display's settings name at
// once rather than when a page happens to need it: the theme and key theme
// (loaded with GTK's settings), the icon theme (read at the first lookup of
// an icon) and the cursor theme (read at the first cursor made by its
// name). It writes the display's answer for each setting of a theme name to
// standard output, one line each: "<setting>: <value>", or "<setting> is
// not set". Exit code 2 without a display.
#include <gtk/gtk.h>

#include <cstdio>

#include "app/kept_environment.h"
#include "app/wizard/caddiwex.h"
#include "lsan_suppressions.h"

// LeakSanitizer asks for this when it checks for leaks at exit: GTK keeps
// what it made until the process ends.
extern "C" const char* __lsan_default_suppressions() { return kLsanSuppressions; }

[[gnu::used, gnu::section(".preinit_array")]] static void (*const kTrimBeforeLibraries)(
    int, char**, char**) = &vrl::KeepListedEnvironmentAtStart;

int main(int argc, char** argv) {
  vrl::KeepListedEnvironment();
  vrl::OpenOnlyWaylandAndX11Displays();
  if (!gtk_init_check(&argc, &argv)) return 2;
  GdkScreen* screen = gdk_screen_get_default();
  for (const char* setting : {"gtk-theme-name", "gtk-key-theme-name", "gtk-icon-theme-name",
                              "gtk-cursor-theme-name", "gtk-sound-theme-name"}) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_STRING);
    if (gdk_screen_get_setting(screen, setting, &value) && g_value_get_string(&value) != nullptr)
      std::printf("%s: %s\n", setting, g_value_get_string(&value));
    else
      std::printf("%s is not set\n", setting);
    g_value_unset(&value);
  }
  gtk_settings_get_for_screen(screen);
  gtk_icon_theme_has_icon(gtk_icon_theme_get_for_screen(screen), "caddiwex-no-such-icon");
  if (GdkCursor* cursor =
          gdk_cursor_new_from_name(gdk_screen_get_display(screen), "caddiwex-no-such-cursor"))
    g_object_unref(cursor);
  return std::fflush(stdout) == 0 ? 0 : 3;
}
