// Programs the wizard runs for the person at the screen: the browser of a
// link. In a root run that another user started (sudo, pkexec: see
// run_started_by_another_user in platform/environment_user.h) such a
// program runs as that user, never as root: with that user's groups, group
// and user id (real, effective and saved, so that it cannot become root
// again), and the environment that user started the run with, before
// main() or a library changed the process's (root's holds root's folders
// and no display key the user could read):
//
//   - where it is the user's own (its HOME is not root's home, as under
//     sudo -E): all of it, as it runs with no more than that user's rights
//     (a browser found through the user's own XDG_DATA_DIRS or PATH is
//     found), but HOME, USER and LOGNAME from the account database (sudo
//     sets USER and LOGNAME to root's; without an entry the names go and
//     HOME stays), XAUTHORITY only where the user may read the file it
//     names, and XDG_RUNTIME_DIR as below;
//   - where sudo's default environment set root's HOME, USER and LOGNAME:
//       HOME, USER, LOGNAME   from the account database (none without an entry)
//       DISPLAY, WAYLAND_DISPLAY
//       XAUTHORITY            only where the user may read the file it names
//       XDG_RUNTIME_DIR       as below
//       LANG, LANGUAGE, LC_*  the locale
//       PATH                  the one given, else the system's folders
//
// XDG_RUNTIME_DIR is the one given where that folder is the user's, else
// /run/user/<uid> where that one is, else none.
//
// Where the kernel refuses the switch (a process without CAP_SETUID or
// CAP_SETGID), nothing runs: never root in the user's place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment_user.h"
#include "platform/fs_identity.h"

namespace vrl {

// The environment `started` ("NAME=value" each) gives a program run for
// `user`, as said above. `runtimeFolders` holds the users' runtime folders
// (tests name their own). XAUTHORITY is tried with the user's rights on the
// calling thread. Any thread that starts no other meanwhile.
std::vector<std::string> UserProgramEnvironment(const platform::fs_identity& user,
                                                const std::vector<std::string>& started,
                                                const std::string& runtimeFolders = "/run/user");

// This process's environment as it was when the process started.
const std::vector<std::string>& StartedEnvironment();

// What became of a program started for the user.
struct UserProgramStart {
  enum class Outcome {
    started,
    failed,   // it could not be run (missing, not executable for the user)
    refused,  // the user's rights could not be taken: nothing ran
  };
  Outcome outcome = Outcome::started;
  // The system's reason, for failed and refused ("Operation not permitted").
  std::string reason;
};

// Starts `arguments` (the program's absolute path first) detached in its
// own session, never killed (as the wizard's browser is), as the user
// `starter` names and with that user's environment. `ended`, where given,
// is told the program's exit code when it ends (on another thread, see
// systools::process::on_end). Any thread.
UserProgramStart StartAsUser(const platform::run_starter& starter,
                             const std::vector<std::wstring>& arguments,
                             std::function<void(std::uint32_t)> ended = {});

}  // namespace vrl
