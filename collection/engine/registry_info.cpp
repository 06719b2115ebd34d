/*
 * Splits registry paths as the plan writes them into a hive, a key path and a value name, then
 * checks for and reads them through the registry library. separateKey strips the hive prefix in
 * place, and the constructor, readValue and exists all work from the parts it leaves. String reads
 * try the 64-bit view first, then the 32-bit view.
 */
#include "collection/engine/registry_info.h"

#include <string_view>

#include "core/exceptions.h"
#include "core/registry/registry.h"
#include "platform/win32.h"

namespace {

using vrl::win::HKEY;

// Hive names are compared exactly. Any other spelling, such as "HKLM", ends in error 13 from
// separateKey.
constexpr struct {
  std::wstring_view name;
  HKEY hive;
} kHives[] = {
    {L"HKEY_CLASSES_ROOT", vrl::win::HKEY_CLASSES_ROOT},
    {L"HKEY_CURRENT_USER", vrl::win::HKEY_CURRENT_USER},
    {L"HKEY_LOCAL_MACHINE", vrl::win::HKEY_LOCAL_MACHINE},
    {L"HKEY_USERS", vrl::win::HKEY_USERS},
};

vrl::registry::key inView(const RegistryInfo& info, vrl::win::REGSAM view) {
  return vrl::registry::key(vrl::registry::key_path(info.hive(), view, 0, info.keyPath()));
}

}  // namespace

// Trace for "...\\Plan\\Sub\\Val": the key "SOFTWARE\\Plan\\Sub\\Val" does not exist, so the path
// is split. The value "Val" exists under "SOFTWARE\\Plan\\Sub", so that becomes the key and "Val"
// the value name. Only one level up is tried.
RegistryInfo::RegistryInfo(const std::wstring& fullPath) : keyPath_(fullPath) {
  hive_ = separateKey(keyPath_);
  if (vrl::registry::key(hive_, keyPath_).exists()) return;
  auto [parent, last] = splitLast(keyPath_);
  if (vrl::registry::value_exists(vrl::registry::key(hive_, parent), last)) {
    keyPath_ = std::move(parent);
    valueName_ = std::move(last);
  }
}

HKEY RegistryInfo::separateKey(std::wstring& path) {
  const std::size_t slash = path.find(L'\\');
  // `path` is left unchanged when an error is thrown, because it is only erased once a hive name
  // has matched.
  if (slash == std::wstring::npos)
    throw vrl::exceptions::error(static_cast<int>(vrl::win::ERROR_BAD_FORMAT),
                                 "RegistryInfo::separateKey");
  const std::wstring_view name(path.data(), slash);
  for (const auto& h : kHives) {
    if (h.name == name) {
      path.erase(0, slash + 1);
      return h.hive;
    }
  }
  throw vrl::exceptions::error(static_cast<int>(vrl::win::ERROR_INVALID_DATA),
                               "RegistryInfo::separateKey");
}

// A 64-bit read that succeeds but is empty falls through to the 32-bit view. The result is cleared
// so that it is empty whenever the 32-bit read fails.
std::wstring RegistryInfo::readValue(const RegistryInfo& info) {
  std::wstring value;
  if (vrl::registry::read_string_value(value, inView(info, vrl::win::KEY_WOW64_64KEY),
                                       info.valueName()) &&
      !value.empty())
    return value;
  value.clear();
  if (!vrl::registry::read_string_value(value, inView(info, vrl::win::KEY_WOW64_32KEY),
                                        info.valueName()))
    value.clear();
  return value;
}

bool RegistryInfo::exists(const RegistryInfo& info) {
  const vrl::registry::key key(info.hive(), info.keyPath());
  if (info.valueName().empty()) return key.exists();
  return vrl::registry::value_exists(key, info.valueName());
}

// Example: "a\\b\\c" gives ("a\\b", "c"), and "abc" gives ("abc", "").
std::pair<std::wstring, std::wstring> RegistryInfo::splitLast(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return {path, std::wstring()};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::wstring RegistryInfo::joinKey(const wchar_t* first, const std::wstring& second) {
  return vrl::registry::join_key(first, second);
}
