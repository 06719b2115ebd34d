/*
 * Turns accepted writes into log text. It converts a FILETIME (100 ns ticks since 1601) into
 * calendar fields and a printed time, and reads the wall clock as such a FILETIME. It builds an
 * event's message from its text and an optional per-thread context, and lays the event out as
 * prefixed, indented lines. The context key is read from process storage and then cached in an
 * atomic, while each thread's text comes from pthread_getspecific. A test counter makes the next N
 * format_log_line calls fail as if memory ran out, so the fallback line can be exercised.
 */
#include "core/log/log_event.h"

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <new>

#include "core/process/process_storage.h"
#include "core/text/format.h"

namespace vrl::log {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kTicksPerMillisecond = 10'000;
constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000;  // 1970-01-01 as a FILETIME
// Subtracted from a day count since 1601 so that civil_from_days, which counts from 1970, receives
// a negative count for earlier dates.
constexpr std::int64_t kDaysFrom1601To1970 = 134'774;

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's
// civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

constexpr const char* kContextEntry = "vrl::log::context::TlsIndex";
// The published key, cached once found; 0 while none was found.
std::atomic<unsigned long> g_context_key{0};

// How many upcoming format_log_line calls still have to fail; only the test hook sets it.
std::atomic<int> g_failing_lines{0};

// Decrements the counter only while it is positive. A failed compare_exchange reloads `left`, so
// after storing 2 the first two calls return true and every later one returns false.
bool take_failing_line() noexcept {
  for (int left = g_failing_lines.load(std::memory_order_relaxed); left > 0;) {
    if (g_failing_lines.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

std::optional<calendar_time> to_calendar_time(std::uint64_t filetime) noexcept {
  // Values at or above 2^63 are refused; the largest accepted one lands in year 30828, which still
  // fits the 16-bit year field.
  if (filetime >= (std::uint64_t{1} << 63)) return std::nullopt;
  const std::uint64_t seconds = filetime / kTicksPerSecond;
  const auto days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t of_day = seconds % 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  // For filetime 0 this passes -134774 days and yields 1601-01-01.
  civil_from_days(days - kDaysFrom1601To1970, year, month, day);
  calendar_time t{};
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint16_t>(month);
  t.day = static_cast<std::uint16_t>(day);
  t.hour = static_cast<std::uint16_t>(of_day / 3600);
  t.minute = static_cast<std::uint16_t>(of_day / 60 % 60);
  t.second = static_cast<std::uint16_t>(of_day % 60);
  // Milliseconds come from the raw ticks and not from `seconds`, because the division by 10^7 has
  // already dropped the fraction.
  t.milliseconds = static_cast<std::uint16_t>(filetime / kTicksPerMillisecond % 1000);
  return t;
}

std::uint64_t current_filetime() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds scale to 10^7 ticks each and nanoseconds to one tick per 100, both offset by the 1970
  // epoch in ticks.
  return kUnixEpochTicks + static_cast<std::uint64_t>(now.tv_sec) * kTicksPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

std::string format_time(std::uint64_t filetime) {
  const std::optional<calendar_time> t = to_calendar_time(filetime);
  // The only failure to_calendar_time reports is a value of 2^63 or more, so this text stands for
  // that case.
  if (!t) return "FTimeToSysTime fail";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t->year, t->month, t->day,
                     t->hour, t->minute, t->second, t->milliseconds);
}

std::string_view current_log_context() {
  // The cached key is used without touching process storage again; acquire pairs with the release
  // store below.
  unsigned long key = g_context_key.load(std::memory_order_acquire);
  if (key == 0) {
    std::optional<unsigned long> published;
    try {
      // A failed or throwing read is not cached, so a key published later is still found on a
      // later call.
      published = storage::read_entry<unsigned long>(kContextEntry);
    } catch (const std::exception&) {
      return {};
    }
    // A key of 0 or one wider than 32 bits is treated as no context.
    if (!published || *published == 0 || *published > UINT32_MAX) return {};
    key = *published;
    g_context_key.store(key, std::memory_order_release);
  }
  // The slot is per thread, so the same key gives each thread its own text, or none where that
  // thread set nothing.
  const void* context = ::pthread_getspecific(static_cast<pthread_key_t>(key));
  return context != nullptr ? std::string_view(static_cast<const char*>(context))
                            : std::string_view();
}

std::string format_event_message(std::string_view tag, std::string_view text,
                                 std::string_view context) {
  std::string message;
  if (!context.empty()) {
    // Only the part after the last colon is compared: with tag "caddiwex", "job:caddiwex" becomes
    // "job", while "a:b:c" with tag "b" stays whole.
    const std::size_t colon = context.rfind(':');
    if (colon != std::string_view::npos && context.substr(colon + 1) == tag)
      context = context.substr(0, colon);
    // The 3 covers "{" and "} ".
    message.reserve(context.size() + 3 + text.size());
    message += '{';
    message += context;
    message += "} ";
  } else {
    message.reserve(text.size());
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, so a lone CR, as in "a\rb", stays in the
    // message.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    message += text[i];
  }
  return message;
}

std::string format_event_message(std::string_view tag, std::string_view text) {
  return format_event_message(tag, text, current_log_context());
}

std::string format_log_line(const log_event& event, std::string_view terminator) {
  try {
    // An unconvertible time gives an empty result here, before anything can throw, so no failure
    // line is produced for it either.
    if (!to_calendar_time(event.time)) return {};
    // The thrown bad_alloc reaches the catch below, just as an allocation failure in fmt::format
    // would.
    if (take_failing_line()) throw std::bad_alloc();
    std::string_view rest = event.message;
    // Empty pieces (leading, doubled or trailing line feeds) are dropped.
    auto next_piece = [&rest]() -> std::string_view {
      while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      return piece;
    };
    // The prefix widths add up to 78 (26 for the time, 10 for the level, then 14 each for the tag,
    // the ids and the fixed zero field), which is the indent used for later pieces. Wider values
    // widen their field and are never cut.
    std::string line =
        fmt::format("[{}] [{:7}] [{:11}] [{:5}:{:5}] [{:6}:{:4}] {}", format_time(event.time),
                    level_name(event.lvl), source_tag(event.source), event.process_id,
                    event.thread_id, "000000", 0, next_piece());
    // An empty message still ends its line, so the next record starts on a
    // line of its own.
    line += terminator;
    // next_piece skips leading line feeds, so it returns empty only once `rest` is used up;
    // "a\n\nb" gives "a" and then "b".
    for (std::string_view piece = next_piece(); !piece.empty(); piece = next_piece()) {
      line.append(78, ' ');
      line += piece;
      line += terminator;
    }
    return line;
  } catch (const std::exception&) {
    // Still a line of its own: the next record must not run on after it.
    std::string failed = "event formatting failed";
    failed += terminator;
    return failed;
  }
}

// Plain store; take_failing_line then consumes the count one line at a time.
void fail_log_line_formatting_ForTesting(int lines) { g_failing_lines.store(lines); }

}  // namespace vrl::log
