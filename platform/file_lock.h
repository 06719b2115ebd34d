// The one lock that guards the ini files this system shares with other
// programs (the installer's setup.ini, the settings files): the byte-range
// lock that Windows code takes with LockFileEx over [0, 0xFFFFFFFF), as an
// open-file-description lock. IniFile readers take it shared, the
// private-profile writer exclusive, the installer exclusive.
//
// Traps: flock and these locks never exclude each other on Linux, so every
// reader and writer of these files uses this one. The lock belongs to the
// open file, not to the process: two descriptors of one process exclude
// each other like two processes do, and closing the descriptor releases it.
//
// A wait ends on the job's cancel: cancel_lock_waits() ends every wait in
// progress within a pause (100 ms at most) and every later one after its
// first try, until reset_lock_waits(). A wait that asks for it remembers a
// file whose holder outlasted it, and later waits of the same job for that
// file try once and give up, so that a file another program keeps locked
// costs one wait, not one per read. The job's application resets both when
// a job ends. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace vrl::platform {

enum class file_lock_kind { shared, exclusive };

enum class file_lock_result {
  locked,
  unsupported,  // the file system cannot lock: go on without the lock
  timed_out,    // another holder kept it past the deadline
  still_held,   // held on the first try by a holder that outlasted an
                // earlier wait of this job (file_lock_memory::per_job)
  cancelled,    // cancel_lock_waits() came before the lock
  failed,       // errno set
};

// Whether a wait that times out is remembered for the file (device and
// inode) until reset_lock_waits().
enum class file_lock_memory { none, per_job };

// Takes the lock on `fd` (open for reading for a shared lock, for writing
// for an exclusive one), trying again after 1, 2, 4 ... 64, then 100 ms
// until `deadline`. Any thread.
file_lock_result lock_file_range(int fd, file_lock_kind kind,
                                 std::chrono::steady_clock::time_point deadline,
                                 file_lock_memory memory = file_lock_memory::none) noexcept;

// Ends every lock wait, in progress or to come, as cancelled (a first try
// is still made). Any thread, also a signal watcher's.
void cancel_lock_waits() noexcept;
// Clears the cancel and forgets the files that outlasted a wait.
void reset_lock_waits() noexcept;

// How many calls found the lock held and waited for it.
std::uint64_t lock_waits_ForTesting() noexcept;

}  // namespace vrl::platform
