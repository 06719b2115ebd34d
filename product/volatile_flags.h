// Per-boot flags of the vendor's platform: sub-keys of the volatile key
// HKLM "SOFTWARE\Mireth_Volatile\" (no view flag), each with DWORD values, 1
// meaning set. The key must be volatile so that the flags vanish at reboot;
// a key that was created non-volatile is detected (a non-volatile test
// sub-key can be created under it) and rebuilt volatile with the same
// sub-keys and values.
//
// The probe and the rebuild log to the default logger (tag "mireth_fwk").
// Rebuilds of a hive are serialised across threads and processes by a lock
// file beside the hive's folder in the registry store
// ("<machine folder>/HKLM.Mireth_Volatile.lock"), and each one reads the
// key only once it holds the lock; flags set by set_mireth_volatile_flag
// while another process rebuilds may still be lost. Any thread.
#pragma once

#include <functional>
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
// value it held (test keys of earlier probes left out). Under the hive's
// repair lock, and only when the key is still not volatile once the lock
// is held. Nothing is deleted when the key cannot be read whole, or the
// lock cannot be taken.
void rebuild_mireth_volatile_key(win::HKEY hive);

// Runs when a rebuild finds another one holding the repair lock, before it
// waits for it; null removes it. Tests only.
void set_repair_wait_hook_ForTesting(std::function<void()> hook);

// Repairs the key when it is not volatile, then creates the flag's volatile
// sub-key and sets its DWORD `value_name` to 1. Registry errors are ignored.
void set_mireth_volatile_flag(win::HKEY hive, std::wstring_view name, std::wstring_view value_name);

}  // namespace vrl
