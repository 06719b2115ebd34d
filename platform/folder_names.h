// The names in a folder, sorted ("." and ".." left out); none when it cannot
// be read. Header-only, so that the packed autostart lister, which links no
// library of ours, reads folders the same way. Memory that runs short
// throws std::bad_alloc, as it should: std::filesystem's directory_iterator
// ends the process instead (libstdc++ 12), so it is not used for listings.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::platform {

inline std::vector<std::string> sorted_folder_names(const std::string& folder) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vrl::platform
