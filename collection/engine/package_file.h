// The package while a run writes it, and the package the run made.
//
// A package is written under a name of its own beside its final name,
// "CaddiwexPackage-<16 hex digits>.part" (0600, created exclusively, never
// through a link), and takes its final name only once it is closed whole
// and flushed, without replacing anything there: a kill, a crash or a power
// cut leaves no torn zip under a package's name. The run holds an exclusive
// flock on the file from its creation for as long as any descriptor of it
// is open (held_file keeps one after the final name), so a later run tells
// a live run's file from one left by a run that has ended
// (ClearDeadPackages), and removes only those, and only its own user's.
//
// The folder is the descriptor the run opened before anything was
// collected; every name is made through it. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/files/file_handle.h"
#include "platform/error_messages.h"
#include "platform/held_file.h"
#include "platform/unique_fd.h"

namespace vrl::support_fwk {

class PackageFile {
 public:
  // Creates the temporary package in the folder open as `folder` for the
  // final name `finalName` (one path component) and locks it. Throws
  // generation_failure: ERROR_FILE_EXISTS (80) when the final name is taken
  // already; the system's code, naming the folder and the system's reason,
  // when no file can be made there or it cannot be locked (as on NFS
  // without a lock service; the file is deleted again).
  PackageFile(const platform::unique_fd& folder, std::string finalName);
  // Discards the temporary package unless it took its final name.
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // A descriptor of its own on the package for the zip writer, whose close
  // leaves the run's descriptor (and its lock) open; `label` names it in
  // messages.
  files::file_handle Output(const std::wstring& label) const;

  // Flushes the package and gives it its final name, never replacing a file
  // there; the folder is flushed after. 0, or (the temporary package being
  // deleted): 112 a full disk, 80 the final name was taken meanwhile, 1006
  // the temporary name no longer led to the package, the system's code.
  // What happens to the final name afterwards is held_file::named()'s to
  // tell.
  std::uint32_t Finish();
  // The errno of why the last Finish failed where the system gave one
  // (a full disk, an I/O error, the final name taken), else 0.
  int finishError() const noexcept { return finishError_; }
  // What the user reads when the package cannot be written whole or named
  // for the system's reason `error`: its name, the folder where it is now,
  // and why.
  platform::path_failure Unwritten(int error) const;
  // The package under its final name, after a Finish that answered 0; none
  // otherwise. Leaves this object without it.
  std::optional<platform::held_file> Take();
  // Deletes the temporary name while it leads to the package.
  void Discard() noexcept;

 private:
  platform::unique_fd folder_;
  std::string finalName_;
  std::string name_;  // the temporary name
  platform::unique_fd file_;
  bool finished_ = false;
  int finishError_ = 0;
};

// Deletes the temporary packages in the folder open as `folder` that belong
// to the effective user and that no live run holds (their lock can be
// taken); another user's, a live run's, and anything that is not a regular
// file are left alone. Never throws.
void ClearDeadPackages(int folder) noexcept;

// Whether `name` has the form of a temporary package's name.
bool IsTemporaryPackageName(std::string_view name) noexcept;

// Makes the lock of each new temporary package fail with the errno value
// `fault` answers for its descriptor (0: lock normally); null removes it.
// Tests only: the file systems they run on all lock.
void SetPackageLockFaultForTesting(std::function<int(int fd)> fault);

}  // namespace vrl::support_fwk
