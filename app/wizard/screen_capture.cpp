#include "app/wizard/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <wx/image.h>
#include <wx/log.h>

#include "core/log/log.h"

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

std::unique_ptr<ScreenCapture> MakeScreenCapture() {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    return std::make_unique<X11ScreenCapture>();
  }
  return std::make_unique<PortalScreenCapture>();
}

// ---- X11 ----------------------------------------------------------------------

void X11ScreenCapture::Capture(const std::vector<wxWindow*>& ours, Done done) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    log::write_formatted(log::level::error, kSource, "No screenshot: the display is no X11 display");
    return;
  }
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const int width = WidthOfScreen(gdk_x11_screen_get_xscreen(screen));
  const int height = HeightOfScreen(gdk_x11_screen_get_xscreen(screen));
  std::vector<std::pair<wxWindow*, wxPoint>> moved;
  for (wxWindow* window : ours) {
    if (window == nullptr) continue;
    moved.emplace_back(window, window->GetPosition());
    window->Move(width, height);
  }
  // The moves are requests; the server must have carried them out before
  // it is read.
  SyncWithServer(display);
  const wxImage image = ReadRootWindow(display);
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) it->first->Move(it->second);
  SyncWithServer(display);
  if (image.IsOk()) done(wxBitmap(image));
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
    log::write_formatted(log::level::error, kSource, "The portal's screenshot is no file: {}",
                         uri);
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
      G_DBUS_SIGNAL_FLAGS_NONE,
      &PortalScreenCapture::OnResponse, new std::shared_ptr<Request>(m_request),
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
