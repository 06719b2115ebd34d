// A program that pastes, for the display tests: it reads the clipboard of
// $DISPLAY as text through GTK, as a GTK program pastes it (the selection
// asked of its owner through the X server), and writes what it received to
// standard output as it came. Exit code 1 when the clipboard holds no text,
// 2 without a display.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "lsan_suppressions.h"

// LeakSanitizer asks for this when it checks for leaks at exit: GTK keeps
// what it made until the process ends.
extern "C" const char* __lsan_default_suppressions() { return kLsanSuppressions; }

int main(int argc, char** argv) {
  // The X display alone: never a display server a local user may stand up
  // under a name of the test's (broadway's abstract socket) where it is gone.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) return 2;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return 1;
  std::fwrite(text, 1, std::strlen(text), stdout);
  g_free(text);
  return std::fflush(stdout) == 0 ? 0 : 3;
}
