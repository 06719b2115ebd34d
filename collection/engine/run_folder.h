// The folder one package generation works in: a fresh directory of its own,
// private to the run and reached only through its descriptor.
//
// Where it lives: beside the package when the package's folder belongs to
// the run's user and no one else can rename names in it (not writable by
// group or others, or sticky), and the folder made there really is private
// (its owner reads as the run's user and it takes mode 0700). Otherwise (a
// -reportpath of another user's, a folder open to others, a USB stick with
// no Unix owners, NFS with root_squash) it lives in the run's private
// temporary folder (files::get_temp_directory(), 0700, the user's own).
// Either place is one that only the run's user can change, so no name there
// is swapped from under the run. A draw that is no private folder is
// removed at once before the next place is tried.
//
// It is "CaddiwexTmp-<16 hex digits>" (0700), opened without following a
// link, and locked (flock on its descriptor) for as long as the run holds
// it. A run that dies leaves its folder unlocked: the next run of the same
// user that uses that place removes every such folder of that user's it can
// lock. A live run's folder stays locked and another user's is never
// touched. From then on the run names the folder as path(),
// "/proc/self/fd/<n>", which the kernel resolves to the opened directory.
// The package itself is made elsewhere (package_file.h), through the
// descriptor of the package's folder.
//
// A path from path() means this folder only in this process and only while
// the RunFolder lives: a child process sees its own /proc/self (it can be
// given the folder as its working directory before its exec, see
// systools::process::current_directory), and a closed descriptor's number
// is reused. Whoever hands path() out takes it back before Remove().
//
// One thread at a time.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace vrl::support_fwk {

class RunFolder {
 public:
  // Makes the run's folder for a package at `packagePath` (a path without a
  // folder: in the current directory). Throws generation_failure with
  // ERROR_PATH_NOT_FOUND (3) when the package's folder does not exist, and
  // with the system's code when no private folder can be made, naming the
  // folder and, where the system gave one, its reason (what made a folder
  // not private is logged).
  explicit RunFolder(const std::wstring& packagePath);
  // The same for a package in the folder open at `packageFolder` (kept
  // open by the run folder from then on), never reached by a name.
  explicit RunFolder(int packageFolder);
  // Remove().
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // "/proc/self/fd/<n>" of the run's folder; empty after Remove().
  const std::wstring& path() const noexcept { return path_; }
  // Deletes everything in the run's folder through its descriptor, then the
  // folder itself where its name still names it (a folder renamed away by
  // someone else stays where they put it, empty), then drops its lock.
  // Idempotent.
  void Remove() noexcept;

 private:
  enum class Draw { made, lost, notPrivate, failed };
  // Finds the place for the folder beside the package's folder parent_ or
  // in the temporary folder, and makes it there; `given` names parent_ in
  // messages where the system cannot tell where it is.
  void settle(const std::wstring& given);
  // Draws in place_ until a folder is made or the place proves unfit
  // (`why` then says how, and `error` holds the system's reason where one
  // was given, else 0); lost: every name drawn was taken.
  Draw drawIn(std::string& why, int& error);
  // One draw in `place`.
  Draw drawOnce(int place, std::string& why, int& error);

  platform::unique_fd parent_;  // the package's folder
  platform::unique_fd place_;   // the folder that holds the run's folder
  platform::unique_fd folder_;
  std::wstring placeName_;  // place_ as a path for messages
  std::string name_;        // the folder's name in place_
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::wstring path_;
};

}  // namespace vrl::support_fwk
