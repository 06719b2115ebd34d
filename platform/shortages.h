// What ran short while the process worked: the limit of open files, memory,
// or the limit of processes and threads. A run that met one may lack files
// it could not name one by one, and says so.
//
// A shortage is noted where it shows (the errno table for descriptors and
// memory, the allocation failure handler, a process that could not start)
// and where a failure that carries it is classified (a thread that could
// not start, and the work lost with it); each note counts
// process-wide and in every scope open on the noting thread: a scope lets a
// piece of work learn whether it met one.
//
// Any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace vrl::platform {

enum class shortage : std::size_t { descriptors, memory, processes };
inline constexpr std::size_t shortage_kinds = 3;

struct shortage_counts {
  std::array<unsigned long, shortage_kinds> counts{};

  unsigned long operator[](shortage kind) const noexcept {
    return counts[static_cast<std::size_t>(kind)];
  }
  bool any() const noexcept;
  // What was noted after `before`, by kind.
  shortage_counts since(const shortage_counts& before) const noexcept;
};

void note_shortage(shortage kind) noexcept;
// Process-wide, since the process started.
shortage_counts shortages() noexcept;

// The shortage that an errno value of a failed call tells: EMFILE and ENFILE
// the limit of open files, ENOMEM memory; none for any other (an EAGAIN can
// mean anything but a thread or a process that could not start, whose
// caller notes it). Notes it and returns true when there is one.
bool note_shortage_of_errno(int error) noexcept;

// Failed allocations of operator new are noted as memory that ran short,
// then fail as before (std::bad_alloc). Installs a new handler; the
// program's start calls it once.
void note_failed_allocations() noexcept;

class shortage_scope {
 public:
  // Opens a scope on the calling thread, inside any that is open there.
  shortage_scope() noexcept;
  ~shortage_scope();
  shortage_scope(const shortage_scope&) = delete;
  shortage_scope& operator=(const shortage_scope&) = delete;

  // What was noted on the threads of this scope while it was open.
  shortage_counts counts() const noexcept;

  // The scope open on the calling thread, or null.
  static shortage_scope* current() noexcept;

 private:
  void note(shortage kind) noexcept;
  friend void note_shortage(shortage kind) noexcept;

  shortage_scope* const outer_;
  std::array<std::atomic<unsigned long>, shortage_kinds> counts_{};
};

}  // namespace vrl::platform
