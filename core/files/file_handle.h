// An open file: the stand-in for a Windows file HANDLE.
//
// It owns a file descriptor and remembers the path it was opened under,
// because Linux cannot rename or name a file by its descriptor: operations
// "by handle" (rename_by_handle) use that path, check that it still names
// the same file, and update it. A default-constructed handle is invalid
// (INVALID_HANDLE_VALUE). Move-only; closing happens in the destructor.
// A handle belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace vrl::files {

class file_handle {
 public:
  file_handle() noexcept = default;
  // Takes ownership of `fd` (negative: invalid).
  file_handle(int fd, std::wstring path) noexcept : fd_(fd), path_(std::move(path)) {}
  file_handle(file_handle&& other) noexcept = default;
  file_handle& operator=(file_handle&& other) noexcept = default;
  file_handle(const file_handle&) = delete;
  file_handle& operator=(const file_handle&) = delete;

  bool valid() const noexcept { return static_cast<bool>(fd_); }
  int fd() const noexcept { return fd_.get(); }
  const std::wstring& path() const noexcept { return path_; }
  // After the file was renamed through this handle.
  void set_path(std::wstring path) { path_ = std::move(path); }

  // 0, or -1 with errno set when the close failed (a written file's data
  // may not be stored); closing an invalid handle is 0.
  int close() noexcept { return fd_.close(); }
  // Gives up ownership of the descriptor and returns it.
  int release() noexcept { return fd_.release(); }

 private:
  ::vrl::platform::unique_fd fd_;
  std::wstring path_;
};

// How open_file opens a path.
enum class open_mode {
  // An existing regular file for reading. FIFOs, sockets and devices are
  // refused with ERROR_ACCESS_DENIED (they are never opened in a way that
  // could block), directories with ERROR_ACCESS_DENIED too. Symbolic links
  // to files are followed.
  read_existing,
  // The path itself without following a final symbolic link (backup
  // semantics with the open-reparse-point flag): the handle can only be
  // queried (is_reparse_point, get_reparse_target, fstat) or renamed.
  reparse_point,
  // An existing regular file for reading and appending (every write lands
  // at the end). A symbolic link, FIFO, device or directory under the name
  // is refused with ERROR_ACCESS_DENIED; nothing is followed.
  append_existing,
  // A new file (0600) for reading and appending, created exclusively and
  // never through a symbolic link: an existing name fails with
  // ERROR_ALREADY_EXISTS.
  create_new,
  // A file for writing, created (0600) or emptied, never through a symbolic
  // link: a link, FIFO, device or directory under the name is refused with
  // ERROR_ACCESS_DENIED.
  create_always,
};

// Opens `path`; throws vrl::exceptions::error with the Win32 code and
// "Unable to open file '{}'!" on failure, and sets the last error.
file_handle open_file(const std::wstring& path, open_mode mode = open_mode::read_existing);

// A path between its native bytes and wide text, losslessly (see
// unicode::path_to_wide): a name that is not valid UTF-8 comes back byte for
// byte, so a listed path always opens the entry it was listed as. Use these
// for every path handed to or taken from the system; text that leaves the
// program (reports, logs) goes through to_utf8.
std::string native_path(std::wstring_view path);
std::wstring wide_path(std::string_view native);

}  // namespace vrl::files
