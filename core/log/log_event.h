// One accepted write (an event) and the text line it becomes.
//
// The line is the log file's format, shared by the debug output and the
// stream:
//   [2024-05-01 10:20:30.456] [info   ] [caddiwex   ] [ 1234: 5678] [000000:   0] message
// with the time in UTC. Further lines of a message are indented by 78 spaces,
// the width of the prefix while process and thread ids have at most five
// digits; wider ids or tags widen the prefix, nothing is ever cut.
//
// The per-thread log context: another module sharing the process storage may
// publish a thread-specific slot (a pthread key, as "unsigned long") under
// "vrl::log::context::TlsIndex"; each thread's slot then points at a
// NUL-terminated UTF-8 text that prefixes that thread's messages as
// "{context} ". Key 0 means no slot. Nothing in this program publishes one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.h"

namespace vrl::log {

struct log_event {
  level lvl = level::debug;
  source_record source{};
  std::string message;     // UTF-8, context included, line breaks as "\n"
  std::uint64_t time = 0;  // FILETIME: 100-ns ticks since 1601-01-01 UTC
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};

// A FILETIME as calendar fields (UTC); none for values of 2^63 and above,
// which the calendar conversion refuses.
struct calendar_time {
  std::uint16_t year, month, day, hour, minute, second, milliseconds;
};
std::optional<calendar_time> to_calendar_time(std::uint64_t filetime) noexcept;

// The wall clock as a FILETIME.
std::uint64_t current_filetime() noexcept;

// "YYYY-MM-DD hh:mm:ss.mmm", or "FTimeToSysTime fail".
std::string format_time(std::uint64_t filetime);

// The message of an event: CR LF become LF, and the context, when there is
// one, goes in front as "{context} " (a context ending in ":" + the tag loses
// that suffix).
std::string format_event_message(std::string_view tag, std::string_view text,
                                 std::string_view context);
// The same with the calling thread's published context.
std::string format_event_message(std::string_view tag, std::string_view text);

// The calling thread's context; empty without one.
std::string_view current_log_context();

// The event as one or more lines, each ended by `terminator`. Empty when the
// time cannot be converted; "event formatting failed" and `terminator` when
// formatting fails.
std::string format_log_line(const log_event& event, std::string_view terminator);

// The next `lines` lines fail to format as memory that ran short fails them.
// Tests only.
void fail_log_line_formatting_ForTesting(int lines);

}  // namespace vrl::log
