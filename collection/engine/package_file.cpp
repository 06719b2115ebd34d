#include "collection/engine/package_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <utility>

#include "collection/engine/generation_failure.h"
#include "core/exceptions.h"
#include "core/random.h"
#include "core/text/format.h"
#include "platform/error_messages.h"
#include "platform/last_error.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

constexpr std::string_view kPrefix = "CaddiwexPackage-";
constexpr std::string_view kSuffix = ".part";
// Names of 64 random bits collide by chance with nothing; a draw is lost
// only to a name someone else took or moved meanwhile.
constexpr int kDraws = 64;

platform::unique_fd duplicate(int fd) {
  return platform::unique_fd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool sameFile(int folder, const char* name, const struct stat& file) {
  struct stat st {};
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

std::uint32_t codeOf(int err) {
  return err == ENOSPC || err == EDQUOT ? win::ERROR_DISK_FULL : win::error_from_errno(err);
}

std::function<int(int fd)>& lockFault() {
  static auto* const fault = new std::function<int(int fd)>;
  return *fault;
}

// The exclusive lock of a new temporary package: 0, or the errno of why not.
int lockNew(int fd, const std::function<int(int fd)>& fault) {
  if (fault)
    if (const int err = fault(fd); err != 0) return err;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

}  // namespace

bool IsTemporaryPackageName(std::string_view name) noexcept {
  const std::string_view view = name;
  if (view.size() != kPrefix.size() + 16 + kSuffix.size() ||
      view.substr(0, kPrefix.size()) != kPrefix || view.substr(kPrefix.size() + 16) != kSuffix)
    return false;
  for (const char c : view.substr(kPrefix.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

PackageFile::PackageFile(const platform::unique_fd& folder, std::string finalName)
    : folder_(duplicate(folder.get())), finalName_(std::move(finalName)) {
  using sentence = platform::path_failure::sentence;
  if (!folder_) {
    const int err = folder ? errno : EBADF;
    const win::DWORD code = win::error_from_errno(err);
    win::set_last_error(code);
    throw generation_failure(static_cast<int>(code),
                             {sentence::package_folder_unusable, {}, {}, err});
  }
  // The final name is only ever given, never replaced: a package there
  // already would make the run's work end in nothing.
  struct stat taken {};
  if (::fstatat(folder_.get(), finalName_.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
    throw generation_failure(static_cast<int>(win::ERROR_FILE_EXISTS),
                             {sentence::package_exists, {}, finalName_, EEXIST});
  // What the user reads: the folder where it is now and the system's reason.
  const auto fail = [&](int err, sentence what) {
    platform::path_failure failure{
        what, files::native_path(platform::folder_path_of(folder_.get())), finalName_, err};
    errno = err;
    return generation_failure(static_cast<int>(win::set_last_error_from_errno()),
                              std::move(failure));
  };
  // Looked up before any file is made: its first use allocates.
  const std::function<int(int fd)>& fault = lockFault();
  for (int draw = 0; draw < kDraws; ++draw) {
    std::string name = vrl::format("{}{:016x}{}", kPrefix, random::next_u64(), kSuffix);
    platform::unique_fd file(::openat(folder_.get(), name.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                      0600));
    if (!file) {
      const int err = errno;
      if (err == EEXIST) continue;
      throw fail(err, sentence::create_package);
    }
    struct stat st {};
    if (const int refused = lockNew(file.get(), fault); refused != 0) {
      // Deleted at once: where locks fail, no later run could take its
      // lock to tell it from a live run's and clear it.
      if (::fstat(file.get(), &st) == 0 && sameFile(folder_.get(), name.c_str(), st))
        ::unlinkat(folder_.get(), name.c_str(), 0);
      // A run clearing dead packages holds it for a moment and deletes it.
      if (refused == EWOULDBLOCK) continue;
      throw fail(refused, sentence::lock_package);
    }
    // That run may have deleted the name before this one locked the file:
    // the file is kept only while it is still under its name.
    if (::fstat(file.get(), &st) != 0 || !sameFile(folder_.get(), name.c_str(), st)) continue;
    name_ = std::move(name);
    file_ = std::move(file);
    return;
  }
  const win::DWORD code = win::error_from_errno(EEXIST);
  win::set_last_error(code);
  throw generation_failure(static_cast<int>(code),
                           {sentence::package_names_taken, {}, finalName_, EEXIST});
}

PackageFile::~PackageFile() {
  if (!finished_) Discard();
}

files::file_handle PackageFile::Output(const std::wstring& label) const {
  return files::file_handle(duplicate(file_.get()).release(), label);
}

std::uint32_t PackageFile::Finish() {
  if (!file_ || finished_) return win::ERROR_INVALID_HANDLE;
  finishError_ = 0;
  std::uint32_t code = 0;
  int error = 0;
  struct stat st {};
  if (::fsync(file_.get()) != 0 || ::fstat(file_.get(), &st) != 0) {
    error = errno;
    code = codeOf(error);
  } else if (!sameFile(folder_.get(), name_.c_str(), st)) {
    // Whoever may write the folder moved it: what is under the name now is
    // not what the run wrote.
    code = win::ERROR_FILE_INVALID;
  } else if (::renameat2(folder_.get(), name_.c_str(), folder_.get(), finalName_.c_str(),
                         RENAME_NOREPLACE) != 0) {
    // File systems whose rename takes no flags still make links.
    if (errno != EINVAL && errno != ENOSYS) {
      error = errno;
      code = error == EEXIST ? win::ERROR_FILE_EXISTS : codeOf(error);
    } else if (::linkat(folder_.get(), name_.c_str(), folder_.get(), finalName_.c_str(), 0) != 0) {
      error = errno;
      code = error == EEXIST ? win::ERROR_FILE_EXISTS : codeOf(error);
      // FAT and exFAT (a USB stick) have neither: a plain rename, once the
      // final name is seen free.
      if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
        struct stat taken {};
        if (::fstatat(folder_.get(), finalName_.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
          error = EEXIST;
        else if (errno != ENOENT)
          error = errno;
        else if (::renameat(folder_.get(), name_.c_str(), folder_.get(), finalName_.c_str()) != 0)
          error = errno;
        else
          error = 0;
        code = error == 0 ? 0 : error == EEXIST ? win::ERROR_FILE_EXISTS : codeOf(error);
      }
    } else {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
    }
  }
  if (code != 0) {
    finishError_ = error;
    Discard();
    win::set_last_error(code);
    return code;
  }
  finished_ = true;
  // The new name lasts a power cut only once the folder is flushed too.
  ::fsync(folder_.get());
  return 0;
}

platform::path_failure PackageFile::Unwritten(int error) const {
  return {platform::path_failure::sentence::write_package,
          files::native_path(platform::folder_path_of(folder_.get())), finalName_, error};
}

std::optional<platform::held_file> PackageFile::Take() {
  if (!finished_ || !file_) return std::nullopt;
  // The holder needs memory: where it runs short, the package under its
  // final name would be no one's, and goes (through a folder of its own
  // here, as the holder takes the run's).
  struct stat st {};
  const bool known = ::fstat(file_.get(), &st) == 0;
  const platform::unique_fd folder = duplicate(folder_.get());
  try {
    return platform::held_file(std::move(folder_), finalName_, std::move(file_));
  } catch (...) {
    if (known && folder && sameFile(folder.get(), finalName_.c_str(), st))
      ::unlinkat(folder.get(), finalName_.c_str(), 0);
    throw;
  }
}

void PackageFile::Discard() noexcept {
  if (!file_ || finished_ || name_.empty()) return;
  struct stat st {};
  if (::fstat(file_.get(), &st) == 0 && sameFile(folder_.get(), name_.c_str(), st))
    ::unlinkat(folder_.get(), name_.c_str(), 0);
  name_.clear();
}

void SetPackageLockFaultForTesting(std::function<int(int fd)> fault) {
  lockFault() = std::move(fault);
}

void ClearDeadPackages(int folder) noexcept {
  // The copy shares its offset with `folder`, which nothing else reads.
  platform::unique_fd copy = duplicate(folder);
  DIR* dir = copy ? ::fdopendir(copy.get()) : nullptr;
  if (dir == nullptr) return;
  copy.release();  // the stream's now
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // The entry's own name: nothing here allocates.
    const char* const name = entry->d_name;
    if (!IsTemporaryPackageName(name)) continue;
    // Looked at before it is opened: no other user's file, no FIFO or
    // device is ever opened.
    struct stat seen {};
    if (::fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != ::geteuid())
      continue;
    const platform::unique_fd file(
        ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || st.st_dev != seen.st_dev ||
        st.st_ino != seen.st_ino)
      continue;
    // A live run holds its lock until its last descriptor closes.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (sameFile(folder, name, st)) ::unlinkat(folder, name, 0);
  }
  ::closedir(dir);
}

}  // namespace vrl::support_fwk
