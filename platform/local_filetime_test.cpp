/*
 * Checks the local FILETIME conversions under several POSIX TZ strings set through ScopedTimeZone.
 * The offset used is always the zone's standard one, the two directions undo each other around
 * daylight-saving switch instants, and the ends of the tick range saturate. at_unix and ticks
 * build and read raw 100 ns counts, so every expectation is a plain integer comparison.
 */
#include "platform/local_filetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace vrl::platform {
namespace {

// Sets TZ for the scope and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    // The constructor does not call tzset, since standard_utc_offset_seconds does; after
    // restoring, tzset is needed so later code sees the old zone.
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

win::FILETIME at_unix(std::int64_t seconds) {
  // Unix seconds to FILETIME ticks: one second is 10'000'000 ticks past the FILETIME_UNIX_EPOCH
  // constant.
  const auto ticks = static_cast<std::uint64_t>(seconds * 10'000'000 + win::FILETIME_UNIX_EPOCH);
  return {static_cast<win::DWORD>(ticks & 0xFFFFFFFFu), static_cast<win::DWORD>(ticks >> 32)};
}

std::int64_t ticks(const win::FILETIME& t) {
  return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}

TEST(LocalFileTime, StandardOffsetBothWaysAcrossDaylightSaving) {
  // 2024-03-31 01:00:00 UTC and 2024-10-27 01:00:00 UTC: the European
  // changes; 2024-03-10 07:00 and 2024-11-03 06:00 UTC: the American ones.
  const std::int64_t instants[] = {
      1711846800, 1729990800, 1710054000, 1730613600, 1704067200 /* winter */,
      1719792000 /* summer */};
  struct Case {
    const char* tz;
    std::int64_t offset;  // seconds east
  };
  // POSIX TZ offsets count west as positive, so "CET-1" is 3600 seconds east, "EST5" is -18000 and
  // "IST-5:30" is 19800.
  const Case cases[] = {
      {"UTC0", 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600},
      {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600},
      {"IST-5:30", 5 * 3600 + 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(standard_utc_offset_seconds(), c.offset);
    for (const std::int64_t instant : instants) {
      // Steps of one second around each switch instant, plus half an hour and an hour after it,
      // land on both sides of every daylight-saving change.
      for (const std::int64_t step : {-1, 0, 1, 1800, 3600}) {
        const win::FILETIME utc = at_unix(instant + step);
        const win::FILETIME local = filetime_to_local_filetime(utc);
        // Even at summer instants the shift is the standard offset: for CET that is 3600 *
        // 10'000'000 = 36'000'000'000 ticks.
        EXPECT_EQ(ticks(local) - ticks(utc), c.offset * 10'000'000) << instant + step;
        const win::FILETIME back = local_filetime_to_filetime(local);
        EXPECT_EQ(ticks(back), ticks(utc)) << instant + step;
        // And from the local side: every local value has its one UTC value.
        EXPECT_EQ(ticks(filetime_to_local_filetime(local_filetime_to_filetime(utc))), ticks(utc));
      }
    }
  }
}

TEST(LocalFileTime, EndsOfTheRangeSaturate) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Zero local ticks minus 3600 seconds would go negative, so the result clamps to 0.
  EXPECT_EQ(ticks(local_filetime_to_filetime({})), 0);
  const win::FILETIME top{0xFFFFFFFFu, 0x7FFFFFFFu};
  // top is INT64_MAX ticks; adding CET's hour overflows, so the result stays at INT64_MAX.
  EXPECT_EQ(ticks(filetime_to_local_filetime(top)), std::numeric_limits<std::int64_t>::max());
  // Beyond INT64_MAX counts as INT64_MAX.
  const win::FILETIME beyond{0xFFFFFFFFu, 0xFFFFFFFFu};
  // All 64 bits set reads as INT64_MAX before the shift, so subtracting one hour gives INT64_MAX
  // minus 36'000'000'000.
  EXPECT_EQ(ticks(local_filetime_to_filetime(beyond)),
            std::numeric_limits<std::int64_t>::max() - 3600LL * 10'000'000);
}

}  // namespace
}  // namespace vrl::platform
