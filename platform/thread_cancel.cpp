/*
 * Keeps a per-thread chain of cancel checks: each scope links to the one made before it on its
 * thread, and thread_cancelled walks from the newest outward, asking each.
 */
#include "platform/thread_cancel.h"

#include <utility>

namespace vrl::platform {
namespace {

// The newest live scope on this thread, or nullptr; being thread-local, other threads never see
// it.
thread_local const scoped_thread_cancel* t_innermost = nullptr;

}  // namespace

scoped_thread_cancel::scoped_thread_cancel(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(t_innermost) {
  t_innermost = this;
}

// Relinks the outer scope, which holds only when scopes end in reverse order of making.
scoped_thread_cancel::~scoped_thread_cancel() { t_innermost = outer_; }

bool thread_cancelled() {
  for (const scoped_thread_cancel* scope = t_innermost; scope != nullptr; scope = scope->outer_) {
    // An empty check is skipped, so it never cancels.
    if (scope->cancelled_ && scope->cancelled_()) return true;
  }
  return false;
}

}  // namespace vrl::platform
