// The log file: UTF-8 with a byte-order mark, lines ended by CR LF, kept
// below a size limit by renaming it to "<name>.old" and starting a new one.
//
// A file under the log name always starts with the mark: a new file is
// created exclusively under a temporary name, given the mark, and only then
// renamed into place without replacing anything, so it appears complete or
// not at all. Opening refuses a symbolic link, anything but a regular file
// and a file with more than one hard link, and joins an existing file only
// when the process's user owns it: another user's file under the log name is
// moved away like a file without the mark. A file this process may not open
// at all (the log of a root run under sudo -E, left in the user's own work
// folder) is moved aside to "<name>.old" when the folder is the user's own,
// where the user may rename it; when ".old" holds the user's own log (which
// that run moved there), the two change places and the user's log goes on.
// The other file stays its owner's: nothing here changes an owner.
//
// Following the log after another process moved this one's file away, a
// file of another user, or one this process may not open, that now holds
// the log name belongs to a process still writing it: it is left in place,
// and the lines go on in this process's file under its new name.
//
// Linux renames by name, not by handle: the handle of an open file tracks
// the name the file has now, and every rename checks that the name still
// refers to the open file (files::rename_by_handle).
//
// Nothing here loses the log: when a rotation cannot move the file to ".old",
// the file keeps (or gets back) its log name and grows past its limit. A new
// file that finds the name taken meanwhile by a file it may not join (another
// user's run started at the same moment) moves that file aside at the start,
// as it would have had it been there first, and takes the name; following,
// it is removed and the lines go on in the file they went to. Only when the
// name stays taken after a few rounds does the log go on in the kept
// temporary file (its holder carries that name). The one exception: a file
// that can neither reach ".old" nor get its name back, because a program
// that ignores the lock below took the name, is deleted rather than left as
// "<name>.to_rotate.<hex>".
//
// Other processes may rotate the same log or delete its folder; the logger
// watches the path it writes to (log_file::status) and reopens it when the
// path no longer names the open file. A rotation and a new file taking the
// log name happen under an flock on the log's folder, so that processes
// sharing the log take turns at them: a rotation never moves away the new
// log another process has just put in place. A process killed midway leaves
// "<name>.to_rotate.<hex>" (the whole old log), "<name>.to_delete.<hex>" or
// "<name>.tmp.<GUID>"; the next process that opens the log clears them under
// that lock: a dead rotation's file becomes ".old" unless ".old" is newer, and
// a new log that was never named is removed unless a process still holds it
// (it holds the ini files' lock, platform/file_lock.h, from its creation) or
// it holds lines (a process that had to keep it as its log).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/files/file_handle.h"

namespace vrl::log {

// The file operations the log file needs (core/files/files.h); tests wrap the
// native one to inject faults. Failures throw or answer false as the files
// functions do, with the Win32 code.
class log_file_system {
 public:
  virtual ~log_file_system() = default;
  // open_file(path, open_mode::append_existing)
  virtual files::file_handle open_existing(const std::wstring& path) = 0;
  // open_file(path, open_mode::create_new)
  virtual files::file_handle create_new(const std::wstring& path) = 0;
  // open_file(path, open_mode::reparse_point)
  virtual files::file_handle open_entry(const std::wstring& path) = 0;
  // rename_by_handle
  virtual bool rename(files::file_handle& file, std::wstring_view new_name, bool replace) = 0;
  // exchange_by_handle
  virtual bool exchange(files::file_handle& a, files::file_handle& b) = 0;
  // delete_file
  virtual bool remove(const std::wstring& path) = 0;
  // create_directories
  virtual bool create_directories(const std::wstring& path) = 0;
};

log_file_system& native_log_file_system();

// One open log file. Closed when the last holder lets go; a write or a
// rotation in flight keeps its own holder. Any thread.
class log_file {
 public:
  explicit log_file(files::file_handle handle) noexcept : handle_(std::move(handle)) {}
  log_file(const log_file&) = delete;
  log_file& operator=(const log_file&) = delete;

  // The name the file has now, as far as this process moved it.
  std::wstring path() const;
  // The open file; the descriptor never changes.
  int fd() const noexcept { return handle_.fd(); }
  // Both hold the same file (device and inode).
  bool same_file(const log_file& other) const noexcept;
  // Renames the file (a bare name stays in its directory); see
  // files::rename_by_handle.
  bool rename(log_file_system& fs, std::wstring_view new_name, bool replace);

  // Appends all of `bytes` in one write (unless the system splits it).
  // Throws exceptions::error with the last error. A write that fails midway
  // (a full disk) leaves a torn line; the next append ends it first, so
  // every record starts on a line of its own.
  void append(std::string_view bytes) const;
  // Names the path this file is expected at; REQUIRES: the file is not
  // shared yet.
  void watch(const std::wstring& path) { watched_ = files::native_path(path); }
  struct state {
    std::uint64_t size = 0;
    bool in_place = true;  // the watched path (if any) names this file
  };
  // Throws exceptions::error "Unable to get file size!".
  state status() const;
  // Throws exceptions::error with the last error.
  void flush() const;

 private:
  mutable std::mutex lock_;
  files::file_handle handle_;  // its path guarded by lock_; the descriptor never changes
  std::string watched_;        // native; empty: not watched
  mutable std::atomic<bool> torn_{false};  // the file ends inside a line
};

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Why open_or_create_log_file is called.
enum class log_opening {
  start,   // the log starts (OpenFile)
  follow,  // another process moved this one's file away from the log name
};

// Opens the log file at `full_path`, or creates it (with missing
// directories). An existing file without the mark is rotated away once and a
// new one created; when it cannot be (the name does not end in ".log") this
// throws exceptions::error -1 "BOM not present in '{}'". The same holds for
// a file another user owns, with error 5 "Log file '{}' belongs to another
// user", and when following, such a file is not moved at all. A file this process
// may not open is moved aside when starting in a folder of the user's own
// (see the header comment). A file with more than one link throws error
// 1609. A file that another process rotated away between the open and the
// look at it is opened again by its path (`vanished_files` counts those, 8
// at most). Other failures throw exceptions::error "Failed to open log file
// '{}'" or "Failed to create new log file '{}'" with the Win32 code.
std::shared_ptr<log_file> open_or_create_log_file(log_file_system& fs,
                                                  const std::wstring& full_path,
                                                  log_opening opening = log_opening::start,
                                                  bool second_attempt = false,
                                                  int vanished_files = 0);

// Moves the file to "<name>.old" (replacing an older file there) when its
// name ends in ".log". Never throws; see the header comment for what a
// failure leaves.
void rotate_log_file(log_file_system& fs, log_file& file) noexcept;

// Called with the log's path when a new log file, complete with its mark,
// is about to take the log name; null removes it. Tests only: another run
// creating the log at that moment.
void set_before_new_log_takes_name_ForTesting(std::function<void(const std::wstring&)> hook);

}  // namespace vrl::log
