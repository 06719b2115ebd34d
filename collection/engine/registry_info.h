// Registry locations as the collection plan names them: "HKEY_LOCAL_MACHINE"
// (a hive name, exactly so), a backslash, then the key path, with an
// optional value name as the last element.
//
// Reads go to the 64-bit view first and fall back to the 32-bit one, where
// the product's 32-bit parts keep their values. Any thread.
#pragma once

#include <string>
#include <utility>

#include "platform/registry.h"

class RegistryInfo {
 public:
  // A record naming nothing (the hive unset).
  RegistryInfo() = default;
  RegistryInfo(vrl::win::HKEY hive, std::wstring keyPath, std::wstring valueName)
      : hive_(hive), keyPath_(std::move(keyPath)), valueName_(std::move(valueName)) {}
  // From a full path: an existing key names that key; else, when the key
  // one level up has a value named by the last element, that value; else
  // the whole path as a key that does not exist. separateKey's errors, and
  // registry_error 8 where memory to look was short (registry::key::exists).
  explicit RegistryInfo(const std::wstring& fullPath);

  vrl::win::HKEY hive() const noexcept { return hive_; }
  const std::wstring& keyPath() const noexcept { return keyPath_; }
  const std::wstring& valueName() const noexcept { return valueName_; }

  // Cuts the hive name and its backslash off `path` and answers the hive.
  // Throws vrl::exceptions::error "RegistryInfo::separateKey": 11 for a
  // path without a backslash, 13 for an unknown hive name.
  static vrl::win::HKEY separateKey(std::wstring& path);
  // The string value (REG_EXPAND_SZ expanded) in the 64-bit view, else, when
  // that fails or is empty, in the 32-bit view; empty when unreadable.
  static std::wstring readValue(const RegistryInfo& info);
  // Whether the value (or, without a value name, the key) exists; throws
  // as the constructor does.
  static bool exists(const RegistryInfo& info);
  // (parent, last element) split at the last backslash; without one the
  // parent is the whole path and the last element empty.
  static std::pair<std::wstring, std::wstring> splitLast(const std::wstring& path);
  // `first` + "\" + `second`: the backslash is always inserted, also after
  // an empty `first`, and nothing is checked. `first` must not be null.
  static std::wstring joinKey(const wchar_t* first, const std::wstring& second);

 private:
  vrl::win::HKEY hive_ = static_cast<vrl::win::HKEY>(~std::uintptr_t{0});
  std::wstring keyPath_;
  std::wstring valueName_;
};
