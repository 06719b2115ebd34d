// Where tests make their temporary files and folders (header only: nothing
// here is built into the program): in $TMPDIR when it is an absolute path,
// else in /tmp. scripts/test.sh gives the suite a TMPDIR of its own and
// fails when anything is left in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vrl::testing {

// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
inline std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && base[0] == '/' ? base : "/tmp";
}

// A folder on a file system in memory, for a test that needs one apart
// from the temporary folder's, or its speed: $VRL_MEMORY_TMPDIR when it is
// an absolute path (scripts/test.sh gives the suite one of its own in
// /dev/shm, and fails when anything is left in it), else /dev/shm.
inline std::string memory_temp_base() {
  const char* base = std::getenv("VRL_MEMORY_TMPDIR");
  return base != nullptr && base[0] == '/' ? base : "/dev/shm";
}

// "<base>/<prefix>XXXXXX", a pattern for mkdtemp and mkstemp.
inline std::string temp_pattern(const std::string& prefix, const std::string& base = temp_base()) {
  return base + "/" + prefix + "XXXXXX";
}

// A new folder made from temp_pattern(prefix), removed with everything in
// it when the object goes; path() is empty when it could not be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix) {
    std::string pattern = temp_pattern(prefix);
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    // Another process may remove names inside meanwhile (a test process's
    // keeper removes that process's folders once it has ended), and a
    // name gone under remove_all stops it: it goes on until the folder is
    // gone.
    std::error_code error;
    for (int round = 0; round < 100; ++round) {
      std::filesystem::remove_all(path_, error);
      if (!error || !std::filesystem::exists(std::filesystem::symlink_status(path_, error))) return;
    }
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vrl::testing
