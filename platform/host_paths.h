// Where the program finds the machine: the kernel's /proc and /sys, udev's
// records under /run/udev, the prefix of the system folders
// ($VRL_FOLDER_PREFIX: the known folders, the tools' folders and the
// security center's configuration files move below it) and the registry
// store's root ($VRL_REGISTRY_ROOT). Every reader of these names asks
// current_host_paths(); nothing else reads the two variables.
//
// The record is read from the environment once, on first use, and never
// changes after that in the program. Tests replace it for a scope with
// scoped_host_paths (a fake machine below a temporary folder, a prefix, a
// store); a replacement is seen by every thread from then on, and a reader
// keeps the record it was handed. Child processes see only the
// environment: a test whose children must use a prefix sets the variable
// as well.
//
// Paths that name this process itself (/proc/self/exe, /proc/self/fd/N as
// a program to run, /proc/thread-self) are not machine data and stay as
// they are.
#pragma once

#include <memory>
#include <string>

namespace vrl::platform {

struct host_paths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string udev = "/run/udev";
  std::string folder_prefix;  // "" when unset: the system folders are where they are
  std::string registry_root;  // "" when unset: the store's own default layout

  // The record the environment gives now: the two variables when set and
  // not empty, the real trees otherwise.
  static host_paths from_environment();

  // This record with the kernel's and udev's trees of a fake machine below
  // `root` (root/proc, root/sys, root/run/udev).
  host_paths below(const std::string& root) const;
  host_paths with_proc(std::string proc) const;
  host_paths with_folder_prefix(std::string prefix) const;
  host_paths with_registry_root(std::string root) const;
};

// The record in force: the innermost replacement, else the environment's
// as read on first use. Any thread.
std::shared_ptr<const host_paths> current_host_paths();

// For the readers that take the root of a whole fake machine, since they
// also read its /dev or /etc (disks, volumes, processes): the record in
// force for "" (this machine), else that record's trees below `root`.
std::shared_ptr<const host_paths> host_paths_of_machine(const std::string& root);

// Puts `paths` in force until the object goes, then the record it
// replaced. For tests; scopes nest. Not for concurrent scopes on several
// threads.
class scoped_host_paths {
 public:
  explicit scoped_host_paths(host_paths paths);
  ~scoped_host_paths();
  scoped_host_paths(const scoped_host_paths&) = delete;
  scoped_host_paths& operator=(const scoped_host_paths&) = delete;

 private:
  std::shared_ptr<const host_paths> previous_;
};

}  // namespace vrl::platform
