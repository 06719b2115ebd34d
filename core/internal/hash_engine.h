// The SHA-256 hash engine: its process-wide configuration and the context
// that vrl::root::sha256 drives.
//
// The configuration is empty until hash_engine_init (core/digest/hash.h) has run;
// contexts made before then use the portable block routine and no hardware.
// Tests build their own hash_engine with synthetic feature words and hand it
// to vrl::root::sha256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/internal/cpu_features.h"
#include "core/internal/guarded_call.h"
#include "core/internal/sha256_blocks.h"

namespace vrl::root::detail {

class padlock_ops;
struct padlock_context;

// What the engine needs of the process; all null until configured.
struct engine_hooks {
  void* (*allocate)(std::size_t size) = nullptr;
  void (*free)(void* block) = nullptr;
  // Reserves (MEM_RESERVE: *address receives the base) or commits
  // (MEM_COMMIT at *address) virtual memory. Returns 0 or a Win32 code.
  std::uint32_t (*reserve_commit)(void** address, std::size_t size, std::uint32_t allocation_type,
                                  std::uint32_t protection) = nullptr;
  // Releases a whole reservation (MEM_RELEASE). Unlike VirtualFree the size
  // of the reservation is passed: Linux unmaps by range.
  std::uint32_t (*release)(void* address, std::size_t size, std::uint32_t free_type) = nullptr;
  std::uint32_t (*guarded_call)(guarded_callback* callback) = nullptr;
};

struct hash_engine {
  cpu_features features;
  std::size_t page_size = 0;
  engine_hooks hooks;
  const padlock_ops* padlock = nullptr;
};

// The hooks backed by malloc/free, mmap/mprotect/munmap and guarded_call.
std::uint32_t reserve_commit_hook(void** address, std::size_t size, std::uint32_t allocation_type,
                                  std::uint32_t protection);
std::uint32_t release_hook(void* address, std::size_t size, std::uint32_t free_type);

// Fills engine: stores the feature words when either is not zero and the page
// size when it is not zero, and installs the hooks and the PadLock
// operations (the real ones unless ops is given).
void hash_engine_configure(hash_engine& engine, const cpu_features& features, std::size_t page_size,
                           const padlock_ops* ops = nullptr);

// The process-wide engine: empty until hash_engine_init, then fixed.
const hash_engine& current_hash_engine() noexcept;

struct sha256_context {
  std::uint32_t state[8] = {};
  std::uint8_t buffer[64] = {};
  std::uint64_t bit_count = 0;
  std::uint32_t buffered = 0;
  padlock_context* hardware = nullptr;
  sha256_block_routine routine = nullptr;  // null once finished
};

// Initial state, zero counters, a hardware context when the engine has the
// PadLock hash unit, and the block routine for its features.
void sha256_context_init(sha256_context& context, const hash_engine& engine);
void sha256_update(sha256_context& context, const std::uint8_t* bytes, std::size_t length);
void sha256_process_buffer(sha256_context& context);
void sha256_pad(sha256_context& context);

}  // namespace vrl::root::detail
