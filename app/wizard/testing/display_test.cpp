#include "app/wizard/testing/display_test.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/wizard/caddiwex.h"
#include "core/testing/temp_folder.h"
#include "lsan_suppressions.h"

// LeakSanitizer asks for this when it checks for leaks at exit.
extern "C" const char* __lsan_default_suppressions() { return kLsanSuppressions; }

namespace vrl::testing {
namespace {

enum class Toolkit { NotTried, Running, NoDisplay };

struct ToolkitState {
  Toolkit state = Toolkit::NotTried;
  std::string why;
  std::unique_ptr<wxGUIEventLoop> loop;
};

ToolkitState& State() {
  static ToolkitState state;
  return state;
}

// Ends the toolkit after the last test of the process.
class ToolkitEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    ToolkitState& s = State();
    if (s.state != Toolkit::Running) return;
    RunPendingEvents();
    wxEventLoopBase::SetActive(nullptr);
    s.loop.reset();
    wxEntryCleanup();
    s.state = Toolkit::NotTried;
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// The tests make their own windows: the application makes none.
class TestApp final : public wxApp {
 public:
  bool OnInit() override {
    // Never a log message box: it would wait for a click no test makes.
    delete wxLog::SetActiveTarget(new wxLogStderr());
    return true;
  }
};

// A toolkit assertion is a bug in the caller: it fails the running test.
void FailOnAssert(const wxString& file, int line, const wxString& function, const wxString& cond,
                  const wxString& message) {
  ADD_FAILURE_AT(file.utf8_str(), line) << "toolkit assertion in " << function.utf8_string() << ": "
                                        << cond.utf8_string() << " " << message.utf8_string();
}

void StartToolkit() {
  ToolkitState& s = State();
  s.state = Toolkit::NoDisplay;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    s.why = "no display ($DISPLAY is not set)";
    return;
  }
  // The accessibility bridge would start a D-Bus session the tests do not need.
  ::setenv("NO_AT_BRIDGE", "1", 0);
  // What the toolkit keeps of a user (a file chooser's bookmarks and recent
  // files, GSettings' dconf) goes to a folder of this process, never to the
  // home of the account the tests run as. GLib reads these once.
  static const TempFolder user;
  for (const char* const name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    ::setenv(name, user.native(name).c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // The displays the wizard opens, and no display server a local user may
  // stand up under a name of root's where those do not open.
  OpenOnlyWaylandAndX11Displays();
  wxApp::SetInstance(new TestApp());
  static char name[] = "caddiwex-display-tests";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  if (!wxEntryStart(argc, argv)) {
    s.why = "the toolkit cannot open the display";
    return;
  }
  if (!wxTheApp->CallOnInit()) {
    wxEntryCleanup();
    s.why = "the application did not start";
    return;
  }
  wxSetAssertHandler(&FailOnAssert);
  // State changes show at once: a PNG made right after one shows the new state.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  s.loop = std::make_unique<wxGUIEventLoop>();
  wxEventLoopBase::SetActive(s.loop.get());
  s.state = Toolkit::Running;
}

}  // namespace

void DisplayTest::SetUp() {
  if (State().state == Toolkit::NotTried) StartToolkit();
  if (State().state != Toolkit::Running) {
    GTEST_SKIP() << "display test skipped: " << State().why
                 << "; run the display tests under Xvfb (scripts/test.sh, or "
                    "xvfb-run -a -s '-screen 0 1280x1024x24' ctest -L display)";
  }
}

void DisplayTest::TearDown() {
  if (State().state != Toolkit::Running) return;
  std::vector<wxWindow*> left(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
  for (wxWindow* window : left) window->Destroy();
  RunPendingEvents();
}

void RunPendingEvents() {
  if (wxTheApp == nullptr) return;
  for (int round = 0; round < 1000; ++round) {
    const bool more = g_main_context_pending(nullptr) || wxTheApp->HasPendingEvents();
    if (!more) break;
    wxTheApp->Yield(true);
  }
  // Destroy() only schedules the deletion; idle time carries it out.
  wxTheApp->ProcessIdle();
}

std::filesystem::path PngFolder() { return VRL_WIZARD_PNG_DIR; }

std::filesystem::path SaveWindowPng(wxWindow& window, const std::string& name) {
  GtkWidget* widget = window.GetHandle();
  if (widget == nullptr || !window.IsShown()) {
    throw std::runtime_error("cannot render " + name + ": the window is not shown");
  }
  window.Layout();
  // GTK allocates sizes in its frame cycle; run its events until it has.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gtk_widget_get_mapped(widget) || gtk_widget_get_allocated_width(widget) <= 1) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("cannot render " + name + ": GTK never allocated its size");
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  RunPendingEvents();
  // A change since the last frame (a page shown, a label set) leaves a size
  // to allocate: let one whole frame cycle, layout included, run first.
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) {
    bool painted = false;
    const gulong handler = g_signal_connect(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock*, gpointer done) { *static_cast<bool*>(done) = true; }),
        &painted);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
    while (!painted && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    g_signal_handler_disconnect(clock, handler);
  }
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  std::error_code ec;
  std::filesystem::create_directories(PngFolder(), ec);
  const std::filesystem::path path = PngFolder() / (name + ".png");
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot write " + path.string() + ": " +
                             cairo_status_to_string(status));
  }
  return path;
}

namespace {

// The dialogs the toolkit shows modally now, the innermost last: a modal
// loop runs inside the one of the dialog shown before it, and cannot end
// before the loops inside it have.
class ModalDialogs final : public wxModalDialogHook {
 public:
  const std::vector<wxDialog*>& shown() const { return shown_; }

 protected:
  int Enter(wxDialog* dialog) override {
    shown_.push_back(dialog);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    const auto it = std::find(shown_.rbegin(), shown_.rend(), dialog);
    if (it != shown_.rend()) shown_.erase(std::next(it).base());
  }

 private:
  std::vector<wxDialog*> shown_;
};

const ModalDialogs& ShownModally() {
  // Never unregistered: the toolkit calls it until the process ends.
  static ModalDialogs* const dialogs = [] {
    auto* made = new ModalDialogs;
    made->Register();
    return made;
  }();
  return *dialogs;
}

}  // namespace

ModalScript::ModalScript(wxDialog& dialog) : dialog_(&dialog) {
  ShownModally();
  waitingSince_ = std::chrono::steady_clock::now();
  dialog.Bind(wxEVT_IDLE, &ModalScript::OnIdle, this);
}

ModalScript::~ModalScript() {
  if (dialog_) dialog_->Unbind(wxEVT_IDLE, &ModalScript::OnIdle, this);
}

ModalScript& ModalScript::Then(std::string what, std::function<void()> act) {
  return When(
      std::move(what), [] { return true; }, std::move(act));
}

ModalScript& ModalScript::When(std::string what, std::function<bool()> ready,
                               std::function<void()> act) {
  steps_.push_back(Step{std::move(what), std::move(ready), std::move(act), patience_});
  return *this;
}

ModalScript& ModalScript::Patience(std::chrono::milliseconds patience) {
  patience_ = patience;
  return *this;
}

void ModalScript::GiveUp() {
  steps_.clear();
  givingUp_ = true;
  EndInnermost();
}

void ModalScript::EndInnermost() {
  // A dialog shown modally inside this one's loop (opened by a step, or by
  // what a step pressed) holds that loop: the innermost ends first, and the
  // next at a later idle time, once its loop has returned.
  const std::vector<wxDialog*>& shown = ShownModally().shown();
  wxDialog* innermost = shown.empty() ? nullptr : shown.back();
  if (innermost == nullptr || innermost == dialog_ ||
      std::find(shown.begin(), shown.end(), dialog_.get()) == shown.end()) {
    givingUp_ = false;
    dialog_->EndModal(wxID_ABORT);
    return;
  }
  if (innermost->IsModal()) innermost->EndModal(wxID_ABORT);
}

void ModalScript::OnIdle(wxIdleEvent& event) {
  event.Skip();
  if (givingUp_ && dialog_ && dialog_->IsModal()) {
    event.RequestMore();
    EndInnermost();
    return;
  }
  // A step's own nested loops (a clipboard read) bring idle time too.
  if (acting_ || steps_.empty() || !dialog_ || !dialog_->IsModal()) return;
  event.RequestMore();
  Step& step = steps_.front();
  if (!step.ready()) {
    if (std::chrono::steady_clock::now() - waitingSince_ > step.patience) {
      ADD_FAILURE() << "the step \"" << step.what << "\" never became ready";
      GiveUp();
    }
    return;
  }
  Step current = std::move(step);
  steps_.pop_front();
  acting_ = true;
  {
    SCOPED_TRACE(current.what);
    current.act();
  }
  acting_ = false;
  // A step stopped by a failed assertion may not have closed the dialog:
  // nothing else would.
  if (::testing::Test::HasFatalFailure() && dialog_ && dialog_->IsModal()) {
    GiveUp();
    return;
  }
  waitingSince_ = std::chrono::steady_clock::now();
}

void PressButton(wxWindow& parent, wxWindowID id) {
  wxWindow* button = parent.FindWindow(id);
  ASSERT_NE(button, nullptr) << "no button " << id;
  PressButton(button);
}

void PressButton(wxWindow* button) {
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->IsEnabled()) << "pressing a disabled button";
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
}

}  // namespace vrl::testing
