// C-style helpers for keys under HKEY_LOCAL_MACHINE that never throw: each
// answers true on success and leaves the Win32 status in the thread's last
// error (vrl::win::get_last_error), 0 on success.
//
// Sub-keys are relative to HKEY_LOCAL_MACHINE; a null or empty sub-key is
// HKEY_LOCAL_MACHINE itself (delete_key_tree refuses it). `extra_rights`
// carries the view flag (0, or KEY_WOW64_64KEY for the 64-bit view, which
// is also the process's own). Outputs are left as they were when the key
// cannot be opened; a list that an enumeration error cut short stays as far
// as it got. Every handle opened here is closed on every way out.
//
// The network library keeps its storage with these; code that wants
// exceptions uses vrl::registry::key (core/registry/registry.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace vrl::registry {

// Deletes `sub_key` of `parent` with everything below it, depth first, in
// the default view. 87 for a null parent or a null or empty sub-key; else
// the status of the first failure, which stops the walk (what was removed
// stays removed).
bool delete_key_tree(win::HKEY parent, const wchar_t* sub_key);

// Replaces `names` with the names of the direct sub-keys.
bool enum_subkeys_hklm(const wchar_t* sub_key, std::vector<std::wstring>& names,
                       win::REGSAM extra_rights = 0);

// Replaces `values` with the names and types of all values.
bool enum_values_hklm(const wchar_t* sub_key,
                      std::vector<std::pair<std::wstring, std::uint32_t>>& values);

// Whether the key exists and, when `name` is not null, has that value. "Not
// found" leaves last error 0; other failures (5: no rights) their status.
bool value_exists_hklm(const wchar_t* sub_key, const wchar_t* name);

// The raw data and type (`type` may be null) of one value; 2 when the key
// or value is missing.
bool read_value_hklm(const wchar_t* sub_key, const wchar_t* name, std::vector<std::uint8_t>& data,
                     std::uint32_t* type, win::REGSAM extra_rights = 0);

// A REG_SZ or REG_EXPAND_SZ (expanded) value as text cut at its first NUL;
// 13 (ERROR_INVALID_DATA) for another type or an odd byte count. `text` is
// replaced only on success.
bool read_string_hklm(const wchar_t* sub_key, const wchar_t* name, std::wstring& text,
                      win::REGSAM extra_rights = 0);

// A REG_DWORD of exactly four bytes; 13 for anything else.
bool read_dword_hklm(const wchar_t* sub_key, const wchar_t* name, std::uint32_t& value,
                     win::REGSAM extra_rights = 0);

// Creates the key when missing (non-volatile) and sets the value. 87 for
// null data with a non-zero size.
bool write_value_hklm(const wchar_t* sub_key, const wchar_t* name, const void* data,
                      std::uint32_t size, std::uint32_t type, win::REGSAM extra_rights = 0);

// Sets several values of one key together (win::reg_set_key_values),
// creating the key when missing (non-volatile); what the key holds already
// is not written again.
bool write_values_hklm(const wchar_t* sub_key, std::span<const win::reg_value> values,
                       win::REGSAM extra_rights = 0);

}  // namespace vrl::registry
