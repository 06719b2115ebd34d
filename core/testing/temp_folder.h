// Test helpers: a temporary folder removed with everything in it, what a
// folder holds, and an environment variable set (or unset) for the life of
// an object.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/files/file_handle.h"
#include "core/text/text.h"
#include "platform/testing/temp_paths.h"

namespace vrl::testing {

class TempFolder {
 public:
  TempFolder() : TempFolder(temp_base()) {}
  // A folder in `base` in place of the temporary folder.
  explicit TempFolder(const std::string& base) {
    std::string pattern = temp_pattern("vrl_test_", base);
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // Restore write permission so that everything below can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& native() const { return path_; }
  std::wstring path() const { return files::wide_path(path_); }
  std::string native(const std::string& name) const { return path_ + "/" + name; }
  std::wstring path(const std::string& name) const { return files::wide_path(native(name)); }

  // Writes `content` to `name` (parents created), returns its wide path.
  std::wstring write(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = native(name);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return path(name);
  }
  std::wstring mkdir(const std::string& name) const {
    std::filesystem::create_directories(native(name));
    return path(name);
  }
  // For tests run as root that lay out other accounts' files: the folder or
  // file `name` (parents made as root's), given to `owner` (its uid and gid)
  // with `mode`. Returns its path.
  std::string mkdir_owned(const std::string& name, uid_t owner, mode_t mode) const {
    mkdir(name);
    return give(name, owner, mode);
  }
  std::string write_owned(const std::string& name, const std::string& content, uid_t owner,
                          mode_t mode = 0600) const {
    write(name, content);
    return give(name, owner, mode);
  }

 private:
  std::string give(const std::string& name, uid_t owner, mode_t mode) const {
    const std::string file = native(name);
    if (::chown(file.c_str(), owner, owner) != 0 || ::chmod(file.c_str(), mode) != 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot give " + file + " to uid " + std::to_string(owner));
    return file;
  }

  std::string path_;
};

class ScopedEnv {
 public:
  // Sets the variable; a null value unsets it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The file's content, or "<missing>".
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a folder holds: "name uid mode content" of each entry (not followed
// where it is a link), sorted.
inline std::vector<std::string> FolderHolding(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::ifstream file(e.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    found.push_back(e.path().filename().string() + " " + std::to_string(st.st_uid) + " " +
                    std::to_string(st.st_mode & 07777) + " " + bytes.str());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace vrl::testing
