// The cancel of the work the calling thread does for a caller who may give
// up on it, for loops that run deep below interfaces which carry no cancel
// of their own: a network monitor's first reading of the kernel, which a
// storm of link changes keeps interrupting, is reached only through the
// notifier's start(). The thread that owns the work installs its caller's
// check for a scope; such loops ask between their steps and end with the
// caller's cancel.
//
// Only the installing thread sees its checks: work it hands to other
// threads runs on without them. Scopes nest (a check of any of them
// counts) and end in the reverse order of their making, on their thread.
#pragma once

#include <functional>

namespace vrl::platform {

class scoped_thread_cancel {
 public:
  // `cancelled` is asked on this thread only, while the scope lives; empty
  // never cancels.
  explicit scoped_thread_cancel(std::function<bool()> cancelled);
  ~scoped_thread_cancel();
  scoped_thread_cancel(const scoped_thread_cancel&) = delete;
  scoped_thread_cancel& operator=(const scoped_thread_cancel&) = delete;

 private:
  friend bool thread_cancelled();

  const std::function<bool()> cancelled_;
  const scoped_thread_cancel* const outer_;
};

// Whether a check installed on the calling thread answers that its work is
// cancelled; false without one.
bool thread_cancelled();

}  // namespace vrl::platform
