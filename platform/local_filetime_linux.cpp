#include <time.h>

#include <limits>
#include <mutex>

#include "platform/local_filetime.h"

namespace vrl::platform {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;

std::int64_t ticks_of(const win::FILETIME& t) noexcept {
  const std::uint64_t v = (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

win::FILETIME filetime_of(std::int64_t ticks) noexcept {
  const auto v = static_cast<std::uint64_t>(ticks);
  return {static_cast<win::DWORD>(v & 0xFFFFFFFFu), static_cast<win::DWORD>(v >> 32)};
}

win::FILETIME shifted(const win::FILETIME& t, std::int64_t seconds) noexcept {
  const std::int64_t value = ticks_of(t);
  const std::int64_t delta = seconds * kTicksPerSecond;
  std::int64_t out = 0;
  if (__builtin_add_overflow(value, delta, &out))
    out = delta > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return filetime_of(out < 0 ? 0 : out);
}

}  // namespace

std::int64_t standard_utc_offset_seconds() noexcept {
  // tzset reads TZ (or /etc/localtime) again under the C library's lock,
  // but `timezone` is read after it: another thread's tzset could write it
  // meanwhile. `timezone` is seconds west of UTC for standard time.
  static std::mutex zone;
  std::lock_guard lock(zone);
  tzset();
  return -static_cast<std::int64_t>(timezone);
}

win::FILETIME filetime_to_local_filetime(const win::FILETIME& utc) noexcept {
  return shifted(utc, standard_utc_offset_seconds());
}

win::FILETIME local_filetime_to_filetime(const win::FILETIME& local) noexcept {
  return shifted(local, -standard_utc_offset_seconds());
}

}  // namespace vrl::platform
