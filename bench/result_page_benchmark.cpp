// The wizard's result page after a run that left many files out of its
// package (an ordinary user naming log files they cannot read): for each
// count of lines, the time from the job's end to the page drawn with its
// list, the longest the main loop is held in the ten seconds after the job's
// end (a key typed then waits that long), how late the keys typed meanwhile
// (Down, ten a second from another X connection) are answered, and the
// process's memory: resident before the window, after the ten seconds, and
// at its peak. Each count runs in a process of its own, so that each peak
// is its own. Goal: the page drawn and every key answered within a tenth of
// a second at 5000 lines, and memory in proportion to the text. Needs a
// display; run from a Release build on a private X server:
//   testing/with_private_display.sh build/release/bench/result_page_benchmark [LINES...]
// (default 1000 and 5000). Not run by CI.
// GoogleTest (in the display tests' headers) before X11, whose macros
// (None, Bool) its templates would meet.
// clang-format off
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
// clang-format on

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/caddiwex.h"
#include "app/wizard/events.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/scripted_job.h"
#include "platform/win32.h"
#include "product/product_info.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWatch = std::chrono::seconds(10);
constexpr auto kKeyEvery = std::chrono::milliseconds(100);

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// VmRSS and VmHWM of this process, in MiB.
struct Memory {
  double resident = 0;
  double peak = 0;
};
Memory ReadMemory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string key;
  long kib = 0;
  std::string unit;
  while (status >> key) {
    if (key == "VmRSS:" && status >> kib >> unit) m.resident = kib / 1024.0;
    if (key == "VmHWM:" && status >> kib >> unit) m.peak = kib / 1024.0;
  }
  return m;
}

class BenchApp final : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// What one run measures, on the main thread but for the key times.
struct Run {
  Clock::time_point finished{};  // the job's finished event
  Clock::time_point drawn{};     // the list's first frame after it
  Clock::time_point lastTick{};
  Clock::duration longestHold{};
  bool watching = false;
  std::mutex keyLock;
  std::vector<Clock::time_point> sent;      // guarded by keyLock
  std::vector<Clock::time_point> answered;  // main thread
};

Run* current = nullptr;

gboolean Tick(gpointer) {
  Run& run = *current;
  const Clock::time_point now = Clock::now();
  if (run.watching) run.longestHold = std::max(run.longestHold, now - run.lastTick);
  run.lastTick = now;
  return G_SOURCE_CONTINUE;
}

gboolean OnDraw(GtkWidget*, cairo_t*, gpointer) {
  Run& run = *current;
  if (run.finished != Clock::time_point{} && run.drawn == Clock::time_point{})
    run.drawn = Clock::now();
  return FALSE;
}

// Each Down the window takes, as GTK starts to hand it on: counted before
// any handler of the window's, which would keep it from the next.
gboolean OnKeyEmitted(GSignalInvocationHint*, guint count, const GValue* values, gpointer window) {
  if (count < 2 || g_value_get_object(&values[0]) != window) return TRUE;
  const auto* event = static_cast<const GdkEventKey*>(g_value_get_boxed(&values[1]));
  if (event != nullptr && event->type == GDK_KEY_PRESS && event->keyval == GDK_KEY_Down)
    current->answered.push_back(Clock::now());
  return TRUE;
}

// Types Down every kKeyEvery on a connection of its own, so that a held
// main loop delays the answers but not the keys.
void TypeKeys(Run& run, const std::atomic<bool>& stop) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  const KeyCode down = XKeysymToKeycode(display, XK_Down);
  while (!stop.load()) {
    {
      std::lock_guard guard(run.keyLock);
      run.sent.push_back(Clock::now());
    }
    XTestFakeKeyEvent(display, down, True, CurrentTime);
    XTestFakeKeyEvent(display, down, False, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(kKeyEvery);
  }
  XCloseDisplay(display);
}

std::vector<vrl::LeftOut> LeftOutLines(int count) {
  std::vector<vrl::LeftOut> items;
  items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    items.push_back({vrl::LeftOut::Kind::Attachment,
                     L"/home/ann/.local/state/application-" + std::to_wstring(i % 37) +
                         L"/logs/session-" + std::to_wstring(i) + L"/trace-of-the-service.log",
                     vrl::win::ERROR_ACCESS_DENIED});
  }
  return items;
}

// One count in this process: prints its row.
int MeasureOne(int lines) {
  ::setenv("NO_AT_BRIDGE", "1", 0);
  vrl::OpenOnlyWaylandAndX11Displays();
  wxApp::SetInstance(new BenchApp());
  static char name[] = "result_page_benchmark";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const Memory before = ReadMemory();
  Run run;
  current = &run;

  auto script = std::make_shared<vrl::testing::JobScript>();
  script->leftOut = LeftOutLines(lines);
  vrl::MainWindowOptions options;
  options.job = std::make_unique<vrl::testing::ScriptedJob>(script);
  options.product = vrl::build_product_info(L"vorel-av", L"");
  auto* w = new vrl::MainWindow(std::move(options));
  std::atomic<bool> stopKeys{false};
  std::thread keys;
  // Bound after the window's own handler, so called before it: the watch
  // and the keys start as the job's end reaches the window.
  w->Bind(vrl::EVT_JOB_FINISHED, [&](wxCommandEvent& event) {
    if (run.finished == Clock::time_point{}) {
      run.finished = Clock::now();
      run.lastTick = run.finished;
      run.watching = true;
      keys = std::thread(TypeKeys, std::ref(run), std::cref(stopKeys));
    }
    event.Skip();
  });
  GtkWidget* view = vrl::testing::FindWidget(
      w->leftOutList()->GetHandle(), [](GtkWidget* x) { return GTK_IS_TREE_VIEW(x) != FALSE; });
  GtkWidget* drawn = view != nullptr ? view : w->leftOutList()->GetHandle();
  g_signal_connect_after(drawn, "draw", G_CALLBACK(OnDraw), nullptr);
  const guint keyPress = g_signal_lookup("key-press-event", GTK_TYPE_WIDGET);
  const gulong hook =
      g_signal_add_emission_hook(keyPress, 0, OnKeyEmitted, w->GetHandle(), nullptr);
  g_timeout_add_full(G_PRIORITY_HIGH, 1, Tick, nullptr, nullptr);

  Memory after;
  w->CallAfter([&] {
    vrl::testing::PressButton(*w, wxID_FORWARD);
    w->CallAfter([&] {
      vrl::testing::FocusTopLevel(*w);
      w->m_editEmail->SetValue("ann@host.test");
      vrl::testing::PressButton(*w, wxID_FORWARD);
    });
  });
  // The page finishes after the watch.
  auto* timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (run.finished == Clock::time_point{} || Clock::now() - run.finished < kWatch) return;
    timer->Stop();
    run.watching = false;
    stopKeys.store(true);
    keys.join();
    vrl::testing::RunPendingEvents();
    after = ReadMemory();
    vrl::testing::PressButton(*w, wxID_FORWARD);
  });
  timer->Start(10);
  w->RunWizard(w->m_pages[0]);
  delete timer;
  g_signal_remove_emission_hook(keyPress, hook);

  std::vector<double> late;
  {
    std::lock_guard guard(run.keyLock);
    for (std::size_t i = 0; i < run.answered.size() && i < run.sent.size(); ++i)
      late.push_back(Milliseconds(run.answered[i] - run.sent[i]));
  }
  std::sort(late.begin(), late.end());
  const double median = late.empty() ? -1 : late[late.size() / 2];
  const double worst = late.empty() ? -1 : late.back();
  std::printf("%7d %11.0f %12.0f %6zu/%-4zu %8.1f %8.1f %9.0f %9.0f %9.0f\n", lines,
              run.drawn != Clock::time_point{} ? Milliseconds(run.drawn - run.finished) : -1.0,
              Milliseconds(run.longestHold), run.answered.size(), run.sent.size(), median, worst,
              before.resident, after.resident, after.peak);
  std::fflush(stdout);
  w->Destroy();
  vrl::testing::RunPendingEvents();
  wxEntryCleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one") return MeasureOne(std::atoi(argv[2]));
  std::vector<std::string> counts;
  for (int i = 1; i < argc; ++i) counts.emplace_back(argv[i]);
  if (counts.empty()) counts = {"1000", "5000"};
  std::printf(
      "  lines  page drawn  longest hold  keys answered  median    worst  "
      "RSS before  RSS after  RSS peak\n"
      "               (ms)          (ms)                   (ms)     (ms)     "
      "(MiB)      (MiB)     (MiB)\n");
  std::fflush(stdout);
  int status = 0;
  for (std::string& count : counts) {
    std::string self = "/proc/self/exe";
    std::string one = "--one";
    char* child[] = {argv[0], one.data(), count.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, child, environ) != 0) return 1;
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) status = 1;
  }
  return status;
}
