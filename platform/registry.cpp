/*
 * Implements the Windows registry calls over a registry_store backend. Open handles live in a
 * handle_table that maps each HKEY to a shared handle_entry holding the store, the key and the
 * rights granted at open. Predefined hive handles are never stored: resolve builds a fresh entry
 * for them on every call, rooted in current_backend() with all rights. Each call runs inside
 * answered, which turns std::bad_alloc into ERROR_NOT_ENOUGH_MEMORY. A call resolves and checks
 * its handle, then splits and view-adjusts any subkey path through prepare, and finally hands the
 * work to the store.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/registry_backend.h"
#include "platform/registry_format.h"
#include "platform/shortages.h"

namespace vrl::win {
namespace {

using registry_store::backend;
using registry_store::key_ref;
using registry_store::names_equal;
using registry_store::value_entry;
using registry_store::value_list;

// The deepest path the store accepts, as the Windows registry.
constexpr std::size_t max_depth = 512;
// Every access bit except the two view bits, given to predefined handles so that resolve_with
// never refuses them.
constexpr REGSAM all_rights = 0xFFFFFFFFu & ~KEY_WOW64_RES;

// The entry holds its own reference to the store. Calls through a handle therefore go to the store
// it was opened in, even if current_backend later returns another.
struct handle_entry {
  std::shared_ptr<backend> store;
  key_ref key;
  REGSAM granted = 0;
};

class handle_table {
 public:
  HKEY add(std::shared_ptr<backend> store, key_ref key, REGSAM granted) {
    // The entry is built before the lock is taken, so the allocation happens outside the critical
    // section.
    auto entry = std::make_shared<const handle_entry>(
        handle_entry{std::move(store), std::move(key), granted});
    const std::lock_guard lock(mu_);
    // Values never come back, so a stale handle is always "invalid" and
    // never someone else's key; the predefined range is skipped.
    next_ += 4;
    // Values step by 4 from 0x1004. After 0x7FFFFFFC the next value would be 0x80000000, so it
    // jumps to 0x80000104 instead.
    if (next_ >= 0x80000000u && next_ <= 0x80000100u) next_ = 0x80000104u;
    entries_.emplace(next_, std::move(entry));
    return HKEY{next_};
  }

  // Returns a shared copy, so an entry in use stays alive even if another thread closes the handle
  // meanwhile.
  std::shared_ptr<const handle_entry> find(HKEY key) {
    const std::lock_guard lock(mu_);
    const auto it = entries_.find(static_cast<std::uintptr_t>(key));
    return it == entries_.end() ? nullptr : it->second;
  }

  bool remove(HKEY key) {
    // Declared before the guard, so it is destroyed after the guard unlocks, and the entry's last
    // reference, with its store and key, is dropped without the mutex held.
    std::shared_ptr<const handle_entry> gone;  // released outside the lock
    const std::lock_guard lock(mu_);
    const auto it = entries_.find(static_cast<std::uintptr_t>(key));
    if (it == entries_.end()) return false;
    gone = std::move(it->second);
    entries_.erase(it);
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<const handle_entry>> entries_;
  std::uintptr_t next_ = 0x1000;
};

// Never destroyed: handles may still be closed by exit-time code.
handle_table& handles() {
  // The pointer is never deleted, so the table outlives static destructors.
  static auto* table = new handle_table;
  return *table;
}

LSTATUS resolve(HKEY key, std::shared_ptr<const handle_entry>& out) {
  if (is_predefined(key)) {
    auto store = registry_store::current_backend();
    key_ref root;
    // The low byte of a predefined handle's value selects the hive. The entry is built fresh on
    // every call and never enters the table.
    const auto hive = static_cast<registry_store::hive>(static_cast<std::uintptr_t>(key) & 0xFF);
    if (const LSTATUS status = store->open_root(hive, root); status != ERROR_SUCCESS) return status;
    out = std::make_shared<const handle_entry>(
        handle_entry{std::move(store), std::move(root), all_rights});
    return ERROR_SUCCESS;
  }
  out = handles().find(key);
  return out ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Resolves `key` and checks that it carries every right in `needed`.
LSTATUS resolve_with(HKEY key, REGSAM needed, std::shared_ptr<const handle_entry>& out) {
  if (const LSTATUS status = resolve(key, out); status != ERROR_SUCCESS) return status;
  // Every needed bit must have been granted. A handle opened with only KEY_QUERY_VALUE gets
  // ERROR_ACCESS_DENIED when KEY_SET_VALUE is needed.
  return (out->granted & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// One trailing backslash is allowed and dropped, so "A\B\" gives {"A","B"}. An empty part, as in
// "\A" or "A\\B", gives ERROR_BAD_PATHNAME. The depth limit counts the parent's own depth, so a
// parent 510 deep takes at most two more parts.
LSTATUS split_path(std::wstring_view sub_key, std::size_t base_depth,
                   std::vector<std::wstring>& out) {
  out.clear();
  if (sub_key.empty()) return ERROR_SUCCESS;
  if (sub_key.back() == L'\\') sub_key.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = sub_key.find(L'\\', start);
    const std::wstring_view part = sub_key.substr(start, end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (registry_store::utf16_length(part) > registry_store::max_key_name_length ||
        !registry_store::survives_storage(part)) {
      return ERROR_INVALID_PARAMETER;
    }
    out.emplace_back(part);
    if (end == std::wstring_view::npos) break;
    start = end + 1;
  }
  return base_depth + out.size() > max_depth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The 32-bit view of HKLM\SOFTWARE is HKLM\SOFTWARE\WOW6432Node. Only a
// hive or HKLM\SOFTWARE itself can be the parent of a path that crosses
// that point; below it a handle keeps the view it was opened in.
LSTATUS apply_view(const registry_store::key_object& parent, REGSAM sam,
                   std::vector<std::wstring>& path) {
  // Asking for both views at once is rejected.
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  if ((sam & KEY_WOW64_32KEY) == 0 || parent.root() != registry_store::hive::local_machine) {
    return ERROR_SUCCESS;
  }
  // Only two parents can cross into the 32-bit view: the HKLM root, where the path must start with
  // SOFTWARE, or HKLM\SOFTWARE itself.
  const auto& base = parent.path();
  std::size_t at = 0;
  if (base.empty()) {
    if (path.empty() || !names_equal(path[0], L"SOFTWARE")) return ERROR_SUCCESS;
    at = 1;
  } else if (base.size() != 1 || !names_equal(base[0], L"SOFTWARE")) {
    return ERROR_SUCCESS;
  }
  if (path.size() > at && names_equal(path[at], L"WOW6432Node")) return ERROR_SUCCESS;
  // From the root, {"SOFTWARE","Foo"} becomes {"SOFTWARE","WOW6432Node","Foo"}. From
  // HKLM\SOFTWARE, {"Foo"} becomes {"WOW6432Node","Foo"}, and an empty path becomes
  // {"WOW6432Node"}. A path that already names WOW6432Node at that point is left as it is.
  path.insert(path.begin() + static_cast<std::ptrdiff_t>(at), L"WOW6432Node");
  return ERROR_SUCCESS;
}

// Resolves the parent, then the path below it in the view `sam` selects.
LSTATUS prepare(HKEY parent, std::wstring_view sub_key, REGSAM sam,
                std::shared_ptr<const handle_entry>& entry, std::vector<std::wstring>& path) {
  if (const LSTATUS status = resolve(parent, entry); status != ERROR_SUCCESS) return status;
  if (const LSTATUS status = split_path(sub_key, entry->key->path().size(), path);
      status != ERROR_SUCCESS) {
    return status;
  }
  return apply_view(*entry->key, sam, path);
}

// A linear search. The first value that names_equal matches is returned.
const value_entry* find_value(const value_list& values, std::wstring_view name) {
  for (const value_entry& v : values) {
    if (names_equal(v.name, name)) return &v;
  }
  return nullptr;
}

LSTATUS copy_data(const value_entry& value, DWORD* type, void* data, DWORD* size) {
  if (type) *type = value.type;
  // Without a size, only the type is reported, and passing data without a size is an error. With
  // size but no data, the call succeeds and reports the needed size.
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const auto needed = static_cast<DWORD>(value.data.size());
  if (data && *size < needed) {
    *size = needed;
    // A buffer that is too small receives nothing. Its size is set to what is needed: a 10-byte
    // value with *size 4 sets *size to 10.
    return ERROR_MORE_DATA;
  }
  if (data && needed) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS copy_name(std::wstring_view name, wchar_t* out, DWORD* length) {
  // The length is counted in wchar_t and must leave room for the terminator. "Run" needs at least
  // 4, and on success *length becomes 3. On ERROR_MORE_DATA it is left unchanged.
  if (*length <= name.size()) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = L'\0';
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// The stored form of a value the caller gives; false when the store cannot
// take it. A NUL inside a value name would be stored but skipped by every
// listing.
bool make_value(const reg_value& in, value_entry& out) {
  // A value is refused when it has a size but no data, exceeds the size limits, has a NUL in its
  // name, or has a name the store cannot keep.
  if ((!in.data && in.size != 0) || in.size > registry_store::max_value_size ||
      registry_store::utf16_length(in.name) > registry_store::max_value_name_length ||
      in.name.find(L'\0') != std::wstring_view::npos ||
      !registry_store::survives_storage(in.name)) {
    return false;
  }
  out.name.assign(in.name);
  out.type = in.type;
  out.data.clear();
  if (in.size) out.data.assign(static_cast<const char*>(in.data), in.size);
  return true;
}

LSTATUS read_values(const handle_entry& entry, std::shared_ptr<const value_list>& values) {
  return entry.store->read_values(entry.key, values);
}

// reg_open_key and reg_create_key; an empty path opens the parent again.
LSTATUS open_or_create(HKEY parent, std::wstring_view sub_key, DWORD options, REGSAM sam,
                       bool create, HKEY* result, DWORD* disposition) {
  // Only the volatile and backup-restore options are accepted, and a result pointer is required.
  if (!result || (options & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<const handle_entry> entry;
  std::vector<std::wstring> path;
  if (const LSTATUS status = prepare(parent, sub_key, sam, entry, path); status != ERROR_SUCCESS) {
    return status;
  }
  // The handle is granted the requested rights without the view bits.
  const REGSAM rights = sam & ~KEY_WOW64_RES;
  key_ref key;
  bool created = false;
  // Create with an empty path takes the open branch, so reg_create_key on "" reopens the parent
  // and reports REG_OPENED_EXISTING_KEY.
  const LSTATUS status = create && !path.empty()
                             ? entry->store->create(entry->key, path, options, rights, key, created)
                             : entry->store->open(entry->key, path, rights, key);
  if (status != ERROR_SUCCESS) return status;
  *result = handles().add(entry->store, std::move(key), rights);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// The registry's answer to memory it could not have: ERROR_NOT_ENOUGH_MEMORY,
// as the registry calls of Windows give it, with the shortage noted.
template <typename F>
LSTATUS answered(F&& call) noexcept {
  // Only std::bad_alloc is turned into a status. The shortage is noted before the call returns.
  try {
    return call();
  } catch (const std::bad_alloc&) {
    platform::note_shortage(platform::shortage::memory);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace

LSTATUS reg_open_key(HKEY parent, std::wstring_view sub_key, DWORD options, REGSAM sam,
                     HKEY* result) {
  return answered([&]() -> LSTATUS {
    return open_or_create(parent, sub_key, options, sam, false, result, nullptr);
  });
}

LSTATUS reg_create_key(HKEY parent, std::wstring_view sub_key, DWORD options, REGSAM sam,
                       HKEY* result, DWORD* disposition) {
  return answered([&]() -> LSTATUS {
    return open_or_create(parent, sub_key, options, sam, true, result, disposition);
  });
}

LSTATUS reg_close_key(HKEY key) {
  return answered([&]() -> LSTATUS {
    // Predefined handles never enter the table, so closing one succeeds without doing anything.
    if (is_predefined(key)) return ERROR_SUCCESS;
    return handles().remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

LSTATUS reg_query_value(HKEY key, std::wstring_view name, DWORD* type, void* data, DWORD* size) {
  return answered([&]() -> LSTATUS {
    // Data without a size is rejected before the handle is resolved.
    if (data && !size) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const handle_entry> entry;
    if (const LSTATUS status = resolve_with(key, KEY_QUERY_VALUE, entry); status != ERROR_SUCCESS) {
      return status;
    }
    std::shared_ptr<const value_list> values;
    if (const LSTATUS status = read_values(*entry, values); status != ERROR_SUCCESS) return status;
    const value_entry* value = find_value(*values, name);
    return value ? copy_data(*value, type, data, size) : ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS reg_set_value(HKEY key, std::wstring_view name, DWORD type, const void* data, DWORD size) {
  return answered([&]() -> LSTATUS {
    value_entry value;
    // The value is checked before the handle, so a bad value gives ERROR_INVALID_PARAMETER even on
    // an invalid handle.
    if (!make_value({name, type, data, size}, value)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const handle_entry> entry;
    if (const LSTATUS status = resolve_with(key, KEY_SET_VALUE, entry); status != ERROR_SUCCESS) {
      return status;
    }
    return entry->store->set_value(entry->key, value);
  });
}

LSTATUS reg_set_key_values(HKEY key, std::wstring_view sub_key, REGSAM sam,
                           std::span<const reg_value> values) {
  return answered([&]() -> LSTATUS {
    std::vector<value_entry> entries(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Each name is compared with every earlier one, so two values named "A" reject the whole
      // batch before anything is stored.
      if (!make_value(values[i], entries[i])) return ERROR_INVALID_PARAMETER;
      for (std::size_t j = 0; j < i; ++j) {
        if (names_equal(entries[j].name, entries[i].name)) return ERROR_INVALID_PARAMETER;
      }
    }
    std::shared_ptr<const handle_entry> entry;
    std::vector<std::wstring> path;
    if (const LSTATUS status = prepare(key, sub_key, sam, entry, path); status != ERROR_SUCCESS) {
      return status;
    }
    // Setting values of the key itself needs the handle's right to.
    if (path.empty() && (entry->granted & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    return entry->store->store_values(entry->key, path, (sam & ~KEY_WOW64_RES) | KEY_SET_VALUE,
                                      entries);
  });
}

LSTATUS reg_delete_value(HKEY key, std::wstring_view name) {
  return answered([&]() -> LSTATUS {
    std::shared_ptr<const handle_entry> entry;
    if (const LSTATUS status = resolve_with(key, KEY_SET_VALUE, entry); status != ERROR_SUCCESS) {
      return status;
    }
    return entry->store->delete_value(entry->key, name);
  });
}

LSTATUS reg_enum_key(HKEY key, DWORD index, wchar_t* name, DWORD* name_length) {
  return answered([&]() -> LSTATUS {
    if (!name || !name_length) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const handle_entry> entry;
    if (const LSTATUS status = resolve_with(key, KEY_ENUMERATE_SUB_KEYS, entry);
        status != ERROR_SUCCESS) {
      return status;
    }
    std::shared_ptr<const std::vector<std::wstring>> names;
    if (const LSTATUS status = entry->store->list_subkeys(entry->key, index == 0, names);
        status != ERROR_SUCCESS) {
      return status;
    }
    // An index past the listing gives ERROR_NO_MORE_ITEMS.
    if (index >= names->size()) return ERROR_NO_MORE_ITEMS;
    return copy_name((*names)[index], name, name_length);
  });
}

LSTATUS reg_enum_value(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* type,
                       void* data, DWORD* size) {
  return answered([&]() -> LSTATUS {
    if (!name || !name_length || (data && !size)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const handle_entry> entry;
    if (const LSTATUS status = resolve_with(key, KEY_QUERY_VALUE, entry); status != ERROR_SUCCESS) {
      return status;
    }
    std::shared_ptr<const value_list> values;
    if (const LSTATUS status = read_values(*entry, values); status != ERROR_SUCCESS) return status;
    if (index >= values->size()) return ERROR_NO_MORE_ITEMS;
    const value_entry& value = (*values)[index];
    // The name is copied first. A short name buffer therefore returns ERROR_MORE_DATA with no data
    // copied and *size untouched.
    if (const LSTATUS status = copy_name(value.name, name, name_length); status != ERROR_SUCCESS) {
      return status;
    }
    return copy_data(value, type, data, size);
  });
}

LSTATUS reg_query_info_key(HKEY key, reg_key_info* info) {
  return answered([&]() -> LSTATUS {
    if (!info) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const handle_entry> entry;
    // Only KEY_QUERY_VALUE is required, although the subkeys are listed too.
    if (const LSTATUS status = resolve_with(key, KEY_QUERY_VALUE, entry); status != ERROR_SUCCESS) {
      return status;
    }
    std::shared_ptr<const std::vector<std::wstring>> names;
    if (const LSTATUS status = entry->store->list_subkeys(entry->key, true, names);
        status != ERROR_SUCCESS) {
      return status;
    }
    std::shared_ptr<const value_list> values;
    if (const LSTATUS status = read_values(*entry, values); status != ERROR_SUCCESS) return status;
    // Name lengths are in wchar_t without the terminator, and value lengths are in bytes.
    reg_key_info result;
    result.sub_keys = static_cast<DWORD>(names->size());
    for (const std::wstring& n : *names) {
      result.max_sub_key_length = std::max(result.max_sub_key_length, static_cast<DWORD>(n.size()));
    }
    result.values = static_cast<DWORD>(values->size());
    for (const value_entry& v : *values) {
      result.max_value_name_length =
          std::max(result.max_value_name_length, static_cast<DWORD>(v.name.size()));
      result.max_value_length =
          std::max(result.max_value_length, static_cast<DWORD>(v.data.size()));
    }
    *info = result;
    return ERROR_SUCCESS;
  });
}

LSTATUS reg_delete_key(HKEY parent, std::wstring_view sub_key, REGSAM view) {
  return answered([&]() -> LSTATUS {
    // An empty subkey is refused here. An open key deletes itself through reg_delete_opened_key.
    if (sub_key.empty()) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const handle_entry> entry;
    std::vector<std::wstring> path;
    if (const LSTATUS status = prepare(parent, sub_key, view, entry, path);
        status != ERROR_SUCCESS) {
      return status;
    }
    key_ref key;
    // The target is opened with DELETE alone, in the view `view` selects, before the store deletes
    // it.
    if (const LSTATUS status = entry->store->open(entry->key, path, DELETE, key);
        status != ERROR_SUCCESS) {
      return status;
    }
    return entry->store->delete_key(key, true);
  });
}

LSTATUS reg_delete_tree(HKEY key, std::wstring_view sub_key) {
  return answered([&]() -> LSTATUS {
    // With no subkey, the key's contents are removed through delete_contents on the handle's own
    // key, which needs enumerate and query rights.
    if (sub_key.empty()) {
      std::shared_ptr<const handle_entry> entry;
      if (const LSTATUS status = resolve_with(key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, entry);
          status != ERROR_SUCCESS) {
        return status;
      }
      return entry->store->delete_contents(entry->key);
    }
    std::shared_ptr<const handle_entry> entry;
    std::vector<std::wstring> path;
    // A view of 0 leaves the path as given, without any WOW6432Node insertion.
    if (const LSTATUS status = prepare(key, sub_key, 0, entry, path); status != ERROR_SUCCESS) {
      return status;
    }
    key_ref target;
    if (const LSTATUS status = entry->store->open(
            entry->key, path, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, target);
        status != ERROR_SUCCESS) {
      return status;
    }
    return entry->store->delete_key(target, false);
  });
}

LSTATUS reg_delete_opened_key(HKEY key) {
  return answered([&]() -> LSTATUS {
    // A predefined hive handle can never be deleted.
    if (is_predefined(key)) return ERROR_ACCESS_DENIED;
    std::shared_ptr<const handle_entry> entry;
    if (const LSTATUS status = resolve_with(key, DELETE, entry); status != ERROR_SUCCESS) {
      return status;
    }
    return entry->store->delete_key(entry->key, false);
  });
}

LSTATUS reg_query_multiple_values(HKEY key, VALENTW* entries, DWORD count, void* buffer,
                                  DWORD* total_size) {
  return answered([&]() -> LSTATUS {
    // Entries may be null only when count is 0, and total_size is always required.
    if ((!entries && count != 0) || !total_size) return ERROR_INVALID_PARAMETER;
    for (DWORD i = 0; i < count; ++i) {
      if (!entries[i].ve_valuename) return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<const handle_entry> entry;
    if (const LSTATUS status = resolve_with(key, KEY_QUERY_VALUE, entry); status != ERROR_SUCCESS) {
      return status;
    }
    std::shared_ptr<const value_list> values;
    if (const LSTATUS status = read_values(*entry, values); status != ERROR_SUCCESS) return status;
    std::vector<const value_entry*> found(count);
    // The sum is kept in 64 bits so that a total above 0xFFFFFFFF is caught before the cast to
    // DWORD.
    std::uint64_t needed = 0;
    for (DWORD i = 0; i < count; ++i) {
      found[i] = find_value(*values, entries[i].ve_valuename);
      if (!found[i]) return ERROR_FILE_NOT_FOUND;
      needed += found[i]->data.size();
    }
    if (needed > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    // Any missing name fails before this point. With no buffer or a short one, only *total_size is
    // set: values of 4 and 6 bytes need 10.
    if (!buffer || *total_size < needed) {
      *total_size = static_cast<DWORD>(needed);
      return ERROR_MORE_DATA;
    }
    auto* out = static_cast<char*>(buffer);
    for (DWORD i = 0; i < count; ++i) {
      const std::string& data = found[i]->data;
      if (!data.empty()) std::memcpy(out, data.data(), data.size());
      entries[i].ve_valuelen = static_cast<DWORD>(data.size());
      // Values are packed back to back in the caller's buffer with no padding. The 4-byte and
      // 6-byte values land at offsets 0 and 4, and each entry points into the buffer.
      entries[i].ve_valueptr = reinterpret_cast<std::uintptr_t>(out);
      entries[i].ve_type = found[i]->type;
      out += data.size();
    }
    *total_size = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
  });
}

LSTATUS reg_notify_change_key(HKEY key, bool subtree, DWORD filter,
                              std::unique_ptr<registry_store::key_watch>* watch) {
  return answered([&]() -> LSTATUS {
    constexpr DWORD known = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                            REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
    // The filter must hold at least one known bit and nothing else except
    // REG_NOTIFY_THREAD_AGNOSTIC. That bit is dropped before the store sees the filter.
    if (!watch || (filter & known) == 0 || (filter & ~(known | REG_NOTIFY_THREAD_AGNOSTIC)) != 0) {
      return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<const handle_entry> entry;
    if (const LSTATUS status = resolve_with(key, KEY_NOTIFY, entry); status != ERROR_SUCCESS) {
      return status;
    }
    return entry->store->watch(entry->key, subtree, filter & known, *watch);
  });
}

}  // namespace vrl::win

namespace vrl::registry_store {

// Joins the parts with backslashes: {"SOFTWARE","Foo"} gives "SOFTWARE\Foo", and a hive root's
// empty path gives an empty string.
std::wstring key_object::path_text() const {
  std::wstring text;
  for (const std::wstring& part : path_) {
    if (!text.empty()) text += L'\\';
    text += part;
  }
  return text;
}

}  // namespace vrl::registry_store
