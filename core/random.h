// Unpredictable 64-bit values and random GUIDs for the whole process.
//
// One 32-byte pool, seeded on the first draw from machine and time sources
// and the OS generator (getrandom), and stirred with SHA-256 and the
// time-stamp counter on every draw. Any thread may draw; draws are
// serialised by the pool's lock. Nothing here fails or throws: a source that
// fails only leaves its bytes out of the seed.
//
// Good for unique names and identifiers; not a key generator.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/win32.h"

namespace vrl::random {

// Where the seed comes from. The native sources read the running system;
// tests substitute fixed or failing ones.
class seed_sources {
 public:
  virtual ~seed_sources() = default;
  // The wall clock as 100-ns ticks since 1601-01-01 (a FILETIME).
  virtual std::uint64_t system_time() = 0;
  virtual std::uint32_t process_id() = 0;
  virtual std::uint32_t thread_id() = 0;
  virtual bool memory_status(std::uint64_t& available_physical,
                             std::uint64_t& available_page_file) = 0;
  // Free bytes available to the caller on the current directory's disk.
  virtual bool disk_free(std::uint64_t& available) = 0;
  // Idle, kernel (idle included) and user time of all processors, 100-ns ticks.
  virtual bool system_times(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user) = 0;
  virtual bool performance_counter(std::uint64_t& counter) = 0;
  virtual std::uint64_t time_stamp_counter() = 0;
  // Eight bytes of the OS's cryptographic generator.
  virtual bool os_random(std::uint8_t (&bytes)[8]) = 0;
};

seed_sources& native_seed_sources();

// The 32-byte seed: the portable SHA-256 of the sources, in a fixed order.
void seed_pool(std::uint8_t (&seed)[32]);
void seed_pool(seed_sources& sources, std::uint8_t (&seed)[32]);

// A random pool. The process has one (behind next_u64 and make_guid); tests
// make their own over their own sources.
class pool {
 public:
  explicit pool(seed_sources& sources) noexcept : sources_(sources) {}
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  std::uint64_t next_u64() noexcept;
  win::GUID make_guid() noexcept;

 private:
  seed_sources& sources_;
  std::mutex lock_;
  bool seeded_ = false;          // guarded by lock_
  std::uint8_t bytes_[32] = {};  // guarded by lock_
};

std::uint64_t next_u64() noexcept;
// A random version-4 GUID (RFC 4122 variant).
win::GUID make_guid() noexcept;

}  // namespace vrl::random
