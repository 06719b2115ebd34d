// The seed sources of a Linux machine, standing in for the Windows calls:
// the realtime clock for the system time, sysinfo for the memory status,
// statvfs for the free disk space, /proc/stat for the processor times,
// CLOCK_MONOTONIC for the performance counter and getrandom for the
// cryptographic provider.
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "core/random.h"
#include "platform/system_times.h"

namespace vrl::random {
namespace {

constexpr std::uint64_t ticks_per_second = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t epoch_difference = 11'644'473'600;

class linux_sources final : public seed_sources {
 public:
  std::uint64_t system_time() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(now.tv_sec) + epoch_difference) * ticks_per_second +
           static_cast<std::uint64_t>(now.tv_nsec) / 100;
  }
  std::uint32_t process_id() override { return static_cast<std::uint32_t>(getpid()); }
  std::uint32_t thread_id() override { return static_cast<std::uint32_t>(gettid()); }
  bool memory_status(std::uint64_t& available_physical,
                     std::uint64_t& available_page_file) override {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return false;
    available_physical = std::uint64_t{info.freeram} * info.mem_unit;
    available_page_file = (std::uint64_t{info.freeram} + info.freeswap) * info.mem_unit;
    return true;
  }
  bool disk_free(std::uint64_t& available) override {
    struct statvfs info {};
    if (statvfs(".", &info) != 0) return false;
    available = std::uint64_t{info.f_bavail} * info.f_frsize;
    return true;
  }
  bool system_times(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user) override {
    platform::system_times times;
    // Read in the seeding of a draw, which never throws: the file's path
    // that memory cannot take leaves the times out.
    try {
      if (!platform::read_system_times(times)) return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    idle = times.idle;
    kernel = times.kernel;
    user = times.user;
    return true;
  }
  bool performance_counter(std::uint64_t& counter) override {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    counter = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
              static_cast<std::uint64_t>(now.tv_nsec);
    return true;
  }
  std::uint64_t time_stamp_counter() override { return __rdtsc(); }
  bool os_random(std::uint8_t (&bytes)[8]) override {
    for (;;) {
      const ssize_t got = getrandom(bytes, sizeof bytes, 0);
      if (got == static_cast<ssize_t>(sizeof bytes)) return true;
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }
};

}  // namespace

seed_sources& native_seed_sources() {
  static linux_sources sources;
  return sources;
}

}  // namespace vrl::random
