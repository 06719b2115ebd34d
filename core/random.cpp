/*
 * A SHA-256 based random pool: the seed hashes system values such as time, ids, memory, disk, CPU
 * times, counters and OS random bytes into 32 bytes, and each draw rehashes that state with the
 * time-stamp counter and returns its first 8 bytes. GUIDs come from two draws with the version and
 * variant bits set. The process pool is created on first use and seeds itself lazily under its
 * lock.
 */
#include "core/random.h"

#include "core/digest/sha256_portable.h"

namespace vrl::random {
namespace {

template <typename T>
void feed(root::sha256_portable_context& context, T value) {
  std::uint8_t bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  root::sha256_portable_update(context, bytes, sizeof bytes);
}

// The process's pool. Once-per-process object: a function-local static
// until the lifetime singletons take it over.
pool& process_pool() {
  // A function-local static is constructed on the first call, and that construction is
  // thread-safe.
  static pool instance(native_seed_sources());
  return instance;
}

}  // namespace

void seed_pool(seed_sources& sources, std::uint8_t (&seed)[32]) {
  root::sha256_portable_context context;
  root::sha256_portable_init(context);
  feed(context, sources.system_time());
  feed(context, sources.process_id());
  feed(context, sources.thread_id());
  std::uint64_t physical = 0, page_file = 0;
  // Sources that report failure add nothing to the hash.
  if (sources.memory_status(physical, page_file)) {
    feed(context, physical);
    feed(context, page_file);
  }
  std::uint64_t disk = 0;
  if (sources.disk_free(disk)) feed(context, disk);
  std::uint64_t idle = 0, kernel = 0, user = 0;
  if (sources.system_times(idle, kernel, user)) {
    // Each time is fed as its high 32 bits, then its low 32 bits.
    for (const std::uint64_t t : {idle, kernel, user}) {
      feed(context, static_cast<std::uint32_t>(t >> 32));
      feed(context, static_cast<std::uint32_t>(t));
    }
  }
  std::uint64_t counter = 0;
  if (sources.performance_counter(counter)) feed(context, counter);
  feed(context, sources.time_stamp_counter());
  std::uint8_t os_bytes[8];
  if (sources.os_random(os_bytes)) root::sha256_portable_update(context, os_bytes, sizeof os_bytes);
  root::sha256_portable_final(seed, context);
}

void seed_pool(std::uint8_t (&seed)[32]) { seed_pool(native_seed_sources(), seed); }

std::uint64_t pool::next_u64() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  // Seeding happens on the first draw, under the same lock as the draws.
  if (!seeded_) {
    seed_pool(sources_, bytes_);
    seeded_ = true;
  }
  root::sha256_portable_context context;
  root::sha256_portable_init(context);
  // The new state is SHA-256 of the old state followed by the time-stamp counter.
  root::sha256_portable_update(context, bytes_, sizeof bytes_);
  feed(context, sources_.time_stamp_counter());
  root::sha256_portable_final(bytes_, context);
  std::uint64_t value = 0;
  // bytes_[0] becomes the least significant byte of the result.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes_[i];
  return value;
}

win::GUID pool::make_guid() noexcept {
  const std::uint64_t first = next_u64();
  const std::uint64_t second = next_u64();
  win::GUID guid;
  guid.Data1 = static_cast<std::uint32_t>(first);
  guid.Data2 = static_cast<std::uint16_t>(first >> 32);
  guid.Data3 = static_cast<std::uint16_t>(first >> 48);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(second >> (8 * i));
  // Sets the version nibble to 4.
  guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
  // Sets the top two bits of the first Data4 byte to the 10 variant.
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}

std::uint64_t next_u64() noexcept { return process_pool().next_u64(); }
win::GUID make_guid() noexcept { return process_pool().make_guid(); }

}  // namespace vrl::random
