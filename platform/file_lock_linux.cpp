/*
 * Takes the ini files' lock as an open-file-description lock with fcntl F_OFD_SETLK, polled with
 * growing pauses rather than blocking, so the deadline and the process-wide cancel flag are
 * checked between tries. A mutex-guarded set of device and inode pairs holds the files whose
 * holder outlasted a per_job wait, and reset_lock_waits clears both that set and the flag.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/file_lock.h"

namespace vrl::platform {

namespace {

std::atomic<bool> g_cancelled{false};
std::atomic<std::uint64_t> g_waits{0};

// The files (device and inode) whose holder outlasted a wait of this job.
std::mutex g_outlasted_lock;
// The set is never destroyed, so no destructor runs on it at exit.
std::set<std::pair<dev_t, ino_t>>& outlasted() {
  static auto* files = new std::set<std::pair<dev_t, ino_t>>();  // lives until exit
  return *files;
}

// Remembers, forgets or looks up the file open at `fd`; false when it
// cannot be told (fstat fails, no memory).
enum class memory_op { remember, forget, look_up };
// Keyed by device and inode, so another descriptor of the same file finds the same entry.
bool outlasted_file(int fd, memory_op op) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
  // The lock and the set can throw, and the function is noexcept, so any failure ends as false.
  try {
    const std::lock_guard lock(g_outlasted_lock);
    switch (op) {
      case memory_op::remember:
        outlasted().insert(file);
        return true;
      case memory_op::forget:
        outlasted().erase(file);
        return true;
      case memory_op::look_up:
        return outlasted().count(file) != 0;
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

file_lock_result lock_file_range(int fd, file_lock_kind kind,
                                 std::chrono::steady_clock::time_point deadline,
                                 file_lock_memory memory) noexcept {
  struct flock lock {};
  lock.l_type = kind == file_lock_kind::shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // From offset 0, a length of 0xFFFFFFFF covers the same bytes as the Windows range [0,
  // 0xFFFFFFFF).
  lock.l_len = 0xFFFFFFFF;
  const bool remembers = memory == file_lock_memory::per_job;
  std::chrono::milliseconds pause{1};
  for (bool first = true;; first = false) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      // A later success forgets the file, so the next wait for it waits in full again.
      if (remembers) outlasted_file(fd, memory_op::forget);
      return file_lock_result::locked;
    }
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP)
      return file_lock_result::unsupported;
    if (errno != EAGAIN && errno != EACCES) return file_lock_result::failed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // A deadline already past on the first try is no holder that outlasted a wait, so nothing is
      // remembered.
      if (remembers && !first) outlasted_file(fd, memory_op::remember);
      return file_lock_result::timed_out;
    }
    // The deadline is checked before the cancel, so timed_out wins when both hold, and a first try
    // is always made.
    if (g_cancelled.load()) return file_lock_result::cancelled;
    if (first) {
      if (remembers && outlasted_file(fd, memory_op::look_up)) return file_lock_result::still_held;
      g_waits.fetch_add(1);
    }
    // Pauses of at most 100 ms, so that a cancel is seen that soon.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Pauses run 1, 2, 4 … 64, then 100 ms each, and none sleeps past the deadline.
    pause = std::min(pause * 2, std::chrono::milliseconds{100});
  }
}

void cancel_lock_waits() noexcept { g_cancelled.store(true); }

void reset_lock_waits() noexcept {
  g_cancelled.store(false);
  try {
    const std::lock_guard lock(g_outlasted_lock);
    outlasted().clear();
  } catch (...) {
  }
}

std::uint64_t lock_waits_ForTesting() noexcept { return g_waits.load(); }

}  // namespace vrl::platform
