/*
 * Holds a file through its descriptor and checks its name against the device and inode recorded
 * when the record is made. named() and remove() look up the name relative to the folder descriptor
 * without following links, so a renamed folder path does not matter. Paths under /proc/self/fd
 * resolve descriptors to names.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/held_file.h"
#include "platform/last_error.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::platform {

held_file::held_file(unique_fd folder, std::string name, unique_fd file)
    : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {
  struct stat st {};
  // If fstat fails, device and inode stay 0.
  if (file_ && ::fstat(file_.get(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  // Without /proc the folder is unknown: the name alone says that much.
  const std::wstring folderPath = folder_path_of(folder_.get());
  // An empty folder path leaves the bare name, and a root folder "/" gives "/name" without a
  // doubled slash.
  path_ = folderPath.empty() || folderPath == L"/"
              ? folderPath + unicode::path_to_wide(name_)
              : folderPath + L"/" + unicode::path_to_wide(name_);
}

std::uint64_t held_file::size() const {
  struct stat st {};
  return file_ && ::fstat(file_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool held_file::named() const {
  struct stat st {};
  // Also requires a regular file, so a link or directory placed under the name never matches.
  return file_ && folder_ &&
         ::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_;
}

bool held_file::remove() {
  // What someone put under the name is theirs to keep.
  if (!named()) {
    win::set_last_error(win::ERROR_FILE_INVALID);
    return false;
  }
  if (::unlinkat(folder_.get(), name_.c_str(), 0) != 0) {
    win::set_last_error_from_errno();
    return false;
  }
  return true;
}

std::optional<std::string> descriptor_path(int fd, int& error) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat held {
  }, named{};
  // Compares what /proc reaches against the open descriptor. If /proc is not mounted, or something
  // else is mounted over it, the check gives ENOENT and not the wrong object.
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    error = ENOENT;
    return std::nullopt;
  }
  error = 0;
  return path;
}

std::wstring folder_path_of(int fd) {
  if (fd < 0) return {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return {};
    // A result that fills the buffer may have been cut short, so the buffer doubles (256, 512,
    // ...) and readlink is tried again.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // Only a path the system can resolve again names the folder.
  if (target.empty() || target.front() != '/') return {};
  return unicode::path_to_wide(target);
}

}  // namespace vrl::platform
