// The task library's writes to the program's log: every line goes through
// the default logger with the source record of its tag ("tasks" or
// "tasklib", "E94FCF0D", 25). Nothing here ever throws into its caller.
#pragma once

#include <exception>
#include <string_view>

#include "core/log/log.h"

namespace vrl::tasklib::detail {

inline constexpr log::source_record log_source_tasks = log::make_source("tasks");
inline constexpr log::source_record log_source_tasklib = log::make_source("tasklib");

// One record at `level`: the text, then the description of `attached` when
// given ("Unknown exception" for one that is not a std::exception).
void write_log(log::level level, const log::source_record& source, std::string_view text,
               std::exception_ptr attached = nullptr) noexcept;

// A caught exception: "fatal" for a vrl::exceptions::fatal, else "error";
// with `text` (empty by default) under `source` (tag "tasks" by default).
void log_caught_exception(std::exception_ptr caught, std::string_view text = {},
                          const log::source_record& source = log_source_tasks) noexcept;

}  // namespace vrl::tasklib::detail
