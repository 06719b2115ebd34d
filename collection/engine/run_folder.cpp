#include "collection/engine/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/random.h"
#include "core/text/format.h"
#include "platform/last_error.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// A taken name costs one draw. Names of 64 random bits collide with nothing
// by chance, but whoever may write the package's folder can rename a new
// folder before it is opened, often many times in a row (the new name wakes
// them): the run gives up only after this many.
constexpr int kDraws = 256;
// The run makes no folders of its own in its folder; a tool it starts might.
constexpr int kDepth = 32;

[[noreturn]] void fail(int err, std::string_view what, const std::wstring& folder) {
  errno = err;
  throw exceptions::error(static_cast<int>(win::set_last_error_from_errno()), "{} '{}'", what,
                          files::native_path(folder));
}

std::wstring procPath(int fd) { return vrl::wformat(L"/proc/self/fd/{}", fd); }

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
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes what the directory open as `fd` holds, never following a link.
void empty(int fd, int depth) {
  for (const std::string& name : namesIn(fd)) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR || depth == 0) continue;
    const platform::unique_fd sub(
        ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    empty(sub.get(), depth - 1);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

RunFolder::RunFolder(const std::wstring& packagePath) {
  const std::size_t slash = packagePath.find_last_of(L'/');
  const std::wstring parent = slash == std::wstring::npos ? std::wstring(L".")
                              : slash == 0               ? std::wstring(L"/")
                                                         : packagePath.substr(0, slash);
  packageName_ =
      files::native_path(slash == std::wstring::npos ? packagePath : packagePath.substr(slash + 1));
  // The folder as the user named it, links included; only what is made in
  // it is guarded.
  parent_.reset(::open(files::native_path(parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      throw exceptions::error(static_cast<int>(win::ERROR_PATH_NOT_FOUND),
                              "The package's folder '{}' does not exist",
                              files::native_path(parent));
    fail(err, "Unable to open the package's folder", parent);
  }

  for (int draw = 0; draw < kDraws; ++draw) {
    std::string name = vrl::format("CaddiwexTmp-{:016x}", random::next_u64());
    if (::mkdirat(parent_.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      fail(errno, "Unable to create the run's folder in", parent);
    }
    // Whoever may write the package's folder may have swapped the new name
    // already: kept only when it is still an empty directory of ours.
    platform::unique_fd folder(
        ::openat(parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || ::fchmod(folder.get(), 0700) != 0 ||
        !namesIn(folder.get()).empty())
      continue;
    path_ = procPath(folder.get());
    // Without /proc the folder cannot be named through its descriptor.
    struct stat seen {};
    errno = 0;
    if (::stat(files::native_path(path_).c_str(), &seen) != 0 || seen.st_dev != st.st_dev ||
        seen.st_ino != st.st_ino) {
      const int err = errno != 0 ? errno : ENOENT;
      ::unlinkat(parent_.get(), name.c_str(), AT_REMOVEDIR);
      path_.clear();
      fail(err, "The run's folder cannot be reached through /proc/self/fd in", parent);
    }
    folder_ = std::move(folder);
    name_ = std::move(name);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    package_ = procPath(parent_.get()) + L"/" + files::wide_path(packageName_);
    return;
  }
  fail(EACCES, "Every name drawn for the run's folder was taken in", parent);
}

RunFolder::~RunFolder() { Remove(); }

bool RunFolder::DeletePackage() const {
  if (!parent_ || packageName_.empty()) {
    win::set_last_error(win::ERROR_INVALID_HANDLE);
    return false;
  }
  if (::unlinkat(parent_.get(), packageName_.c_str(), 0) != 0) {
    win::set_last_error_from_errno();
    return false;
  }
  return true;
}

void RunFolder::Remove() noexcept {
  if (!folder_) return;
  path_.clear();
  empty(folder_.get(), kDepth);
  // By its name only while that name is still this folder: what someone put
  // in its place is theirs.
  struct stat st {};
  if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_)
    ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  folder_.reset();
}

}  // namespace vrl::support_fwk
