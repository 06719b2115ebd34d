// Where the program finds the machine: the kernel's /proc and /sys, udev's
// records under /run/udev, the prefix of the system folders (the known
// folders, the tools' folders and the security center's configuration files
// move below it) and the registry store's root ($VRL_REGISTRY_ROOT). Every
// reader of these names asks current_host_paths(); nothing else reads them.
//
// The prefix exists for tests alone: the program has none, whatever its
// environment says (a user who hands root a prefix would choose the tools
// root runs and the files it packs). Test programs link
// testing/folder_prefix.cpp, which takes it from $VRL_FOLDER_PREFIX.
//
// The record is read from the environment once, on first use, and never
// changes after that in the program. Tests replace it for a scope with
// scoped_host_paths (a fake machine below a temporary folder, a prefix, a
// store); a replacement is seen by every thread from then on, and a reader
// keeps the record it was handed. A child process has a record of its own:
// a test whose child test programs must use a prefix sets the variable as
// well; the packed autostart lister takes the prefix in force from its
// command line.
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

  // The record the environment gives now: the registry root when set and
  // not empty, the prefix of the test hook below, the real trees otherwise.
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

// Where from_environment takes the folder prefix from: nowhere (no prefix)
// unless a test program installs a source, before its first use. Test
// programs only; never the program.
void set_folder_prefix_source_ForTesting(std::string (*source)());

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
