// Directory walks (part of core/files/files.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/wildcard.h"
#include "core/internal/files_internal.h"
#include "core/process/environment.h"
#include "platform/environment_user.h"
#include "platform/last_error.h"
#include "platform/unique_fd.h"

namespace vrl::files {

namespace {

struct walk {
  std::wstring_view mask;
  const enum_callback& callback;
  bool recursive;
  bool skip_directories;
  std::wstring pattern;                           // for the error text: the top directory and mask
  const detail::unreadable_callback* unreadable;  // null: a sub-directory's failure throws
  // (device, inode) of each directory on the current path.
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  // The top directory is a folder of the environment's (see
  // platform/environment_user.h): every folder below it is opened with that
  // user's rights too.
  bool environment = false;
};

std::function<int(const std::wstring&)>& open_fault() {
  static std::function<int(const std::wstring&)> fault;
  return fault;
}

// openat, unless a test makes it fail; in a folder of the environment's
// with its user's rights. The descriptor, or minus the errno of why, taken
// at the failure: what runs after it (a name made for the report, an
// allocation that tried a mapping first) may leave another errno behind.
int open_directory(const walk& w, int parent, const char* name, int flags,
                   const std::wstring& path) {
  if (open_fault()) {
    if (const int err = open_fault()(path)) return -err;
  }
  const platform::environment_reach reach(w.environment);
  if (!reach.ok()) return -EPERM;
  const int fd = ::openat(parent, name, flags);
  if (fd >= 0) return fd;
  const int error = errno;
  reach.refused(native_path(path), error);
  return -error;
}

[[noreturn]] void fail(const walk& w, int err) {
  // A missing folder is "path not found", as the directory search says.
  const win::DWORD code = err == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::error_from_errno(err);
  win::set_last_error(code);
  throw exceptions::error(static_cast<int>(code), "Unable to enumerate directory '{}'!", w.pattern);
}

// The entry names of an open directory, sorted so that listings are stable.
std::vector<std::string> read_names(const walk& w, int fd) {
  platform::unique_fd copy(::dup(fd));
  DIR* dir = copy ? ::fdopendir(copy.get()) : nullptr;
  if (dir == nullptr) {
    const int err = errno;
    copy.reset();
    fail(w, err);
  }
  copy.release();  // the stream's now
  // Closed however the listing ends: a name that memory cannot take throws.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(dir, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  stream.reset();
  if (err != 0) fail(w, err);
  std::sort(names.begin(), names.end());
  return names;
}

find_data describe(const struct statx& st, const std::string& name) {
  find_data data;
  data.attributes = internal::attributes_of(st, name);
  data.creation_time = internal::filetime_of(internal::creation_timestamp(st));
  data.last_access_time = internal::filetime_of(st.stx_atime);
  data.last_write_time = internal::filetime_of(st.stx_mtime);
  if (S_ISREG(st.stx_mode)) {
    data.size_high = static_cast<std::uint32_t>(st.stx_size >> 32);
    data.size_low = static_cast<std::uint32_t>(st.stx_size);
  }
  data.name = wide_path(name);
  data.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  data.inode = st.stx_ino;
  return data;
}

std::wstring child_path(const std::wstring& directory, const std::wstring& name) {
  if (!directory.empty() && directory.back() == L'/') return directory + name;
  return directory + L"/" + name;
}

// Lists the directory open in `fd` (owned by the caller), named `directory`.
void list(walk& w, int fd, const std::wstring& directory) {
  for (const std::string& name : read_names(w, fd)) {
    struct statx st {};
    bool described = false;
    {
      const platform::environment_reach reach(w.environment);
      described =
          reach.ok() && ::statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                                STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
    }
    if (!described) continue;  // gone since it was listed
    const find_data data = describe(st, name);
    const bool is_directory = S_ISDIR(st.stx_mode);
    const bool matches =
        w.recursive ? match_spec(data.name, w.mask) : match_mask(data.name, w.mask);
    if (matches && !(is_directory && w.skip_directories)) w.callback(directory, data);
    if (!w.recursive || !is_directory) continue;

    const std::pair<dev_t, ino_t> id{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
    if (std::find(w.ancestors.begin(), w.ancestors.end(), id) != w.ancestors.end())
      continue;  // a loop through a bind mount: already being listed
    const std::wstring path = child_path(directory, data.name);
    const int sub =
        open_directory(w, fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, path);
    if (sub < 0) {
      if (w.unreadable == nullptr || !*w.unreadable) fail(w, -sub);
      (*w.unreadable)(path, win::error_from_errno(-sub));
      continue;
    }
    const platform::unique_fd guard(sub);
    w.ancestors.push_back(id);
    list(w, sub, path);
    w.ancestors.pop_back();
  }
}

}  // namespace

namespace detail {

void enum_directory_impl(const std::wstring& directory, std::wstring_view mask,
                         const enum_callback& callback, bool recursive, bool skip_directories) {
  enum_directory_impl(directory, mask, callback, recursive, skip_directories, {});
}

void enum_directory_impl(const std::wstring& directory, std::wstring_view mask,
                         const enum_callback& callback, bool recursive, bool skip_directories,
                         const unreadable_callback& unreadable) {
  walk w{mask,
         callback,
         recursive,
         skip_directories,
         child_path(directory, recursive ? std::wstring(L"*") : std::wstring(mask)),
         &unreadable,
         {},
         platform::reached_as_environment_user(native_path(directory))};
  const int fd = open_directory(w, AT_FDCWD, native_path(directory).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC, directory);
  if (fd < 0) fail(w, -fd);
  // Takes nothing that memory could refuse: the descriptor is closed however
  // the walk ends.
  const platform::unique_fd guard(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(w, errno);
  w.ancestors.emplace_back(info.st_dev, info.st_ino);
  list(w, fd, directory);
}

void set_open_directory_fault_ForTesting(std::function<int(const std::wstring& path)> fault) {
  open_fault() = std::move(fault);
}

}  // namespace detail

std::vector<std::wstring> enum_directory(const std::wstring& directory, std::wstring_view mask,
                                         bool recursive, bool skip_directories) {
  std::vector<std::wstring> paths;
  try {
    detail::enum_directory_impl(
        directory, mask,
        [&](const std::wstring& dir, const find_data& entry) {
          paths.push_back(join_path(dir, entry.name));
        },
        recursive, skip_directories);
  } catch (const exceptions::error&) {
  }
  return paths;
}

namespace {

bool ends_with(const std::wstring& text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         std::wstring_view(text).substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<FileEntry> enum_directory_detailed(std::wstring directory, std::wstring_view mask,
                                               bool recursive, bool skip_directories,
                                               const detail::unreadable_callback& unreadable,
                                               const std::function<bool()>& stop) {
  std::vector<FileEntry> entries;
  if (directory.empty()) return entries;
  if (directory.size() > 1 && directory.back() == L'/') directory.pop_back();
  const auto stop_if_asked = [&] {
    if (!stop || !stop()) return;
    win::set_last_error(win::ERROR_OPERATION_ABORTED);
    throw exceptions::error(static_cast<int>(win::ERROR_OPERATION_ABORTED),
                            "Listing of directory '{}' stopped", directory);
  };
  detail::enum_directory_impl(
      directory, mask,
      [&](const std::wstring& dir, const find_data& data) {
        stop_if_asked();
        FileEntry entry;
        entry.path = join_path(dir, data.name);
        entry.attributes = data.attributes;
        entry.device = data.device;
        entry.inode = data.inode;
        try {
          entry.size = get_file_size(entry.path);
        } catch (const exceptions::error&) {
        }
        // The extension test is exact: ".DLL" is not read.
        if (ends_with(entry.path, L".dll") || ends_with(entry.path, L".exe") ||
            ends_with(entry.path, L".sys")) {
          try {
            entry.version = get_file_version(entry.path, stop);
          } catch (const exceptions::error&) {
          }
          try {
            entry.platform = environment::get_image_platform(entry.path);
          } catch (const exceptions::error&) {
          }
        }
        entries.push_back(std::move(entry));
      },
      recursive, skip_directories, unreadable);
  // A stop during the last entry's version read.
  stop_if_asked();
  return entries;
}

std::int64_t get_directory_size(const std::wstring& directory, std::wstring_view mask,
                                bool recursive) {
  std::uint64_t total = 0;
  detail::enum_directory_impl(
      directory, mask,
      [&](const std::wstring&, const find_data& entry) {
        total = std::min<std::uint64_t>(total + std::min<std::uint64_t>(entry.size(), INT64_MAX),
                                        INT64_MAX);
      },
      recursive, true);
  return static_cast<std::int64_t>(total);
}

}  // namespace vrl::files
