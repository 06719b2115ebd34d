// Registry locations as the collection plan names them.
#pragma once

#include <string>

class RegistryInfo {
 public:
  // `first` + "\" + `second`: the backslash is always inserted, also after
  // an empty `first`, and nothing is checked. `first` must not be null.
  static std::wstring joinKey(const wchar_t* first, const std::wstring& second);
};
