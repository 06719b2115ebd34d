// The program's own reads of its environment's folder variables.
//
// A root run with another user's environment (platform/environment_user.h)
// reaches the folders that environment names with that user's rights; the
// libraries of the process (GTK, GLib, dconf, fontconfig) and the programs
// root runs for itself would reach them with root's, and write root's files
// there. So as main() starts, the program keeps the values of the folder
// variables here and gives the process environment root's own folders
// (app/kept_environment.h). The program's code reads those variables
// through this seam alone, which answers them as the run was given them;
// every other variable it answers as the environment holds it.
//
// Traps: what this answers is fixed when the folders are kept: a later
// setenv of a folder variable reaches the libraries, never the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::platform {

// The variables whose values are folders of the environment's user: HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
// XDG_RUNTIME_DIR, TMPDIR, VRL_REGISTRY_ROOT.
const std::vector<std::string_view>& folder_variables();

// Keeps the folder variables as the environment holds them now; from then
// on the program reads them here, whatever the environment holds. Later
// calls change nothing. Main thread, before any other thread starts.
void keep_folder_variables();
// Whether they are kept. Any thread.
bool folder_variables_kept() noexcept;

// The value of `name` as the program reads it: a kept folder variable's
// value (null where it was unset), else getenv's answer. Any thread, as
// getenv may be called.
const char* program_variable(const char* name);

// The same, where no variable is named exactly `name`: the first whose name
// matches with ASCII letters' case ignored (a kept folder variable before
// the environment's). None when none does.
std::optional<std::string> program_variable_any_case(std::string_view name);

// The process environment ("NAME=value" each) with the kept folder
// variables as they were kept, for a tool of the program's own that reads
// the user's folders with that user's rights (the packed autostart lister).
std::vector<std::string> environment_with_kept_folders();

// Forgets the kept values: the program reads the environment again. Tests
// only, while no other thread reads.
void forget_kept_folder_variables_ForTesting();

}  // namespace vrl::platform
