/*
 * Counts shortages in process-wide atomic counters and in every shortage_scope open on the noting
 * thread. The scopes on a thread form a stack through outer_: each constructor pushes itself onto
 * t_scope, and each destructor restores the scope it found. Scopes on one thread must therefore
 * close in the reverse order of opening.
 */
#include "platform/shortages.h"

#include <cerrno>
#include <new>

namespace vrl::platform {
namespace {

// Relaxed atomics are enough because only the counts are read; no other data is ordered by them.
std::array<std::atomic<unsigned long>, shortage_kinds> g_counts{};
thread_local shortage_scope* t_scope = nullptr;

// operator new calls this on each failure; throwing ends its retry loop, so allocation still fails
// with std::bad_alloc.
[[noreturn]] void allocation_failed() {
  note_shortage(shortage::memory);
  throw std::bad_alloc();
}

}  // namespace

bool shortage_counts::any() const noexcept {
  for (const unsigned long n : counts)
    if (n != 0) return true;
  return false;
}

shortage_counts shortage_counts::since(const shortage_counts& before) const noexcept {
  shortage_counts out;
  // Counts only grow, so a later snapshot minus an earlier one gives what was noted in between.
  for (std::size_t i = 0; i < shortage_kinds; ++i) out.counts[i] = counts[i] - before.counts[i];
  return out;
}

void note_shortage(shortage kind) noexcept {
  g_counts[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  // The walk runs from the innermost scope outwards, so every enclosing scope also counts the
  // note.
  for (shortage_scope* scope = t_scope; scope != nullptr; scope = scope->outer_) scope->note(kind);
}

shortage_counts shortages() noexcept {
  shortage_counts out;
  for (std::size_t i = 0; i < shortage_kinds; ++i)
    out.counts[i] = g_counts[i].load(std::memory_order_relaxed);
  return out;
}

bool note_shortage_of_errno(int error) noexcept {
  switch (error) {
    case EMFILE:
    case ENFILE:
      note_shortage(shortage::descriptors);
      return true;
    case ENOMEM:
      note_shortage(shortage::memory);
      return true;
    default:
      return false;
  }
}

void note_failed_allocations() noexcept { std::set_new_handler(&allocation_failed); }

shortage_scope::shortage_scope() noexcept : outer_(t_scope) { t_scope = this; }

// Restoring outer_ is correct only when this scope is the innermost one still open on its thread.
shortage_scope::~shortage_scope() { t_scope = outer_; }

shortage_counts shortage_scope::counts() const noexcept {
  shortage_counts out;
  for (std::size_t i = 0; i < shortage_kinds; ++i)
    out.counts[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

void shortage_scope::note(shortage kind) noexcept {
  counts_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

shortage_scope* shortage_scope::current() noexcept { return t_scope; }

}  // namespace vrl::platform
