// The folder one package generation works in: a fresh directory of its own
// beside the package, private to the run and reached only through its
// descriptor.
//
// The package's folder may belong to another user (a -reportpath of theirs)
// or be shared by several runs of one user. So the run never reuses a name
// there and never goes back to one: it makes "CaddiwexTmp-<16 hex digits>"
// (0700), opens it without following a link, and keeps it only when it is
// an empty directory of the effective user's; a name taken or swapped
// meanwhile leads to the next draw. From then on the run names the folder
// as path(), "/proc/self/fd/<n>", which the kernel resolves to the opened
// directory whatever has since been renamed or planted in its place. Only
// the run's user can create names in it, so nothing made there can be
// diverted; the package itself is created through the package folder's
// descriptor, taken when the run starts (PackageName()).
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
  // Makes the run's folder beside `packagePath` (a path without a folder:
  // in the current directory). Throws vrl::exceptions::error with
  // ERROR_PATH_NOT_FOUND (3) when the package's folder does not exist, and
  // with the system's code when the folder cannot be made or kept private
  // there (ERROR_ACCESS_DENIED when every draw was taken from under it).
  explicit RunFolder(const std::wstring& packagePath);
  // Remove().
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // "/proc/self/fd/<n>" of the run's folder; empty after Remove().
  const std::wstring& path() const noexcept { return path_; }
  // The package's path through the package folder's descriptor, so that it
  // lands beside the run's folder whatever is renamed meanwhile. Valid in
  // this process while the RunFolder lives.
  const std::wstring& PackageName() const noexcept { return package_; }
  // Deletes the package name in the package's folder (through its
  // descriptor); a directory is left alone. False with the last error set.
  bool DeletePackage() const;
  // Deletes everything in the run's folder through its descriptor, then the
  // folder itself where its name still names it (a folder renamed away by
  // someone else stays where they put it, empty). Idempotent.
  void Remove() noexcept;

 private:
  platform::unique_fd parent_;
  platform::unique_fd folder_;
  std::string name_;         // the folder's name in the parent
  std::string packageName_;  // the package's name in the parent
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::wstring path_;
  std::wstring package_;
};

}  // namespace vrl::support_fwk
