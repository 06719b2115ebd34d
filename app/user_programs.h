// Programs the wizard runs for the person at the screen: the browser of a
// link. In a root run that another user started (sudo, pkexec: see
// run_started_by_another_user in platform/environment_user.h) such a
// program runs as that user, never as root: with that user's groups, group
// and user id (real, effective and saved, so that it cannot become root
// again), and an environment of that user's session with nothing of root's:
//
//   HOME, USER, LOGNAME   from the account database (none without an entry)
//   DISPLAY, WAYLAND_DISPLAY
//   XAUTHORITY            only where the user may read the file it names
//   XDG_RUNTIME_DIR       /run/user/<uid>, where that folder is the user's
//   LANG, LANGUAGE, LC_*  the locale
//   PATH                  the one given, else the system's folders
//
// Each value is the one this process was started with, before main() or a
// library could change its environment (root's may hold a private copy of
// the display's key that the user cannot read).
//
// Where the kernel refuses the switch (a process without CAP_SETUID or
// CAP_SETGID), nothing runs: never root in the user's place.
#pragma once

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
// `starter` names and with that user's environment. Any thread.
UserProgramStart StartAsUser(const platform::run_starter& starter,
                             const std::vector<std::wstring>& arguments);

}  // namespace vrl
