// What the system's login manager (systemd-logind) records of who is
// logged in, read as sd-login reads it: a file per session in
// /run/systemd/sessions/, and a process's control group (/proc/<pid>/cgroup,
// whose user slice or session names its account). No bus and no daemon is
// asked. Only root writes those records; no user can change what they say.
// A machine without the login manager has none: every answer is then empty.
//
// Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vrl::platform {

// A session of the records that has a display: the display as its login
// named it (DISPLAY: ":0", "localhost:10.0"), and the session's account.
struct login_session_display {
  std::string display;
  uid_t uid = 0;
};

// Every session of the records that has a display, in no particular order;
// left out are a closing session (its user has logged out, and processes of
// it live on: logind keeps its record until they end) and a session whose
// display or account cannot be read, and all of them where the records
// cannot be read at all.
std::vector<login_session_display> login_session_displays();

// The account whose login session or user slice the process `pid` runs in
// (`startx` through a root wrapper leaves root's X server in its user's
// session); none where its control group is no user's (a system service's,
// a display manager's), where it cannot be read, and where `pid` names no
// process of this pid namespace (0, which the kernel gives for a process
// it cannot name here).
std::optional<uid_t> login_owner_of_process(pid_t pid);

}  // namespace vrl::platform
