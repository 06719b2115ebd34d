// Stand-in for the Windows debugger output channel.
//
// Linux has no such channel. Text sent here goes to standard error only when
// enabled (the environment variable VRL_DEBUG_OUTPUT set to a non-empty value
// other than "0", or set_debug_output_enabled), and to a capture callback that
// tests install. Both the fatal-condition notices and the logger's debug sink
// write here. Safe to call from any thread; never throws.
#pragma once

#include <functional>
#include <string_view>

namespace vrl::platform {

void output_debug_string(std::string_view text) noexcept;

bool debug_output_enabled() noexcept;

// IsDebuggerPresent: a tracer is attached to the process (TracerPid in
// /proc/self/status). False when that cannot be read.
bool is_debugger_present() noexcept;
void set_debug_output_enabled(bool enabled) noexcept;

// Receives every text sent, enabled or not. Pass an empty function to remove.
using debug_output_capture = std::function<void(std::string_view)>;
void set_debug_output_capture(debug_output_capture capture);

}  // namespace vrl::platform
