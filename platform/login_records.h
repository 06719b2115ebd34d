// What the system's login manager (systemd-logind) records of who is
// logged in, read as sd-login reads it: a file per account in
// /run/systemd/users/ with that account's sessions, a file per session in
// /run/systemd/sessions/, and a process's control group (/proc/<pid>/cgroup,
// whose user slice or session names its account). No bus and no daemon is
// asked.
//
// Who can write what decides what a record proves. logind writes an
// account's list of sessions and a process's control group from its own
// state: no user can change them. A session's display is another matter:
// the session's owner may take control of it and set any text as its
// display (TakeControl, then SetDisplay), which logind writes into the
// record as it stands, line breaks included, so that the lines after it
// may read as anything (a second "UID=" line is the one sd-login takes).
// So a session's display tells only what its owner says, and only the
// owner's own list of sessions says whose it is.
//
// A machine without the login manager keeps no records: every answer is
// then empty. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vrl::platform {

// Whether the machine keeps login records: a session of any account is
// recorded, a closing one too. False where no session is (no login manager,
// as in a container or on a build machine); true where the records cannot
// be read, since whether they hold one cannot be told then.
bool login_records_kept();

// The displays (DISPLAY as the session's login named it: ":0",
// "localhost:10.0") of the sessions of `uid`'s own list that are not
// closing (logged out, processes of it left). Left out: a session whose
// record names another account; one whose display text holds a control
// character, or whose record holds a line twice or reads otherwise than its
// display line says, as a display text with a line break in it makes it;
// a session without a display; and all of them where the list cannot be
// read.
std::vector<std::string> login_displays_of(uid_t uid);

// The account whose login session or user slice the process `pid` runs in
// (`startx` through a root wrapper leaves root's X server in its user's
// session); none where its control group is no user's (a system service's,
// a display manager's), where it cannot be read, and where `pid` names no
// process of this pid namespace (0, which the kernel gives for a process
// it cannot name here).
std::optional<uid_t> login_owner_of_process(pid_t pid);

}  // namespace vrl::platform
