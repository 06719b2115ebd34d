// How the wizard ends with its session: on SIGINT, SIGTERM or SIGHUP (its
// terminal closed; not where it was started with SIGHUP ignored), or when
// its X display goes away. A support job under way is stopped first and given time
// to delete its unfinished package and its run folder; then the process ends
// as it would have: by the signal's default action, or through the toolkit's
// own handler of a lost display (which prints why and exits). Without a job
// under way it ends at once, as before.
//
// The signals are taken in the toolkit's main loop (so that the job is
// stopped on the main thread, between events); a lost display is taken in
// the X library's I/O error handler, which must not return and after which
// nothing may talk to the display again. Main thread only; one at a time.
#pragma once

#include <chrono>
#include <functional>

namespace vrl {

// How long the session's end waits for a stopped job to finish its own
// clean-up before the process ends anyway.
inline constexpr std::chrono::seconds kSessionEndGrace{5};

class SessionEndWatch {
 public:
  // `stopJob` stops a job under way and waits for its end, within its own
  // bound; it must not touch the display. Watches from now on.
  explicit SessionEndWatch(std::function<void()> stopJob);
  // Stops watching: the signals and a lost display end the process at once
  // again.
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

 private:
  std::function<void()> stopJob_;
  unsigned int interruptSource_ = 0;
  unsigned int terminateSource_ = 0;
  unsigned int hangupSource_ = 0;  // 0: SIGHUP is ignored (nohup)
};

}  // namespace vrl
