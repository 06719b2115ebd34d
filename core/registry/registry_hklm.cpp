/*
 * Helpers that read, write, list and delete under HKEY_LOCAL_MACHINE and report in the Win32
 * manner: a bool result plus the last error. Each opens its key into a key_guard, which closes it
 * on every way out; a null or empty sub-key uses the hive handle itself, which is never closed.
 * finish stores the final status as the last error and returns whether it was ERROR_SUCCESS. The
 * string and DWORD readers build on read_value_hklm and check type and size, and delete_key_tree
 * recurses through delete_tree_below.
 */
#include "core/registry/registry_hklm.h"

#include <array>
#include <exception>
#include <string_view>

#include "core/exceptions.h"
#include "platform/environment_strings.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl::registry {
namespace {

using namespace win;

// Further value reads after the first while the value keeps growing.
constexpr int max_rereads = 5;

// Closes the key it holds at every way out, unless it is HKEY_LOCAL_MACHINE
// itself; the result of the close is ignored.
class key_guard {
 public:
  key_guard() = default;
  key_guard(const key_guard&) = delete;
  key_guard& operator=(const key_guard&) = delete;
  // A destructor must not throw, so anything thrown by the close is reported and swallowed.
  ~key_guard() {
    try {
      if (handle != HKEY{} && handle != HKEY_LOCAL_MACHINE) reg_close_key(handle);
    } catch (...) {
      vrl::exceptions::report_seh_exception(std::current_exception());
    }
    handle = HKEY{};
  }
  HKEY handle{};
};

// Null and "" are both empty, and view turns null into an empty view.
bool is_empty(const wchar_t* text) { return !text || !*text; }
std::wstring_view view(const wchar_t* text) {
  return text ? std::wstring_view(text) : std::wstring_view();
}

LSTATUS open_hklm(const wchar_t* sub_key, REGSAM rights, key_guard& guard) {
  if (is_empty(sub_key)) {
    guard.handle = HKEY_LOCAL_MACHINE;
    return ERROR_SUCCESS;
  }
  return reg_open_key(HKEY_LOCAL_MACHINE, sub_key, 0, rights, &guard.handle);
}

bool finish(LSTATUS status) {
  // The last error is set even on success, to ERROR_SUCCESS, so every result carries a status.
  set_last_error(static_cast<DWORD>(status));
  return status == ERROR_SUCCESS;
}

// Index 0 is always enumerated because deleting a sub-key shifts the rest down. With sub-keys B
// and C, B's tree goes, then C's, and the next enumeration fails, so the key itself is deleted
// through its parent. Any enumeration failure, not only ERROR_NO_MORE_ITEMS, leads to that delete,
// whose status becomes the result.
bool delete_tree_below(HKEY parent, std::wstring_view sub_key) {
  HKEY opened{};
  LSTATUS status = reg_open_key(parent, sub_key, 0, KEY_ENUMERATE_SUB_KEYS, &opened);
  if (status != ERROR_SUCCESS) return finish(status);
  for (;;) {
    std::array<wchar_t, 256> name{};
    DWORD length = name.size();
    if (reg_enum_key(opened, 0, name.data(), &length) != ERROR_SUCCESS) {
      status = reg_delete_key(parent, sub_key, 0);
      break;
    }
    if (!delete_tree_below(opened, std::wstring_view(name.data(), length))) {
      const DWORD error = get_last_error();
      // A failed child that left the last error at zero still reports ERROR_GEN_FAILURE.
      status = error != ERROR_SUCCESS ? static_cast<LSTATUS>(error) : ERROR_GEN_FAILURE;
      break;
    }
  }
  set_last_error(static_cast<DWORD>(status));
  // A failed close replaces the last error, but the result still reflects the deletion.
  if (const LSTATUS closed = reg_close_key(opened); closed != ERROR_SUCCESS) {
    set_last_error(static_cast<DWORD>(closed));
  }
  return status == ERROR_SUCCESS;
}

}  // namespace

bool delete_key_tree(HKEY parent, const wchar_t* sub_key) {
  // A null parent or an empty sub-key is refused, so the parent itself is never deleted.
  if (parent == HKEY{} || is_empty(sub_key)) return finish(ERROR_INVALID_PARAMETER);
  return delete_tree_below(parent, sub_key);
}

bool enum_subkeys_hklm(const wchar_t* sub_key, std::vector<std::wstring>& names,
                       REGSAM extra_rights) {
  key_guard key;
  LSTATUS status = open_hklm(sub_key, extra_rights | KEY_ENUMERATE_SUB_KEYS, key);
  if (status != ERROR_SUCCESS) return finish(status);
  // Cleared only after a successful open: a failed open leaves the caller's list unchanged, while
  // a failure during enumeration leaves a partial list.
  names.clear();
  std::array<wchar_t, 256> name{};
  for (DWORD index = 0;; ++index) {
    // The length is reset each time because every call overwrites it.
    DWORD length = name.size();
    status = reg_enum_key(key.handle, index, name.data(), &length);
    if (status == ERROR_NO_MORE_ITEMS) {
      status = ERROR_SUCCESS;
      break;
    }
    if (status != ERROR_SUCCESS) break;
    const std::wstring_view found(name.data(), length);
    // Names containing an embedded NUL are skipped.
    if (found.find(L'\0') == std::wstring_view::npos) names.emplace_back(found);
  }
  return finish(status);
}

bool enum_values_hklm(const wchar_t* sub_key,
                      std::vector<std::pair<std::wstring, std::uint32_t>>& values) {
  key_guard key;
  LSTATUS status = open_hklm(sub_key, KEY_QUERY_VALUE, key);
  if (status != ERROR_SUCCESS) return finish(status);
  values.clear();
  // The buffer holds 16384 units for the name. Data is not read, only the name and the type.
  std::wstring name(16384, L'\0');
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(name.size());
    DWORD type = 0;
    status = reg_enum_value(key.handle, index, name.data(), &length, &type, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      status = ERROR_SUCCESS;
      break;
    }
    if (status != ERROR_SUCCESS) break;
    const std::wstring_view found(name.data(), length);
    if (found.find(L'\0') == std::wstring_view::npos) values.emplace_back(found, type);
  }
  return finish(status);
}

bool value_exists_hklm(const wchar_t* sub_key, const wchar_t* name) {
  key_guard key;
  LSTATUS status;
  // With no sub-key the hive is queried for its info, so the status reflects the hive. A null name
  // only tests that the key opens.
  if (!is_empty(sub_key)) {
    status = reg_open_key(HKEY_LOCAL_MACHINE, sub_key, 0, KEY_QUERY_VALUE, &key.handle);
  } else {
    reg_key_info info;
    status = reg_query_info_key(HKEY_LOCAL_MACHINE, &info);
    key.handle = HKEY_LOCAL_MACHINE;
  }
  if (status == ERROR_SUCCESS && name) {
    status = reg_query_value(key.handle, name, nullptr, nullptr, nullptr);
  }
  // An absent key or value returns false with last error ERROR_SUCCESS, which callers can tell
  // apart from a real failure.
  set_last_error(status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(status));
  return status == ERROR_SUCCESS;
}

bool read_value_hklm(const wchar_t* sub_key, const wchar_t* name, std::vector<std::uint8_t>& data,
                     std::uint32_t* type, REGSAM extra_rights) {
  key_guard key;
  LSTATUS status = open_hklm(sub_key, extra_rights | KEY_QUERY_VALUE, key);
  if (status != ERROR_SUCCESS) return finish(status);
  std::array<std::uint8_t, 512> first{};
  DWORD size = first.size();
  DWORD found_type = 0;
  // A value that fits in 512 bytes needs one read. Otherwise ERROR_MORE_DATA puts the needed size
  // into `size`; a 600-byte value is then read with a 600-byte buffer.
  status = reg_query_value(key.handle, view(name), &found_type, first.data(), &size);
  // The type is stored even when the read fails.
  if (type) *type = found_type;
  if (status == ERROR_SUCCESS) {
    data.assign(first.begin(), first.begin() + size);
    return finish(status);
  }
  // Bounded: a value that grows on every read fails with ERROR_MORE_DATA.
  for (int attempt = 0; status == ERROR_MORE_DATA && attempt < max_rereads; ++attempt) {
    data.resize(size);
    DWORD got = size;
    status = reg_query_value(key.handle, view(name), &found_type, data.data(), &got);
    if (type) *type = found_type;
    if (status == ERROR_SUCCESS) data.resize(got);
    size = got;
  }
  // On failure `data` is always left empty.
  if (status != ERROR_SUCCESS) data.clear();
  return finish(status);
}

bool read_string_hklm(const wchar_t* sub_key, const wchar_t* name, std::wstring& text,
                      REGSAM extra_rights) {
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  if (!read_value_hklm(sub_key, name, data, &type, extra_rights)) return false;
  // UTF-16 data must have an even byte count.
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || data.size() % 2 != 0) {
    return finish(ERROR_INVALID_DATA);
  }
  // Lone surrogates stay, as in decode_utf16 of registry.cpp: folder values
  // name folders whose names are not UTF-8 too.
  std::wstring value = unicode::utf16le_path_to_wide(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // The text stops at the first NUL, so "a\0b" becomes "a".
  if (const std::size_t nul = value.find(L'\0'); nul != std::wstring::npos) value.resize(nul);
  if (type == REG_EXPAND_SZ) value = expand_environment_strings(value);
  text = std::move(value);
  return finish(ERROR_SUCCESS);
}

bool read_dword_hklm(const wchar_t* sub_key, const wchar_t* name, std::uint32_t& value,
                     REGSAM extra_rights) {
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  if (!read_value_hklm(sub_key, name, data, &type, extra_rights)) return false;
  if (type != REG_DWORD || data.size() != 4) return finish(ERROR_INVALID_DATA);
  // The bytes are read little-endian, so 01 00 00 00 gives 1. The cast keeps the shift by 24 out
  // of signed int.
  value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  return finish(ERROR_SUCCESS);
}

bool write_value_hklm(const wchar_t* sub_key, const wchar_t* name, const void* data,
                      std::uint32_t size, std::uint32_t type, REGSAM extra_rights) {
  // Null data is accepted only with size 0, which writes an empty value.
  if (!data && size != 0) return finish(ERROR_INVALID_PARAMETER);
  key_guard key;
  LSTATUS status = ERROR_SUCCESS;
  if (is_empty(sub_key)) {
    key.handle = HKEY_LOCAL_MACHINE;
  } else {
    status = reg_create_key(HKEY_LOCAL_MACHINE, sub_key, REG_OPTION_NON_VOLATILE,
                            extra_rights | KEY_SET_VALUE, &key.handle);
    // When create is denied it is tried again with REG_OPTION_BACKUP_RESTORE; if that also fails,
    // the status stays ERROR_ACCESS_DENIED.
    if (status == ERROR_ACCESS_DENIED &&
        reg_create_key(HKEY_LOCAL_MACHINE, sub_key, REG_OPTION_BACKUP_RESTORE,
                       extra_rights | KEY_SET_VALUE, &key.handle) == ERROR_SUCCESS) {
      status = ERROR_SUCCESS;
    }
  }
  if (status == ERROR_SUCCESS) status = reg_set_value(key.handle, view(name), type, data, size);
  return finish(status);
}

bool write_values_hklm(const wchar_t* sub_key, std::span<const win::reg_value> values,
                       REGSAM extra_rights) {
  // All the values go to reg_set_key_values in one call, with a null sub-key passed as an empty
  // view.
  return finish(reg_set_key_values(HKEY_LOCAL_MACHINE, view(sub_key), extra_rights, values));
}

}  // namespace vrl::registry
