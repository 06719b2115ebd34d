#include "app/wizard/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/weakref.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "app/wizard/notice.h"
#include "core/log/log.h"
#include "platform/environment_user.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("screenshot");

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenshotInterface[] = "org.freedesktop.portal.Screenshot";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";

// The position of a mask's lowest set bit and the number of its bits.
struct Channel {
  int shift = 0;
  int bits = 0;
};
Channel ChannelOf(unsigned long mask) {
  Channel c;
  if (mask == 0) return c;
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++c.shift;
  }
  while ((mask & 1) != 0) {
    mask >>= 1;
    ++c.bits;
  }
  return c;
}
unsigned char Scale8(unsigned long pixel, Channel c) {
  if (c.bits == 0) return 0;
  const unsigned long value = (pixel >> c.shift) & ((1ul << c.bits) - 1);
  return c.bits >= 8 ? static_cast<unsigned char>(value >> (c.bits - 8))
                     : static_cast<unsigned char>(value * 255 / ((1ul << c.bits) - 1));
}

// The root window as the server shows it now, with every window on it; an
// invalid image when the server refuses (X errors are trapped, not fatal).
wxImage ReadRootWindow(GdkDisplay* display) {
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes attributes{};
  XImage* picture = nullptr;
  if (XGetWindowAttributes(x, root, &attributes) != 0 && attributes.width > 0 &&
      attributes.height > 0) {
    picture = XGetImage(x, root, 0, 0, static_cast<unsigned>(attributes.width),
                        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  }
  const int error = gdk_x11_display_error_trap_pop(display);
  if (picture == nullptr) {
    log::write_formatted(log::level::error, kSource, "The screen cannot be read (X error {})",
                         error);
    return wxImage();
  }
  wxImage image(picture->width, picture->height, false);
  unsigned char* out = image.GetData();
  const Channel red = ChannelOf(picture->red_mask);
  const Channel green = ChannelOf(picture->green_mask);
  const Channel blue = ChannelOf(picture->blue_mask);
  for (int y = 0; y < picture->height; ++y) {
    for (int x0 = 0; x0 < picture->width; ++x0) {
      const unsigned long pixel = XGetPixel(picture, x0, y);
      *out++ = Scale8(pixel, red);
      *out++ = Scale8(pixel, green);
      *out++ = Scale8(pixel, blue);
    }
  }
  XDestroyImage(picture);
  return image;
}

void SyncWithServer(GdkDisplay* display) { XSync(gdk_x11_display_get_xdisplay(display), False); }

}  // namespace

namespace {

// Captures nothing, and tells the user why over the last of our windows.
class NoScreenCapture final : public ScreenCapture {
 public:
  explicit NoScreenCapture(std::string why) : why_(std::move(why)) {}
  void Capture(const std::vector<wxWindow*>& ours, Done) override {
    TellUser(kSource, why_, ours.empty() ? nullptr : ours.back());
  }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<ScreenCapture> MakeScreenCapture() {
  GdkDisplay* display = gdk_display_get_default();
  return MakeScreenCapture(display != nullptr && GDK_IS_X11_DISPLAY(display));
}

std::unique_ptr<ScreenCapture> MakeScreenCapture(bool x11) {
  if (x11) return std::make_unique<X11ScreenCapture>();
  if (platform::run_started_by_another_user() != nullptr)
    return std::make_unique<NoScreenCapture>(kNoPortalForStartedRun);
  return std::make_unique<PortalScreenCapture>();
}

// ---- X11 ----------------------------------------------------------------------

namespace {

// The window that stands for `window` among the root window's children:
// the frame a window manager put around it, or itself; None on an X error.
Window OutermostWindow(Display* x, Window window) {
  for (;;) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, window, &root, &parent, &children, &count) == 0) return None;
    if (children != nullptr) XFree(children);
    if (parent == None || parent == root) return window;
    window = parent;
  }
}

}  // namespace

struct X11ScreenCapture::Pending {
  struct Hidden {
    wxWeakRef<wxWindow> window;
    GtkWidget* widget = nullptr;  // valid while `window` is
    int x = 0;
    int y = 0;
    Window outer = None;  // what must leave the screen
    long outerMask = 0;   // our own event mask on it before
    bool gone = false;
  };

  X11ScreenCapture* owner = nullptr;
  GdkDisplay* display = nullptr;
  std::vector<Hidden> hidden;
  Done done;
  guint idle = 0;     // the end, once every window has gone
  guint timeout = 0;  // the end, when a window manager keeps a frame
  bool filtering = false;

  // Hides each window that is on the screen; false when none is.
  bool Hide(const std::vector<wxWindow*>& ours);
  bool AllGone() const {
    return std::all_of(hidden.begin(), hidden.end(), [](const Hidden& h) { return h.gone; });
  }
  // Stops watching and shows the windows again in their places.
  void Restore();
  void ScheduleEnd();

  static GdkFilterReturn OnXEvent(GdkXEvent* xevent, GdkEvent* event, gpointer pending);
  static gboolean OnEnd(gpointer pending);
  static gboolean OnBound(gpointer pending);
};

bool X11ScreenCapture::Pending::Hide(const std::vector<wxWindow*>& ours) {
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  for (wxWindow* window : ours) {
    GtkWidget* widget = window != nullptr ? window->GetHandle() : nullptr;
    if (widget == nullptr || !GTK_IS_WINDOW(widget) || !gtk_widget_get_mapped(widget)) continue;
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow)) continue;
    Hidden h;
    h.window = window;
    h.widget = widget;
    gtk_window_get_position(GTK_WINDOW(widget), &h.x, &h.y);
    h.outer = OutermostWindow(x, gdk_x11_window_get_xid(gdkWindow));
    XWindowAttributes attributes{};
    if (h.outer == None || XGetWindowAttributes(x, h.outer, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
      continue;
    }
    // The unmap of a frame is reported to whoever asks for its structure.
    h.outerMask = attributes.your_event_mask;
    XSelectInput(x, h.outer, h.outerMask | StructureNotifyMask);
    hidden.push_back(h);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  if (hidden.empty()) return false;
  gdk_window_add_filter(nullptr, &Pending::OnXEvent, this);
  filtering = true;
  // gtk_widget_hide rather than the toolkit's Hide: the toolkit ends the
  // modal loop of a dialog it hides, and the wizard and the screenshots
  // dialog both run one.
  for (const Hidden& h : hidden) gtk_widget_hide(h.widget);
  XFlush(x);
  timeout =
      g_timeout_add_seconds(static_cast<guint>(kX11HideBound.count()), &Pending::OnBound, this);
  return true;
}

GdkFilterReturn X11ScreenCapture::Pending::OnXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const XEvent* event = static_cast<const XEvent*>(xevent);
  Window window = None;
  if (event->type == UnmapNotify) {
    window = event->xunmap.window;
  } else if (event->type == DestroyNotify) {
    window = event->xdestroywindow.window;
  } else {
    return GDK_FILTER_CONTINUE;
  }
  for (Hidden& h : pending->hidden) {
    if (h.outer == window) h.gone = true;
  }
  if (pending->AllGone()) pending->ScheduleEnd();
  return GDK_FILTER_CONTINUE;
}

void X11ScreenCapture::Pending::ScheduleEnd() {
  // The screen is read from the main loop, not from inside GDK's event
  // handling.
  if (idle == 0) idle = g_idle_add(&Pending::OnEnd, this);
}

gboolean X11ScreenCapture::Pending::OnBound(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->timeout = 0;
  log::write_formatted(log::level::warning, kSource,
                       "The window manager has not taken our windows off the screen within {} s; "
                       "the screenshot may show them",
                       kX11HideBound.count());
  pending->ScheduleEnd();
  return G_SOURCE_REMOVE;
}

gboolean X11ScreenCapture::Pending::OnEnd(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->idle = 0;
  // What is still queued of the unmaps has been handled by the server.
  SyncWithServer(pending->display);
  const wxImage image = ReadRootWindow(pending->display);
  const Done done = std::move(pending->done);
  // Gone with the capture object's pointer to it; `done` may start another.
  const std::unique_ptr<Pending> ended = std::move(pending->owner->m_pending);
  ended->Restore();
  if (image.IsOk() && done) done(wxBitmap(image));
  return G_SOURCE_REMOVE;
}

void X11ScreenCapture::Pending::Restore() {
  if (idle != 0) g_source_remove(idle);
  if (timeout != 0) g_source_remove(timeout);
  idle = timeout = 0;
  if (filtering) gdk_window_remove_filter(nullptr, &Pending::OnXEvent, this);
  filtering = false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  for (const Hidden& h : hidden) {
    // A frame is gone for good once the window manager let go of it.
    XSelectInput(x, h.outer, h.outerMask);
  }
  for (const Hidden& h : hidden) {
    if (!h.window) continue;
    // A window manager places a window that comes back as it likes.
    gtk_window_move(GTK_WINDOW(h.widget), h.x, h.y);
    gtk_widget_show(h.widget);
  }
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
  hidden.clear();
}

X11ScreenCapture::X11ScreenCapture() = default;

X11ScreenCapture::~X11ScreenCapture() {
  if (m_pending) m_pending->Restore();
}

void X11ScreenCapture::Capture(const std::vector<wxWindow*>& ours, Done done) {
  if (m_pending) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    log::write_formatted(log::level::error, kSource,
                         "No screenshot: the display is no X11 display");
    return;
  }
  auto pending = std::make_unique<Pending>();
  pending->owner = this;
  pending->display = display;
  pending->done = std::move(done);
  if (!pending->Hide(ours)) {
    SyncWithServer(display);
    const wxImage image = ReadRootWindow(display);
    if (image.IsOk() && pending->done) pending->done(wxBitmap(image));
    return;
  }
  m_pending = std::move(pending);
  // Without a window manager the unmaps may all have been reported already.
  if (m_pending->AllGone()) m_pending->ScheduleEnd();
}

// ---- Portal ---------------------------------------------------------------------

struct PortalScreenCapture::Request {
  PortalScreenCapture* owner = nullptr;  // null once the owner has gone
  Done done;
  std::string path;  // the request object whose Response is awaited
  unsigned subscription = 0;
};

namespace {

// The sender part of request paths: the unique name without ":", "." as "_".
std::string SenderToken(GDBusConnection* bus) {
  const char* unique = g_dbus_connection_get_unique_name(bus);
  std::string token = unique != nullptr && unique[0] == ':' ? unique + 1 : "";
  std::replace(token.begin(), token.end(), '.', '_');
  return token;
}

wxBitmap LoadPortalPicture(const char* uri) {
  gchar* file = g_filename_from_uri(uri, nullptr, nullptr);
  if (file == nullptr) {
    log::write_formatted(log::level::error, kSource, "The portal's screenshot is no file: {}", uri);
    return wxBitmap();
  }
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  wxImage image;
  bool loaded = false;
  {
    wxLogNull quiet;
    loaded = image.LoadFile(wxString::FromUTF8(file));
  }
  if (!loaded) {
    log::write_formatted(log::level::error, kSource, "The portal's screenshot cannot be read: {}",
                         file);
  }
  g_free(file);
  return loaded ? wxBitmap(image) : wxBitmap();
}

}  // namespace

PortalScreenCapture::PortalScreenCapture(GDBusConnection* bus) : m_bus(bus) {
  if (m_bus != nullptr) g_object_ref(m_bus);
}

PortalScreenCapture::~PortalScreenCapture() {
  Finish(wxBitmap());
  if (m_bus != nullptr) g_object_unref(m_bus);
}

void PortalScreenCapture::Capture(const std::vector<wxWindow*>&, Done done) {
  if (m_request) return;
  if (m_bus == nullptr) {
    GError* error = nullptr;
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (m_bus == nullptr) {
      log::write_formatted(log::level::error, kSource,
                           "No screenshot: the session bus cannot be reached: {}",
                           error != nullptr ? error->message : "");
      g_clear_error(&error);
      return;
    }
  }
  m_request = std::make_shared<Request>();
  m_request->owner = this;
  m_request->done = std::move(done);
  // Subscribed before the call, so that an answer that comes at once is
  // not missed; the portal names the request object after our token.
  const std::string token = "caddiwex" + std::to_string(++m_serial);
  Subscribe(std::string(kPortalPath) + "/request/" + SenderToken(m_bus) + "/" + token);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
  g_dbus_connection_call(m_bus, kPortalName, kPortalPath, kScreenshotInterface, "Screenshot",
                         g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &PortalScreenCapture::OnCallDone,
                         new std::shared_ptr<Request>(m_request));
}

void PortalScreenCapture::Subscribe(const std::string& path) {
  if (m_request->subscription != 0) {
    g_dbus_connection_signal_unsubscribe(m_bus, m_request->subscription);
  }
  m_request->path = path;
  m_request->subscription = g_dbus_connection_signal_subscribe(
      m_bus, kPortalName, kRequestInterface, "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &PortalScreenCapture::OnResponse,
      new std::shared_ptr<Request>(m_request),
      [](gpointer holder) { delete static_cast<std::shared_ptr<Request>*>(holder); });
}

void PortalScreenCapture::OnCallDone(GObject* bus, GAsyncResult* result, void* holder) {
  const std::shared_ptr<Request> request = *static_cast<std::shared_ptr<Request>*>(holder);
  delete static_cast<std::shared_ptr<Request>*>(holder);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  PortalScreenCapture* owner = request->owner;
  if (reply == nullptr) {
    if (owner != nullptr && owner->m_request == request) {
      log::write_formatted(log::level::error, kSource,
                           "No screenshot: the desktop's screenshot portal cannot be asked: {}",
                           error != nullptr ? error->message : "");
      owner->Finish(wxBitmap());
    }
    g_clear_error(&error);
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // An older portal may name the request otherwise.
  if (owner != nullptr && owner->m_request == request && request->path != path) {
    owner->Subscribe(path);
  }
  g_variant_unref(reply);
}

void PortalScreenCapture::OnResponse(GDBusConnection*, const char*, const char*, const char*,
                                     const char*, GVariant* parameters, void* holder) {
  const std::shared_ptr<Request> request = *static_cast<std::shared_ptr<Request>*>(holder);
  PortalScreenCapture* owner = request->owner;
  if (owner == nullptr || owner->m_request != request) return;
  guint32 response = 2;
  GVariant* results = nullptr;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
  }
  const gchar* uri = nullptr;
  if (results != nullptr) g_variant_lookup(results, "uri", "&s", &uri);
  wxBitmap picture;
  if (response != 0 || uri == nullptr) {
    log::write_formatted(log::level::warning, kSource,
                         "No screenshot: the screenshot portal answered {}{}", response,
                         response == 1 ? " (cancelled by the user)" : "");
  } else {
    picture = LoadPortalPicture(uri);
  }
  if (results != nullptr) g_variant_unref(results);
  owner->Finish(picture);
}

void PortalScreenCapture::Finish(const wxBitmap& picture) {
  const std::shared_ptr<Request> request = std::move(m_request);
  if (!request) return;
  request->owner = nullptr;
  if (request->subscription != 0) {
    g_dbus_connection_signal_unsubscribe(m_bus, request->subscription);
  }
  if (picture.IsOk() && request->done) request->done(picture);
}

}  // namespace vrl
