// Where tests find the files kept beside their sources (golden outputs,
// canned inputs). Not __FILE__: with compiler caching it is relative to the
// build folder, not to the folder the test runs in.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vrl::testing {

// The source tree's root: $VRL_SOURCE_DIR (CTest sets it), else the nearest
// folder above the test binary that holds core/testing/source_dir.h.
inline std::filesystem::path source_dir() {
  namespace fs = std::filesystem;
  if (const char* dir = std::getenv("VRL_SOURCE_DIR"); dir != nullptr && *dir == '/') return dir;
  std::error_code ec;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec); !ec && p.has_relative_path();
       p = p.parent_path()) {
    if (fs::exists(p / "core/testing/source_dir.h", ec)) return p;
  }
  throw std::runtime_error("cannot find the source tree: set VRL_SOURCE_DIR");
}

}  // namespace vrl::testing
