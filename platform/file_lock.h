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
#pragma once

#include <chrono>

namespace vrl::platform {

enum class file_lock_kind { shared, exclusive };

enum class file_lock_result {
  locked,
  unsupported,  // the file system cannot lock: go on without the lock
  timed_out,    // another holder kept it past the deadline
  failed,       // errno set
};

// Takes the lock on `fd` (open for reading for a shared lock, for writing
// for an exclusive one), trying again after 1, 2, 4 ... 64, then 100 ms
// until `deadline`. Any thread.
file_lock_result lock_file_range(int fd, file_lock_kind kind,
                                 std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace vrl::platform
