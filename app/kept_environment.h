// What a root run that another user started (sudo, pkexec, a rule that lets
// a user run this program as root; platform::run_started_by_another_user)
// keeps of the environment that user handed it: the variables the README
// lists under "What a run that another user started keeps", nothing else,
// from before the first library initializer runs.
// Every library of the process (the toolkit, libcurl, OpenSSL, GLib) and
// every program root runs would otherwise take the user's word for which
// modules to load and which files to read: OPENSSL_CONF, GTK_MODULES,
// GIO_EXTRA_MODULES, GCONV_PATH, LD_PRELOAD and the like.
//
// The list: the program's settings whose folders root reaches with that
// user's rights (platform/environment_user.h) and the settings that name no
// file; the names of who started it; the display's (XAUTHORITY apart, see
// StartersXauthority), the locale's and the proxy's; TERM, USER and LOGNAME.
// PATH becomes the system's (kSystemPath): a library that runs a helper by
// its name finds the system's, never one the user put first in PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace vrl {

// The PATH of a run that another user started, as sudo's secure_path has it.
inline constexpr const char* kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The list as the README writes it: names, and prefixes ending in "*".
const std::vector<std::string_view>& KeptVariables();

// Whether a run that another user started keeps `name`.
bool IsKeptVariable(std::string_view name);

// The program's pre-initialisation function (app/program/main.cpp), which
// the dynamic loader runs before any shared library's initializer: records
// the environment the process was started with
// (platform/started_environment.h), decides who started it
// (platform::record_run_start, the decision main() reads) and, when another
// user started this root run, trims `envp` in place to the kept
// variables (the first of a name, as getenv sees it), PATH the system's, and
// takes XAUTHORITY out of it for StartersXauthority. No library has read a
// variable by then, and none reads one of the user's after. Calls nothing
// but the C library.
void KeepListedEnvironmentAtStart(int argc, char** argv, char** envp);

// When another user started this root run: reads the host paths
// (platform/host_paths.h) as the environment gives them, then trims the
// process environment as KeepListedEnvironmentAtStart does (in a process
// whose pre-initialisation did not, as a test's), drops the plan's
// variables where the environment is root's own, and sets PATH and
// XAUTHORITY (/dev/null) for what root runs. Where the environment is the
// user's (platform::environment_user_in_force), the libraries and what root
// runs for itself get root's own folders: HOME root's home of the account
// database, XDG_RUNTIME_DIR root's runtime folder where the system made one
// (/run/user/0, below the folder prefix of platform/host_paths.h in test
// programs), the other folder variables unset, a WAYLAND_DISPLAY given
// by its name alone made a path in the user's runtime folder; the program
// keeps the user's for its own reads (platform/program_variables.h). And the
// libraries get no accessibility bridge, no session bus, and the toolkit's
// settings in memory (NO_AT_BRIDGE=1, DBUS_SESSION_BUS_ADDRESS=disabled:,
// GSETTINGS_BACKEND=memory). Otherwise nothing. Main thread, first thing in
// main(), before anything starts a thread or asks GLib for a folder.
void KeepListedEnvironment();

// The file the user's X authority is in (XAUTHORITY as the user set it,
// else $HOME/.Xauthority, where the X library looks without it); none
// where no run that another user started took it out.
std::optional<std::string> StartersXauthorityFile();

// While it lives, in a run that another user started, XAUTHORITY names a
// copy of the user's X authority file in a file of root's process alone
// ("/proc/self/fd/<n>" of a sealed memory file, never on a disk, so that a
// kill at any moment leaves nothing), read with the user's rights, so that
// the toolkit never opens a file of the user's choosing with root's rights;
// where the user may not read it, none (/dev/null), and the log says why.
// Copies that earlier versions left in root's private temporary folder
// ("xauthority-<16 hex digits>.tmp", unchanged for ten minutes) are
// removed. The copy goes with the object. Elsewhere nothing. Main thread,
// around the toolkit's opening of the display.
class StartersXauthority {
 public:
  StartersXauthority();
  ~StartersXauthority();
  StartersXauthority(const StartersXauthority&) = delete;
  StartersXauthority& operator=(const StartersXauthority&) = delete;

  // Why the user's X authority was not handed over, as the log says it
  // (root may not take the user's rights, or they may not read it); empty
  // where it was, or there was none.
  const std::string& why() const noexcept { return why_; }

 private:
  platform::unique_fd copy_;
  std::string why_;
};

// While it lives, in a run that another user started whose libraries have
// no runtime folder (XDG_RUNTIME_DIR unset: root has none of its own) and
// whose display is a Wayland display without X (WAYLAND_DISPLAY set,
// DISPLAY not; with X as well, the toolkit keeps to X): XDG_RUNTIME_DIR
// names a folder of root's made for the run, "/run/caddiwex-runtime-<six
// random characters>" (made exclusively, 0700; below the folder prefix in
// test programs), since GTK tries no Wayland display without one. It goes,
// with whatever was put in it, and XDG_RUNTIME_DIR with it, when the object
// goes, and when a signal that ends the wizard (CancelSignals: SIGINT,
// SIGTERM, SIGHUP but where ignored) ends the process meanwhile (their
// handlers remove it, then end the process as the signal would). Where
// none can be made, why() says why, as the log does. Elsewhere nothing.
// Main thread, around the toolkit's opening of the display, the only time
// GTK asks for it; no other handler of those signals meanwhile.
class ToolkitRuntimeFolder {
 public:
  ToolkitRuntimeFolder();
  ~ToolkitRuntimeFolder();
  ToolkitRuntimeFolder(const ToolkitRuntimeFolder&) = delete;
  ToolkitRuntimeFolder& operator=(const ToolkitRuntimeFolder&) = delete;

  // The folder made, empty where none was.
  const std::string& path() const noexcept { return path_; }
  // Why no folder was made where one was needed; empty otherwise.
  const std::string& why() const noexcept { return why_; }

 private:
  std::string path_;
  std::string why_;
};

}  // namespace vrl
