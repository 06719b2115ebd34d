#include "app/wizard/testing/window_manager.h"

// GoogleTest before X11, whose macros (None, Bool) its templates would meet.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/wizard/testing/gtk_probe.h"
#include "core/testing/temp_folder.h"

namespace vrl::testing {
namespace {

constexpr char kProgram[] = "openbox";

// The program's path from $PATH; empty when it is not installed.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

Display* XDisplay() { return gdk_x11_get_default_xdisplay(); }

// The window that root's _NET_SUPPORTING_WM_CHECK names, when it exists.
bool SupportingWindowExists(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  const Window window = count == 1 && format == 32 ? *reinterpret_cast<Window*>(data) : None;
  XFree(data);
  if (window == None) return false;
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  XWindowAttributes attributes;
  const bool exists = XGetWindowAttributes(display, window, &attributes) != 0;
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return exists;
}

// Whether GDK, which caches what it learnt of the window manager, sees one:
// it focuses windows through it when it does, and by itself when not.
bool GdkSeesWindowManager() {
  return gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(),
                                             gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

}  // namespace

std::string DesktopName(Desktop desktop) {
  return desktop == Desktop::Bare ? "Bare" : "WindowManager";
}

void PrintTo(Desktop desktop, std::ostream* out) { *out << DesktopName(desktop); }

bool WindowManagerRuns() {
  Display* display = XDisplay();
  if (display == nullptr) return false;
  const std::string name = "WM_S" + std::to_string(DefaultScreen(display));
  // The selection is ICCCM's mark of a window manager; the check window is
  // set once it also watches the root window.
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None &&
         SupportingWindowExists(display);
}

WindowManager::WindowManager() {
  if (XDisplay() == nullptr) {
    failure_ = "the display is no X display";
    return;
  }
  if (WindowManagerRuns()) return;
  const std::string program = FindProgram(kProgram);
  if (program.empty()) {
    failure_ = std::string(kProgram) + " is not installed (scripts/install-deps.sh installs it)";
    missing_ = true;
    return;
  }
  home_ = std::make_unique<TempFolder>();
  const std::string log = home_->native("window-manager.log");

  // Everything the child needs is made before the fork.
  const auto ours = [](const std::string& entry) {
    for (const char* name :
         {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="}) {
      if (entry.starts_with(name)) return true;
    }
    return false;
  };
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!ours(*variable)) environment.emplace_back(*variable);
  }
  environment.push_back("HOME=" + home_->native());
  environment.push_back("XDG_CONFIG_HOME=" + home_->native("config"));
  environment.push_back("XDG_CACHE_HOME=" + home_->native("cache"));
  environment.push_back("XDG_DATA_HOME=" + home_->native("data"));
  environment.push_back("XDG_STATE_HOME=" + home_->native("state"));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = kProgram;
  std::string noSession = "--sm-disable";
  char* argv[] = {arg0.data(), noSession.data(), nullptr};
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    // It ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    failure_ = "fork failed";
    return;
  }
  int status = 0;
  bool ended = false;
  // Bounded only so that a window manager that never comes fails the test
  // rather than hanging it.
  // GDK looks again at most every 15 seconds.
  const bool runs = RunEventsUntil(
      [&] {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
        return ended || (WindowManagerRuns() && GdkSeesWindowManager());
      },
      std::chrono::seconds(120));
  if (runs && !ended) return;
  std::ifstream file(log);
  std::stringstream said;
  said << file.rdbuf();
  failure_ = std::string(kProgram) + (ended ? " ended at its start" : " never managed the screen") +
             ": " + said.str();
  if (ended) pid_ = -1;
}

WindowManager::~WindowManager() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The server drops its selection and windows with the connection, and
    // GDK forgets it once it hears of its check window's end: the next test
    // must neither meet it nor ask it for focus.
    RunEventsUntil([] { return !WindowManagerRuns() && !GdkSeesWindowManager(); });
  }
}

FrameWatch::FrameWatch() {
  Display* ours = XDisplay();
  if (ours == nullptr) return;
  Display* x = XOpenDisplay(DisplayString(ours));
  if (x == nullptr) return;
  // Told of every window made, configured or mapped as a child of the root
  // window (frames, and our windows before the window manager frames them).
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XSync(x, False);
  connection_ = x;
}

FrameWatch::~FrameWatch() {
  if (connection_ != nullptr) XCloseDisplay(static_cast<Display*>(connection_));
}

void FrameWatch::Hear() {
  auto* x = static_cast<Display*>(connection_);
  // Whatever the server did before the round trip has been told by its end.
  XSync(x, False);
  while (XPending(x) > 0) {
    XEvent event;
    XNextEvent(x, &event);
    switch (event.type) {
      case CreateNotify:
        heard_.push_back({Heard::Made, event.xcreatewindow.window,
                          wxRect(event.xcreatewindow.x, event.xcreatewindow.y,
                                 event.xcreatewindow.width, event.xcreatewindow.height)});
        break;
      case ConfigureNotify:
        heard_.push_back({Heard::Configured, event.xconfigure.window,
                          wxRect(event.xconfigure.x, event.xconfigure.y, event.xconfigure.width,
                                 event.xconfigure.height)});
        break;
      case MapNotify:
        heard_.push_back({Heard::Mapped, event.xmap.window, wxRect()});
        break;
      default:
        break;
    }
  }
}

std::vector<wxRect> FrameWatch::FramesSinceMapped(wxWindow& top) {
  if (connection_ == nullptr) return {};
  GtkWidget* widget = top.GetHandle();
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return {};
  auto* x = static_cast<Display*>(connection_);
  Hear();
  // The frame is the window's ancestor that is a child of the root window.
  Window frame = GDK_WINDOW_XID(window);
  for (;;) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, frame, &root, &parent, &children, &count) == 0) return {};
    if (children != nullptr) XFree(children);
    if (parent == root || parent == None) break;
    frame = parent;
  }
  std::vector<wxRect> frames;
  wxRect rect;
  bool mapped = false;
  for (const Heard& heard : heard_) {
    if (heard.window != frame) continue;
    switch (heard.kind) {
      case Heard::Made:
      case Heard::Configured:
        if (mapped && heard.rect != rect) frames.push_back(heard.rect);
        rect = heard.rect;
        break;
      case Heard::Mapped:
        if (!mapped) frames.push_back(rect);
        mapped = true;
        break;
    }
  }
  return frames;
}

void FrameWatch::Maximize(wxWindow& top, bool maximize) {
  GtkWidget* widget = top.GetHandle();
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (connection_ == nullptr || window == nullptr) return;
  auto* x = static_cast<Display*>(connection_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(window);
  event.xclient.message_type = XInternAtom(x, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = maximize ? 1 : 0;  // add, remove
  event.xclient.data.l[1] =
      static_cast<long>(XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  event.xclient.data.l[2] =
      static_cast<long>(XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  event.xclient.data.l[3] = 2;  // from the user, through a pager or the like
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(x);
}

void FrameWatch::SetFrameExtents(wxWindow& top, int left, int right, int above, int below) {
  GtkWidget* widget = top.GetHandle();
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (connection_ == nullptr || window == nullptr) return;
  auto* x = static_cast<Display*>(connection_);
  const long sides[] = {left, right, above, below};
  XChangeProperty(x, GDK_WINDOW_XID(window), XInternAtom(x, "_NET_FRAME_EXTENTS", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(sides),
                  4);
  XSync(x, False);
  // The change is in GTK's queue after a round trip of its own; handled,
  // and what GTK does about it carried out and sent.
  GdkDisplay* display = gdk_window_get_display(window);
  gdk_display_sync(display);
  AwaitFrame(top);
  gdk_display_sync(display);
}

wxSize FrameWatch::LeastSize(wxWindow& top) {
  GtkWidget* widget = top.GetHandle();
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (connection_ == nullptr || window == nullptr) return wxDefaultSize;
  auto* x = static_cast<Display*>(connection_);
  XSizeHints hints{};
  long given = 0;
  if (XGetWMNormalHints(x, GDK_WINDOW_XID(window), &hints, &given) == 0 ||
      (hints.flags & PMinSize) == 0)
    return wxDefaultSize;
  return wxSize(hints.min_width, hints.min_height);
}

void PrepareDesktop(Desktop desktop, std::unique_ptr<WindowManager>& holder) {
  if (desktop != Desktop::WindowManager) return;
  holder = std::make_unique<WindowManager>();
  if (holder->missing()) {
    GTEST_SKIP() << "test with a window manager skipped: " << holder->failure();
  }
  ASSERT_EQ(holder->failure(), "");
}

}  // namespace vrl::testing
