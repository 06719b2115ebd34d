/*
 * Reads the aggregate "cpu" line of the host's proc stat, turns its clock ticks into 100-ns units
 * and folds them into Windows' idle, kernel and user times.
 */
#include <unistd.h>

#include <cstdio>

#include "platform/host_paths.h"
#include "platform/system_times.h"

namespace vrl::platform {

bool read_system_times(system_times& times) {
  std::FILE* stat = std::fopen((current_host_paths()->proc + "/stat").c_str(), "re");
  if (stat == nullptr) return false;
  // user nice system idle iowait irq softirq steal
  unsigned long long v[8] = {};
  const int read = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                               &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(stat);
  const long hz = sysconf(_SC_CLK_TCK);
  // Fewer than four numbers fails. Fields that are read short stay 0 from the initializer.
  if (read < 4 || hz <= 0) return false;
  const auto ticks = [hz](unsigned long long jiffies) {
    // Each tick is 10,000,000 / hz units: at hz 100 a tick is 100,000 units of 100 ns.
    return static_cast<std::uint64_t>(jiffies) * (10'000'000u / static_cast<std::uint64_t>(hz));
  };
  times.idle = ticks(v[3] + v[4]);
  // Steal, v[7], is read but added nowhere.
  times.kernel = ticks(v[2] + v[5] + v[6]) + times.idle;
  times.user = ticks(v[0] + v[1]);
  return true;
}

}  // namespace vrl::platform
