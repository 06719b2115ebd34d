/*
 * Forwards key joining to the core registry helper unchanged.
 */
#include "collection/registry_info.h"

#include "core/registry.h"

std::wstring RegistryInfo::joinKey(const wchar_t* first, const std::wstring& second) {
  return vrl::registry::join_key(first, second);
}
