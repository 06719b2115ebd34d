// Local FILETIMEs: the times the Network List Manager hands out and its
// stored profiles keep, in the machine's local time.
//
// The rule, both ways: local = UTC + the time zone's standard offset (its
// offset outside daylight saving, from TZ or /etc/localtime). Daylight
// saving is never applied, so each direction is the exact inverse of the
// other for every value, whatever the date and whenever it is converted:
// a time stored in summer reads back the same in winter. Values whose
// result would fall outside 0 .. INT64_MAX ticks saturate there.
//
// Any thread; nothing throws.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace vrl::platform {

// Seconds east of UTC of the zone's standard time (read once per call).
std::int64_t standard_utc_offset_seconds() noexcept;

win::FILETIME filetime_to_local_filetime(const win::FILETIME& utc) noexcept;
win::FILETIME local_filetime_to_filetime(const win::FILETIME& local) noexcept;

}  // namespace vrl::platform
