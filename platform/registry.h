// The registry, as the rest of the system calls it: our stand-in for the
// Win32 registry functions, over the registry store (registry_backend.h).
//
// Keys are named by HKEY handles: the predefined hives, or handles that
// reg_open_key / reg_create_key hand out and reg_close_key takes back. A
// handle records the rights it was opened with; an operation needing a
// right the handle lacks answers ERROR_ACCESS_DENIED, as on Windows.
// Handles may be used from several threads; closing one while another
// thread uses it is the caller's race (the operation then answers
// ERROR_INVALID_HANDLE or completes on the key it had).
//
// Every function answers a Win32 status and never throws:
//   ERROR_FILE_NOT_FOUND (2)        no such key or value
//   ERROR_ACCESS_DENIED (5)         the store's files refuse it, the handle
//                                   lacks the right, or the key has sub-keys
//                                   (reg_delete_key) or is a hive
//   ERROR_INVALID_HANDLE (6)        not an open handle
//   ERROR_NOT_ENOUGH_MEMORY (8)     memory the call needed could not be had
//                                   (noted as memory that ran short,
//                                   platform/shortages.h)
//   ERROR_INVALID_PARAMETER (87)    a bad argument or a name beyond its limit
//   ERROR_BAD_PATHNAME (161)        a sub-key path with an empty component
//   ERROR_MORE_DATA (234)           the caller's buffer is too small
//   ERROR_NO_MORE_ITEMS (259)       an enumeration index past the end
//   ERROR_REGISTRY_CORRUPT (1015)   a value file that does not parse
//   ERROR_KEY_DELETED (1018)        the handle's key was deleted meanwhile
//   ERROR_CHILD_MUST_BE_VOLATILE (1021)  a non-volatile key under a volatile one
//
// Names and paths: sub-key paths are "\"-separated, relative to the
// parent, with no leading "\" (one trailing "\" is ignored); an empty path
// names the parent itself. Key names are at most 255 and value names at
// most 16383 UTF-16 units; both compare ignoring case and keep the case they
// were created with. A name holding a lone surrogate or a code point beyond
// U+10FFFF has no UTF-16 form and is refused with 87, as is a value name
// holding NUL (key names may hold NUL). Value data are bytes kept exactly
// as given: REG_SZ is UTF-16LE with its terminating NUL as the caller wrote
// it, REG_DWORD four little-endian bytes, and so on. The empty value name is the key's default
// value. Lengths of name buffers are counted in wchar_t, as Windows counts
// them in its characters.
//
// Views: the process's own view is the 64-bit one. KEY_WOW64_32KEY on a
// path under HKEY_LOCAL_MACHINE\SOFTWARE redirects it to
// HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node; KEY_WOW64_64KEY and no flag
// leave it alone; both flags together are ERROR_INVALID_PARAMETER.
//
// HKEY_USERS and HKEY_CURRENT_CONFIG exist as empty hives that cannot be
// written (nothing on Linux fills them).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/win32.h"

namespace vrl::registry_store {
class key_watch;
}

namespace vrl::win {

enum class HKEY : std::uintptr_t {};
using REGSAM = DWORD;

inline constexpr HKEY HKEY_CLASSES_ROOT{0x80000000u};
inline constexpr HKEY HKEY_CURRENT_USER{0x80000001u};
inline constexpr HKEY HKEY_LOCAL_MACHINE{0x80000002u};
inline constexpr HKEY HKEY_USERS{0x80000003u};
inline constexpr HKEY HKEY_CURRENT_CONFIG{0x80000005u};

// Key access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;

// Options of reg_open_key / reg_create_key. REG_OPTION_BACKUP_RESTORE is
// accepted and has no effect: the store's permissions are the file system's.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;

// Dispositions of reg_create_key.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Change filters of reg_notify_change_key.
inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

constexpr bool is_predefined(HKEY key) {
  const auto v = static_cast<std::uintptr_t>(key);
  return v >= 0x80000000u && v <= 0x80000005u && v != 0x80000004u;
}

// Opens `sub_key` of `parent` with `sam` (rights plus a view flag).
// `options` other than REG_OPTION_BACKUP_RESTORE and the volatile flag are
// refused with 87; the volatile flag is ignored when opening.
LSTATUS reg_open_key(HKEY parent, std::wstring_view sub_key, DWORD options, REGSAM sam,
                     HKEY* result);

// Opens `sub_key`, creating it and every missing key on its path with
// `options` (REG_OPTION_VOLATILE: keys that vanish at reboot). An existing
// key is opened as it is, whatever its kind. `disposition` may be null.
LSTATUS reg_create_key(HKEY parent, std::wstring_view sub_key, DWORD options, REGSAM sam,
                       HKEY* result, DWORD* disposition = nullptr);

// Closes an opened handle; closing a predefined hive does nothing.
LSTATUS reg_close_key(HKEY key);

// As RegQueryValueExW. `size` in: the capacity of `data` in bytes; out: the
// size of the value. A null `data` asks only for type and size; data with a
// null `size` is 87. A value larger than the buffer answers ERROR_MORE_DATA
// with its size and type and copies nothing. Needs KEY_QUERY_VALUE.
LSTATUS reg_query_value(HKEY key, std::wstring_view name, DWORD* type, void* data, DWORD* size);

// Sets a value, replacing one of the same name (whose case stays). The data
// pointer may be null only with size 0. Needs KEY_SET_VALUE.
LSTATUS reg_set_value(HKEY key, std::wstring_view name, DWORD type, const void* data, DWORD size);

// One value of reg_set_key_values.
struct reg_value {
  std::wstring_view name;
  DWORD type = REG_NONE;
  const void* data = nullptr;  // null only with size 0
  DWORD size = 0;
};

// Sets `values` (distinct names) of `sub_key` below `key` as one change,
// making the key and what is missing on its path as reg_create_key does
// (non-volatile) in `sam`'s view: a key made here is born holding them, and
// in one that exists they replace their namesakes, which keep their place,
// or join the others. A reader sees all of them or none. Values the key
// holds already with that type and data are not written again; when all
// are, nothing is written. Each value as reg_set_value takes it; a name
// given twice is 87.
LSTATUS reg_set_key_values(HKEY key, std::wstring_view sub_key, REGSAM sam,
                           std::span<const reg_value> values);

// Removes one value. Needs KEY_SET_VALUE.
LSTATUS reg_delete_value(HKEY key, std::wstring_view name);

// The name of the index-th sub-key, as RegEnumKeyExW. Sub-keys come in a
// stable order (their folded names, ascending); `name_length` in: the
// capacity in wchar_t with room for the NUL; out: the length without it.
// Index 0 takes a fresh listing; later indices reuse it while the key is
// unchanged. Needs KEY_ENUMERATE_SUB_KEYS.
LSTATUS reg_enum_key(HKEY key, DWORD index, wchar_t* name, DWORD* name_length);

// The index-th value, as RegEnumValueW, in the key's own order (creation
// order; replacing a value keeps its place). `type`, `data` and `size` may
// be null; `data` follows reg_query_value's rules. Needs KEY_QUERY_VALUE.
LSTATUS reg_enum_value(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* type,
                       void* data, DWORD* size);

struct reg_key_info {
  DWORD sub_keys = 0;
  DWORD max_sub_key_length = 0;  // in wchar_t, without the NUL
  DWORD values = 0;
  DWORD max_value_name_length = 0;  // in wchar_t, without the NUL
  DWORD max_value_length = 0;       // in bytes
};

// Counts and longest names of a key, as RegQueryInfoKeyW. Needs
// KEY_QUERY_VALUE.
LSTATUS reg_query_info_key(HKEY key, reg_key_info* info);

// Deletes `sub_key` (non-empty), which must have no sub-keys, as
// RegDeleteKeyExW; `view` selects the view the path is read in.
LSTATUS reg_delete_key(HKEY parent, std::wstring_view sub_key, REGSAM view);

// As RegDeleteTreeW: with a sub-key, deletes it with everything below it;
// with an empty one, deletes the sub-keys and values of `key` and keeps
// the key. Needs KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE without a
// sub-key.
LSTATUS reg_delete_tree(HKEY key, std::wstring_view sub_key);

// Deletes the key `key` refers to with everything below it, as one step:
// afterwards the store holds none of it, or, on failure, all of it. Other
// handles of the key then answer ERROR_KEY_DELETED. Needs DELETE.
LSTATUS reg_delete_opened_key(HKEY key);

// One entry of reg_query_multiple_values, laid out as VALENTW.
struct VALENTW {
  const wchar_t* ve_valuename = nullptr;  // NUL-terminated
  DWORD ve_valuelen = 0;
  std::uintptr_t ve_valueptr = 0;
  DWORD ve_type = 0;
};

// As RegQueryMultipleValuesW: reads every named value from one consistent
// state of the key into `buffer`, back to back, and points the entries at
// their data. `total_size` in: the buffer's capacity; out: the bytes
// needed. Too small a buffer answers ERROR_MORE_DATA and fills nothing; a
// missing value answers ERROR_FILE_NOT_FOUND. Needs KEY_QUERY_VALUE.
LSTATUS reg_query_multiple_values(HKEY key, VALENTW* entries, DWORD count, void* buffer,
                                  DWORD* total_size);

// Starts watching `key` (and with `subtree` every key below it) for the
// changes in `filter` (REG_NOTIFY_CHANGE_NAME: sub-keys added or removed;
// REG_NOTIFY_CHANGE_LAST_SET: values set or removed; the other two never
// occur here). The watch runs from this call until it is destroyed, so no
// change between two waits is lost; see registry_store::key_watch. Needs
// KEY_NOTIFY.
LSTATUS reg_notify_change_key(HKEY key, bool subtree, DWORD filter,
                              std::unique_ptr<registry_store::key_watch>* watch);

}  // namespace vrl::win
