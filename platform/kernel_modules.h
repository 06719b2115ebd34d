// The loaded kernel modules, which stand for Windows' drivers: one per line
// of /proc/modules, a file-system driver when /proc/filesystems names its
// file system. Read from the host's /proc (host_paths.h; tests point it at a
// fake tree). Nothing here throws; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrl::platform {

struct kernel_module {
  std::string name;
  std::string state;  // "Live", "Loading" or "Unloading"
  bool file_system = false;
};

// The modules of a /proc/modules text in its order; lines without a name
// and a state are skipped. A module is a file system when `filesystems` (the
// text of /proc/filesystems) lists a file system of its name, "-" and "_"
// taken as equal as the kernel does for module names.
std::vector<kernel_module> parse_kernel_modules(std::string_view modules,
                                                std::string_view filesystems);

// False when /proc/modules cannot be read (a kernel without modules has the
// file, empty).
bool list_kernel_modules(std::vector<kernel_module>& modules);

}  // namespace vrl::platform
