#include "app/wizard/window_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wx/display.h>

#include <optional>
#include <utility>

namespace vrl {
namespace {

constexpr GdkWindowState kSizedByWindowManager = static_cast<GdkWindowState>(
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);

// Where the frame of a window's normal state is kept on its widget, as the
// window manager last set it.
constexpr char kNormalFrameKey[] = "vrl-normal-frame";

// The frame that the window manager has set around `window` now
// (_NET_FRAME_EXTENTS), in GTK's pixels; none where it has set none or the
// display is no X display.
std::optional<GtkBorder> SetFrame(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(window);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The window may be gone from the server already.
  gdk_x11_display_error_trap_push(display);
  const int read =
      XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window),
                         gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0, 4,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<GtkBorder> frame;
  if (read == Success && data != nullptr && type == XA_CARDINAL && format == 32 && count == 4) {
    // Format 32 comes as longs; the server counts device pixels.
    const long* sides = reinterpret_cast<const long*>(data);
    const int scale = gdk_window_get_scale_factor(window);
    GtkBorder border;
    border.left = static_cast<gint16>(sides[0] / scale);
    border.right = static_cast<gint16>(sides[1] / scale);
    border.top = static_cast<gint16>(sides[2] / scale);
    border.bottom = static_cast<gint16>(sides[3] / scale);
    frame = border;
  }
  if (data != nullptr) XFree(data);
  return frame;
}

bool SizedByWindowManager(GdkWindow* window) {
  return window != nullptr && (gdk_window_get_state(window) & kSizedByWindowManager) != 0;
}

// The frame of `widget`'s normal state, kept from the last time the window
// manager set one while the window was in it; null before.
const GtkBorder* NormalFrame(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (const std::optional<GtkBorder> frame = SetFrame(window);
      frame && !SizedByWindowManager(window)) {
    g_object_set_data_full(G_OBJECT(widget), kNormalFrameKey, gtk_border_copy(&*frame),
                           reinterpret_cast<GDestroyNotify>(gtk_border_free));
  }
  return static_cast<const GtkBorder*>(g_object_get_data(G_OBJECT(widget), kNormalFrameKey));
}

bool Same(const std::optional<GtkBorder>& a, const std::optional<GtkBorder>& b) {
  if (!a || !b) return !a && !b;
  return a->left == b->left && a->right == b->right && a->top == b->top && a->bottom == b->bottom;
}

// What a window's handlers of CallOnFrameChange share: the callback, and
// the frame of the normal state it was last called for.
struct FrameWatch {
  std::function<void(FrameChange)> changed;
  std::optional<GtkBorder> normal;
};

}  // namespace

ScreenRoom RoomOnScreen(wxWindow* window) {
  wxWindow* top = wxGetTopLevelParent(window);
  if (top == nullptr) top = window;
  int display = wxDisplay::GetFromWindow(top);
  if (display == wxNOT_FOUND) display = 0;
  ScreenRoom room;
  room.area = wxDisplay(static_cast<unsigned>(display)).GetClientArea();
  GtkWidget* widget = top->GetHandle();
  const GtkBorder* frame =
      widget != nullptr && GTK_IS_WINDOW(widget) ? NormalFrame(widget) : nullptr;
  room.frame = frame != nullptr ? wxSize(frame->left + frame->right, frame->top + frame->bottom)
                                : top->GetSize() - top->GetClientSize();
  return room;
}

bool SizedByWindowManager(wxTopLevelWindow* window) {
  GtkWidget* widget = window->GetHandle();
  return widget != nullptr && SizedByWindowManager(gtk_widget_get_window(widget));
}

void CallOnFrameChange(wxTopLevelWindow* window, std::function<void(FrameChange)> changed) {
  GtkWidget* widget = window->GetHandle();
  if (widget == nullptr) return;
  gtk_widget_add_events(widget, GDK_PROPERTY_CHANGE_MASK);
  auto* watch = new FrameWatch{std::move(changed), std::nullopt};
  // Kept with the widget, which drops its handlers first.
  g_object_set_data_full(G_OBJECT(widget), "vrl-frame-watch", watch,
                         [](gpointer data) { delete static_cast<FrameWatch*>(data); });
  // Connected after the toolkit's own handler, which it connects as it
  // makes the window.
  g_signal_connect(
      widget, "property-notify-event",
      G_CALLBACK(+[](GtkWidget* framed, GdkEventProperty* event, gpointer data) -> gboolean {
        if (event->atom != gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) return FALSE;
        auto* heard = static_cast<FrameWatch*>(data);
        GdkWindow* shown = gtk_widget_get_window(framed);
        const std::optional<GtkBorder> frame = SetFrame(shown);
        if (!frame) return FALSE;
        FrameChange change = FrameChange::Other;
        if (!SizedByWindowManager(shown) && !Same(frame, heard->normal)) {
          heard->normal = frame;
          change = FrameChange::Normal;
        }
        heard->changed(change);
        return FALSE;
      }),
      watch);
}

}  // namespace vrl
