#include "core/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/exceptions.h"
#include "core/files/known_folders.h"
#include "core/internal/files_internal.h"
#include "core/process/environment.h"
#include "core/random.h"
#include "core/text/format.h"
#include "platform/environment_user.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unique_fd.h"

namespace vrl::files {

namespace internal {

bool stat_path(const std::string& native, bool follow, struct statx& out) noexcept {
  const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  const platform::environment_reach reach(native);
  if (!reach.ok() ||
      ::statx(AT_FDCWD, native.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &out) != 0) {
    reach.refused(native, errno);
    win::set_last_error_from_errno();
    return false;
  }
  return true;
}

std::uint64_t filetime_of(const struct statx_timestamp& t) noexcept {
  constexpr std::int64_t epoch_seconds = unix_epoch_filetime / 10'000'000;
  constexpr std::int64_t last_second = INT64_MAX / 10'000'000 - epoch_seconds - 1;
  if (t.tv_sec < -epoch_seconds) return 0;
  if (t.tv_sec > last_second) return static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::uint64_t>((t.tv_sec + epoch_seconds) * 10'000'000 + t.tv_nsec / 100);
}

struct statx_timestamp creation_timestamp(const struct statx& st) noexcept {
  if ((st.stx_mask & STATX_BTIME) != 0) return st.stx_btime;
  const auto earlier = [](const struct statx_timestamp& a, const struct statx_timestamp& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  };
  return earlier(st.stx_mtime, st.stx_ctime) ? st.stx_mtime : st.stx_ctime;
}

std::uint32_t attributes_of(const struct statx& st, std::string_view name) noexcept {
  std::uint32_t attributes = 0;
  const mode_t mode = st.stx_mode;
  if (S_ISDIR(mode)) attributes |= win::FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(mode)) attributes |= win::FILE_ATTRIBUTE_REPARSE_POINT;
  if (!S_ISDIR(mode) && !S_ISREG(mode) && !S_ISLNK(mode)) attributes |= win::FILE_ATTRIBUTE_SYSTEM;
  if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(mode))
    attributes |= win::FILE_ATTRIBUTE_READONLY;
  if (!name.empty() && name.front() == '.') attributes |= win::FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? win::FILE_ATTRIBUTE_NORMAL : attributes;
}

std::string parent_of(const std::string& native) {
  const std::size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

int create_exclusive(const std::string& directory, std::string_view prefix,
                     std::string_view extension, mode_t mode, std::string& path) {
  for (;;) {
    path = directory;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(prefix);
    path.append(vrl::format("{:016x}", random::next_u64()));
    path.push_back('.');
    path.append(extension);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

}  // namespace internal

using internal::parent_of;
using internal::stat_path;

namespace {

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }

bool is_directory(const std::string& native, bool follow) {
  struct statx st {};
  return stat_path(native, follow, st) && S_ISDIR(st.stx_mode);
}

// Copies the rest of `in` into `out`, until end of file or `stop`.
bool copy_data(int in, int out, const std::function<bool()>& stop) {
  constexpr std::size_t chunk = 1 << 20;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[chunk]);
  for (;;) {
    if (stop && stop()) {
      errno = ECANCELED;
      return false;
    }
    const ssize_t got = ::read(in, buffer.get(), chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!platform::write_all(out, buffer.get(), static_cast<std::size_t>(got))) return false;
  }
}

// Writes a copy of the regular file `source` beside `target_native` under a
// fresh name and renames it into place. The last error tells why it failed.
bool replace_with_copy(const std::string& source_native, const std::string& target_native,
                       bool flush, const std::function<bool()>& stop = {}) {
  int in = -1;
  {
    const platform::environment_reach reach(source_native);
    if (reach.ok())
      in = ::open(source_native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) reach.refused(source_native, errno);
  }
  if (in < 0) {
    win::set_last_error_from_errno();
    return false;
  }
  file_handle source(in, {});
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    win::set_last_error_from_errno();
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    win::set_last_error(win::ERROR_ACCESS_DENIED);
    return false;
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);

  std::string temporary;
  const int out =
      internal::create_exclusive(parent_of(target_native), ".vrl", "tmp", 0600, temporary);
  if (out < 0) {
    win::set_last_error_from_errno();
    return false;
  }
  file_handle copy(out, {});
  const timespec times[2] = {info.st_atim, info.st_mtim};
  const bool written = copy_data(in, out, stop) &&
                       ::fchmod(out, (info.st_mode & 0777) | S_IWUSR) == 0 &&
                       ::futimens(out, times) == 0 && (!flush || ::fsync(out) == 0);
  if (!written || copy.close() != 0 || ::rename(temporary.c_str(), target_native.c_str()) != 0) {
    win::set_last_error_from_errno();
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

// ---- Path pieces --------------------------------------------------------------

std::wstring get_file_name(std::wstring_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_separator(path[i - 1])) return std::wstring(path.substr(i));
  }
  return std::wstring(path);
}

std::wstring get_directory(std::wstring_view path) {
  if (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_separator(path[i - 1])) return std::wstring(path.substr(0, i - 1));
  }
  return {};
}

std::wstring remove_trailing_separator(std::wstring_view path) {
  if (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  return std::wstring(path);
}

// ---- Directories --------------------------------------------------------------

namespace {

// File-system checks of this thread made as `uid` and `gid` while it lives
// (setfsuid, setfsgid: the thread's own, not the process's), so that what
// it creates is theirs from the start and may be made only where they may
// make it. Where the switch is refused (no CAP_SETUID or CAP_SETGID), the
// thread goes on as itself.
class acting_as {
 public:
  // -1 changes nothing: the call answers the value in force.
  acting_as(uid_t uid, gid_t gid)
      : old_uid_(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)))),
        old_gid_(static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))) {
    ::setfsgid(gid);
    ::setfsuid(uid);
  }
  ~acting_as() {
    const int saved = errno;
    ::setfsuid(old_uid_);
    ::setfsgid(old_gid_);
    errno = saved;
  }
  acting_as(const acting_as&) = delete;
  acting_as& operator=(const acting_as&) = delete;

 private:
  uid_t old_uid_;
  gid_t old_gid_;
};

// The folder `name` in the folder open in `parent` (`outer` its status),
// opened for the walk of make_directories_as_root; -1 with errno otherwise.
// A link there is followed only where nobody but the folder's owner may
// change its entries, and then only to a folder of that owner's (any
// folder when that is root): a user can lead root through a link only
// into a folder of their own. ELOOP for a link not followed. A folder on the
// way (not `last`) is opened only to go through (O_PATH), which a folder
// that its reader may pass but not list allows, as the kernel's own walk.
int open_step(int parent, const struct stat& outer, const std::string& name, bool last) {
  const int access = last ? O_RDONLY : O_PATH;
  const int fd = ::openat(parent, name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  // O_DIRECTORY answers ENOTDIR for a link too.
  const int error = errno;
  struct stat entry {};
  if (::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(entry.st_mode)) {
    errno = error;
    return -1;
  }
  errno = ELOOP;
  if ((outer.st_mode & (S_IWGRP | S_IWOTH)) != 0) return -1;
  platform::unique_fd target(::openat(parent, name.c_str(), access | O_DIRECTORY | O_CLOEXEC));
  struct stat inner {};
  if (!target || ::fstat(target.get(), &inner) != 0) return -1;
  if (outer.st_uid != 0 && inner.st_uid != outer.st_uid) {
    errno = ELOOP;
    return -1;
  }
  return target.release();
}

std::function<void(int, const std::string&)>& before_make_directory() {
  static auto* const hook = new std::function<void(int, const std::string&)>();
  return *hook;
}

std::function<void(const std::string&)>& after_walk() {
  static auto* const hook = new std::function<void(const std::string&)>();
  return *hook;
}

// create_directories for root: the path is walked by descriptors from its
// start, never by name again, so nothing renamed or linked into the chain
// meanwhile leads elsewhere. A folder made in a folder of another user is
// made as that user (owner and group of the holding folder), so that the
// user's own runs can use it: nothing ever changes owner afterwards, and
// root makes nothing there that the user could not. Where that switch is
// refused the folder is made as root and stays root's. The last folder's
// descriptor; none with errno set on failure, ENOTDIR when a part of the
// path is not a folder. Without `create` nothing is made: a missing part is
// ENOENT.
platform::unique_fd make_directories_as_root(const std::string& native, bool create = true) {
  platform::unique_fd at(
      ::open(native.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return at;
  for (std::size_t begin = 0; begin < native.size();) {
    std::size_t end = native.find('/', begin);
    if (end == std::string::npos) end = native.size();
    const std::string name = native.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    const bool last =
        begin >= native.size() || native.find_first_not_of('/', begin) == std::string::npos;
    struct stat outer {};
    if (::fstat(at.get(), &outer) != 0) return {};
    platform::unique_fd next(open_step(at.get(), outer, name, last));
    if (!next && errno == ENOENT && create) {
      if (before_make_directory()) before_make_directory()(at.get(), name);
      int made;
      {
        // Reaching a folder of the environment's, the thread already has
        // that user's rights, never those of whoever owns the folder.
        std::optional<acting_as> owner;
        if (outer.st_uid != ::geteuid() && !platform::thread_reaches_as_environment_user())
          owner.emplace(outer.st_uid, outer.st_gid);
        made = ::mkdirat(at.get(), name.c_str(), 0700);
      }
      // Another run may make the same folder at the same moment.
      if (made != 0 && errno != EEXIST) return {};
      // Whatever holds the name now: made here, or by someone else meanwhile.
      next.reset(open_step(at.get(), outer, name, last));
    }
    if (!next) return {};
    at = std::move(next);
  }
  return at;
}

}  // namespace

namespace {

// create_directories' work; the folder's descriptor when `open` asks for it
// (root's is the one its walk ended at).
platform::unique_fd make_directories(const std::wstring& path, bool open, bool& made) {
  made = false;
  std::string native = native_path(path);
  // Each folder is made under its own name, which a final "/" would hide.
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  // A missing parent is ERROR_PATH_NOT_FOUND on Windows, ENOENT here.
  const auto fail = [](int error) {
    win::set_last_error(error == ENOENT   ? win::ERROR_PATH_NOT_FOUND
                        : error == EEXIST ? win::ERROR_ALREADY_EXISTS
                                          : win::error_from_errno(error));
    errno = error;
    return platform::unique_fd();
  };
  if (native.empty()) return fail(ENOENT);
  if (::geteuid() == 0) {
    // A folder the environment names is walked with its user's rights.
    const platform::environment_reach reach(native);
    if (!reach.ok()) return fail(errno);
    // A refusal is the caller's to tell: it knows what the folder is for.
    platform::unique_fd folder = make_directories_as_root(native);
    if (folder && after_walk()) after_walk()(native);
    if (folder) {
      made = true;
      if (!open) folder.reset();
      return folder;
    }
    const int error = errno;
    // The last part there, but no folder: as mkdir tells it.
    struct statx st {};
    if (error == ENOTDIR && stat_path(native, false, st) && !S_ISDIR(st.stx_mode))
      return fail(EEXIST);
    return fail(error);
  }
  const auto opened = [&]() -> platform::unique_fd {
    made = true;
    if (!open) return {};
    platform::unique_fd folder(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
      made = false;
      return fail(errno);
    }
    return folder;
  };
  if (::mkdir(native.c_str(), 0700) == 0) return opened();
  if (errno == EEXIST) return is_directory(native, true) ? opened() : fail(EEXIST);
  if (errno != ENOENT) return fail(errno);
  for (std::size_t i = 1; i < native.size(); ++i) {
    if (native[i] == '/' && native[i - 1] != '/') ::mkdir(native.substr(0, i).c_str(), 0700);
  }
  if (::mkdir(native.c_str(), 0700) == 0) return opened();
  const int error = errno;
  if (is_directory(native, true)) return opened();
  return fail(error);
}

}  // namespace

bool create_directories(const std::wstring& path) {
  bool made = false;
  make_directories(path, false, made);
  return made;
}

platform::unique_fd create_and_open_directory(const std::wstring& path) {
  bool made = false;
  return make_directories(path, true, made);
}

platform::unique_fd open_directory(const std::wstring& path) {
  std::string native = native_path(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  platform::unique_fd folder;
  if (native.empty()) {
    errno = ENOENT;
  } else if (::geteuid() == 0) {
    const platform::environment_reach reach(native);
    if (reach.ok()) folder = make_directories_as_root(native, false);
  } else {
    folder.reset(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folder) win::set_last_error_from_errno();
  return folder;
}

namespace detail {

void set_before_make_directory_ForTesting(
    std::function<void(int parent, const std::string& name)> hook) {
  before_make_directory() = std::move(hook);
}

void set_after_walk_ForTesting(std::function<void(const std::string& native)> hook) {
  after_walk() = std::move(hook);
}

}  // namespace detail

bool remove_directory(const std::wstring& path) {
  if (path.empty()) {
    win::set_last_error(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string native = native_path(path);
  // Linux removes a directory at once; the read-only attribute that blocks
  // the removal on Windows has no counterpart.
  if (is_directory(native, false) && ::rmdir(native.c_str()) != 0) win::set_last_error_from_errno();
  return !is_directory(native, false);
}

void ensure_writable_directory(const std::wstring& path) {
  if (!create_directories(path)) {
    throw exceptions::error(static_cast<int>(win::get_last_error()),
                            "Unable to create directory '{}'!", path);
  }
  const std::string native = native_path(path);
  if (::faccessat(AT_FDCWD, native.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "Unable to open directory '{}' for writing!", path);
  }
}

namespace {

// True when `native` is a directory of this user's, not a link; it is
// then made private (0700) again.
bool is_own_private_folder(const std::string& native) {
  const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const file_handle directory(fd, {});
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
         ((info.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
}

// Whether `name` is "caddiwex-<uid>-<16 hex digits>" of this user.
bool is_stand_in_name(std::string_view name) {
  const std::string prefix = vrl::format("caddiwex-{}-", ::geteuid());
  return name.size() == prefix.size() + 16 && name.substr(0, prefix.size()) == prefix &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

// The stand-in an earlier process of this user made in `base`: a directory
// of this user's, not a link, mode 0700, the first by name, so that every
// later run works in the same one and clears the runs that died there. What
// fails the check is someone else's or was changed by someone: left as it
// is. Empty when there is none.
std::wstring earlier_stand_in(const std::wstring& base) {
  const platform::unique_fd folder(
      ::open(native_path(base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {};
  std::vector<std::string> names;
  {
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
      if (copy >= 0) ::close(copy);
      return {};
    }
    while (const dirent* entry = ::readdir(dir))
      if (is_stand_in_name(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const platform::unique_fd candidate(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (candidate && ::fstat(candidate.get(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) == 0700) {
      std::wstring path = base;
      path_appender::append(path, wide_path(name));
      return path;
    }
  }
  return {};
}

// The stand-in for a planted "caddiwex-<uid>" in `base`: the one an earlier
// process made (earlier_stand_in), else a fresh "caddiwex-<uid>-<16 hex
// digits>" made exclusively; kept for the process (one per base) while it
// stays ours.
std::wstring stand_in_folder(const std::wstring& base) {
  static std::mutex* const mutex = new std::mutex;
  static auto* const made = new std::map<std::wstring, std::wstring>;
  std::lock_guard<std::mutex> lock(*mutex);
  if (const auto found = made->find(base);
      found != made->end() && is_own_private_folder(native_path(found->second)))
    return found->second;
  if (std::wstring earlier = earlier_stand_in(base); !earlier.empty()) {
    platform::note_own_folder(native_path(earlier));
    (*made)[base] = earlier;
    return earlier;
  }
  for (;;) {
    std::wstring folder = base;
    path_appender::append(folder,
                          vrl::wformat(L"caddiwex-{}-{:016x}", ::geteuid(), random::next_u64()));
    if (::mkdir(native_path(folder).c_str(), 0700) == 0) {
      platform::note_own_folder(native_path(folder));
      (*made)[base] = folder;
      return folder;
    }
    if (errno != EEXIST) {
      const int code = static_cast<int>(win::set_last_error_from_errno());
      throw exceptions::error(code, "Unable to create directory '{}'!", folder);
    }
  }
}

// `base`/caddiwex-<uid>, made private. A folder of that name that is a link
// or belongs to someone else (as one made under sudo without TMPDIR) is
// never used: a fresh folder of our own stands in for it.
std::wstring private_temp_folder(const std::wstring& base) {
  ensure_writable_directory(base);
  std::wstring folder = base;
  path_appender::append(folder, vrl::wformat(L"caddiwex-{}", ::geteuid()));
  const std::string native = native_path(folder);
  if (::mkdir(native.c_str(), 0700) != 0 && errno != EEXIST) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "Unable to create directory '{}'!", folder);
  }
  if (is_own_private_folder(native))
    // The program's own, whatever variable named the way to it.
    platform::note_own_folder(native);
  else
    folder = stand_in_folder(base);
  ensure_writable_directory(folder);
  return folder;
}

// Whether no one but root may change where `native` leads: walked from "/"
// without following a link, every folder on the way, the last included, is
// root's, and one that others may write is sticky, so that they can neither
// rename nor replace root's names in it.
bool only_root_may_redirect(const std::string& native) {
  platform::unique_fd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t begin = 0;;) {
    struct stat st {};
    if (!at || ::fstat(at.get(), &st) != 0 || st.st_uid != 0 ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
      return false;
    std::size_t end;
    while ((end = native.find('/', begin)) == begin) ++begin;
    if (begin >= native.size()) return true;
    if (end == std::string::npos) end = native.size();
    const std::string name = native.substr(begin, end - begin);
    begin = end;
    at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
}

}  // namespace

std::wstring get_temp_directory() {
  try {
    // An unset or relative TMPDIR is a failed candidate, never a folder
    // named after the unexpanded variable.
    const std::wstring tmpdir = environment::get_environment_variable(L"TMPDIR");
    if (!tmpdir.empty() && tmpdir.front() == L'/') {
      // Root's temporary files are made and used by name: with another
      // user's TMPDIR (sudo -E) that user could lead them into any folder
      // by renaming a folder on the way and linking another in its place.
      if (::geteuid() != 0) return private_temp_folder(tmpdir);
      // Nor is a TMPDIR another user's environment names one that user may
      // not reach: what is missing of it is made, and it is looked at, with
      // that user's rights.
      bool roots = false;
      {
        const platform::environment_reach reach(native_path(tmpdir));
        if (reach.ok()) {
          ensure_writable_directory(tmpdir);
          roots = only_root_may_redirect(native_path(tmpdir));
        }
      }
      if (roots) return private_temp_folder(tmpdir);
    }
  } catch (const std::exception&) {
  }
  return private_temp_folder(system_folder(L"/tmp"));
}

namespace {

// make_unique_file_name's work; `native` gets the file's system path and
// `asEnvironmentUser`, where given, whether it is reached with the
// environment user's rights. A file made is deleted again where the rest
// cannot be had.
std::wstring make_unique_file(const std::wstring& directory, std::wstring_view prefix,
                              std::wstring_view extension, std::string& native,
                              bool* asEnvironmentUser = nullptr) {
  const platform::unique_fd fd(internal::create_exclusive(
      native_path(directory), native_path(prefix), native_path(extension), 0600, native));
  if (!fd) {
    const win::DWORD code = win::set_last_error_from_errno();
    throw exceptions::error(static_cast<int>(code), "Unable to create file '{}'!", native);
  }
  try {
    // Built from the caller's own text so that the result joins back exactly.
    std::wstring path = directory;
    if (path.empty() || path.back() != L'/') path.push_back(L'/');
    path.append(wide_path(native.substr(native.find_last_of('/') + 1)));
    if (asEnvironmentUser != nullptr)
      *asEnvironmentUser = platform::reached_as_environment_user(native);
    return path;
  } catch (...) {
    ::unlink(native.c_str());
    throw;
  }
}

}  // namespace

std::wstring make_unique_file_name(const std::wstring& directory, std::wstring_view prefix,
                                   std::wstring_view extension) {
  std::string native;
  return make_unique_file(directory, prefix, extension, native);
}

temp_file make_temp_file(const std::wstring& directory, std::wstring_view prefix,
                         std::wstring_view extension) {
  std::string native;
  bool asEnvironmentUser = false;
  std::wstring path = make_unique_file(directory, prefix, extension, native, &asEnvironmentUser);
  return temp_file(std::move(path), std::move(native), asEnvironmentUser);
}

// ---- Files --------------------------------------------------------------------

bool delete_file(const std::wstring& path) {
  const std::string native = native_path(path);
  const platform::environment_reach reach(native);
  if (!reach.ok()) {
    win::set_last_error_from_errno();
    return false;
  }
  struct statx st {};
  if (!stat_path(native, false, st)) return false;
  if (S_ISDIR(st.stx_mode)) {
    win::set_last_error(win::ERROR_ACCESS_DENIED);
    return false;
  }
  // Unlinking needs no write permission on the file itself, so a read-only
  // file goes without touching its mode (which other hard links share).
  if (::unlink(native.c_str()) != 0) {
    win::set_last_error_from_errno();
    return false;
  }
  return true;
}

bool copy_file(const std::wstring& source, const std::wstring& target,
               const std::function<bool()>& stop) {
  return replace_with_copy(native_path(source), native_path(target), false, stop);
}

bool move_file(const std::wstring& source, const std::wstring& target) {
  const std::string from = native_path(source);
  const std::string to = native_path(target);
  struct statx st {};
  if (!stat_path(from, false, st)) return false;
  if (is_directory(to, false)) {
    win::set_last_error(win::ERROR_ACCESS_DENIED);
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) {
    win::set_last_error_from_errno();
    return false;
  }
  if (!S_ISREG(st.stx_mode)) {
    win::set_last_error(win::ERROR_NOT_SAME_DEVICE);
    return false;
  }
  if (!replace_with_copy(from, to, true)) return false;
  if (::unlink(from.c_str()) != 0) {
    win::set_last_error_from_errno();
    return false;
  }
  return true;
}

namespace {

// True when `native` names the file open in `handle`, not following a link.
bool names_open_file(const std::string& native, const file_handle& handle) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(handle.fd(), &open_file) == 0 && ::lstat(native.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

bool rename_by_handle(file_handle& handle, std::wstring_view new_name, bool replace_existing) {
  if (!handle.valid() || new_name.empty())
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER));
  const std::string old_native = native_path(handle.path());
  std::wstring target(new_name);
  if (target.find(L'/') == std::wstring::npos) {
    const std::size_t slash = handle.path().find_last_of(L'/');
    if (slash != std::wstring::npos) target = handle.path().substr(0, slash + 1) + target;
  }
  const std::string new_native = native_path(target);

  if (!names_open_file(old_native, handle)) {
    win::set_last_error(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (replace_existing) {
    if (::rename(old_native.c_str(), new_native.c_str()) != 0) {
      win::set_last_error_from_errno();
      return false;
    }
  } else if (::renameat2(AT_FDCWD, old_native.c_str(), AT_FDCWD, new_native.c_str(),
                         RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      win::set_last_error_from_errno();
      return false;
    }
    // A file system without RENAME_NOREPLACE: a hard link refuses an
    // existing target just as atomically.
    if (::link(old_native.c_str(), new_native.c_str()) != 0) {
      win::set_last_error_from_errno();
      return false;
    }
    ::unlink(old_native.c_str());
  }
  handle.set_path(std::move(target));
  return true;
}

bool exchange_by_handle(file_handle& a, file_handle& b) {
  if (!a.valid() || !b.valid())
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER));
  const std::string a_native = native_path(a.path());
  const std::string b_native = native_path(b.path());
  if (!names_open_file(a_native, a) || !names_open_file(b_native, b)) {
    win::set_last_error(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (::renameat2(AT_FDCWD, a_native.c_str(), AT_FDCWD, b_native.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS)
      win::set_last_error(win::ERROR_NOT_SUPPORTED);
    else
      win::set_last_error_from_errno();
    return false;
  }
  std::wstring path = a.path();
  a.set_path(b.path());
  b.set_path(std::move(path));
  return true;
}

std::uint64_t get_file_size(const std::wstring& path) {
  struct statx st {};
  if (!stat_path(native_path(path), true, st)) {
    throw exceptions::error(static_cast<int>(win::get_last_error()),
                            "Unable to get size of file '{}'!", path);
  }
  return S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
}

namespace {

std::int64_t seconds_of(std::uint64_t filetime) {
  const auto since_1970 = static_cast<std::int64_t>(filetime) -
                          static_cast<std::int64_t>(internal::unix_epoch_filetime);
  return since_1970 / 10'000'000;
}

std::uint64_t write_filetime(const std::wstring& path) {
  struct statx st {};
  if (!stat_path(native_path(path), true, st)) {
    throw exceptions::error(static_cast<int>(win::get_last_error()),
                            "Failed to get file write time '{}'", path);
  }
  return internal::filetime_of(st.stx_mtime);
}

}  // namespace

std::int64_t get_file_write_time(const std::wstring& path) {
  return seconds_of(write_filetime(path));
}

std::int64_t get_file_creation_time(const std::wstring& path) {
  struct statx st {};
  if (!stat_path(native_path(path), true, st)) {
    throw exceptions::error(static_cast<int>(win::get_last_error()),
                            "Failed to get file creation time");
  }
  return seconds_of(internal::filetime_of(internal::creation_timestamp(st)));
}

bool get_file_information(const file_handle& file, file_information& out) {
  struct statx st {};
  if (::statx(file.fd(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &st) != 0) {
    win::set_last_error_from_errno();
    return false;
  }
  out.attributes = internal::attributes_of(st, native_path(get_file_name(file.path())));
  out.creation_time = internal::filetime_of(internal::creation_timestamp(st));
  out.last_access_time = internal::filetime_of(st.stx_atime);
  out.last_write_time = internal::filetime_of(st.stx_mtime);
  out.size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
  out.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  out.inode = st.stx_ino;
  return true;
}

bool is_newer_file(const std::wstring& a, const std::wstring& b) {
  const std::uint64_t time_a = write_filetime(a);
  return time_a > write_filetime(b);
}

void set_file_content(const std::wstring& path, const void* data, std::size_t size) {
  const std::string native = native_path(path);
  create_directories(wide_path(parent_of(native)));

  mode_t mode = 0600;
  struct statx old {};
  if (stat_path(native, false, old) && S_ISREG(old.stx_mode)) mode = old.stx_mode & 0777;

  std::string temporary;
  const int fd = internal::create_exclusive(parent_of(native), ".vrl", "tmp", 0600, temporary);
  if (fd < 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "set_file_content '{}'", path);
  }
  file_handle file(fd, {});
  if (!platform::write_all(fd, data, size) || ::fchmod(fd, mode) != 0 || file.close() != 0) {
    const win::DWORD code = win::set_last_error_from_errno();
    ::unlink(temporary.c_str());
    throw exceptions::error(static_cast<int>(code), "set_file_content");
  }
  if (::rename(temporary.c_str(), native.c_str()) != 0) {
    const win::DWORD code = win::set_last_error_from_errno();
    ::unlink(temporary.c_str());
    throw exceptions::error(static_cast<int>(code), "set_file_content '{}'", path);
  }
}

std::vector<std::uint8_t> get_file_content(const file_handle& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "get_file_content: GetFileSizeEx");
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size >= (std::uint64_t{1} << 31)) {
    win::set_last_error(win::ERROR_FILE_TOO_LARGE);
    throw exceptions::error(static_cast<int>(win::ERROR_FILE_TOO_LARGE), "get_file_content");
  }
  std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
  const std::ptrdiff_t got = platform::read_at(file.fd(), 0, content.data(), content.size());
  if (got < 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "get_file_content: ReadFile");
  }
  content.resize(static_cast<std::size_t>(got));  // shorter when the file shrank
  return content;
}

temp_file::temp_file(std::wstring path) : path_(std::move(path)) {
  native_ = native_path(path_);
  asEnvironmentUser_ = platform::reached_as_environment_user(native_);
}

temp_file::temp_file(std::wstring path, std::string native, bool asEnvironmentUser) noexcept
    : path_(std::move(path)), native_(std::move(native)), asEnvironmentUser_(asEnvironmentUser) {}

temp_file::temp_file(temp_file&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::move(other.native_)),
      asEnvironmentUser_(other.asEnvironmentUser_) {
  other.path_.clear();
  other.native_.clear();
}

temp_file& temp_file::operator=(temp_file&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    native_ = std::move(other.native_);
    asEnvironmentUser_ = other.asEnvironmentUser_;
    other.path_.clear();
    other.native_.clear();
  }
  return *this;
}

void temp_file::remove() noexcept {
  if (path_.empty()) return;
  const win::DWORD saved = win::get_last_error();
  try {
    // Allocates only to take the environment user's rights (their groups).
    const platform::environment_reach reach(asEnvironmentUser_);
    // A directory is never deleted: unlink refuses it. A link goes itself.
    if (reach.ok()) ::unlink(native_.c_str());
  } catch (...) {
    // No memory to take the user's rights: the file stays.
  }
  path_.clear();
  native_.clear();
  win::set_last_error(saved);
}

}  // namespace vrl::files
