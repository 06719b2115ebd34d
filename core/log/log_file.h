// The log file: UTF-8 with a byte-order mark, lines ended by CR LF, kept
// below a size limit by renaming it to "<name>.old" and starting a new one.
//
// A file under the log name always starts with the mark: a new file is
// created exclusively under a temporary name, given the mark, and only then
// renamed into place without replacing anything, so it appears complete or
// not at all. Opening refuses a symbolic link, anything but a regular file
// and a file with more than one hard link.
//
// Linux renames and deletes by name, not by handle, so the holder of an open
// file tracks the name the file has now; a rotation checks that the name
// still refers to the open file before renaming it.
//
// Nothing here loses the log: when a rotation cannot move the file to ".old",
// the file keeps (or gets back) its log name and grows past its limit; when a
// new file cannot be renamed into place, the log goes on in the kept
// temporary file (its holder carries that name).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vrl::log {

// The file-system operations the log file needs; tests wrap the native one
// to inject faults. Failures answer -1 or false and leave the Win32 last
// error. Paths are absolute.
class log_file_system {
 public:
  virtual ~log_file_system() = default;
  // Opens an existing file for reading and appending, refusing a final
  // symbolic link (ERROR_CANT_RESOLVE_FILENAME) and anything but a regular
  // file (ERROR_ACCESS_DENIED). A missing file is ERROR_FILE_NOT_FOUND; a
  // missing directory on the way ERROR_PATH_NOT_FOUND.
  virtual int open_existing(const std::wstring& path) = 0;
  // Creates a new file exclusively, private to the user (0600).
  virtual int create_new(const std::wstring& path) = 0;
  // Renames within one directory; without `replace` an existing target
  // makes it fail.
  virtual bool rename(const std::wstring& from, const std::wstring& to, bool replace) = 0;
  virtual bool remove(const std::wstring& path) = 0;
  virtual bool create_directories(const std::wstring& path) = 0;
};

log_file_system& native_log_file_system();

// One open log file. Closed when the last holder lets go; a write or a
// rotation in flight keeps its own holder.
class log_file {
 public:
  log_file(int fd, std::wstring path) noexcept;
  ~log_file();
  log_file(const log_file&) = delete;
  log_file& operator=(const log_file&) = delete;

  int fd() const noexcept { return fd_; }
  std::wstring path() const;
  void set_path(std::wstring path);
  // The name `path` refers to this file (same device and inode).
  bool is_named_by(const std::wstring& path) const noexcept;

  // Appends all of `bytes` (one write unless the system splits it). Throws
  // exceptions::error with the last error.
  void append(std::string_view bytes) const;
  // Throws exceptions::error "Unable to get file size!".
  std::uint64_t size() const;
  // Throws exceptions::error with the last error.
  void flush() const;

 private:
  const int fd_;
  mutable std::mutex path_lock_;
  std::wstring path_;  // guarded by path_lock_
};

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Opens the log file at `full_path`, or creates it (with missing
// directories). An existing file without the mark is rotated away once and a
// new one created; when it cannot be (the name does not end in ".log") this
// throws exceptions::error -1 "BOM not present in '{}'". A file with more than
// one link throws error 1609. Other failures throw exceptions::error with the
// last error.
std::shared_ptr<log_file> open_or_create_log_file(log_file_system& fs,
                                                  const std::wstring& full_path,
                                                  bool second_attempt = false);

// Moves the file to "<name>.old" (replacing an older one) when its name ends
// in ".log". Never throws; see the header comment for what a failure leaves.
void rotate_log_file(log_file_system& fs, log_file& file) noexcept;

}  // namespace vrl::log
