// The task library's writes to the program's log: every line goes to the
// default logger with the source record (tag, "E94FCF0D", 25). Nothing here
// ever throws into its caller.
#pragma once

#include <exception>
#include <functional>
#include <string_view>

namespace vrl::tasklib::detail {

// Log levels used here.
inline constexpr int log_debug = 0;
inline constexpr int log_info = 2;
inline constexpr int log_error = 7;
inline constexpr int log_fatal = 8;

inline constexpr const char* log_tag_tasks = "tasks";
inline constexpr const char* log_tag_tasklib = "tasklib";

// One line at `level`, with `attached` described after it when given.
void write_log(int level, const char* tag, std::string_view text,
               std::exception_ptr attached = nullptr) noexcept;

// A caught exception with an empty text: level 8 for a
// vrl::exceptions::fatal, else 7; tag "tasks".
void log_caught_exception(std::exception_ptr caught) noexcept;

// Receives every line instead of the logger while set (tests).
using log_capture = std::function<void(int level, std::string_view tag, std::string_view text,
                                       std::exception_ptr attached)>;
void set_log_capture_ForTesting(log_capture capture);

}  // namespace vrl::tasklib::detail
