#include "core/log/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/random.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/debug_output.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unique_fd.h"

namespace vrl::log {

namespace {

class native_file_system final : public log_file_system {
 public:
  files::file_handle open_existing(const std::wstring& path) override {
    return files::open_file(path, files::open_mode::append_existing);
  }
  files::file_handle create_new(const std::wstring& path) override {
    return files::open_file(path, files::open_mode::create_new);
  }
  files::file_handle open_entry(const std::wstring& path) override {
    return files::open_file(path, files::open_mode::reparse_point);
  }
  bool rename(files::file_handle& file, std::wstring_view new_name, bool replace) override {
    return files::rename_by_handle(file, new_name, replace);
  }
  bool exchange(files::file_handle& a, files::file_handle& b) override {
    return files::exchange_by_handle(a, b);
  }
  bool remove(const std::wstring& path) override { return files::delete_file(path); }
  bool create_directories(const std::wstring& path) override {
    return files::create_directories(path);
  }
};

[[noreturn]] void throw_errno() {
  const int code = static_cast<int>(win::set_last_error_from_errno());
  throw exceptions::error(code);
}

// What an opened existing file under the log name is to the logger.
enum class existing_file { ours, unmarked, foreign, gone };

// A file with more than one link throws error 1609. Another user's file is
// never joined: in a shared folder it could be planted to receive our lines.
existing_file judge_existing(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno();
  // Where the file system cannot rename without replacing, another process
  // moves its new log into place by a link and an unlink: two links for a
  // moment. A planted second link stays; that one is refused.
  for (int look = 0; st.st_nlink > 1 && look < 50; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::fstat(fd, &st) != 0) throw_errno();
  }
  // Rotated away and replaced (or deleted) since it was opened: look again.
  if (st.st_nlink == 0) return existing_file::gone;
  if (st.st_nlink != 1) throw exceptions::error(static_cast<int>(win::ERROR_INVALID_HANDLE_STATE));
  if (st.st_uid != ::geteuid()) return existing_file::foreign;
  char head[3] = {};
  const std::ptrdiff_t got = platform::read_at(fd, 0, head, sizeof(head));
  if (got < 0) throw_errno();
  return std::string_view(head, static_cast<std::size_t>(got)) == kByteOrderMark
             ? existing_file::ours
             : existing_file::unmarked;
}

struct stat stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "Unable to get file size!");
  }
  return st;
}

bool is_directory(const files::file_handle& file) {
  struct stat st {};
  return ::fstat(file.fd(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every change of the file a log name refers to (a rotation moving it away,
// a new file taking the name) happens under an flock on the log's folder,
// so that processes sharing the log take turns: otherwise a rotation could
// find its own file under the name, and then move away the new log another
// process put there in between. The folder rather than a lock file beside
// the log, so that nothing is left behind. Where the folder cannot be opened
// or locked, or a holder keeps the lock past kFolderLockWait (it hangs, or is
// another user's in a shared folder), the work goes on unlocked rather than
// stop the log.
class folder_lock {
 public:
  explicit folder_lock(const std::wstring& log_path)
      : fd_(::open(files::native_path(files::get_directory(log_path)).c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
    std::chrono::milliseconds pause{1};
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        fd_.reset();
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds{50});
    }
  }
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

  bool held() const noexcept { return static_cast<bool>(fd_); }
  // The folder, open for reading; REQUIRES: held().
  int folder() const noexcept { return fd_.get(); }

 private:
  // A holder keeps the lock for a few renames; far longer means it hangs.
  static constexpr std::chrono::seconds kFolderLockWait{2};
  platform::unique_fd fd_;  // closing it releases the lock
};

std::wstring random_suffix(const wchar_t* kind) {
  return vrl::wformat(L".{}.{:016x}", kind, random::next_u64());
}

// A new log file holds this lock (platform/file_lock.h, exclusive) from its
// creation under its temporary name for as long as it is open, so that a
// temporary file nobody holds is known to be left by a process that died.
// False when the file cannot be marked so, or a cleaner took it for such a
// file and removed it meanwhile.
bool mark_as_in_use(const files::file_handle& created) {
  switch (platform::lock_file_range(created.fd(), platform::file_lock_kind::exclusive,
                                    std::chrono::steady_clock::now())) {
    case platform::file_lock_result::locked:
    case platform::file_lock_result::unsupported:
      break;
    default:
      return false;
  }
  struct stat held {
  }, named{};
  return ::fstat(created.fd(), &held) == 0 &&
         ::lstat(files::native_path(created.path()).c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

enum class leftover { none, to_rotate, to_delete, temporary };

// What a rotation or a new log that ended midway leaves beside the log
// `name`: "<name>.to_rotate.<16 hex digits>" (the whole old log on its way
// to ".old"), "<name>.to_delete.<16 hex digits>" (what was in the way of
// ".old") and "<name>.tmp.<GUID>" (a new log before it took the name).
leftover leftover_kind(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return leftover::none;
  entry.remove_prefix(name.size());
  const auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // "<kind><hex digits>", with dashes where the text of a GUID has them.
  const auto suffix = [&](std::string_view kind, bool guid) {
    if (!entry.starts_with(kind)) return false;
    const std::string_view digits = entry.substr(kind.size());
    if (digits.size() != (guid ? 36u : 16u)) return false;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      const bool dash = guid && (i == 8 || i == 13 || i == 18 || i == 23);
      if (dash ? digits[i] != '-' : !hex_digit(digits[i])) return false;
    }
    return true;
  };
  if (suffix(".to_rotate.", false)) return leftover::to_rotate;
  if (suffix(".to_delete.", false)) return leftover::to_delete;
  if (suffix(".tmp.", true)) return leftover::temporary;
  return leftover::none;
}

// Clears what rotations and new logs of processes that died midway left
// beside the log `name` in `folder`: only this user's files, and no
// temporary file a process still holds (mark_as_in_use) or that holds more
// than the mark (the lines of a process that had to keep it as its log).
// A dead rotation is finished: its file becomes ".old" unless ".old" is
// newer. REQUIRES: the folder lock, so that no rotation is in progress.
void remove_leftovers(int folder, const std::string& name) {
  platform::unique_fd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return;
  listing.release();  // the stream's now
  std::unique_ptr<DIR, int (*)(DIR*)> stream(dir, &::closedir);
  std::vector<std::pair<timespec, std::string>> rotated;
  while (const dirent* entry = ::readdir(dir)) {
    const leftover kind = leftover_kind(entry->d_name, name);
    struct stat st {};
    if (kind == leftover::none || ::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != ::geteuid() || S_ISDIR(st.st_mode))
      continue;
    if (kind == leftover::to_delete) {
      ::unlinkat(folder, entry->d_name, 0);
    } else if (kind == leftover::to_rotate && S_ISREG(st.st_mode)) {
      rotated.emplace_back(st.st_mtim, entry->d_name);
    } else if (kind == leftover::temporary && S_ISREG(st.st_mode) &&
               st.st_size <= static_cast<off_t>(kByteOrderMark.size())) {
      const platform::unique_fd held(
          platform::open_regular_file_at(folder, entry->d_name, O_RDONLY, false));
      struct stat opened {};
      if (held &&
          platform::lock_file_range(held.get(), platform::file_lock_kind::shared,
                                    std::chrono::steady_clock::now()) ==
              platform::file_lock_result::locked &&
          ::fstat(held.get(), &opened) == 0 && opened.st_dev == st.st_dev &&
          opened.st_ino == st.st_ino)
        ::unlinkat(folder, entry->d_name, 0);
    }
  }
  stream.reset();
  // Oldest first, so that the newest of them ends as ".old".
  const auto earlier = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
  };
  std::sort(rotated.begin(), rotated.end(),
            [&](const auto& a, const auto& b) { return earlier(a.first, b.first); });
  const std::string old = name + ".old";
  for (const auto& [time, file] : rotated) {
    struct stat st {};
    const bool newer_old = ::fstatat(folder, old.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(st.st_mode) && !earlier(st.st_mtim, time);
    if (newer_old || ::renameat(folder, file.c_str(), folder, old.c_str()) != 0)
      ::unlinkat(folder, file.c_str(), 0);
  }
}

void remove_dead_rotation_leftovers(int folder, const std::string& name) noexcept {
  try {
    remove_leftovers(folder, name);
  } catch (const std::bad_alloc&) {
    // What is left stays for the next process that opens the log.
  }
}

// Moves the file under the log name that this process may not open out of
// the way, in a folder of the user's own (where the user may rename any
// entry), under the folder lock: to ".old", or, when ".old" holds the
// user's own log, the two change places. The file keeps its owner and
// content. True when that was done.
bool move_unusable_aside(log_file_system& fs, const std::wstring& full_path) {
  const folder_lock lock(full_path);
  struct stat folder {};
  if (!lock.held() || ::fstat(lock.folder(), &folder) != 0 || folder.st_uid != ::geteuid())
    return false;
  files::file_handle unusable = fs.open_entry(full_path);
  struct stat st {};
  if (::fstat(unusable.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  try {
    files::file_handle previous = fs.open_existing(full_path + L".old");
    if (judge_existing(previous.fd()) == existing_file::ours && fs.exchange(unusable, previous))
      return true;
  } catch (const std::exception&) {
  }
  // No log of the user's there, or no exchange on this file system.
  return fs.rename(unusable, files::get_file_name(full_path) + L".old", true);
}

std::function<void(const std::wstring&)>& before_taking_name() {
  static auto* const hook = new std::function<void(const std::wstring&)>();
  return *hook;
}

// What holds the log name where a new log was to take it.
enum class name_holder { none, ours, gone, other, unusable };

std::shared_ptr<log_file> create_log_file(log_file_system& fs, const std::wstring& full_path,
                                          log_opening opening) {
  std::wstring temporary;
  files::file_handle created;
  for (int attempt = 0;; ++attempt) {
    temporary = full_path + L".tmp." + guid_to_string(random::make_guid());
    try {
      created = fs.create_new(temporary);
    } catch (const exceptions::error& e) {
      throw exceptions::error(e.code(), "Failed to create new log file '{}'", temporary);
    }
    if (mark_as_in_use(created) || attempt == 8) break;
    // A process clearing dead ones took it for one; the name is ours alone.
    fs.remove(temporary);
  }
  if (!platform::write_all(created.fd(), kByteOrderMark.data(), kByteOrderMark.size())) {
    const win::DWORD error = win::set_last_error_from_errno();
    fs.remove(temporary);
    throw exceptions::error(static_cast<int>(error));
  }
  if (const auto& hook = before_taking_name(); hook) hook(full_path);
  // Under the log name only now, complete with its mark. When another
  // process created the log meanwhile, join it if it is sound; it may also
  // have been rotated away again before we opened it (by a process that
  // could not take the lock). A file that is not to be joined (another
  // user's run started at the same moment) is dealt with at the start as
  // the start deals with it: moved aside, so that the run's log has the
  // name and no temporary file stays behind.
  constexpr int kRounds = 8;
  for (int attempt = 0; attempt < kRounds; ++attempt) {
    name_holder holder = name_holder::none;
    files::file_handle existing;
    {
      const folder_lock lock(full_path);
      if (fs.rename(created, full_path, false))
        return std::make_shared<log_file>(std::move(created));
      try {
        existing = fs.open_existing(full_path);
        switch (judge_existing(existing.fd())) {
          case existing_file::ours:
            fs.remove(temporary);
            return std::make_shared<log_file>(std::move(existing));
          case existing_file::gone:
            holder = name_holder::gone;
            break;
          default:
            holder = name_holder::other;
        }
      } catch (const exceptions::error& e) {
        holder = e.code() == static_cast<int>(win::ERROR_ACCESS_DENIED) ? name_holder::unusable
                                                                        : name_holder::gone;
      } catch (const std::exception&) {
        holder = name_holder::gone;
      }
    }
    if (holder == name_holder::gone) continue;
    // Following, a file of another process under the name is left alone: the
    // lines go on where they went. Nor is one moved that nothing could take
    // the place of.
    if (opening == log_opening::follow || attempt + 1 == kRounds) break;
    if (holder == name_holder::other) {
      log_file in_the_way(std::move(existing));
      rotate_log_file(fs, in_the_way);
    } else {
      try {
        if (!move_unusable_aside(fs, full_path)) break;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  if (opening == log_opening::follow) {
    fs.remove(temporary);
    throw exceptions::error(static_cast<int>(win::ERROR_ALREADY_EXISTS),
                            "Failed to create new log file '{}'", full_path);
  }
  // Otherwise the log goes on in the temporary file, which is kept.
  platform::output_debug_string(
      vrl::format("Log file '{}' could not be created; writing to '{}'\n", full_path, temporary));
  return std::make_shared<log_file>(std::move(created));
}

}  // namespace

log_file_system& native_log_file_system() {
  // Never destroyed: loggers may still rotate while exit destroys statics.
  static native_file_system* const fs = new native_file_system();
  return *fs;
}

// ---- log_file ---------------------------------------------------------------------

std::wstring log_file::path() const {
  std::lock_guard<std::mutex> lock(lock_);
  return handle_.path();
}

bool log_file::same_file(const log_file& other) const noexcept {
  struct stat a {
  }, b{};
  return ::fstat(fd(), &a) == 0 && ::fstat(other.fd(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool log_file::rename(log_file_system& fs, std::wstring_view new_name, bool replace) {
  std::lock_guard<std::mutex> lock(lock_);
  return fs.rename(handle_, new_name, replace);
}

void log_file::append(std::string_view bytes) const {
  // A line torn by an earlier failure is ended in the same write as this
  // record, so that nothing can come between.
  const bool ending = torn_.load(std::memory_order_relaxed);
  std::string joined;
  if (ending) {
    joined.reserve(2 + bytes.size());
    joined.append("\r\n").append(bytes);
    bytes = joined;
  }
  std::size_t written = 0;
  if (platform::write_all(handle_.fd(), bytes.data(), bytes.size(), &written)) {
    if (ending) torn_.store(false, std::memory_order_relaxed);
    return;
  }
  if (written > 0) torn_.store(!(ending && written == 2), std::memory_order_relaxed);
  throw_errno();
}

log_file::state log_file::status() const {
  const struct stat st = stat_of(handle_.fd());
  state result{static_cast<std::uint64_t>(st.st_size), true};
  if (!watched_.empty()) {
    // Renamed away by another process's rotation, or deleted with its
    // folder: the path names another file or nothing.
    struct stat at {};
    result.in_place =
        ::lstat(watched_.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino;
  }
  return result;
}

void log_file::flush() const {
  if (::fdatasync(handle_.fd()) != 0) throw_errno();
}

// ---- Opening and rotation -----------------------------------------------------------

std::shared_ptr<log_file> open_or_create_log_file(log_file_system& fs,
                                                  const std::wstring& full_path,
                                                  log_opening opening, bool second_attempt,
                                                  int vanished_files) {
  if (!second_attempt && vanished_files == 0) {
    const folder_lock lock(full_path);
    if (lock.held())
      remove_dead_rotation_leftovers(lock.folder(),
                                     files::native_path(files::get_file_name(full_path)));
  }
  files::file_handle existing;
  try {
    existing = fs.open_existing(full_path);
  } catch (const exceptions::error& e) {
    const auto error = static_cast<win::DWORD>(e.code());
    if (error == win::ERROR_ACCESS_DENIED && opening == log_opening::start && !second_attempt) {
      bool moved = false;
      try {
        moved = move_unusable_aside(fs, full_path);
      } catch (const std::exception&) {
      }
      if (moved) return open_or_create_log_file(fs, full_path, opening, true, vanished_files);
    }
    if (error != win::ERROR_FILE_NOT_FOUND && error != win::ERROR_PATH_NOT_FOUND)
      throw exceptions::error(e.code(), "Failed to open log file '{}'", full_path);
    // A failure here shows when the file is created. A folder named through
    // a descriptor is there while it is held; where /proc is not what it
    // should be, making its path would make folders somewhere else.
    const std::wstring folder = files::get_directory(full_path);
    if (!folder.starts_with(L"/proc/self/fd/")) fs.create_directories(folder);
    return create_log_file(fs, full_path, opening);
  }
  const existing_file kind = judge_existing(existing.fd());
  if (kind == existing_file::ours) return std::make_shared<log_file>(std::move(existing));
  if (kind == existing_file::gone) {
    // Another process rotated it meanwhile; the path names a newer file.
    if (++vanished_files > 8)
      throw exceptions::error(-1, "Log file '{}' keeps vanishing", full_path);
    return open_or_create_log_file(fs, full_path, opening, second_attempt, vanished_files);
  }
  if (second_attempt || (kind == existing_file::foreign && opening == log_opening::follow)) {
    if (kind == existing_file::foreign)
      throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED),
                              "Log file '{}' belongs to another user", full_path);
    throw exceptions::error(-1, "BOM not present in '{}'", full_path);
  }
  {
    log_file unmarked(std::move(existing));
    rotate_log_file(fs, unmarked);
  }
  return open_or_create_log_file(fs, full_path, opening, true, vanished_files);
}

void rotate_log_file(log_file_system& fs, log_file& file) noexcept {
  try {
    const std::wstring path = file.path();
    const std::wstring name = files::get_file_name(path);
    if (name.size() < 4 || !name.ends_with(L".log")) return;

    const folder_lock lock(path);
    if (!file.rename(fs, name + random_suffix(L"to_rotate"), true)) return;
    const std::wstring old = name + L".old";
    if (file.rename(fs, old, true)) return;

    // Something is in the way of ".old": a file (or link) there is moved
    // aside and deleted; a directory is left alone.
    try {
      files::file_handle in_the_way = fs.open_entry(files::get_directory(path) + L"/" + old);
      if (!is_directory(in_the_way) &&
          fs.rename(in_the_way, name + random_suffix(L"to_delete"), true)) {
        fs.remove(in_the_way.path());
        if (file.rename(fs, old, true)) return;
      }
    } catch (const std::exception&) {
    }
    // The content stays: back under the log name when possible, so the file
    // grows past its limit and the next size check tries again. When another
    // program took the name meanwhile, the content goes rather than stay
    // under a name nothing looks at again.
    if (!file.rename(fs, name, false)) fs.remove(file.path());
  } catch (const std::exception&) {
  }
}

void set_before_new_log_takes_name_ForTesting(std::function<void(const std::wstring&)> hook) {
  before_taking_name() = std::move(hook);
}

}  // namespace vrl::log
