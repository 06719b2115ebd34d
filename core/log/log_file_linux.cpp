/*
 * Linux log file over raw descriptors: a native_file_system that opens, creates, renames and
 * removes by path, a log_file that owns one descriptor and keeps its current path under a mutex,
 * and the opening and rotation functions built on them. open_or_create_log_file joins a file at
 * the log path only when it starts with the byte-order mark; an unmarked file is rotated away and
 * the open tried once more. Otherwise a new file is created under a temporary name, given the mark
 * and renamed into place without replacing. rotate_log_file moves the file through a random
 * "to_rotate" name to ".old", calling set_path after each rename that succeeds so that path()
 * follows the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/exceptions.h"
#include "core/format.h"
#include "core/log/log_file.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/debug_output.h"
#include "platform/last_error.h"

namespace vrl::log {

namespace {

using win::DWORD;

// Records errno as the last error and returns the converted code, so a caller may drop it or throw
// it later through throw_last_error.
DWORD fail_from_errno() noexcept { return win::set_last_error_from_errno(); }

// Pre-merge stand-ins for the path pieces of the files code.
std::wstring name_part(const std::wstring& path) {
  // Splits at the last slash; a path without one is all name: "logs/app.log" gives "app.log", and
  // "app.log" gives "app.log".
  const std::size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}
// Without a slash the directory is empty; "/app.log" also gives an empty string, which
// rotate_log_file turns back into "/app.log" by adding "/" and the name.
std::wstring directory_part(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// stat follows a symbolic link, so a link to a folder counts as a folder here.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class native_file_system final : public log_file_system {
 public:
  // Answers -1 with the last error set. ENOENT becomes path-not-found when the folder is missing,
  // which tells open_or_create_log_file to create directories. O_NOFOLLOW refuses a link at the
  // last component, and anything but a regular file is reported as access denied.
  int open_existing(const std::wstring& path) override {
    const std::string native = to_utf8(path);
    // O_NONBLOCK: a FIFO under the log name must not block the open.
    const int fd = ::open(native.c_str(),
                          O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && !is_directory(to_utf8(directory_part(path))))
        win::set_last_error(win::ERROR_PATH_NOT_FOUND);
      else
        win::set_last_error(win::error_from_errno(err));
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      win::set_last_error(win::ERROR_ACCESS_DENIED);
      return -1;
    }
    return fd;
  }

  // O_EXCL with O_NOFOLLOW fails when any entry, a link included, already has the name; the new
  // file is readable by its owner alone.
  int create_new(const std::wstring& path) override {
    const int fd = ::open(to_utf8(path).c_str(),
                          O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail_from_errno();
    return fd;
  }

  // With replace a plain rename. Without it, RENAME_NOREPLACE, and where the file system rejects
  // that flag, a hard link to the target followed by an unlink of the source.
  bool rename(const std::wstring& from, const std::wstring& to, bool replace) override {
    const std::string source = to_utf8(from);
    const std::string target = to_utf8(to);
    if (replace) {
      if (::rename(source.c_str(), target.c_str()) == 0) return true;
      fail_from_errno();
      return false;
    }
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno != EINVAL && errno != ENOSYS) {
      fail_from_errno();
      return false;
    }
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing
    // target just the same.
    if (::link(source.c_str(), target.c_str()) != 0) {
      fail_from_errno();
      return false;
    }
    ::unlink(source.c_str());
    return true;
  }

  bool remove(const std::wstring& path) override {
    if (::unlink(to_utf8(path).c_str()) == 0) return true;
    fail_from_errno();
    return false;
  }

  // An existing folder is not an error: create_directories leaves the code clear, so this answers
  // true.
  bool create_directories(const std::wstring& path) override {
    std::error_code ec;
    std::filesystem::create_directories(to_utf8(path), ec);
    if (ec) win::set_last_error(win::error_from_errno(ec.value()));
    return !ec;
  }
};

// Closes a descriptor unless released.
class fd_guard {
 public:
  // -1 owns nothing; release hands the descriptor on and leaves -1, so the destructor then closes
  // nothing.
  explicit fd_guard(int fd) noexcept : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads the last error, so each caller first sets it with fail_from_errno.
[[noreturn]] void throw_last_error() {
  throw exceptions::error(static_cast<int>(win::get_last_error()));
}

// Checks an opened existing file: one link, else error 1609; whether it
// starts with the mark.
bool starts_with_mark(int fd) {
  // pread at offset 0 leaves the append position alone. A file shorter than three bytes compares a
  // shorter view and answers false, so an empty file is unmarked.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    fail_from_errno();
    throw_last_error();
  }
  if (st.st_nlink != 1) throw exceptions::error(static_cast<int>(win::ERROR_INVALID_HANDLE_STATE));
  char head[3] = {};
  ssize_t got = 0;
  do {
    got = ::pread(fd, head, sizeof(head), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    fail_from_errno();
    throw_last_error();
  }
  return std::string_view(head, static_cast<std::size_t>(got)) == kByteOrderMark;
}

std::wstring random_suffix(const wchar_t* kind) {
  return vrl::wformat(L".{}.{:016x}", kind, random::next_u64());
}

// The descriptor passes to the log_file before the mark is written, so a failing append closes it
// with the shared pointer and removes the temporary file.
std::shared_ptr<log_file> create_log_file(log_file_system& fs, const std::wstring& full_path) {
  const std::wstring temporary = full_path + L".tmp." + guid_to_string(random::make_guid());
  fd_guard fd(fs.create_new(temporary));
  if (fd.get() < 0)
    throw exceptions::error(static_cast<int>(win::get_last_error()),
                            "Failed to create new log file '{}'", temporary);
  auto file = std::make_shared<log_file>(fd.release(), temporary);
  try {
    file->append(kByteOrderMark);
  } catch (...) {
    fs.remove(temporary);
    throw;
  }
  // Without replacing, so a log that another process created meanwhile is never overwritten.
  if (fs.rename(temporary, full_path, false)) {
    file->set_path(full_path);
    return file;
  }

  // Someone created the log file meanwhile: join it when it is sound.
  fd_guard existing(fs.open_existing(full_path));
  // Any error while judging the existing file, such as a second link, leaves it alone and keeps
  // the temporary file as the log.
  if (existing.get() >= 0) {
    try {
      if (starts_with_mark(existing.get())) {
        fs.remove(temporary);
        return std::make_shared<log_file>(existing.release(), full_path);
      }
    } catch (const std::exception&) {
    }
  }
  // Otherwise the log goes on in the temporary file, which is kept.
  platform::output_debug_string(vrl::format("Log file '{}' could not be created; writing to '{}'\n",
                                            full_path, temporary));
  return file;
}

}  // namespace

log_file_system& native_log_file_system() {
  // Never destroyed: loggers may still rotate while exit destroys statics.
  static native_file_system* const fs = new native_file_system();
  return *fs;
}

// ---- log_file ---------------------------------------------------------------------

log_file::log_file(int fd, std::wstring path) noexcept : fd_(fd), path_(std::move(path)) {}

// The descriptor given to the constructor is owned and closed here.
log_file::~log_file() { ::close(fd_); }

std::wstring log_file::path() const {
  std::lock_guard<std::mutex> lock(path_lock_);
  return path_;
}

void log_file::set_path(std::wstring path) {
  std::lock_guard<std::mutex> lock(path_lock_);
  path_ = std::move(path);
}

// lstat, so a symbolic link at the path never matches the open file; a path that cannot be
// converted answers false.
bool log_file::is_named_by(const std::wstring& path) const noexcept {
  try {
    struct stat named {};
    struct stat open {};
    return ::lstat(to_utf8(path).c_str(), &named) == 0 && ::fstat(fd_, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  } catch (const std::exception&) {
    return false;
  }
}

// Loops over partial writes and retries EINTR; an error after a partial write leaves the part
// already written in the file.
void log_file::append(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_from_errno();
      throw_last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::uint64_t log_file::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    throw exceptions::error(static_cast<int>(fail_from_errno()), "Unable to get file size!");
  return static_cast<std::uint64_t>(st.st_size);
}

void log_file::flush() const {
  if (::fdatasync(fd_) != 0) {
    fail_from_errno();
    throw_last_error();
  }
}

// ---- Opening and rotation -----------------------------------------------------------

std::shared_ptr<log_file> open_or_create_log_file(log_file_system& fs,
                                                  const std::wstring& full_path,
                                                  bool second_attempt) {
  // Path-not-found creates the missing folders and file-not-found creates only the file; any other
  // error throws.
  fd_guard fd(fs.open_existing(full_path));
  if (fd.get() < 0) {
    const DWORD error = win::get_last_error();
    if (error == win::ERROR_PATH_NOT_FOUND) {
      fs.create_directories(directory_part(full_path));  // a failure shows in the create
    } else if (error != win::ERROR_FILE_NOT_FOUND) {
      throw exceptions::error(static_cast<int>(error), "Failed to open log file '{}'", full_path);
    }
    return create_log_file(fs, full_path);
  }
  // Unmarked: the block below owns the descriptor and closes it once the rotation ends, then the
  // path is opened again with second_attempt set. When rotation cannot move the file (no ".log"
  // ending), the second attempt finds it still unmarked and throws.
  if (starts_with_mark(fd.get())) return std::make_shared<log_file>(fd.release(), full_path);
  if (second_attempt)
    throw exceptions::error(-1, "BOM not present in '{}'", full_path);
  {
    log_file unmarked(fd.release(), full_path);
    rotate_log_file(fs, unmarked);
  }
  return open_or_create_log_file(fs, full_path, true);
}

void rotate_log_file(log_file_system& fs, log_file& file) noexcept {
  try {
    const std::wstring path = file.path();
    const std::wstring name = name_part(path);
    if (name.size() < 4 || !name.ends_with(L".log")) return;
    // Renames go by name: make sure the name is still this file's.
    if (!file.is_named_by(path)) return;
    const std::wstring base = directory_part(path) + L"/" + name;

    // The random suffix is ".to_rotate." with 16 hex digits, so concurrent rotations of one log
    // pick different names.
    const std::wstring rotating = base + random_suffix(L"to_rotate");
    if (!fs.rename(path, rotating, true)) return;
    file.set_path(rotating);

    const std::wstring old = base + L".old";
    if (fs.rename(rotating, old, true)) {
      file.set_path(old);
      return;
    }
    // Something is in the way of ".old": move a file there aside and delete
    // it. A directory (or anything else) there is left alone.
    struct stat st {};
    // lstat, so a link at ".old" is itself moved aside and deleted, not the file it points to.
    if (::lstat(to_utf8(old).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      const std::wstring doomed = base + random_suffix(L"to_delete");
      if (fs.rename(old, doomed, true)) {
        fs.remove(doomed);
        // When this fails too, the file is renamed back to its log name without replacing, and
        // keeps its "to_rotate" name when that name is taken.
        if (fs.rename(rotating, old, true)) {
          file.set_path(old);
          return;
        }
      }
    }
    // The content stays: back under the log name when possible, so the file
    // grows past its limit and the next size check tries again.
    if (fs.rename(rotating, path, false)) file.set_path(path);
  } catch (const std::exception&) {
  }
}

}  // namespace vrl::log
