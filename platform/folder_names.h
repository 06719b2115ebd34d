// The names in a folder, sorted ("." and ".." left out); none when it cannot
// be read. Header-only, so that the packed autostart lister, which links no
// library of ours, reads folders the same way.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vrl::platform {

inline std::vector<std::string> sorted_folder_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vrl::platform
