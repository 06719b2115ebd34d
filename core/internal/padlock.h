// The VIA PadLock hash engine under vrl::root::sha256.
//
// A hardware context hashes whole SHA-256 blocks with REP XSHA256. Engines
// that can hash whole blocks without padding take the input in place. Older
// engines only hash a complete message and pad it themselves: for those the
// input is copied, a chunk at a time, so that it ends right before an
// inaccessible guard page, and the instruction is given one byte more than
// the chunk. It hashes the whole blocks and faults on the guard page before it
// can pad; the guarded call swallows that fault and the state area holds the
// state after the chunk. Only a fault on the guard page itself counts: any
// other outcome marks the context broken and the rest goes to software.
//
// The instructions are reached through padlock_ops so that tests can run the
// same chunking with a software operation that really faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrl::root::detail {

struct hash_engine;
struct sha256_context;

// The PadLock instructions. Hash operations take the source, the 16-byte
// aligned state area and a count; they may fault, so callers run them under
// guarded_call (or, in whole-block mode, on data known to be readable).
class padlock_ops {
 public:
  virtual ~padlock_ops() = default;
  // REP XSHA1 / XSHA256 with EAX 0: count is the message length in bytes
  // and the final padding is applied.
  virtual void phe_sha1_with_padding(const std::uint8_t* source, void* state,
                                     std::size_t count) const = 0;
  virtual void phe_sha256_with_padding(const std::uint8_t* source, void* state,
                                       std::size_t count) const = 0;
  // REP XSHA1 / XSHA256 with EAX 0xFFFFFFFF: count is a number of whole
  // blocks, no padding.
  virtual void phe_sha1_whole_blocks(const std::uint8_t* source, void* state,
                                     std::size_t count) const = 0;
  virtual void phe_sha256_whole_blocks(const std::uint8_t* source, void* state,
                                       std::size_t count) const = 0;
  // REP XCRYPTECB / XCRYPTCBC over count 16-byte blocks after a key reload.
  virtual void ace_encrypt_ecb(const std::uint8_t* source, std::uint8_t* destination,
                               const void* key, const void* control, std::size_t count) const = 0;
  virtual void ace_encrypt_cbc(const std::uint8_t* source, std::uint8_t* destination,
                               const void* key, const void* control, std::uint8_t* iv,
                               std::size_t count) const = 0;
  // XSTORE with EDX 1; returns the number of bytes stored.
  virtual std::uint32_t rng_store(void* destination) const = 0;
};

// The real instructions (x86 only; SIGILL elsewhere).
const padlock_ops& native_padlock_ops() noexcept;

struct padlock_context {
  std::uint32_t* state = nullptr;     // 16-byte aligned, room for 128 bytes
  std::uint8_t* data_area = nullptr;  // ends at the guard page; null in whole-block mode
  void* region = nullptr;             // reserved region, or null
  std::uint8_t* guard_page = nullptr;
  std::size_t chunk = 0;  // bytes per instruction (block size in whole-block mode)
  std::size_t region_size = 0;
  std::uint32_t block_size = 0;
  std::uint32_t state_size = 0;
  const hash_engine* engine = nullptr;  // hooks and operations it was made with
  bool broken = false;                  // a run ended unexpectedly: software from now on
  std::uint8_t storage[128 + 32 + 16];  // the state area lives in here
};

// Flag of padlock_context_free: zero-fill region and context before release.
inline constexpr std::uint32_t padlock_free_wipe = 8;

// A new hardware context on this engine, or null when the engine has no
// PadLock hash unit, lacks a hook, or the region cannot be had.
padlock_context* padlock_context_create(const hash_engine& engine, std::uint32_t block_size,
                                        std::uint32_t state_size);
void padlock_context_free(padlock_context* context, std::uint32_t flags);

// Hashes some or all of n whole blocks of data into context.state and
// returns the number of bytes hashed (a multiple of 64; 0 for none). The
// caller hashes the rest in software.
std::size_t padlock_hash_blocks(padlock_context* hardware, sha256_context& context,
                                const std::uint8_t* data, std::size_t n);

}  // namespace vrl::root::detail
