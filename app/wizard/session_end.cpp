/*
 * Stops a support job before the process ends because its session ended. The constructor saves the
 * job's stop function in a file-level pointer, adds GLib main-loop sources for SIGINT and SIGTERM
 * (and for SIGHUP when it is in the set CancelSignals returns), and installs an X I/O error
 * handler, keeping the one it replaces. Each handler runs the stop function, then ends the
 * process. The destructor undoes all of this.
 */
#include "app/wizard/session_end.h"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "app/silent_mode.h"
#include "core/log/log.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");

// What the watch in force stops, and the I/O error handler it replaced.
const std::function<void()>* g_stopJob = nullptr;
XIOErrorHandler g_previousIoHandler = nullptr;

// Restores the default action and unblocks the signal before raising it, so the process dies by
// that signal; _exit(128 + signal), 143 for SIGTERM (15), is reached only if raise returns.
[[noreturn]] void EndAsTheSignalWould(int signal) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

gboolean OnSignal(gpointer data) {
  const int signal = GPOINTER_TO_INT(data);
  log::write_formatted(log::level::info, kSource, "Signal {}: the wizard ends", signal);
  if (g_stopJob != nullptr) (*g_stopJob)();
  EndAsTheSignalWould(signal);
}

int OnDisplayLost(Display* display) {
  // The toolkit's handler says why from errno.
  const int error = errno;
  log::write_formatted(log::level::warning, kSource, "The display is lost: the wizard ends");
  if (g_stopJob != nullptr) (*g_stopJob)();
  errno = error;
  // This handler must not return, so _exit(1) follows when there is no earlier handler or it
  // returns.
  if (g_previousIoHandler != nullptr) g_previousIoHandler(display);
  ::_exit(1);
}

}  // namespace

SessionEndWatch::SessionEndWatch(std::function<void()> stopJob) : stopJob_(std::move(stopJob)) {
  // The handlers reach the job only through this pointer, which the destructor clears.
  g_stopJob = &stopJob_;
  interruptSource_ = g_unix_signal_add(SIGINT, &OnSignal, GINT_TO_POINTER(SIGINT));
  terminateSource_ = g_unix_signal_add(SIGTERM, &OnSignal, GINT_TO_POINTER(SIGTERM));
  const sigset_t cancel = CancelSignals();
  // Otherwise hangupSource_ stays 0, and the destructor skips removing it.
  if (sigismember(&cancel, SIGHUP) == 1)
    hangupSource_ = g_unix_signal_add(SIGHUP, &OnSignal, GINT_TO_POINTER(SIGHUP));
  g_previousIoHandler = XSetIOErrorHandler(&OnDisplayLost);
}

SessionEndWatch::~SessionEndWatch() {
  // Puts back the handler that the constructor replaced.
  XSetIOErrorHandler(g_previousIoHandler);
  g_previousIoHandler = nullptr;
  // The last source of a signal gives it back its default action.
  if (hangupSource_ != 0) g_source_remove(hangupSource_);
  g_source_remove(terminateSource_);
  g_source_remove(interruptSource_);
  g_stopJob = nullptr;
}

}  // namespace vrl
