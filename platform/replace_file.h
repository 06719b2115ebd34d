// Rewriting a file by replacing it: the new content is written to a
// temporary file beside the file, flushed, given the file's owner and mode,
// and renamed over it, and the folder is flushed. A kill, a full disk or a
// power cut at any moment leaves the old content or the new one, never a
// mix, and a reader that takes no lock sees one of the two whole.
//
// Where the file is: a writer finds the final target of the path first
// (file_place), so that the replacement lands in the target's folder and a
// symbolic link keeps pointing at it. A final link is followed only where
// the kernel's protected_symlinks rule would follow it: the link belongs to
// the writer's effective user or to the owner of the file it leads to. A
// root writer cannot be led by another user's link in that user's folder to
// a file that user may not write.
//
// Traps: a replacement is a new file. Whatever holds the old one (its other
// hard links, a lock on it, an open descriptor) keeps the old file; a writer
// that locks the file must check, once it holds the lock, that the name
// still leads to the file it locked (file_place::holds), and start over
// when it does not. Extended attributes and ACLs of the old file are not
// carried over.
//
// Temporary files are named "<prefix>XXXXXX" (six letters or digits) and
// hold the exclusive lock of platform/file_lock.h from their creation until
// the writer is done, so that the new file is born locked and a temporary
// file that no writer holds any more is known to be stale.
//
// Any thread; nothing here keeps state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace vrl::platform {

// The final target of a path: the open folder that holds it and its name
// there, reached by following the path's final symbolic links.
class file_place {
 public:
  // Follows the final links of `path` (40 at most, then ELOOP); the folders
  // on the way are looked up as the system does. What lies at the end is not
  // looked at: it may be missing. False with errno set.
  bool find(const std::string& path);
  // `name` (one component) in the open folder `folder`, a duplicate of
  // whose descriptor is held: no link is followed, not even a final one,
  // for a folder the caller already holds. False with errno set.
  bool hold(int folder, std::string name);

  int folder() const noexcept { return folder_.get(); }
  const std::string& name() const noexcept { return name_; }
  // At least one link was followed.
  bool through_link() const noexcept { return !link_owners_.empty(); }
  // The protected_symlinks rule for a target that `owner` owns: every link
  // followed belongs to the effective user or to `owner`.
  bool links_may_lead_to(uid_t owner) const noexcept;
  // The name still refers to the file open at `fd` (device and inode, the
  // name itself not followed).
  bool holds(int fd) const noexcept;
  // The owner of the folder; false with errno set.
  bool folder_owner(uid_t& uid, gid_t& gid) const noexcept;

 private:
  unique_fd folder_;
  std::string name_;
  std::vector<uid_t> link_owners_;
};

struct file_owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct replacement {
  std::string_view bytes;
  // None: the writer's own, as the system makes a new file.
  std::optional<file_owner> owner;
  mode_t mode = 0600;
  // The file must not exist yet: it is put in place only where nothing is
  // under its name (else EEXIST and nothing changes).
  bool create_only = false;
};

// Writes `content` to a new temporary file "<temporary_prefix>XXXXXX" in
// `folder` (created exclusively, without following links, mode 0600 until it
// is given its owner and mode), flushes it, and renames it over `name` (or
// puts it under `name`, for create_only), then flushes the folder. False with
// errno set when any step fails: `name` is then untouched and the temporary
// file removed. A folder the writer may not write fails with EACCES; giving
// the file an owner the writer may not give (only root gives files away)
// with EPERM.
bool replace_file(int folder, const std::string& name, const replacement& content,
                  std::string_view temporary_prefix);

// Removes the temporary files "<temporary_prefix>XXXXXX" in `folder` that no
// writer holds (writers killed midway leave them): regular files of exactly
// that form, of the writer's effective user, whose lock can be taken. Other
// users' files (root's writer too leaves them), files the user may not
// open, and any file on a file system without locks, stay.
void remove_stale_temporaries(int folder, std::string_view temporary_prefix);

}  // namespace vrl::platform
