// The picture of the whole screen behind the screenshots dialog's "Take".
//
// On X11 the program reads the screen itself, with the given windows (ours)
// hidden: they are withdrawn, and the root window is read once the server
// has unmapped each of them and, under a window manager, the frame it put
// around it (the unmaps are awaited as the server reports them, never for a
// fixed time; a window manager that does not unmap a frame within
// kX11HideBound is logged and the screen read all the same). Then the
// windows are shown again in their places, in the order given, so the last
// stays on top. Nothing waits for other programs to repaint what our
// windows covered. With none of ours on the screen the picture is taken at
// once, before Capture returns.
//
// On Wayland no program may read the screen or place its windows: the
// desktop's screenshot portal (org.freedesktop.portal.Screenshot, over the
// session bus) asks the user interactively and hands back a PNG file. No
// portal, a refusal or an unreadable file captures nothing and is logged.
// A root run that another user started has no session bus of that user's
// (app/kept_environment.h), and would read the file the portal names with
// root's rights: there "Take" captures nothing and tells the user so
// (notice.h).
//
// Main thread only. `done` runs on the main thread, at most once per
// Capture, and never after the capture object is destroyed.
#pragma once

#include <wx/bitmap.h>
#include <wx/window.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  // (where the system lets the program hide them). A capture still under
  // way makes a second call do nothing.
  virtual void Capture(const std::vector<wxWindow*>& ours, Done done) = 0;
};

// The capture that suits the display GTK runs on: X11, else the portal on
// the session bus, else (in a root run that another user started) one that
// tells why no screenshot can be taken.
std::unique_ptr<ScreenCapture> MakeScreenCapture();
// The same for a display that is X11 or not.
std::unique_ptr<ScreenCapture> MakeScreenCapture(bool x11);

// Why no screenshot can be taken on Wayland in a root run that another
// user started.
inline constexpr const char* kNoPortalForStartedRun =
    "No screenshot can be taken: on Wayland only the desktop's screenshot portal may read the "
    "screen, and a root run that another user started does not ask that user's session for it.";

// How long the X11 capture waits for a window manager to take a frame off
// the screen.
inline constexpr std::chrono::seconds kX11HideBound{10};

// Reads the X server's screen directly.
class X11ScreenCapture final : public ScreenCapture {
 public:
  X11ScreenCapture();
  // A capture under way ends without its `done`; the windows it hid that
  // still exist are shown again.
  ~X11ScreenCapture() override;
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  void Capture(const std::vector<wxWindow*>& ours, Done done) override;
  // Whether a capture is under way (our windows hidden).
  bool Busy() const { return m_pending != nullptr; }

 private:
  // The capture under way: the windows hidden, the frames awaited.
  struct Pending;
  std::unique_ptr<Pending> m_pending;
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
