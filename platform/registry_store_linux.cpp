// The file store of the registry (see registry_backend.h for the layout).
//
// How the promises are kept:
// - Atomic values: a key's ".values" is written to ".values.new", synced
//   and renamed over the old one; readers open whichever is there.
// - Atomic keys: a new key is built as ".newkey" (its value file holds its
//   name) and renamed into place; a volatile key is built in the volatile
//   folder and then linked, so it appears whole or not at all. A deleted
//   key is first renamed to a hidden ".deleting-*" entry (or its link is
//   removed), so it disappears at once, then removed.
// - Writers of every process and thread serialise on the hive's lock file
//   (flock) behind a mutex; readers take no lock.
// - Handles hold a descriptor of their key's directory: a key deleted
//   meanwhile has no links left, which every operation checks
//   (ERROR_KEY_DELETED).
// - Entries starting with "." are the store's own; every open uses
//   O_NOFOLLOW, and the only links followed are volatile links whose target
//   is exactly <volatile hive folder>/<32 hex digits>.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/environment_user.h"
#include "platform/host_paths.h"
#include "platform/posix_io.h"
#include "platform/program_variables.h"
#include "platform/registry_backend.h"
#include "platform/registry_format.h"
#include "platform/unique_fd.h"

namespace vrl::registry_store {
namespace {

using namespace win;  // the Win32 status codes

constexpr const char* values_file = ".values";
constexpr const char* values_temp = ".values.new";
constexpr const char* new_key_temp = ".newkey";
constexpr std::string_view deleting_prefix = ".deleting-";

// ---- POSIX helpers -----------------------------------------------------------

using platform::unique_fd;

LSTATUS io_status(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

LSTATUS last_io_status() { return io_status(errno); }

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

unique_fd open_dir_at(int dir, const char* name) {
  return unique_fd(::openat(dir, name, dir_flags));
}

// A fresh open file description of the same directory (readdir keeps its
// position in it, so listings never share one).
unique_fd reopen_dir(int dir) { return unique_fd(::openat(dir, ".", dir_flags)); }

bool is_deleted(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) != 0 || st.st_nlink == 0;
}

// Reads the regular file `name` of `dir`: all of it (ERROR_REGISTRY_CORRUPT
// when it is larger than `limit`), or with `prefix_only` its first `limit`
// bytes. `keep` receives the open descriptor.
LSTATUS read_file_at(int dir, const char* name, std::size_t limit, bool prefix_only,
                     std::string& out, unique_fd* keep = nullptr) {
  unique_fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? ERROR_REGISTRY_CORRUPT : last_io_status();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_io_status();
  if (!S_ISREG(st.st_mode)) return ERROR_REGISTRY_CORRUPT;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > limit && !prefix_only) return ERROR_REGISTRY_CORRUPT;
  out.resize(std::min(size, limit));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_io_status();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  if (keep) *keep = std::move(fd);
  return ERROR_SUCCESS;
}

struct dir_entry {
  std::string name;
  unsigned char type;
};

// The entries of `dir` except "." and "..".
LSTATUS list_dir(int dir, std::vector<dir_entry>& out) {
  out.clear();
  unique_fd fd = reopen_dir(dir);
  if (!fd) return last_io_status();
  DIR* d = ::fdopendir(fd.get());
  if (!d) return last_io_status();
  fd.release();  // the DIR owns it now
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  const int err = errno;
  ::closedir(d);
  return err ? io_status(err) : ERROR_SUCCESS;
}

LSTATUS make_dirs(const std::string& path, mode_t mode) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return last_io_status();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_io_status();
  return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

std::string random_id() {
  std::array<unsigned char, 16> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // No entropy source: unique within the lock holder is all that matters.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t a = static_cast<std::uint64_t>(::getpid()) << 32 | counter++;
    const auto b =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(a >> (8 * i));
      bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string hidden_name(std::string_view prefix) { return std::string(prefix) + random_id(); }

// ---- hives and keys ------------------------------------------------------------

class file_key;

struct hive_state {
  hive id = hive::local_machine;
  bool has_storage = false;
  std::string dir;
  std::string volatile_dir;
  mode_t dir_mode = 0755;
  mode_t file_mode = 0644;

  std::mutex write_mu;  // writers of this process, before the lock file
  std::mutex root_mu;
  std::shared_ptr<const file_key> root;
};

// Whether root reaches the hive with the rights of the user whose
// environment named its folders (the user's own hive, or a store the
// environment moved): see platform/environment_user.h.
bool environments(const hive_state& h) {
  return h.has_storage && (platform::reached_as_environment_user(h.dir) ||
                           platform::reached_as_environment_user(h.volatile_dir));
}

// Whether entry `name` of `dir` is a link to a volatile key of `h`; its
// target path then goes to `target`.
bool volatile_link(const hive_state& h, int dir, const char* name, std::string* target) {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
  const std::string_view text(buf.data(), static_cast<std::size_t>(n));
  const std::string prefix = h.volatile_dir + "/";
  if (text.size() != prefix.size() + 32 || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (target) target->assign(text);
  return true;
}

struct listing_stamp {
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  nlink_t links = 0;
  off_t size = 0;
  std::uint64_t generation = 0;

  bool operator==(const listing_stamp& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && links == o.links &&
           size == o.size && generation == o.generation;
  }
};

class file_key final : public key_object {
 public:
  file_key(hive_state& home, std::vector<std::wstring> path, bool is_volatile, unique_fd dir)
      : key_object(home.id, std::move(path), is_volatile), home_(home), dir_(std::move(dir)) {}

  hive_state& home() const { return home_; }
  // -1 for a hive whose folder does not exist yet, and for HKU and HKCC.
  int dir() const { return dir_.get(); }

  // Caches, validated on every use.
  mutable std::mutex cache_mu;
  mutable unique_fd values_fd;  // keeps the cached file's inode from reuse
  mutable std::shared_ptr<const value_list> values;
  mutable std::shared_ptr<const std::vector<std::wstring>> subkeys;
  mutable listing_stamp subkeys_stamp;

 private:
  hive_state& home_;
  unique_fd dir_;
};

const file_key* as_file_key(const key_ref& key) { return dynamic_cast<const file_key*>(key.get()); }

std::vector<std::wstring> joined(const std::vector<std::wstring>& base,
                                 std::span<const std::wstring> more) {
  std::vector<std::wstring> out(base);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Holds the hive's write lock: the process mutex, then the lock file.
class write_lock {
 public:
  LSTATUS acquire(hive_state& h) {
    lock_ = std::unique_lock(h.write_mu);
    fd_.reset(
        ::open((h.dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, h.file_mode));
    if (!fd_) return last_io_status();
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return last_io_status();
    }
    return ERROR_SUCCESS;
  }
  ~write_lock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  std::unique_lock<std::mutex> lock_;
  unique_fd fd_;
};

// Opens the key of entry `entry` of `dir` (volatile when `dir` is): a
// sub-directory, or in a non-volatile directory a volatile link.
LSTATUS open_entry(const hive_state& h, int dir, bool dir_volatile, const std::string& entry,
                   unique_fd& child, bool& child_volatile) {
  unique_fd fd = open_dir_at(dir, entry.c_str());
  child_volatile = dir_volatile;
  if (!fd && (errno == ELOOP || errno == ENOTDIR) && !dir_volatile) {
    std::string target;
    if (!volatile_link(h, dir, entry.c_str(), &target)) return ERROR_FILE_NOT_FOUND;
    fd.reset(::open(target.c_str(), dir_flags));
    if (!fd) return last_io_status();  // ENOENT: gone with the reboot
    child_volatile = true;
  } else if (!fd) {
    return errno == ELOOP ? ERROR_FILE_NOT_FOUND : last_io_status();
  }
  child = std::move(fd);
  return ERROR_SUCCESS;
}

// The name stored in a key's value file, when it belongs to `entry`.
bool stored_name(int key_dir, const std::string& entry, std::wstring& name) {
  std::string head;
  return read_file_at(key_dir, values_file, key_name_prefix_size, true, head) == ERROR_SUCCESS &&
         parse_key_name(head, name) && !name.empty() && escape_key_name(name) == entry;
}

// One step down: the key `name` in directory `dir`. A shortened entry must
// hold a name equal to `name`.
LSTATUS step(const hive_state& h, int dir, bool dir_volatile, const std::wstring& name,
             unique_fd& child, bool& child_volatile) {
  const std::string entry = escape_key_name(name);
  unique_fd fd;
  if (const LSTATUS status = open_entry(h, dir, dir_volatile, entry, fd, child_volatile);
      status != ERROR_SUCCESS) {
    return status;
  }
  std::wstring stored;
  if (is_shortened_entry(entry) &&
      (!stored_name(fd.get(), entry, stored) || !names_equal(stored, name))) {
    return ERROR_FILE_NOT_FOUND;
  }
  child = std::move(fd);
  return ERROR_SUCCESS;
}

// Walks `path` down from `start`. `parent` receives the directory of the
// last step (empty for an empty path).
LSTATUS walk(const hive_state& h, int start, bool start_volatile,
             std::span<const std::wstring> path, unique_fd& out, bool& out_volatile,
             unique_fd* parent) {
  unique_fd cur = reopen_dir(start);
  if (!cur) return last_io_status();
  bool vol = start_volatile;
  for (const std::wstring& name : path) {
    unique_fd child;
    bool child_volatile = false;
    if (const LSTATUS status = step(h, cur.get(), vol, name, child, child_volatile);
        status != ERROR_SUCCESS) {
      return status;
    }
    if (parent) *parent = std::move(cur);
    cur = std::move(child);
    vol = child_volatile;
  }
  out = std::move(cur);
  out_volatile = vol;
  return ERROR_SUCCESS;
}

// What the file system lets this process do with the key's directory.
LSTATUS check_rights(int dir, int parent, REGSAM rights) {
  int mode = 0;
  if (rights & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | READ_CONTROL)) {
    mode |= R_OK | X_OK;
  }
  if (rights & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | WRITE_DAC | WRITE_OWNER)) {
    mode |= W_OK | X_OK;
  }
  if (mode && ::faccessat(dir, ".", mode, AT_EACCESS) != 0) return last_io_status();
  if (rights & DELETE) {
    if (parent < 0) return ERROR_ACCESS_DENIED;  // a hive
    if (::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0) return last_io_status();
  }
  return ERROR_SUCCESS;
}

std::atomic<std::size_t> g_crash_after{SIZE_MAX};
std::atomic<std::uint64_t> g_value_files_written{0};

// Writes the value file of the key in `dir` whole, or leaves the old one.
LSTATUS write_record(const hive_state& h, int dir, const key_record& record) {
  const std::string bytes = serialize_key_record(record);
  if (bytes.size() > max_values_file_size) return ERROR_INVALID_PARAMETER;
  if (::unlinkat(dir, values_temp, 0) != 0 && errno != ENOENT) return last_io_status();
  unique_fd fd(::openat(dir, values_temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        h.file_mode));
  if (!fd) return last_io_status();
  if (const std::size_t crash = g_crash_after.load(); crash < bytes.size()) {
    platform::write_all(fd.get(), bytes.data(), crash);
    ::_exit(86);
  }
  if (!platform::write_all(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0) {
    const LSTATUS status = last_io_status();
    ::unlinkat(dir, values_temp, 0);
    return status;
  }
  if (fd.close() != 0 || ::renameat(dir, values_temp, dir, values_file) != 0) {
    const LSTATUS status = last_io_status();
    ::unlinkat(dir, values_temp, 0);
    return status;
  }
  g_value_files_written.fetch_add(1, std::memory_order_relaxed);
  return ERROR_SUCCESS;
}

// Removes entry `name` of `dir` with everything below it. A volatile link
// (followed only where `follow_links`, that is outside the volatile
// folder) takes its target with it. Goes on past failures and answers the
// first one.
LSTATUS remove_tree_at(const hive_state& h, int dir, const std::string& name, bool follow_links) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ERROR_SUCCESS : last_io_status();
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    const bool ours = follow_links && volatile_link(h, dir, name.c_str(), &target);
    if (::unlinkat(dir, name.c_str(), 0) != 0) return last_io_status();
    if (!ours) return ERROR_SUCCESS;
    unique_fd volatile_dir(::open(h.volatile_dir.c_str(), dir_flags));
    if (!volatile_dir) return errno == ENOENT ? ERROR_SUCCESS : last_io_status();
    return remove_tree_at(h, volatile_dir.get(), target.substr(h.volatile_dir.size() + 1), false);
  }
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(dir, name.c_str(), 0) == 0 ? ERROR_SUCCESS : last_io_status();
  }
  LSTATUS first = ERROR_SUCCESS;
  {
    unique_fd sub = open_dir_at(dir, name.c_str());
    if (!sub) return last_io_status();
    std::vector<dir_entry> entries;
    first = list_dir(sub.get(), entries);
    for (const dir_entry& e : entries) {
      const LSTATUS status = remove_tree_at(h, sub.get(), e.name, follow_links);
      if (first == ERROR_SUCCESS) first = status;
    }
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && first == ERROR_SUCCESS) {
    first = last_io_status();
  }
  return first;
}

// Removes what a crashed writer may have left in `dir`: a half-built key and
// keys that were being deleted.
void sweep_leftovers(const hive_state& h, int dir, bool dir_volatile) {
  std::vector<dir_entry> entries;
  if (list_dir(dir, entries) != ERROR_SUCCESS) return;
  for (const dir_entry& e : entries) {
    if (e.name == new_key_temp || e.name.starts_with(deleting_prefix)) {
      remove_tree_at(h, dir, e.name, !dir_volatile);
    }
  }
}

// The entries of `dir` that are keys: canonical sub-directories and, in a
// non-volatile directory, volatile links whose key still exists.
LSTATUS key_entries(const hive_state& h, int dir, bool dir_volatile,
                    std::vector<std::string>& out) {
  out.clear();
  std::vector<dir_entry> entries;
  if (const LSTATUS status = list_dir(dir, entries); status != ERROR_SUCCESS) return status;
  for (dir_entry& e : entries) {
    if (e.name.front() == '.') continue;
    if (!is_shortened_entry(e.name) && escape_key_name(entry_display_name(e.name)) != e.name) {
      continue;  // not a name this store writes
    }
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    std::string target;
    struct stat st {};
    if (type == DT_DIR ||
        (type == DT_LNK && !dir_volatile && volatile_link(h, dir, e.name.c_str(), &target) &&
         ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      out.push_back(std::move(e.name));
    }
  }
  return ERROR_SUCCESS;
}

int rename_noreplace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: the hive lock keeps `to` free.
  return ::renameat(dir, from, dir, to);
}

// Builds a key named `name` holding `values` as ".newkey" in `dir` and
// renames it to `entry`.
LSTATUS build_key_dir(const hive_state& h, int dir, const std::string& entry,
                      const std::wstring& name, std::span<const value_entry> values) {
  remove_tree_at(h, dir, new_key_temp, false);
  if (::mkdirat(dir, new_key_temp, h.dir_mode) != 0) return last_io_status();
  LSTATUS status = ERROR_SUCCESS;
  if (unique_fd fd = open_dir_at(dir, new_key_temp); !fd) {
    status = last_io_status();
  } else {
    key_record record{name, {}};
    for (const value_entry& v : values) record.values.push_back({v.name, v.type, v.data});
    status = write_record(h, fd.get(), record);
  }
  if (status == ERROR_SUCCESS && rename_noreplace(dir, new_key_temp, entry.c_str()) != 0) {
    status = (errno == EEXIST || errno == ENOTEMPTY) ? ERROR_ALREADY_EXISTS : last_io_status();
  }
  if (status != ERROR_SUCCESS) remove_tree_at(h, dir, new_key_temp, false);
  return status;
}

// Creates the missing key `name`, holding `values`, in `parent`. A volatile
// key below a non-volatile one is built in the volatile folder and then
// linked.
LSTATUS make_key(const hive_state& h, int parent, bool parent_volatile, bool make_volatile,
                 const std::wstring& name, std::span<const value_entry> values, unique_fd& child,
                 bool& child_volatile) {
  const std::string entry = escape_key_name(name);
  struct stat st {};
  if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_REGISTRY_CORRUPT;
    }
    // A link whose key went with a reboot, or that is not ours.
    if (::unlinkat(parent, entry.c_str(), 0) != 0) return last_io_status();
  }
  if (parent_volatile || !make_volatile) {
    if (const LSTATUS status = build_key_dir(h, parent, entry, name, values);
        status != ERROR_SUCCESS) {
      return status;
    }
    child = open_dir_at(parent, entry.c_str());
    child_volatile = parent_volatile;
    return child ? ERROR_SUCCESS : last_io_status();
  }
  if (const LSTATUS status = make_dirs(h.volatile_dir, h.dir_mode); status != ERROR_SUCCESS) {
    return status;
  }
  unique_fd volatile_dir(::open(h.volatile_dir.c_str(), dir_flags));
  if (!volatile_dir) return last_io_status();
  const std::string id = random_id();
  if (const LSTATUS status = build_key_dir(h, volatile_dir.get(), id, name, values);
      status != ERROR_SUCCESS) {
    return status;
  }
  const std::string target = h.volatile_dir + "/" + id;
  if (::symlinkat(target.c_str(), parent, entry.c_str()) != 0) {
    const LSTATUS status = last_io_status();
    remove_tree_at(h, volatile_dir.get(), id, false);
    return status;
  }
  child = open_dir_at(volatile_dir.get(), id.c_str());
  child_volatile = true;
  return child ? ERROR_SUCCESS : last_io_status();
}

// Makes the key at `entry` of `parent` disappear at once, then removes it.
LSTATUS remove_key_entry(const hive_state& h, int parent, bool parent_volatile,
                         const std::string& entry) {
  struct stat st {};
  if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_io_status();
  if (S_ISLNK(st.st_mode)) return remove_tree_at(h, parent, entry, !parent_volatile);
  const std::string hidden = hidden_name(deleting_prefix);
  if (::renameat(parent, entry.c_str(), parent, hidden.c_str()) != 0) return last_io_status();
  // The key is gone; what cannot be removed now is swept later.
  remove_tree_at(h, parent, hidden, !parent_volatile);
  return ERROR_SUCCESS;
}

bool same_inode(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// ---- change notification ------------------------------------------------------

// Watches one key's directory and, for a sub-tree, each key directory below
// it (following volatile links). Directories are reached again through the
// chain of entries from the top, so only the top keeps a descriptor.
class inotify_watch final : public key_watch {
 public:
  inotify_watch(std::shared_ptr<const hive_state> home, bool subtree, DWORD filter)
      : home_ptr_(std::move(home)), home_(*home_ptr_), subtree_(subtree), filter_(filter) {}

  LSTATUS start(int dir, bool is_volatile) {
    ino_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    top_dir_ = reopen_dir(dir);
    if (!ino_ || !wake_ || !top_dir_) return last_io_status();
    return add(top_dir_.get(), -1, {}, is_volatile, &top_);
  }

  watch_result wait(std::chrono::milliseconds timeout) override {
    if (top_gone_ && gone_reported_) {
      status_ = ERROR_KEY_DELETED;
      return watch_result::failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int ms = -1;
      if (timeout.count() >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {ino_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status_ = last_io_status();
        return watch_result::failed;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        return watch_result::interrupted;
      }
      if (fds[1].revents & POLLIN) {
        bool changed = false;
        LSTATUS drained = ERROR_SUCCESS;
        {
          // New keys are opened to be watched too.
          const platform::environment_reach reach(environments(home_));
          drained = reach.ok() ? drain(changed) : ERROR_ACCESS_DENIED;
        }
        if (const LSTATUS status = drained; status != ERROR_SUCCESS) {
          status_ = status;
          return watch_result::failed;
        }
        if (changed) {
          gone_reported_ = top_gone_;
          return watch_result::changed;
        }
        continue;
      }
      if (n == 0) return watch_result::timed_out;
    }
  }

  void interrupt() noexcept override {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  LSTATUS status() const noexcept override { return status_; }

 private:
  static constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

  struct node {
    int parent = -1;
    std::string entry;
    bool is_volatile = false;
    std::map<std::string, int> children;
  };

  // Watches `dir` and, for a sub-tree, the keys below it. With `set_meanwhile`
  // the keys are new ones that appeared after the watch began: a key is
  // built without values, so any value it holds once its watch is in place
  // was set before the watch could see it, and counts as a change.
  LSTATUS add(int dir, int parent, const std::string& entry, bool is_volatile, int* out,
              bool* set_meanwhile = nullptr) {
    const std::string path = "/proc/self/fd/" + std::to_string(dir);
    const int wd = ::inotify_add_watch(ino_.get(), path.c_str(), mask);
    if (wd < 0) return errno == ENOSPC ? ERROR_NOT_ENOUGH_QUOTA : last_io_status();
    if (out) *out = wd;
    if (!nodes_.emplace(wd, node{parent, entry, is_volatile, {}}).second) return ERROR_SUCCESS;
    if (parent >= 0) nodes_[parent].children[entry] = wd;
    if (set_meanwhile && !*set_meanwhile && (filter_ & REG_NOTIFY_CHANGE_LAST_SET) &&
        has_values(dir)) {
      *set_meanwhile = true;
    }
    if (subtree_) add_children(dir, wd, is_volatile, set_meanwhile);
    return ERROR_SUCCESS;
  }

  // Best effort: a key that vanishes meanwhile is simply not watched.
  void add_children(int dir, int wd, bool is_volatile, bool* set_meanwhile = nullptr) {
    std::vector<std::string> entries;
    if (key_entries(home_, dir, is_volatile, entries) != ERROR_SUCCESS) return;
    for (const std::string& e : entries) {
      unique_fd child;
      bool child_volatile = false;
      if (open_entry(home_, dir, is_volatile, e, child, child_volatile) == ERROR_SUCCESS) {
        add(child.get(), wd, e, child_volatile, nullptr, set_meanwhile);
      }
    }
  }

  // A value file that cannot be read counts as holding values: better a
  // change too many than one lost.
  static bool has_values(int dir) {
    std::string bytes;
    const LSTATUS status = read_file_at(dir, values_file, max_values_file_size, false, bytes);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    key_record record;
    return status != ERROR_SUCCESS || !parse_key_record(bytes, record) || !record.values.empty();
  }

  LSTATUS open_node(int wd, unique_fd& out) {
    std::vector<const node*> chain;
    for (int cur = wd; cur != top_; cur = nodes_.at(cur).parent) chain.push_back(&nodes_.at(cur));
    unique_fd dir = reopen_dir(top_dir_.get());
    if (!dir) return last_io_status();
    bool is_volatile = nodes_.at(top_).is_volatile;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      unique_fd child;
      if (const LSTATUS status =
              open_entry(home_, dir.get(), is_volatile, (*it)->entry, child, is_volatile);
          status != ERROR_SUCCESS) {
        return status;
      }
      dir = std::move(child);
    }
    out = std::move(dir);
    return ERROR_SUCCESS;
  }

  void drop(int wd) {
    const auto it = nodes_.find(wd);
    if (it == nodes_.end()) return;
    const node gone = std::move(it->second);
    nodes_.erase(it);
    ::inotify_rm_watch(ino_.get(), wd);
    for (const auto& [name, child] : gone.children) drop(child);
    if (const auto p = nodes_.find(gone.parent); p != nodes_.end())
      p->second.children.erase(gone.entry);
  }

  void rescan() {
    const auto children = nodes_.at(top_).children;
    for (const auto& [name, child] : children) drop(child);
    if (subtree_) add_children(top_dir_.get(), top_, nodes_.at(top_).is_volatile);
  }

  // Whether one event is a change the filter asks for.
  bool handle(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      if (!top_gone_) rescan();
      return true;
    }
    if (top_gone_) return false;
    const auto it = nodes_.find(e.wd);
    if (it == nodes_.end()) return false;
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      if (e.wd == top_) {
        top_gone_ = true;
        return true;
      }
      drop(e.wd);
      return false;
    }
    if (e.len == 0) return false;
    const std::string name(e.name);
    if (name == values_file) {
      return (filter_ & REG_NOTIFY_CHANGE_LAST_SET) &&
             (e.mask & (IN_MOVED_TO | IN_CREATE | IN_DELETE));
    }
    if (name.empty() || name.front() == '.') return false;
    if (e.mask & (IN_MOVED_FROM | IN_DELETE)) {
      if (const auto c = it->second.children.find(name); c != it->second.children.end()) {
        drop(c->second);
      }
      return (filter_ & REG_NOTIFY_CHANGE_NAME) != 0;
    }
    if (e.mask & (IN_MOVED_TO | IN_CREATE)) {
      unique_fd dir, child;
      bool child_volatile = false;
      bool set_meanwhile = false;
      if (subtree_ && open_node(e.wd, dir) == ERROR_SUCCESS &&
          open_entry(home_, dir.get(), nodes_.at(e.wd).is_volatile, name, child, child_volatile) ==
              ERROR_SUCCESS) {
        add(child.get(), e.wd, name, child_volatile, nullptr, &set_meanwhile);
      }
      return (filter_ & REG_NOTIFY_CHANGE_NAME) != 0 || set_meanwhile;
    }
    return false;
  }

  LSTATUS drain(bool& changed) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(ino_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN ? ERROR_SUCCESS : last_io_status();
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (handle(*e)) changed = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  const std::shared_ptr<const hive_state> home_ptr_;  // outlives the store if need be
  const hive_state& home_;
  const bool subtree_;
  const DWORD filter_;
  unique_fd ino_;
  unique_fd wake_;
  unique_fd top_dir_;
  int top_ = -1;
  bool top_gone_ = false;
  bool gone_reported_ = false;
  LSTATUS status_ = ERROR_SUCCESS;
  std::unordered_map<int, node> nodes_;
};

// ---- the store ------------------------------------------------------------------

// Links to volatile keys hold absolute paths, checked letter by letter: the
// folders must be spelled one way whatever the environment gave.
std::string absolute_path(const std::string& path) {
  std::error_code ignored;
  std::string out = std::filesystem::absolute(path, ignored).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

const std::shared_ptr<const value_list>& no_values() {
  static const auto* empty = new std::shared_ptr<const value_list>(std::make_shared<value_list>());
  return *empty;
}

const std::shared_ptr<const std::vector<std::wstring>>& no_names() {
  static const auto* empty = new std::shared_ptr<const std::vector<std::wstring>>(
      std::make_shared<std::vector<std::wstring>>());
  return *empty;
}

bool environments(const key_ref& key) {
  const file_key* k = as_file_key(key);
  return k != nullptr && environments(k->home());
}

class file_backend final : public backend {
 public:
  explicit file_backend(const store_paths& paths) {
    const auto make = [&](hive id, const std::string& base, const std::string& volatile_base,
                          const char* folder, bool is_private) {
      auto h = std::make_shared<hive_state>();
      h->id = id;
      h->has_storage = true;
      h->dir = absolute_path(base + "/" + folder);
      h->volatile_dir = absolute_path(volatile_base + "/" + folder);
      h->dir_mode = is_private ? 0700 : 0755;
      h->file_mode = is_private ? 0600 : 0644;
      hives_[static_cast<std::size_t>(id)] = std::move(h);
    };
    make(hive::classes_root, paths.machine, paths.volatile_machine, "HKCR", false);
    make(hive::current_user, paths.user, paths.volatile_user, "HKCU", true);
    make(hive::local_machine, paths.machine, paths.volatile_machine, "HKLM", false);
    for (hive id : {hive::users, hive::current_config}) {
      auto h = std::make_shared<hive_state>();
      h->id = id;
      hives_[static_cast<std::size_t>(id)] = std::move(h);
    }
  }

  LSTATUS open_root(hive root, key_ref& out) override {
    const auto index = static_cast<std::size_t>(root);
    if (index >= hives_.size() || !hives_[index]) return ERROR_INVALID_HANDLE;
    const platform::environment_reach reach(environments(*hives_[index]));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    std::shared_ptr<const file_key> key;
    const LSTATUS status = root_key(*hives_[index], key);
    // The user may not reach the hive's folder: said once.
    if (status == ERROR_ACCESS_DENIED) reach.refused(hives_[index]->dir, EACCES);
    out = std::move(key);
    return status;
  }

  LSTATUS open(const key_ref& parent, std::span<const std::wstring> path, REGSAM rights,
               key_ref& out) override {
    const platform::environment_reach reach(environments(parent));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    const file_key* pk = as_file_key(parent);
    if (!pk) return ERROR_INVALID_HANDLE;
    hive_state& h = pk->home();
    unique_fd holder;
    const int dir = key_dir(*pk, holder);
    if (dir < 0) {
      if (!path.empty()) return ERROR_FILE_NOT_FOUND;
      out = std::make_shared<const file_key>(h, std::vector<std::wstring>{}, false, unique_fd());
      return ERROR_SUCCESS;
    }
    if (is_deleted(dir)) return ERROR_KEY_DELETED;
    unique_fd fd, parent_dir;
    bool is_volatile = false;
    if (const LSTATUS status = walk(h, dir, pk->is_volatile(), path, fd, is_volatile, &parent_dir);
        status != ERROR_SUCCESS) {
      return status;
    }
    // Reopening a key itself cannot see its parent; only a hive is refused
    // DELETE then, and the deletion checks the rest.
    REGSAM checked = rights;
    if (path.empty() && !pk->path().empty()) checked &= ~DELETE;
    if (const LSTATUS status = check_rights(fd.get(), parent_dir.get(), checked);
        status != ERROR_SUCCESS) {
      return status;
    }
    out = std::make_shared<const file_key>(h, joined(pk->path(), path), is_volatile, std::move(fd));
    return ERROR_SUCCESS;
  }

  LSTATUS create(const key_ref& parent, std::span<const std::wstring> path, DWORD options,
                 REGSAM rights, key_ref& out, bool& created) override {
    const platform::environment_reach reach(environments(parent));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    writing w;
    if (const LSTATUS status = start_writing(parent, w); status != ERROR_SUCCESS) return status;
    unique_fd dir;
    bool is_volatile = false;
    if (const LSTATUS status = make_path(w, path, options, rights, {}, dir, is_volatile, created);
        status != ERROR_SUCCESS) {
      return status;
    }
    out = std::make_shared<const file_key>(w.key->home(), joined(w.key->path(), path), is_volatile,
                                           std::move(dir));
    return ERROR_SUCCESS;
  }

  LSTATUS store_values(const key_ref& parent, std::span<const std::wstring> path, REGSAM rights,
                       std::span<const value_entry> values) override {
    const platform::environment_reach reach(environments(parent));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    writing w;
    if (const LSTATUS status = start_writing(parent, w); status != ERROR_SUCCESS) return status;
    unique_fd dir;
    bool is_volatile = false, created = false;
    if (const LSTATUS status =
            make_path(w, path, REG_OPTION_NON_VOLATILE, rights, values, dir, is_volatile, created);
        status != ERROR_SUCCESS || created) {
      return status;
    }
    key_record record;
    const std::wstring fallback = path.empty() ? fallback_name(*w.key) : path.back();
    if (const LSTATUS status = load_record(fallback, dir.get(), record); status != ERROR_SUCCESS) {
      return status;
    }
    bool changed = false;
    for (const value_entry& value : values) {
      const auto it =
          std::find_if(record.values.begin(), record.values.end(),
                       [&](const stored_value& v) { return names_equal(v.name, value.name); });
      if (it == record.values.end()) {
        record.values.push_back({value.name, value.type, value.data});
        changed = true;
      } else if (it->type != value.type || it->data != value.data) {
        it->type = value.type;
        it->data = value.data;
        changed = true;
      }
    }
    if (!changed) return ERROR_SUCCESS;
    if (const LSTATUS status = write_record(w.key->home(), dir.get(), record);
        status != ERROR_SUCCESS) {
      return status;
    }
    ++generation_;
    return ERROR_SUCCESS;
  }

  LSTATUS read_values(const key_ref& key, std::shared_ptr<const value_list>& out) override {
    const platform::environment_reach reach(environments(key));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    const file_key* k = as_file_key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    unique_fd holder;
    const int dir = key_dir(*k, holder);
    if (dir < 0) {
      out = no_values();
      return ERROR_SUCCESS;
    }
    const std::lock_guard lock(k->cache_mu);
    struct stat now {};
    if (::fstatat(dir, values_file, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return last_io_status();
      if (is_deleted(dir)) return ERROR_KEY_DELETED;
      k->values_fd.reset();
      k->values = no_values();
      out = k->values;
      return ERROR_SUCCESS;
    }
    struct stat cached {};
    if (k->values && k->values_fd && ::fstat(k->values_fd.get(), &cached) == 0 &&
        cached.st_ino == now.st_ino && cached.st_dev == now.st_dev) {
      out = k->values;
      return ERROR_SUCCESS;
    }
    std::string bytes;
    unique_fd fd;
    if (const LSTATUS status =
            read_file_at(dir, values_file, max_values_file_size, false, bytes, &fd);
        status != ERROR_SUCCESS) {
      return status == ERROR_FILE_NOT_FOUND && is_deleted(dir) ? ERROR_KEY_DELETED : status;
    }
    key_record record;
    if (!parse_key_record(bytes, record)) return ERROR_REGISTRY_CORRUPT;
    auto values = std::make_shared<value_list>();
    values->reserve(record.values.size());
    for (stored_value& v : record.values) {
      values->push_back({std::move(v.name), v.type, std::move(v.data)});
    }
    k->values_fd = std::move(fd);
    k->values = std::move(values);
    out = k->values;
    return ERROR_SUCCESS;
  }

  LSTATUS set_value(const key_ref& key, const value_entry& value) override {
    const platform::environment_reach reach(environments(key));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    return update_values(key, [&](key_record& record) {
      for (stored_value& v : record.values) {
        if (names_equal(v.name, value.name)) {
          v.type = value.type;
          v.data = value.data;
          return ERROR_SUCCESS;
        }
      }
      record.values.push_back({value.name, value.type, value.data});
      return ERROR_SUCCESS;
    });
  }

  LSTATUS delete_value(const key_ref& key, std::wstring_view name) override {
    const platform::environment_reach reach(environments(key));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    return update_values(key, [&](key_record& record) {
      const auto it =
          std::find_if(record.values.begin(), record.values.end(),
                       [&](const stored_value& v) { return names_equal(v.name, name); });
      if (it == record.values.end()) return ERROR_FILE_NOT_FOUND;
      record.values.erase(it);
      return ERROR_SUCCESS;
    });
  }

  LSTATUS list_subkeys(const key_ref& key, bool refresh,
                       std::shared_ptr<const std::vector<std::wstring>>& out) override {
    const platform::environment_reach reach(environments(key));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    const file_key* k = as_file_key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    unique_fd holder;
    const int dir = key_dir(*k, holder);
    if (dir < 0) {
      out = no_names();
      return ERROR_SUCCESS;
    }
    struct stat st {};
    if (::fstat(dir, &st) != 0) return last_io_status();
    if (st.st_nlink == 0) return ERROR_KEY_DELETED;
    const listing_stamp stamp{st.st_ino,   st.st_mtim, st.st_ctim,
                              st.st_nlink, st.st_size, generation_.load()};
    const std::lock_guard lock(k->cache_mu);
    if (!refresh && k->subkeys && k->subkeys_stamp == stamp) {
      out = k->subkeys;
      return ERROR_SUCCESS;
    }
    std::vector<std::string> entries;
    if (const LSTATUS status = key_entries(k->home(), dir, k->is_volatile(), entries);
        status != ERROR_SUCCESS) {
      return status;
    }
    // Sorted by the folded names themselves: a shortened entry tells only a
    // prefix and a hash, so the order is taken after the names are read.
    struct listed {
      std::wstring folded, name;
      std::string entry;
    };
    std::vector<listed> sorted;
    sorted.reserve(entries.size());
    for (std::string& entry : entries) {
      unique_fd child;
      bool child_volatile = false;
      std::wstring name;
      if (open_entry(k->home(), dir, k->is_volatile(), entry, child, child_volatile) !=
              ERROR_SUCCESS ||
          !stored_name(child.get(), entry, name)) {
        name = entry_display_name(entry);
      }
      sorted.push_back({fold_name(name), std::move(name), std::move(entry)});
    }
    std::sort(sorted.begin(), sorted.end(), [](const listed& a, const listed& b) {
      return std::tie(a.folded, a.entry) < std::tie(b.folded, b.entry);
    });
    auto names = std::make_shared<std::vector<std::wstring>>();
    names->reserve(sorted.size());
    for (listed& l : sorted) names->push_back(std::move(l.name));
    k->subkeys = std::move(names);
    k->subkeys_stamp = stamp;
    out = k->subkeys;
    return ERROR_SUCCESS;
  }

  LSTATUS delete_key(const key_ref& key, bool only_if_leaf) override {
    const platform::environment_reach reach(environments(key));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    if (const file_key* k = as_file_key(key); k && k->path().empty()) return ERROR_ACCESS_DENIED;
    writing w;
    if (const LSTATUS status = start_writing(key, w); status != ERROR_SUCCESS) return status;
    const file_key* k = w.key;
    hive_state& h = k->home();
    // Find the entry that names this very directory in its parent.
    std::shared_ptr<const file_key> root;
    if (const LSTATUS status = root_key(h, root); status != ERROR_SUCCESS) return status;
    if (root->dir() < 0) return ERROR_KEY_DELETED;
    const std::span<const std::wstring> path(k->path());
    unique_fd parent, same;
    bool parent_volatile = false, same_volatile = false;
    LSTATUS status =
        walk(h, root->dir(), false, path.first(path.size() - 1), parent, parent_volatile, nullptr);
    if (status == ERROR_SUCCESS) {
      status = step(h, parent.get(), parent_volatile, path.back(), same, same_volatile);
    }
    if (status == ERROR_FILE_NOT_FOUND ||
        (status == ERROR_SUCCESS && !same_inode(same.get(), k->dir()))) {
      return ERROR_KEY_DELETED;
    }
    if (status != ERROR_SUCCESS) return status;
    if (only_if_leaf) {
      std::vector<std::string> children;
      if (const LSTATUS s = key_entries(h, k->dir(), k->is_volatile(), children);
          s != ERROR_SUCCESS) {
        return s;
      }
      if (!children.empty()) return ERROR_ACCESS_DENIED;
    }
    status = remove_key_entry(h, parent.get(), parent_volatile, escape_key_name(path.back()));
    if (status != ERROR_SUCCESS) return status;
    ++generation_;
    sweep_leftovers(h, parent.get(), parent_volatile);
    return ERROR_SUCCESS;
  }

  LSTATUS delete_contents(const key_ref& key) override {
    const platform::environment_reach reach(environments(key));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    writing w;
    if (const LSTATUS status = start_writing(key, w); status != ERROR_SUCCESS) return status;
    const file_key* k = w.key;
    hive_state& h = k->home();
    const int dir = w.dir;
    std::vector<std::string> children;
    if (const LSTATUS status = key_entries(h, dir, k->is_volatile(), children);
        status != ERROR_SUCCESS) {
      return status;
    }
    for (const std::string& child : children) {
      const LSTATUS status = remove_key_entry(h, dir, k->is_volatile(), child);
      ++generation_;
      if (status != ERROR_SUCCESS) return status;
    }
    key_record record;
    const LSTATUS loaded = load_record(fallback_name(*k), dir, record);
    if (loaded == ERROR_SUCCESS && !record.values.empty()) {
      record.values.clear();
      if (const LSTATUS status = write_record(h, dir, record); status != ERROR_SUCCESS)
        return status;
    } else if (loaded == ERROR_REGISTRY_CORRUPT) {
      if (const LSTATUS status = write_record(h, dir, key_record{fallback_name(*k), {}});
          status != ERROR_SUCCESS) {
        return status;
      }
    }
    ++generation_;
    sweep_leftovers(h, dir, k->is_volatile());
    return ERROR_SUCCESS;
  }

  LSTATUS watch(const key_ref& key, bool subtree, DWORD filter,
                std::unique_ptr<key_watch>& out) override {
    const platform::environment_reach reach(environments(key));
    if (!reach.ok()) return ERROR_ACCESS_DENIED;
    const file_key* k = as_file_key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    hive_state& h = k->home();
    if (!h.has_storage) return ERROR_ACCESS_DENIED;
    unique_fd holder;
    int dir = key_dir(*k, holder);
    if (dir < 0) {
      // A hive watched before anything was written to it.
      if (const LSTATUS status = make_dirs(h.dir, h.dir_mode); status != ERROR_SUCCESS)
        return status;
      dir = key_dir(*k, holder);
      if (dir < 0) return last_io_status();
    }
    if (is_deleted(dir)) return ERROR_KEY_DELETED;
    auto w =
        std::make_unique<inotify_watch>(hives_[static_cast<std::size_t>(h.id)], subtree, filter);
    if (const LSTATUS status = w->start(dir, k->is_volatile()); status != ERROR_SUCCESS)
      return status;
    out = std::move(w);
    return ERROR_SUCCESS;
  }

 private:
  LSTATUS root_key(hive_state& h, std::shared_ptr<const file_key>& out) {
    const std::lock_guard lock(h.root_mu);
    if (h.root && h.root->dir() >= 0 && !is_deleted(h.root->dir())) {
      out = h.root;
      return ERROR_SUCCESS;
    }
    unique_fd fd;
    if (h.has_storage) {
      fd.reset(::open(h.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd && errno != ENOENT) return last_io_status();
    }
    h.root = std::make_shared<const file_key>(h, std::vector<std::wstring>{}, false, std::move(fd));
    out = h.root;
    return ERROR_SUCCESS;
  }

  // The directory of `k`; for a hive opened before its folder existed, the
  // folder as it is now. -1 when there is none.
  static int key_dir(const file_key& k, unique_fd& holder) {
    if (k.dir() >= 0) return k.dir();
    if (!k.home().has_storage || !k.path().empty()) return -1;
    holder.reset(::open(k.home().dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return holder.get();
  }

  // What a writer holds: the hive's lock and the key's directory, which was
  // still there once the lock was taken.
  struct writing {
    const file_key* key = nullptr;
    write_lock lock;
    unique_fd holder;
    int dir = -1;
  };

  static LSTATUS start_writing(const key_ref& key, writing& w) {
    w.key = as_file_key(key);
    if (!w.key) return ERROR_INVALID_HANDLE;
    hive_state& h = w.key->home();
    if (!h.has_storage) return ERROR_ACCESS_DENIED;
    if (const LSTATUS status = make_dirs(h.dir, h.dir_mode); status != ERROR_SUCCESS) return status;
    if (const LSTATUS status = w.lock.acquire(h); status != ERROR_SUCCESS) return status;
    w.dir = key_dir(*w.key, w.holder);
    if (w.dir < 0) return w.key->path().empty() ? last_io_status() : ERROR_KEY_DELETED;
    return is_deleted(w.dir) ? ERROR_KEY_DELETED : ERROR_SUCCESS;
  }

  // Walks `path` down from the key `w` holds, making what is missing (the
  // last key born holding `values`), and checks `rights` on the last key,
  // whose directory goes to `out`. `created`: whether this made the last key.
  LSTATUS make_path(const writing& w, std::span<const std::wstring> path, DWORD options,
                    REGSAM rights, std::span<const value_entry> values, unique_fd& out,
                    bool& out_volatile, bool& created) {
    const bool make_volatile = (options & REG_OPTION_VOLATILE) != 0;
    const hive_state& h = w.key->home();
    unique_fd cur = reopen_dir(w.dir), parent_dir;
    if (!cur) return last_io_status();
    bool is_volatile = w.key->is_volatile();
    created = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      unique_fd child;
      bool child_volatile = false;
      LSTATUS status = step(h, cur.get(), is_volatile, path[i], child, child_volatile);
      if (status == ERROR_FILE_NOT_FOUND) {
        if (is_volatile && !make_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
        if (::faccessat(cur.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return last_io_status();
        const bool last = i + 1 == path.size();
        status = make_key(h, cur.get(), is_volatile, make_volatile, path[i],
                          last ? values : std::span<const value_entry>(), child, child_volatile);
        if (status == ERROR_SUCCESS) {
          created = last;
          ++generation_;
        }
      }
      if (status != ERROR_SUCCESS) return status;
      parent_dir = std::move(cur);
      cur = std::move(child);
      is_volatile = child_volatile;
    }
    if (const LSTATUS status = check_rights(cur.get(), parent_dir.get(), rights);
        status != ERROR_SUCCESS) {
      return status;
    }
    out = std::move(cur);
    out_volatile = is_volatile;
    return ERROR_SUCCESS;
  }

  static std::wstring fallback_name(const file_key& k) {
    return k.path().empty() ? std::wstring() : k.path().back();
  }

  // The key's record; a key without a value file has its name and no values.
  static LSTATUS load_record(const std::wstring& fallback, int dir, key_record& out) {
    std::string bytes;
    const LSTATUS status = read_file_at(dir, values_file, max_values_file_size, false, bytes);
    if (status == ERROR_FILE_NOT_FOUND) {
      out = key_record{fallback, {}};
      return ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS) return status;
    return parse_key_record(bytes, out) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
  }

  template <typename Change>
  LSTATUS update_values(const key_ref& key, Change change) {
    writing w;
    if (const LSTATUS status = start_writing(key, w); status != ERROR_SUCCESS) return status;
    key_record record;
    if (const LSTATUS status = load_record(fallback_name(*w.key), w.dir, record);
        status != ERROR_SUCCESS) {
      return status;
    }
    if (const LSTATUS status = change(record); status != ERROR_SUCCESS) return status;
    if (const LSTATUS status = write_record(w.key->home(), w.dir, record);
        status != ERROR_SUCCESS) {
      return status;
    }
    ++generation_;
    return ERROR_SUCCESS;
  }

  std::array<std::shared_ptr<hive_state>, 6> hives_;
  // Bumped by every change this process makes, so listings never reuse a
  // state that a write of ours has passed.
  std::atomic<std::uint64_t> generation_{0};
};

std::string absolute_env(const char* name) {
  const char* value = platform::program_variable(name);
  return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string home_folder() {
  std::string home = absolute_env("HOME");
  if (!home.empty()) return home;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::string boot_id() {
  const std::string folder = platform::current_host_paths()->proc + "/sys/kernel/random";
  unique_fd dir(::open(folder.c_str(), dir_flags));
  std::string text;
  if (!dir || read_file_at(dir.get(), "boot_id", 64, true, text) != ERROR_SUCCESS) return "unknown";
  std::string id;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) id.push_back(c);
  }
  return id.empty() ? "unknown" : id;
}

std::mutex g_backend_mu;
std::shared_ptr<backend>& installed_backend() {
  static auto* current = new std::shared_ptr<backend>();
  return *current;
}

}  // namespace

void crash_writes_after_ForTesting(std::size_t bytes) { g_crash_after = bytes; }

std::uint64_t value_files_written_ForTesting() noexcept {
  return g_value_files_written.load(std::memory_order_relaxed);
}

store_paths store_paths::under(const std::string& root) {
  return {root + "/machine", root + "/user", root + "/volatile/machine", root + "/volatile/user"};
}

store_paths store_paths::from_environment() {
  const auto host = platform::current_host_paths();
  const std::string& root = host->registry_root;
  store_paths paths;
  paths.machine = host->folder_prefix + "/var/lib/vrl/registry";
  paths.volatile_machine = host->folder_prefix + "/run/vrl/registry";
  if (!root.empty()) {
    // The machine's part stays the machine's where another user's
    // environment moved the store: the paths its values name are read as
    // root.
    if (platform::environment_user_in_force() == nullptr) return under(root);
    const store_paths moved = under(root);
    paths.user = moved.user;
    paths.volatile_user = moved.volatile_user;
    return paths;
  }
  std::string data = absolute_env("XDG_DATA_HOME");
  if (data.empty()) data = home_folder() + "/.local/share";
  paths.user = data + "/vrl/registry";
  const std::string runtime = absolute_env("XDG_RUNTIME_DIR");
  paths.volatile_user =
      runtime.empty() ? paths.user + "/volatile-" + boot_id() : runtime + "/vrl/registry";
  return paths;
}

std::shared_ptr<backend> make_file_backend(const store_paths& paths) {
  return std::make_shared<file_backend>(paths);
}

std::shared_ptr<backend> current_backend() {
  const std::lock_guard lock(g_backend_mu);
  auto& current = installed_backend();
  if (!current) current = make_file_backend(store_paths::from_environment());
  return current;
}

std::shared_ptr<backend> set_backend_ForTesting(std::shared_ptr<backend> replacement) {
  const std::lock_guard lock(g_backend_mu);
  return std::exchange(installed_backend(), std::move(replacement));
}

}  // namespace vrl::registry_store
