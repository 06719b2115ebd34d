// The processors' accumulated times, as GetSystemTimes reports them, read
// from stat of the host's /proc (host_paths.h; tests point it at a fixture).
//
// All three are 100-ns units summed over every processor since boot. As on
// Windows, kernel time includes idle time: idle = idle + iowait, kernel =
// system + irq + softirq + idle, user = user + nice. Stolen time (a
// hypervisor's) counts nowhere.
#pragma once

#include <cstdint>

namespace vrl::platform {

struct system_times {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// False when the file cannot be read or its "cpu" line is short.
bool read_system_times(system_times& times);

}  // namespace vrl::platform
