// The registry store behind platform/registry.h, and the seam where tests
// replace it.
//
// The store keeps the hives in files (registry_store_linux.cpp):
//   <machine>/HKLM, <machine>/HKCR      machine-wide, default /var/lib/vrl/registry
//   <user>/HKCU                         default $XDG_DATA_HOME/vrl/registry
//   <volatile machine>/HKLM, .../HKCR   default /run/vrl/registry
//   <volatile user>/HKCU                default $XDG_RUNTIME_DIR/vrl/registry
// One directory per key, its values in one file replaced whole through a
// temporary file and rename (a crash leaves the old or the new file), a
// lock file per hive for writers of every process, readers without locks.
// A volatile key lives in the volatile folder, which the system empties at
// reboot, and is linked from its non-volatile parent; keys below a volatile
// key are volatile too. VRL_REGISTRY_ROOT moves the whole store to
// <root>/machine, <root>/user and <root>/volatile/{machine,user}.
//
// Permissions are the file system's: a user who cannot write a hive's
// folder is refused writes with ERROR_ACCESS_DENIED. Tests cannot rely on
// that (CI runs as root), so they wrap the store in fault_injecting_backend
// (registry_testing.h) and install it with set_backend_ForTesting.
//
// Thread safety: a backend and its key objects may be used from any
// thread; key_watch::wait from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace vrl::registry_store {

using win::DWORD;
using win::LSTATUS;
using win::REGSAM;

// A hive; the numbers are the low bits of the predefined HKEY values.
enum class hive : std::uint8_t {
  classes_root = 0,
  current_user = 1,
  local_machine = 2,
  users = 3,
  current_config = 5,
};

// An open key of a backend. What a handle refers to; shared between the
// handles and caches that hold it.
class key_object {
 public:
  key_object(hive root, std::vector<std::wstring> path, bool is_volatile)
      : root_(root), path_(std::move(path)), volatile_(is_volatile) {}
  virtual ~key_object() = default;
  key_object(const key_object&) = delete;
  key_object& operator=(const key_object&) = delete;

  hive root() const noexcept { return root_; }
  // The components below the hive as they were asked for (views applied).
  const std::vector<std::wstring>& path() const noexcept { return path_; }
  bool is_volatile() const noexcept { return volatile_; }
  // The path joined with "\", for messages and fault rules.
  std::wstring path_text() const;

 private:
  hive root_;
  std::vector<std::wstring> path_;
  bool volatile_;
};
using key_ref = std::shared_ptr<const key_object>;

struct value_entry {
  std::wstring name;
  DWORD type = 0;
  std::string data;
};
// A key's values in its own order.
using value_list = std::vector<value_entry>;

enum class watch_result { changed, timed_out, interrupted, failed };

// A running watch of one key (see win::reg_notify_change_key). Changes are
// collected from its creation on; `wait` reports them and forgets them.
class key_watch {
 public:
  static constexpr std::chrono::milliseconds infinite{-1};

  virtual ~key_watch() = default;
  // Blocks until at least one change arrived since the last report (then
  // `changed`, with everything that arrived together folded into it), the
  // timeout passed, or `interrupt` was called. After the watched key was
  // deleted (reported once as a change) every wait is `failed` with
  // status() ERROR_KEY_DELETED. REQUIRES: one waiting thread at a time.
  virtual watch_result wait(std::chrono::milliseconds timeout) = 0;
  // Makes the current or the next `wait` return `interrupted`. Any thread.
  virtual void interrupt() noexcept = 0;
  // The reason of the last `failed`.
  virtual LSTATUS status() const noexcept = 0;
};

// The operations of a store. Paths are components (never empty, never
// containing "\"), already checked against the limits and with views
// applied; `rights` are the access rights a handle will carry, which the
// backend checks against what the store may do. Results are Win32 statuses
// as listed in platform/registry.h.
class backend {
 public:
  virtual ~backend() = default;

  // The hive itself, with every right.
  virtual LSTATUS open_root(hive root, key_ref& out) = 0;
  virtual LSTATUS open(const key_ref& parent, std::span<const std::wstring> path, REGSAM rights,
                       key_ref& out) = 0;
  // Opens, creating what is missing (volatile with REG_OPTION_VOLATILE in
  // `options`); `created` tells whether the last key was made by this call.
  virtual LSTATUS create(const key_ref& parent, std::span<const std::wstring> path, DWORD options,
                         REGSAM rights, key_ref& out, bool& created) = 0;
  // One consistent state of the key's values.
  virtual LSTATUS read_values(const key_ref& key, std::shared_ptr<const value_list>& out) = 0;
  virtual LSTATUS set_value(const key_ref& key, const value_entry& value) = 0;
  // Sets `values` (distinct names) in the key `path` below `parent`, making
  // what is missing of the path as create does (non-volatile), in one hold
  // of the hive's lock. A key made here is born holding them; in one that
  // exists they replace their namesakes, which keep their place, or join the
  // others, in one replace of its value file. Values held already with that
  // type and data are not written again, and when all are, nothing is
  // written. `rights` are checked on the last key as create checks them.
  virtual LSTATUS store_values(const key_ref& parent, std::span<const std::wstring> path,
                               REGSAM rights, std::span<const value_entry> values) = 0;
  virtual LSTATUS delete_value(const key_ref& key, std::wstring_view name) = 0;
  // The names of the sub-keys in their stable order. Without `refresh` a
  // listing of this key object that is still current may be reused.
  virtual LSTATUS list_subkeys(const key_ref& key, bool refresh,
                               std::shared_ptr<const std::vector<std::wstring>>& out) = 0;
  // Deletes the key with everything below it at once; with `only_if_leaf`
  // a key that has sub-keys is refused (ERROR_ACCESS_DENIED).
  virtual LSTATUS delete_key(const key_ref& key, bool only_if_leaf) = 0;
  // Deletes every sub-key and value of the key; the key stays.
  virtual LSTATUS delete_contents(const key_ref& key) = 0;
  virtual LSTATUS watch(const key_ref& key, bool subtree, DWORD filter,
                        std::unique_ptr<key_watch>& out) = 0;
};

// Where the file store keeps its hives.
struct store_paths {
  std::string machine;           // HKLM, HKCR
  std::string user;              // HKCU
  std::string volatile_machine;  // volatile keys of HKLM and HKCR
  std::string volatile_user;     // volatile keys of HKCU

  // Everything below `root` (the layout VRL_REGISTRY_ROOT selects).
  static store_paths under(const std::string& root);
  // The registry root of host_paths.h ($VRL_REGISTRY_ROOT) when set;
  // otherwise the defaults above. Without
  // XDG_RUNTIME_DIR, volatile HKCU keys go to a folder of the user's store
  // named after the boot id, so a reboot still leaves them behind.
  static store_paths from_environment();
};

std::shared_ptr<backend> make_file_backend(const store_paths& paths);

// The store the registry functions use for predefined hives: the file store
// of store_paths::from_environment(), made on first use.
std::shared_ptr<backend> current_backend();

// Installs `replacement` (null: the default store again) and returns the
// one it replaces. Handles already open keep the store that opened them.
std::shared_ptr<backend> set_backend_ForTesting(std::shared_ptr<backend> replacement);

// How many value files the file stores of this process have written,
// synced and renamed into place: one for each key made and each change of a
// key's values.
std::uint64_t value_files_written_ForTesting() noexcept;

// Makes this process end (exit status 86) after it has written `bytes`
// bytes of the next value file that is longer: a crash in mid-write, for
// tests run in a child process.
void crash_writes_after_ForTesting(std::size_t bytes);

}  // namespace vrl::registry_store
