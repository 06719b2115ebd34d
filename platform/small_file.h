// Reads the small text files of /proc, /sys and udev's records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace vrl::platform {

// Reads a regular file of at most `limit` bytes (more is cut): 0 or the
// Win32 code of the failure. FIFOs and devices are refused without blocking
// (ERROR_ACCESS_DENIED). Any thread.
win::DWORD read_small_file(const std::string& path, std::size_t limit, std::string& bytes);

// The value of property `name` in a udev database record (its "E:NAME=value"
// line); false when the record has none.
bool find_udev_property(std::string_view record, std::string_view name, std::string& value);

}  // namespace vrl::platform
