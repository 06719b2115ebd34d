#include "app/wizard/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <wx/image.h>

#include "core/log/log.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("screenshot");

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

std::unique_ptr<ScreenCapture> MakeScreenCapture() { return std::make_unique<X11ScreenCapture>(); }

// ---- X11 ----------------------------------------------------------------------

void X11ScreenCapture::Capture(const std::vector<wxWindow*>& ours, Done done) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    log::write_formatted(log::level::error, kSource,
                         "No screenshot: this display lets no program read the screen");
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

}  // namespace vrl
