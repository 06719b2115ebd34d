#include "product/volatile_flags.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files/file_handle.h"
#include "core/log/log.h"
#include "core/random.h"
#include "core/registry/registry.h"
#include "core/text/text.h"
#include "platform/environment_user.h"
#include "platform/registry_backend.h"

namespace vrl {

namespace {

constexpr auto kSource = log::make_source("mireth_fwk");

// Deeper keys than this are not copied (a volatile flag is one sub-key with
// a few values; the bound only keeps a crafted tree from recursing far).
constexpr int max_copy_depth = 16;

struct value_copy {
  std::wstring name;
  win::DWORD type = 0;
  std::vector<std::uint8_t> data;
};

struct key_copy {
  std::wstring name;
  std::vector<value_copy> values;
  std::vector<key_copy> children;
};

std::wstring flag_key(std::wstring_view name) {
  return std::wstring(mireth_volatile_key) + std::wstring(name);
}

bool is_probe_key(std::wstring_view name) { return nocase::istarts_with(name, L"test-"); }

// Reads the key with its values and sub-keys. Throws the registry's
// exceptions.
void read_tree(win::HKEY hive, const std::wstring& path, int depth, key_copy& out) {
  const registry::key key(registry::key_path(hive, 0, 0, path));
  {
    const registry::key_handle handle = key.open(win::KEY_QUERY_VALUE);
    for (const auto& [name, type] :
         registry::key(registry::key_handle(handle.get(), false)).enum_values()) {
      auto [data, actual_type] =
          registry::query_value_data<std::vector<std::uint8_t>>(handle.get(), name);
      out.values.push_back({name, actual_type, std::move(data)});
    }
  }
  if (depth >= max_copy_depth) return;
  for (const std::wstring& child : key.enum_subkeys()) {
    if (depth == 0 && is_probe_key(child)) continue;
    key_copy copy;
    copy.name = child;
    read_tree(hive, path + L"\\" + child, depth + 1, copy);
    out.children.push_back(std::move(copy));
  }
}

// Creates the key volatile with its values and sub-keys; false when any
// part could not be written.
bool write_tree(win::HKEY hive, const std::wstring& path, const key_copy& copy) {
  win::HKEY handle{};
  if (win::reg_create_key(hive, path, win::REG_OPTION_VOLATILE,
                          win::KEY_SET_VALUE | win::KEY_CREATE_SUB_KEY, &handle) != 0)
    return false;
  bool ok = true;
  for (const value_copy& value : copy.values) {
    ok = win::reg_set_value(handle, value.name, value.type, value.data.data(),
                            static_cast<win::DWORD>(value.data.size())) == 0 &&
         ok;
  }
  win::reg_close_key(handle);
  for (const key_copy& child : copy.children)
    ok = write_tree(hive, path + L"\\" + child.name, child) && ok;
  return ok;
}

std::mutex g_repair_mutex;  // repairs of this process, before the lock file
std::mutex g_wait_hook_mutex;
std::shared_ptr<const std::function<void()>> g_wait_hook;  // guarded by g_wait_hook_mutex

void waiting_for_repair() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    const std::lock_guard lock(g_wait_hook_mutex);
    hook = g_wait_hook;
  }
  if (hook && *hook) (*hook)();
}

// The lock file of a hive's repairs, beside the hive's folder in the
// registry store; empty for a hive the store keeps no folder for.
std::string repair_lock_path(win::HKEY hive) {
  const registry_store::store_paths paths = registry_store::store_paths::from_environment();
  if (hive == win::HKEY_LOCAL_MACHINE) return paths.machine + "/HKLM.Mireth_Volatile.lock";
  if (hive == win::HKEY_CLASSES_ROOT) return paths.machine + "/HKCR.Mireth_Volatile.lock";
  if (hive == win::HKEY_CURRENT_USER) return paths.user + "/HKCU.Mireth_Volatile.lock";
  return {};
}

// Holds the repair of a hive's key for this thread against every other
// thread and process: the process mutex, then an flock on the lock file
// (released when its holder ends, however it ends). Not held when the lock
// file can be neither opened nor created: a process that cannot write
// there cannot repair the key either.
class repair_lock {
 public:
  explicit repair_lock(win::HKEY hive) : guard_(g_repair_mutex, std::defer_lock) {
    if (!guard_.try_lock()) {
      waiting_for_repair();
      guard_.lock();
    }
    const std::string path = repair_lock_path(hive);
    if (path.empty()) return;
    int fd = -1;
    {
      // Beside a store another user's environment moved: with that user's rights.
      const platform::environment_reach reach(path);
      if (!reach.ok()) return;
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      // flock needs no write access: a lock file made by another user serves.
      if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return;
    file_ = files::file_handle(fd, {});
    int status = ::flock(fd, LOCK_EX | LOCK_NB);
    if (status != 0 && errno == EWOULDBLOCK) {
      waiting_for_repair();
      while ((status = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
    }
    held_ = status == 0;
  }
  ~repair_lock() {
    if (held_) ::flock(file_.fd(), LOCK_UN);
  }
  repair_lock(const repair_lock&) = delete;
  repair_lock& operator=(const repair_lock&) = delete;

  bool held() const noexcept { return held_; }

 private:
  std::unique_lock<std::mutex> guard_;
  files::file_handle file_;
  bool held_ = false;
};

}  // namespace

bool get_mireth_volatile_flag(std::wstring_view name, std::wstring_view value_name) {
  std::uint32_t value = 0;
  const bool set = registry::read_dword_value(
                       value, registry::key(win::HKEY_LOCAL_MACHINE, flag_key(name)), value_name) &&
                   value == 1;
  if (is_mireth_volatile_key_volatile(win::HKEY_LOCAL_MACHINE) == false)
    rebuild_mireth_volatile_key(win::HKEY_LOCAL_MACHINE);
  return set;
}

std::optional<bool> is_mireth_volatile_key_volatile(win::HKEY hive) {
  win::HKEY root{};
  if (win::reg_open_key(hive, mireth_volatile_key, 0, win::KEY_CREATE_SUB_KEY, &root) != 0)
    return std::nullopt;
  const std::wstring test_name = L"test-" + guid_to_string(random::make_guid());
  win::HKEY test{};
  const win::LSTATUS status =
      win::reg_create_key(root, test_name, win::REG_OPTION_NON_VOLATILE,
                          win::KEY_SET_VALUE | win::KEY_CREATE_SUB_KEY, &test);
  win::reg_close_key(root);
  if (status == static_cast<win::LSTATUS>(win::ERROR_CHILD_MUST_BE_VOLATILE)) {
    log::write_formatted(log::level::debug, kSource, "Mireth_Volatile is volatile");
    return true;
  }
  if (status != 0) {
    log::write_formatted(log::level::warning, kSource, "Could not create testing volatile key {}",
                         status);
    return std::nullopt;
  }
  log::write_formatted(log::level::error, kSource, "Mireth_Volatile is NOT volatile!!!");
  win::reg_close_key(test);
  const win::LSTATUS deleted = win::reg_delete_key(hive, flag_key(test_name), 0);
  if (deleted != 0) {
    // The rebuild that follows drops it with the whole key.
    log::write_formatted(log::level::warning, kSource, "Could not delete testing volatile key {}",
                         deleted);
  }
  return false;
}

void rebuild_mireth_volatile_key(win::HKEY hive) {
  // Two repairs at once would each copy what the other is rebuilding and
  // write back a part of it.
  const repair_lock lock(hive);
  if (!lock.held()) {
    log::write_formatted(log::level::warning, kSource,
                         "Could not lock mireth volatile key for repair");
    return;
  }
  // A repair that ended while this one waited leaves nothing to do.
  if (is_mireth_volatile_key_volatile(hive) != false) return;
  const std::wstring root(mireth_volatile_key.substr(0, mireth_volatile_key.size() - 1));
  key_copy copy;
  try {
    read_tree(hive, root, 0, copy);
  } catch (const registry::exceptions::registry_error&) {
    return;
  }
  try {
    registry::key(hive, root).delete_key();
  } catch (const registry::exceptions::registry_error&) {
    log::write_formatted(log::level::warning, kSource, "Could not delete non-volatile mireth key");
    return;
  }
  if (!write_tree(hive, root, copy))
    log::write_formatted(log::level::warning, kSource,
                         "Could not restore every mireth volatile flag");
}

void set_repair_wait_hook_ForTesting(std::function<void()> hook) {
  const std::lock_guard lock(g_wait_hook_mutex);
  g_wait_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void set_mireth_volatile_flag(win::HKEY hive, std::wstring_view name,
                              std::wstring_view value_name) {
  if (is_mireth_volatile_key_volatile(hive) == false) rebuild_mireth_volatile_key(hive);
  win::HKEY handle{};
  if (win::reg_create_key(hive, flag_key(name), win::REG_OPTION_VOLATILE,
                          win::KEY_SET_VALUE | win::KEY_CREATE_SUB_KEY, &handle) != 0)
    return;
  const std::uint8_t one[4] = {1, 0, 0, 0};
  win::reg_set_value(handle, value_name, win::REG_DWORD, one, sizeof(one));
  win::reg_close_key(handle);
}

}  // namespace vrl
