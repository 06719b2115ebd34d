#include "collection/engine/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "collection/engine/generation_failure.h"
#include "collection/engine/log_source.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/log/log.h"
#include "core/random.h"
#include "core/text/format.h"
#include "platform/error_messages.h"
#include "platform/held_file.h"
#include "platform/last_error.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// Both places are the run's user's alone, so a name is taken only by chance
// or by another run of the same user removing a draw it found unlocked
// before its maker could lock it.
constexpr int kDraws = 256;
// The run makes no folders of its own in its folder; a tool it starts might.
constexpr int kDepth = 32;
constexpr std::string_view kPrefix = "CaddiwexTmp-";

using sentence = platform::path_failure::sentence;

std::string reasonOf(int err) { return platform::errno_text(err); }

[[noreturn]] void fail(int err, sentence what, const std::wstring& folder) {
  errno = err;
  const int code = static_cast<int>(win::set_last_error_from_errno());
  throw generation_failure(code, {what, files::native_path(folder), {}, err});
}

std::wstring procPath(int fd) { return vrl::wformat(L"/proc/self/fd/{}", fd); }

bool isRunFolderName(std::string_view name) {
  return name.size() == kPrefix.size() + 16 && name.substr(0, kPrefix.size()) == kPrefix &&
         name.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string_view::npos;
}

// The names in the directory open as `fd`, but "." and "..".
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  // The copy shares the offset with `fd`, which nothing else reads.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  // Closed however the listing ends, memory that ran short included.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(dir, &::closedir);
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Removes what the directory open as `fd` holds, never following a link.
// The names come from the kernel into a buffer on the stack: the clean-up
// of a run that memory ended empties its folder too. A pass that removes
// names goes on from where it is, so passes repeat while the last one
// removed something (at most kPasses: someone adding names meanwhile does
// not hold the run).
void empty(int fd, int depth) noexcept {
  constexpr int kPasses = 4;
  alignas(8) char entries[1024];
  bool removed = true;
  for (int pass = 0; pass < kPasses && removed; ++pass) {
    removed = false;
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    for (long got; (got = ::syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0;) {
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* const name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth == 0) continue;
        const platform::unique_fd sub(
            ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        empty(sub.get(), depth - 1);
        if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
}

// Whether `name` in `place` is still the directory `st` describes.
bool stillNames(int place, const std::string& name, const struct stat& st) noexcept {
  struct stat now {};
  return ::fstatat(place, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
         now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Empties the folder open as `fd` and removes its name in `place` where that
// still names it.
void removeFolder(int place, const std::string& name, int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  empty(fd, kDepth);
  if (stillNames(place, name, st)) ::unlinkat(place, name.c_str(), AT_REMOVEDIR);
}

// Removes the run folders in `place` that runs of this user left when they
// died: a live run holds its folder's lock, another user's folder is not
// ours to judge.
void removeDeadRunFolders(int place) {
  for (const std::string& name : namesIn(place)) {
    if (!isRunFolderName(name)) continue;
    const platform::unique_fd folder(
        ::openat(place, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    log::write_formatted(log::level::info, engine_log_source,
                         "Removing the folder '{}' of a run that ended without removing it", name);
    removeFolder(place, name, folder.get());
  }
}

// Why the run's folder may not go in the folder `st` describes; empty when
// it may: only the run's user can add, rename or remove names there.
std::string whyNotBeside(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return vrl::format("it belongs to uid {}", st.st_uid);
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
    return vrl::format("others may write it (mode {:04o})", st.st_mode & 07777);
  return {};
}

}  // namespace

RunFolder::Draw RunFolder::drawIn(std::string& why, int& error) {
  for (int draw = 0; draw < kDraws; ++draw) {
    why.clear();
    error = 0;
    if (const Draw result = drawOnce(place_.get(), why, error); result != Draw::lost) return result;
  }
  why = "every name drawn there was taken";
  return Draw::lost;
}

RunFolder::Draw RunFolder::drawOnce(int place, std::string& why, int& error) {
  std::string name = vrl::format("{}{:016x}", kPrefix, random::next_u64());
  if (::mkdirat(place, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Draw::lost;
    error = errno;
    why = reasonOf(error);
    win::set_last_error_from_errno();
    return Draw::failed;
  }
  platform::unique_fd folder(
      ::openat(place, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Another run of this user found the draw unlocked and removed it.
  if (!folder) return Draw::lost;
  // A draw that memory or a failure ends on the way goes again.
  try {
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Draw::lost;  // that run holds it and removes it
      error = errno;
      why = "it cannot be locked: " + reasonOf(error);
      removeFolder(place, name, folder.get());
      return Draw::notPrivate;
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0 || !stillNames(place, name, st)) return Draw::lost;
    if (st.st_uid != ::geteuid()) {
      why = vrl::format("a folder made there belongs to uid {}", st.st_uid);
    } else if (::fchmod(folder.get(), 0700) != 0) {
      error = errno;
      why = "a folder made there cannot be made private: " + reasonOf(error);
    } else if (::fstat(folder.get(), &st) != 0 || (st.st_mode & 07777) != 0700) {
      why = vrl::format("a folder made there keeps mode {:04o}", st.st_mode & 07777);
    }
    if (!why.empty()) {
      removeFolder(place, name, folder.get());
      return Draw::notPrivate;
    }
    path_ = procPath(folder.get());
    // Without /proc the folder cannot be named through its descriptor.
    struct stat seen {};
    errno = 0;
    if (::stat(files::native_path(path_).c_str(), &seen) != 0 || seen.st_dev != st.st_dev ||
        seen.st_ino != st.st_ino) {
      const int err = errno != 0 ? errno : ENOENT;
      path_.clear();
      removeFolder(place, name, folder.get());
      fail(err, sentence::reach_run_folder, placeName_);
    }
    folder_ = std::move(folder);
    name_ = std::move(name);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return Draw::made;
  } catch (...) {
    path_.clear();
    removeFolder(place, name, folder.get());
    throw;
  }
}

RunFolder::RunFolder(const std::wstring& packagePath) {
  const std::size_t slash = packagePath.find_last_of(L'/');
  const std::wstring given = slash == std::wstring::npos ? std::wstring(L".")
                             : slash == 0                ? std::wstring(L"/")
                                                         : packagePath.substr(0, slash);
  // The folder as the user named it, links included; only what is made in
  // it is guarded.
  parent_.reset(::open(files::native_path(given).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      throw generation_failure(
          static_cast<int>(win::ERROR_PATH_NOT_FOUND),
          {sentence::package_folder_missing, files::native_path(given), {}, err});
    fail(err, sentence::use_package_folder, given);
  }
  settle(given);
}

RunFolder::RunFolder(int packageFolder) {
  parent_.reset(::fcntl(packageFolder, F_DUPFD_CLOEXEC, 0));
  if (!parent_) fail(errno, sentence::use_package_folder, platform::folder_path_of(packageFolder));
  settle({});
}

void RunFolder::settle(const std::wstring& given) {
  // Messages name the folder where it is now, not as "/proc/self/fd/<n>".
  std::wstring parent = platform::folder_path_of(parent_.get());
  if (parent.empty()) parent = given;

  struct stat st {};
  if (::fstat(parent_.get(), &st) != 0) fail(errno, sentence::use_package_folder, parent);
  std::string why = whyNotBeside(st);
  int error = 0;
  if (why.empty()) {
    place_.reset(::fcntl(parent_.get(), F_DUPFD_CLOEXEC, 0));
    if (!place_) fail(errno, sentence::use_package_folder, parent);
    placeName_ = parent;
    removeDeadRunFolders(place_.get());
    const Draw result = drawIn(why, error);
    if (result == Draw::made) return;
    if (result == Draw::failed)
      throw generation_failure(static_cast<int>(win::get_last_error()),
                               {sentence::make_run_folder, files::native_path(parent), {}, error});
  }

  // Only the run's user can write its temporary folder.
  std::wstring temporary;
  errno = 0;
  try {
    temporary = files::get_temp_directory();
  } catch (const exceptions::error& e) {
    // The system's reason of the call that failed in it (each failure there
    // is a system call's).
    const int err = errno != 0 ? errno : EIO;
    const char* reason = win::error_message_text(static_cast<win::DWORD>(e.code()));
    log::write_formatted(log::level::error, engine_log_source,
                         "No private folder for the run: the package's folder '{}' cannot hold "
                         "one ({}), and the temporary folder failed: {} {}",
                         files::native_path(parent), why, e.what(),
                         reason != nullptr ? reason : "");
    throw generation_failure(e.code(),
                             {sentence::no_private_folder, files::native_path(parent), {}, err});
  }
  log::write_formatted(log::level::info, engine_log_source,
                       "The run works in the temporary folder '{}': the package's folder '{}' "
                       "cannot hold a private folder ({})",
                       files::native_path(temporary), files::native_path(parent), why);
  placeName_ = temporary;
  place_.reset(::open(files::native_path(temporary).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!place_) fail(errno, sentence::use_temporary_folder, temporary);
  if (::fstat(place_.get(), &st) != 0) fail(errno, sentence::use_temporary_folder, temporary);
  why = whyNotBeside(st);
  if (why.empty() && (st.st_mode & 077) != 0)
    why = vrl::format("its mode is {:04o}", st.st_mode & 07777);
  if (!why.empty()) {
    log::write_formatted(log::level::error, engine_log_source,
                         "The temporary folder '{}' is not private: {}",
                         files::native_path(temporary), why);
    throw generation_failure(
        static_cast<int>(win::ERROR_ACCESS_DENIED),
        {sentence::temporary_not_private, files::native_path(temporary), {}, 0});
  }
  removeDeadRunFolders(place_.get());
  const Draw result = drawIn(why, error);
  if (result == Draw::made) return;
  if (result == Draw::failed)
    throw generation_failure(static_cast<int>(win::get_last_error()),
                             {sentence::make_run_folder, files::native_path(temporary), {}, error});
  log::write_formatted(log::level::error, engine_log_source,
                       "The run's folder cannot be private in '{}': {}",
                       files::native_path(temporary), why);
  // A reason of the system's (a lock or a mode refused) is the user's too.
  throw generation_failure(
      static_cast<int>(win::ERROR_ACCESS_DENIED),
      {error != 0 ? sentence::run_folder_not_locked : sentence::run_folder_not_private,
       files::native_path(temporary),
       {},
       error});
}

RunFolder::~RunFolder() { Remove(); }

void RunFolder::Remove() noexcept {
  if (!folder_) return;
  path_.clear();
  empty(folder_.get(), kDepth);
  // By its name only while that name is still this folder: what someone put
  // in its place is theirs.
  struct stat st {};
  st.st_dev = device_;
  st.st_ino = inode_;
  if (stillNames(place_.get(), name_, st)) ::unlinkat(place_.get(), name_.c_str(), AT_REMOVEDIR);
  // The lock goes with the descriptor, once the folder is gone.
  folder_.reset();
}

}  // namespace vrl::support_fwk
