// The environment this process was started with, as the first code of the
// process saw it: before a root run that another user started trimmed it
// (app/kept_environment.h), before main() or a library could change it.
// What the program runs for that user takes it (app/user_programs.h), as
// does the folder prefix of a test program (testing/folder_prefix.cpp).
//
// The program records it from its pre-initialisation function, which the
// dynamic loader runs before any shared library's initializer; any other
// process records it as its own static initialisation finds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::platform {

// Records `envp`, the array the process was started with: its pointers are
// copied, the texts stay where they are (the process's own for its life).
// The first call counts. Calls nothing but the C library. Main thread,
// before any other thread starts.
void record_started_environment(char* const* envp) noexcept;

// That the process's pre-initialisation trimmed its environment after
// recording it, and whether it did. Main thread, as above; any thread.
void note_started_environment_trimmed() noexcept;
bool started_environment_trimmed() noexcept;

// The array itself, null-terminated; the environment now where none was
// recorded. Calls nothing but the C library. Any thread.
char* const* started_environment_array() noexcept;

// "NAME=value" each, in order. Any thread.
const std::vector<std::string>& started_environment();

// The value of `name` there, the first of that name as getenv finds it;
// none where it is unset. Any thread.
std::optional<std::string> started_variable(std::string_view name);

}  // namespace vrl::platform
