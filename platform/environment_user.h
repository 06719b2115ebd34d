// Root that another user started (sudo, sudo -E, su, pkexec, a rule that
// lets a user run this program as root): every file and folder that this
// user supplies is reached with that user's rights, so that the kernel
// refuses what that user could not read or write. One rule, one seam:
// environment_reach.
//
// Who started the run: decided once per process, before main() and before
// any library's initializer, from the environment the process was started
// with and the kernel (run_start), never from a folder the environment
// points at (that would hand a victim's rights to whoever set the
// variable); main() and everything after it read that decision. The
// evidence is what the user cannot choose, or what sudo and pkexec set
// themselves: SUDO_UID, else PKEXEC_UID, and the kernel's login uid
// (/proc/self/loginuid, set at login and kept across sudo and su), each
// where it is set and does not name root. SUDO_UID goes before PKEXEC_UID:
// sudo sets SUDO_UID itself on every run, in place of any value the user
// had, while PKEXEC_UID reaches root through sudo -E straight from the
// user's environment. When the evidence names one uid, the run was started
// by that user: its uid, primary group and supplementary groups from the
// account database. When it names two (SUDO_UID or PKEXEC_UID and the login
// uid disagree), or one of them is set to what is not a uid written as a
// decimal number ("1000:1000", " 1000", "", "4294967295"), the run was
// started by someone it cannot name, and it takes no one's rights:
// everything the environment names is refused (as a refused switch is),
// never reached with the rights of "nobody" or of any other account. A
// program that passes a user's environment to root without resetting
// SUDO_UID and without a login uid (doas with keepenv in a container) lets
// that user name SUDO_UID; nothing else can. A root shell taken from a
// user's login session (su, su -, sudo -i) keeps that user's login uid: a
// run from it was started by that user.
//
// When the rule applies: the process runs as root (effective uid 0) and
//  - another user started it and its environment names a folder
//    (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
//    XDG_RUNTIME_DIR, TMPDIR, VRL_REGISTRY_ROOT) other than root's own home
//    of the account database, whoever owns that folder: sudo's default
//    environment resets HOME to root's and drops the others, so a plain
//    sudo run stays root's own; or
//  - nothing names who started it, and a folder the environment names (for
//    one not made yet, the nearest folder above it that exists) belongs to
//    a uid other than root (su -p where no login uid is kept). The owner of
//    HOME then names the user, else no one.
// A HOME that belongs to another user than the one who started the run
// (HOME pointed at a third user's folder) names no one either. Those facts
// about the user's folders (whose they are) are looked up with the rights of
// the user who started the run, so that nothing only root may see changes
// the decision; only where nothing names a starter are they root's looks.
//
// Which paths: a path is the environment's when it is one of those folders
// or below one, taken as written and with "." and ".." resolved lexically
// (so "$HOME/../other" still counts), and also below a folder or file a
// plan path, a command-line path or a setting took from the user
// (note_environment_folder). Only HOME equal to root's own home is not
// counted: what lies there is root's. A relative path is the user's (it is
// resolved against the working folder the user started the run in), and so
// is every path through a descriptor the process did not open itself: one
// it inherited (/proc/self/fd/N, /dev/fd/N, /dev/stdin and the like) or
// another process's (/proc/<pid>/fd, cwd, root). Never the environment's:
// the descriptors the program opened (/proc/self/fd/N, through which the
// work folder's log and the package are made, root's own files, created
// exclusively in the folder the user's rights opened) and the program's own
// private temporary folder (root takes a TMPDIR only where no one but root
// may change the way to it).
//
// Thread: the switch is the calling thread's own (platform/fs_identity.h),
// undone when the environment_reach goes, on every path. REQUIRES: nothing
// in its scope starts a thread (a thread inherits the identity) or makes a
// file that must stay root's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_identity.h"

namespace vrl::platform {

// Who started a root run, as decided before main(): plain data, made with
// the C library alone.
struct run_start {
  // SUDO_UID, PKEXEC_UID or the login uid is set and does not name root.
  bool by_another_user = false;
  // The user they name; none with by_another_user: they name no one user.
  std::optional<uid_t> user;
  // Which evidence named that user ("SUDO_UID and the login uid"), or why
  // no one ("SUDO_UID is not a user id"); a text of the program's own that
  // lives as long as the process.
  const char* why = "";
};

// The decision for a process of effective uid `euid` started with `envp`,
// where `login_uid` is the text of /proc/self/loginuid (null where it cannot
// be read). Only root is started by another user. Calls nothing but the C
// library.
run_start decide_run_start(uid_t euid, char* const* envp, const char* login_uid) noexcept;

// Decides for this process from `envp`, the array it was started with, and
// its login uid, and keeps that decision for the life of the process; the
// first call counts, later ones answer it. The program's pre-initialisation
// function calls it before any library's initializer; in a process without
// one (a test program) the first reader below calls it with the
// environment as the process started (platform/started_environment.h).
// Calls nothing but the C library. Main thread, before any other starts.
const run_start& record_run_start(uid_t euid, char* const* envp) noexcept;

// The process's decision. Any thread, once the process has started.
const run_start& recorded_run_start() noexcept;

// What tells whose environment a root run has, as gathered from the process.
struct environment_evidence {
  bool root = false;                   // the effective uid is 0
  std::optional<uid_t> foreign_owner;  // a folder the environment names is this uid's (not 0)
  run_start start;                     // who started the run
  std::optional<uid_t> home_owner;     // the owner of HOME, not 0
  // The environment names a folder other than root's own home.
  bool names_folders = false;
};

struct environment_decision {
  bool applies = false;
  // The user whose rights apply; none: no one's (nothing is reached).
  std::optional<uid_t> uid;
  // Which evidence named it, or why no one ("SUDO_UID", "the login uid", ...).
  std::string why;
  // Another user started the run (run_start), whether the rule applies or
  // not.
  bool started_by_another_user = false;
  // The user who started it; none (with started_by_another_user): the
  // evidence names no one user.
  std::optional<uid_t> starter;
  std::string starter_why;
};

// The rule above, without side effects.
environment_decision decide_environment_user(const environment_evidence& evidence);
// The evidence of this process: who started it as `start` says (by default
// the process's own decision, recorded_run_start), and the folders its
// environment names (looked up with the rights of the user `start` names).
environment_evidence gather_environment_evidence();
environment_evidence gather_environment_evidence(const run_start& start);

// Root's home folder of the account database, taken lexically ("." and ".."
// resolved, no trailing "/"); empty without one. Any thread.
std::string roots_home();

// The rule in force for this process.
struct environment_user {
  // None: the evidence names no one user, and nothing is reached.
  std::optional<fs_identity> identity;
  std::string why;
  // The folders the environment names, as written (absolute, without a
  // trailing "/").
  std::vector<std::string> folders;
};

// Decided on first use (the program asks at its start, before other threads
// run), then the same for the life of the process. Null when the rule does
// not apply. Any thread.
const environment_user* environment_user_in_force();

// The user who started a root run, whatever its environment: what the
// program runs for that user (a browser) runs with this identity, and the
// variables handed to libraries and children are the listed ones only.
struct run_starter {
  std::optional<fs_identity> identity;  // none: the evidence names no one user
  std::string why;                      // which evidence named it, or why no one
};
// Null when the process is not root or nothing names another user
// (recorded_run_start). Decided with environment_user_in_force. Any thread.
const run_starter* run_started_by_another_user();

// Whether `path` (absolute, native) is reached with the environment user's
// rights: the rule applies and the path is the environment's (see above).
// Any thread.
bool reached_as_environment_user(std::string_view path);
// A folder that a path of the collection plan took from the environment
// (the value of a variable it expanded), or a file or folder the user named
// (-addlogpath, an attachment): paths below it are the environment's from
// now on. A relative one counts as written and resolved against the
// working folder. Ignored unless the rule applies. Any thread.
void note_environment_folder(std::string folder);
// The same for the value of `variable`: HOME's value is not counted when it
// is root's own home.
void note_environment_folder(std::string folder, std::string_view variable);
// A file the user's settings name (CaFile): that path alone (not what lies
// below it) is the environment's from now on. Any thread.
void note_environment_file(std::string file);
// A folder of the program's own (its private temporary folder): never the
// environment's. Any thread.
void note_own_folder(std::string folder);

// The seam: while it lives, the calling thread reaches files with the
// environment user's rights when the rule applies to what it was made for;
// otherwise it does nothing. Nested ones change nothing more.
class environment_reach {
 public:
  // For `path`: when reached_as_environment_user(path).
  explicit environment_reach(std::string_view path);
  // When `applies` and the rule applies.
  explicit environment_reach(bool applies);
  ~environment_reach();
  environment_reach(const environment_reach&) = delete;
  environment_reach& operator=(const environment_reach&) = delete;

  // False when the switch was refused: the caller must leave the path
  // alone (errno is EPERM).
  bool ok() const noexcept { return ok_; }
  // Whether this one switched the thread.
  bool switched() const noexcept { return switched_; }
  // After an operation under this reach failed with `error`: a refusal of
  // the user's rights (EACCES, EPERM) is reported once for `path` (see
  // set_environment_refusal_reporter). errno is kept.
  void refused(std::string_view path, int error) const;

 private:
  void enter();

  bool ok_ = true;
  bool switched_ = false;
  fs_identity before_;
  const fs_identity* previous_own_ = nullptr;
};

// The program's own files (its log, which another thread's line may reach
// the file for): while it lives, a thread inside an environment_reach that
// switched it is back on the identity it had before; elsewhere nothing.
class own_reach {
 public:
  own_reach();
  ~own_reach();
  own_reach(const own_reach&) = delete;
  own_reach& operator=(const own_reach&) = delete;

 private:
  bool stepped_out_ = false;
  fs_identity user_;
};

// The uid whose rights the kernel refused a thread of this process (no
// CAP_SETUID or CAP_SETGID, as in a container that dropped them); none
// while every switch was made. Any thread.
std::optional<uid_t> refused_switch_uid();

// Why a reach of this process was refused without the kernel's word on the
// path: root may not take the user's rights, or the evidence names no one
// user whose rights it could take; empty while no reach was refused so.
// Any thread.
std::string refused_reach_text();
// Why a reach for `path` is refused whatever the kernel would say of the
// path: it is the environment's, and the evidence names no one user or root
// was refused the user's rights; empty otherwise. Any thread.
std::string refused_reach_text(std::string_view path);

// Whether the calling thread reaches files with the environment user's
// rights now (inside an environment_reach that switched it).
bool thread_reaches_as_environment_user() noexcept;

// Told once per path that the environment user's rights were refused
// there, on the thread that met it; null: no one. Any thread.
void set_environment_refusal_reporter(void (*report)(const std::string& path, int error));

// Puts `user` (none: no rule) in force in place of the process's decision
// until the object goes, with its folders as the environment's, and
// `starter` as who started the run (by default the user's identity).
// Tests only; not for concurrent scopes.
class scoped_environment_user {
 public:
  explicit scoped_environment_user(std::optional<environment_user> user);
  scoped_environment_user(std::optional<environment_user> user, std::optional<run_starter> starter);
  ~scoped_environment_user();
  scoped_environment_user(const scoped_environment_user&) = delete;
  scoped_environment_user& operator=(const scoped_environment_user&) = delete;

 private:
  struct saved;
  saved* saved_;
};

}  // namespace vrl::platform
