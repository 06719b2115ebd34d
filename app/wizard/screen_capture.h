// The picture of the whole screen behind the screenshots dialog's "Take".
//
// On X11 the program reads the screen itself: the given windows (ours) are
// moved just beyond the screen's bottom-right corner, the moves are synced
// with the server, the root window is read with everything on it, and the
// windows go back, in reverse order. Nothing waits for a repaint.
//
// On Wayland no program may read the screen or place its windows: the
// desktop's screenshot portal (org.freedesktop.portal.Screenshot, over the
// session bus) asks the user interactively and hands back a PNG file. No
// portal, a refusal or an unreadable file captures nothing and is logged.
//
// Main thread only. `done` runs on the main thread, at most once per
// Capture, and never after the capture object is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/window.h>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace vrl {

class ScreenCapture {
 public:
  using Done = std::function<void(const wxBitmap&)>;
  virtual ~ScreenCapture() = default;
  // Captures the screen; `ours` are the windows to keep out of the picture
  // (where the system lets the program move them). A capture still under
  // way makes a second call do nothing.
  virtual void Capture(const std::vector<wxWindow*>& ours, Done done) = 0;
};

// The capture that suits the display GTK runs on: X11, else the portal on
// the session bus.
std::unique_ptr<ScreenCapture> MakeScreenCapture();

// Reads the X server's screen directly.
class X11ScreenCapture final : public ScreenCapture {
 public:
  void Capture(const std::vector<wxWindow*>& ours, Done done) override;
};

// Asks the screenshot portal on `bus` (a reference is taken; null: the
// session bus, opened on first use).
class PortalScreenCapture final : public ScreenCapture {
 public:
  explicit PortalScreenCapture(GDBusConnection* bus = nullptr);
  ~PortalScreenCapture() override;
  PortalScreenCapture(const PortalScreenCapture&) = delete;
  PortalScreenCapture& operator=(const PortalScreenCapture&) = delete;

  void Capture(const std::vector<wxWindow*>& ours, Done done) override;
  // Whether a capture is under way (waiting for the portal).
  bool Busy() const { return m_request != nullptr; }

 private:
  // The capture under way. GIO's callbacks hold it, not the capture object,
  // and find its owner gone once the object is destroyed.
  struct Request;
  static void OnCallDone(GObject* bus, GAsyncResult* result, void* holder);
  static void OnResponse(GDBusConnection* bus, const char* sender, const char* path,
                         const char* interface, const char* signal, GVariant* parameters,
                         void* holder);
  void Subscribe(const std::string& path);
  // Ends the request: `done` with the picture when it is valid.
  void Finish(const wxBitmap& picture);

  GDBusConnection* m_bus = nullptr;
  std::shared_ptr<Request> m_request;
  unsigned m_serial = 0;
};

}  // namespace vrl
