// The program's start and end: its own static initialisation, in one fixed
// order, and the entry that wraps the main function's work.
//
// The initialisation gives the program's globals their start values and
// registers, with the C runtime's atexit, the hooks that destroy them. The C
// runtime calls those hooks in reverse order, so the order of this one
// function fixes the order of exit as well. Nothing may touch a lifetime or
// simple singleton before it runs (no static initialiser of any file does).
#pragma once

#include <functional>

namespace vrl {

// Runs the program's static initialisation once; later calls do nothing.
// Main thread, before any other thread starts.
void initialize_program_statics();

// The program's entry: the static initialisation, then `body` (the GUI
// entry or silent mode), then the exit list (module stages and at-exit
// actions in longevity order). Returns body's result, for end_program (or
// for main() to return; the C runtime then runs the exit hooks). A program
// that starts through it notes failed allocations as memory that ran short
// from before any library's initializer on (program_init.cpp).
int run_program(const std::function<int()>& body);

// Ends the process with `code` once it is decided: what is left of the exit
// list runs (all of it where the body threw), the C streams are flushed and
// LeakSanitizer's leak check runs where the build has it; then the process
// ends at once (std::quick_exit, which runs only what at_quick_exit
// registered: nothing of the program's). No exit hook of the C runtime and
// no static destructor runs after the code is decided: they only free what
// the process's end frees anyway, and they allocate (the toolkit's), so
// memory that runs short by then would turn the code into a signal or
// another code. Main thread.
[[noreturn]] void end_program(int code) noexcept;

}  // namespace vrl
