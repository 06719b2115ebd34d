// Per-boot flags of the vendor's platform: sub-keys of the volatile key
// HKLM "SOFTWARE\Mireth_Volatile\" (no view flag), each with DWORD values, 1
// meaning set. The key must be volatile so that the flags vanish at reboot;
// a key that was created non-volatile is detected (a non-volatile test
// sub-key can be created under it) and rebuilt volatile with the same
// sub-keys and values.
//
// The probe and the rebuild log to the default logger (tag "mireth_fwk").
// Neither is serialised against other threads or processes: two rebuilds at
// once may lose flags written meanwhile. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/registry.h"

namespace vrl {

inline constexpr std::wstring_view mireth_volatile_key = L"SOFTWARE\\Mireth_Volatile\\";

// The DWORD `value_name` (empty: the default value) of the flag's sub-key is
// 1. Repairs a non-volatile key afterwards; answers what was read before.
bool get_mireth_volatile_flag(std::wstring_view name, std::wstring_view value_name);

// True: volatile; false: not volatile; none: cannot tell. Leaves no test
// key behind.
std::optional<bool> is_mireth_volatile_key_volatile(win::HKEY hive);

// Deletes the key and creates it again volatile, with every sub-key and
// value it held (test keys of earlier probes left out). Nothing is deleted
// when the key cannot be read whole.
void rebuild_mireth_volatile_key(win::HKEY hive);

// Repairs the key when it is not volatile, then creates the flag's volatile
// sub-key and sets its DWORD `value_name` to 1. Registry errors are ignored.
void set_mireth_volatile_flag(win::HKEY hive, std::wstring_view name, std::wstring_view value_name);

}  // namespace vrl
