// A file the program made in a folder and still holds open: the folder's
// descriptor, the file's name there and the file's own descriptor.
//
// What the program names, keeps and sends is the file it made, never what
// the name leads to later: whoever may write the folder can rename the file
// away and put a link or another file under its name. Reads go through
// fd(); named() tells whether the name still leads to this very file
// (device and inode, no link followed), and remove() deletes the name only
// while it does.
//
// Move-only. The const members may be called from any thread; remove() from
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace vrl::platform {

class held_file {
 public:
  // Takes the folder's and the file's descriptors; `name` is the file's
  // name in that folder (one path component). The path is the one the
  // folder's descriptor leads to now (folder_path_of), then the name.
  held_file(unique_fd folder, std::string name, unique_fd file);
  held_file(held_file&&) noexcept = default;
  held_file& operator=(held_file&&) noexcept = default;

  int fd() const noexcept { return file_.get(); }
  int folder() const noexcept { return folder_.get(); }
  const std::string& name() const noexcept { return name_; }
  // Where the file was when this record was made: its folder as the
  // folder's descriptor led then, and its name.
  const std::wstring& path() const noexcept { return path_; }
  std::uint64_t size() const;

  // Whether the name in the folder still leads to this file.
  bool named() const;
  // Deletes the name while it leads to this file: true when it is gone;
  // false (last error set) when the name leads elsewhere or the delete
  // failed. The file itself stays readable through fd().
  bool remove();

 private:
  unique_fd folder_;
  std::string name_;
  unique_fd file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::wstring path_;
};

// The absolute path that the descriptor of an open folder leads to now
// (/proc/self/fd/<fd> read); empty when the system cannot tell.
std::wstring folder_path_of(int fd);

// "/proc/self/fd/<fd>", the name that reaches the file or folder open at
// `fd` whatever it is called now, or none where /proc cannot reach it (not
// mounted, or something mounted over it): the errno of the look is then
// left in `error` (ENOENT where the name leads to something else).
std::optional<std::string> descriptor_path(int fd, int& error);

}  // namespace vrl::platform
