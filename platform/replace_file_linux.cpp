#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "platform/file_lock.h"
#include "platform/gcc_restrict.h"
#include "platform/posix_io.h"
#include "platform/replace_file.h"

namespace vrl::platform {

namespace {

// The writer: the user whose rights the calling thread writes with (root
// reaching a folder of another user's environment writes as that user).
uid_t writer_uid() noexcept {
  // An invalid id changes nothing and answers the one in force.
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

}  // namespace

namespace {

// As many links as the kernel follows in one lookup.
constexpr std::size_t kMaxLinks = 40;

// The folder part of `path` ("." without a "/", "/" for a name right below
// the root) and its final name.
void split(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    // GCC 12 takes the inlined copy for an overlapping one (gcc_restrict.h).
    VRL_GCC12_RESTRICT_OFF
    folder = ".";
    VRL_GCC12_RESTRICT_ON
    name = path;
    return;
  }
  folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  name = path.substr(slash + 1);
}

constexpr std::size_t kRandomLetters = 6;

bool temporary_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kRandomLetters && name.starts_with(prefix) &&
         std::all_of(
             name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
             });
}

std::string random_letters() {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomLetters] = {};
  if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    // Without the random pool the names only need to differ: the exclusive
    // create catches a name in use.
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof(bytes); ++i)
      bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  std::string out;
  for (const unsigned char b : bytes) out.push_back(letters[b % (sizeof(letters) - 1)]);
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts the temporary file under `name` only where nothing is there (EEXIST).
bool put_in_place_exclusively(int folder, const std::string& temporary, const std::string& name) {
  if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename without replacing: a second link, then
  // the temporary name goes.
  if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0) return false;
  ::unlinkat(folder, temporary.c_str(), 0);
  return true;
}

}  // namespace

bool file_place::find(const std::string& path) {
  folder_.reset();
  name_.clear();
  link_owners_.clear();
  std::string folder_path, name;
  split(path, folder_path, name);
  unique_fd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  // Bounded also where a link keeps being swapped for something else.
  for (std::size_t looks = 0;; ++looks) {
    if (name.empty() || name == "." || name == "..") {
      errno = EISDIR;
      return false;
    }
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (link_owners_.size() == kMaxLinks || looks == 2 * kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    // The link is held while its owner and target are read, so that both
    // belong to the same link.
    unique_fd link(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link || ::fstat(link.get(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) continue;  // replaced meanwhile: look again
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) == target.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    target.resize(static_cast<std::size_t>(length));
    link_owners_.push_back(st.st_uid);
    std::string target_folder;
    split(target, target_folder, name);
    // A target with a folder part: relative to the link's folder, or from
    // the root (openat ignores the folder for an absolute path).
    if (target.find('/') != std::string::npos) {
      unique_fd next(
          ::openat(folder.get(), target_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next) return false;
      folder = std::move(next);
    }
  }
  // Readable where the folder allows it, so that it can be flushed and
  // listed; else held for lookups only.
  unique_fd readable(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  folder_ = readable ? std::move(readable) : std::move(folder);
  name_ = std::move(name);
  return true;
}

bool file_place::hold(int folder, std::string name) {
  folder_.reset();
  name_.clear();
  link_owners_.clear();
  unique_fd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!copy) return false;
  folder_ = std::move(copy);
  name_ = std::move(name);
  return true;
}

bool file_place::links_may_lead_to(uid_t owner) const noexcept {
  const uid_t self = writer_uid();
  return std::all_of(link_owners_.begin(), link_owners_.end(),
                     [&](uid_t link_owner) { return link_owner == self || link_owner == owner; });
}

bool file_place::holds(int fd) const noexcept {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(held, named);
}

bool file_place::folder_owner(uid_t& uid, gid_t& gid) const noexcept {
  struct stat st {};
  if (::fstat(folder_.get(), &st) != 0) return false;
  uid = st.st_uid;
  gid = st.st_gid;
  return true;
}

bool replace_file(int folder, const std::string& name, const replacement& content,
                  std::string_view temporary_prefix) {
  std::string temporary;
  unique_fd fd;
  for (int attempt = 0; !fd; ++attempt) {
    if (attempt == 100) {
      errno = EEXIST;
      return false;
    }
    temporary = std::string(temporary_prefix) + random_letters();
    fd.reset(::openat(folder, temporary.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    switch (
        lock_file_range(fd.get(), file_lock_kind::exclusive, std::chrono::steady_clock::now())) {
      case file_lock_result::locked:
      case file_lock_result::unsupported:
        break;
      case file_lock_result::timed_out:
      case file_lock_result::still_held:
      case file_lock_result::cancelled:
        // A cleaner took it for stale between its creation and this lock;
        // the cleaner removes it.
        fd.reset();
        continue;
      case file_lock_result::failed: {
        const int saved = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = saved;
        return false;
      }
    }
    // A cleaner may also have taken it, removed it and let go before the
    // lock: the name must still be this file.
    struct stat opened {
    }, named{};
    if (::fstat(fd.get(), &opened) != 0 ||
        ::fstatat(folder, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(opened, named))
      fd.reset();
  }
  const auto fail = [&] {
    const int saved = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    errno = saved;
    return false;
  };
  if (!write_all(fd.get(), content.bytes.data(), content.bytes.size())) return fail();
  if (content.owner) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail();
    if ((st.st_uid != content.owner->uid || st.st_gid != content.owner->gid) &&
        ::fchown(fd.get(), content.owner->uid, content.owner->gid) != 0)
      return fail();
  }
  // The mode after the owner: a change of owner clears the set-id bits.
  if (::fchmod(fd.get(), content.mode & 07777) != 0 || ::fsync(fd.get()) != 0) return fail();
  const bool placed = content.create_only
                          ? put_in_place_exclusively(folder, temporary, name)
                          : ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!placed) return fail();
  // The rename lasts through a power cut once the folder is flushed. A
  // folder held for lookups only cannot be (EBADF); the rename stands.
  ::fsync(folder);
  return true;  // closing the descriptor releases the new file's lock
}

void remove_stale_temporaries(int folder, std::string_view temporary_prefix) {
  unique_fd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return;
  listing.release();  // the stream's now
  while (const dirent* entry = ::readdir(dir)) {
    if (!temporary_name(entry->d_name, temporary_prefix)) continue;
    // Only the writer's own: in a shared folder (a settings file linked
    // into a sticky one) another user's file of that name is none of ours,
    // and root could remove it.
    struct stat named {};
    if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_uid != writer_uid())
      continue;
    const unique_fd held(open_regular_file_at(folder, entry->d_name, O_RDONLY, false));
    if (!held) continue;
    // A writer holds its temporary file's lock until it is done; once this
    // shared lock is taken, no writer can take it any more.
    if (lock_file_range(held.get(), file_lock_kind::shared, std::chrono::steady_clock::now()) !=
        file_lock_result::locked)
      continue;
    struct stat opened {};
    if (::fstat(held.get(), &opened) == 0 && opened.st_uid == writer_uid() &&
        ::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named))
      ::unlinkat(folder, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace vrl::platform
