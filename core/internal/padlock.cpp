/*
 * Implements the PadLock hardware context: the real instructions behind padlock_ops, creating and
 * releasing a context, and hashing blocks through it. padlock_context_create picks whole-block
 * mode when the engine's second feature word has padlock_whole_blocks. Otherwise it reserves a
 * data region followed by an uncommitted guard page. padlock_hash_blocks copies the caller's
 * SHA-256 state into the aligned state area and hashes either in place or chunk by chunk through
 * hash_before_guard_page. It copies the state back only after each run that ended as expected. A
 * context is released with padlock_context_free through the hooks of the engine it was made with.
 */
#include "core/internal/padlock.h"

#include <signal.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/internal/hash_engine.h"
#include "platform/win32.h"

namespace vrl::root::detail {
namespace {

// The real instructions. Count registers and pointers are advanced by the
// hardware, so they are in/out operands.
class native_ops final : public padlock_ops {
 public:
  void phe_sha1_with_padding(const std::uint8_t* source, void* state,
                             std::size_t count) const override {
    xsha1(source, state, count, 0);
  }
  void phe_sha256_with_padding(const std::uint8_t* source, void* state,
                               std::size_t count) const override {
    xsha256(source, state, count, 0);
  }
  void phe_sha1_whole_blocks(const std::uint8_t* source, void* state,
                             std::size_t count) const override {
    xsha1(source, state, count, ~std::size_t{0});
  }
  void phe_sha256_whole_blocks(const std::uint8_t* source, void* state,
                               std::size_t count) const override {
    xsha256(source, state, count, ~std::size_t{0});
  }
  void ace_encrypt_ecb(const std::uint8_t* source, std::uint8_t* destination, const void* key,
                       const void* control, std::size_t count) const override {
    reload_key();
    asm volatile(".byte 0xf3,0x0f,0xa7,0xc8"  // rep xcryptecb
                 : "+S"(source), "+D"(destination), "+c"(count)
                 : "d"(control), "b"(key)
                 : "memory", "cc");
  }
  void ace_encrypt_cbc(const std::uint8_t* source, std::uint8_t* destination, const void* key,
                       const void* control, std::uint8_t* iv, std::size_t count) const override {
    reload_key();
    asm volatile(".byte 0xf3,0x0f,0xa7,0xd0"  // rep xcryptcbc
                 : "+S"(source), "+D"(destination), "+c"(count), "+a"(iv)
                 : "d"(control), "b"(key)
                 : "memory", "cc");
  }
  std::uint32_t rng_store(void* destination) const override {
    std::uint32_t eax;
    asm volatile(".byte 0x0f,0xa7,0xc0"  // xstore
                 : "=a"(eax), "+D"(destination)
                 : "d"(1)
                 : "memory", "cc");
    return eax & 0x1F;
  }

 private:
  static void xsha1(const std::uint8_t* source, void* state, std::size_t count, std::size_t mode) {
    asm volatile(".byte 0xf3,0x0f,0xa6,0xc8"  // rep xsha1
                 : "+S"(source), "+D"(state), "+c"(count), "+a"(mode)
                 :
                 : "memory", "cc");
  }
  static void xsha256(const std::uint8_t* source, void* state, std::size_t count,
                      std::size_t mode) {
    asm volatile(".byte 0xf3,0x0f,0xa6,0xd0"  // rep xsha256
                 : "+S"(source), "+D"(state), "+c"(count), "+a"(mode)
                 :
                 : "memory", "cc");
  }
  // Writing EFLAGS makes the crypt engine load the key again.
  static void reload_key() { __writeeflags(__readeflags()); }
};

// Carries the operation and its arguments through the guarded callback's untyped context pointer;
// it lives on the stack of hash_before_guard_page for the length of the guarded call.
struct padlock_op_call {
  const padlock_ops* ops;
  const std::uint8_t* source;
  void* state;
  std::size_t count;
};

// Guarded callback: one padded SHA-256 pass over the data area.
std::uint32_t run_padlock_op(guarded_callback& callback) {
  // context points to the padlock_op_call that hash_before_guard_page set up just before the
  // guarded call.
  const auto* call = static_cast<const padlock_op_call*>(callback.context);
  call->ops->phe_sha256_with_padding(call->source, call->state, call->count);
  return 0;
}

// Copies length bytes so that they end at the guard page and hashes them
// with one byte more. True only when the instruction stopped with a fault
// inside the guard page: then it hashed every whole block and did not pad.
// Anything else (no fault, a fault elsewhere) leaves the state area
// unusable.
bool hash_before_guard_page(padlock_context& hw, const std::uint8_t* source, std::size_t length) {
  const hash_engine& engine = *hw.engine;
  // The caller keeps length at or below the chunk, so the copy starts inside the data area and its
  // last byte sits just below the guard page.
  std::uint8_t* start = hw.guard_page - length;
  std::memcpy(start, source, length);
  // A count of length+1 makes the instruction hash length/64 whole blocks and then read one byte
  // at the guard page. For a 16384-byte chunk the count is 16385: 256 blocks, then a fault on the
  // tail byte before any padding.
  padlock_op_call call{engine.padlock, start, hw.state, length + 1};
  guarded_callback callback;
  callback.function = &run_padlock_op;
  callback.context = &call;
  const std::uint32_t result = engine.hooks.guarded_call(&callback);
  const auto guard = reinterpret_cast<std::uintptr_t>(hw.guard_page);
  // The unsigned subtraction runs only after the >= check, so it cannot wrap; the fault must lie
  // within one page from the guard's start.
  return result == guarded_call_faulted && callback.fault.signal == SIGSEGV &&
         callback.fault.address >= guard && callback.fault.address - guard < engine.page_size;
}

std::size_t round_up(std::size_t value, std::size_t unit) {
  // The unit must not be zero. For example, round_up(16384, 4096) is 16384 and round_up(16384,
  // 65536) is 65536.
  return (value + unit - 1) / unit * unit;
}

}  // namespace

const padlock_ops& native_padlock_ops() noexcept {
  // One instance serves the whole process and is built on the first call; engines keep a pointer
  // to it, so it must outlive them.
  static const native_ops ops;
  return ops;
}

padlock_context* padlock_context_create(const hash_engine& engine, std::uint32_t block_size,
                                        std::uint32_t state_size) {
  const engine_hooks& hooks = engine.hooks;
  // Without allocation hooks or operations, as in an engine never configured, there is no hardware
  // context and the caller hashes in software.
  if (hooks.allocate == nullptr || hooks.free == nullptr || engine.padlock == nullptr)
    return nullptr;
  void* memory = hooks.allocate(sizeof(padlock_context));
  if (memory == nullptr) return nullptr;
  // The context is built on hook-allocated memory; padlock_context_free gives it back through the
  // same engine's free hook.
  auto* hw = new (memory) padlock_context{};
  const auto storage = reinterpret_cast<std::uintptr_t>(hw->storage);
  const auto base = reinterpret_cast<std::uintptr_t>(hw);
  // The state area starts at the first 16-byte boundary at or after both the storage array and
  // base+32. When storage lies beyond base+32, rounding moves it by at most 15 bytes, which the
  // spare bytes of storage absorb around the 128-byte area.
  hw->state = reinterpret_cast<std::uint32_t*>(round_up(std::max(storage, base + 32), 16));
  hw->block_size = block_size;
  hw->state_size = state_size;
  hw->engine = &engine;

  // Engines that hash whole blocks unpadded read the input in place, so no region or guard page is
  // needed and the chunk is just the block size.
  if (engine.features.word2 & feature2::padlock_whole_blocks) {
    hw->chunk = block_size;
    return hw;
  }

  const std::size_t page = engine.page_size;
  // Sixteen blocks must fit below one page; with 64-byte blocks, a 1024-byte page is refused.
  if (block_size == 0 || page == 0 || std::size_t{block_size} * 16 >= page ||
      hooks.reserve_commit == nullptr || hooks.release == nullptr ||
      hooks.guarded_call == nullptr) {
    hooks.free(hw);
    return nullptr;
  }
  // The data area is at least 16 KiB and a whole number of pages: 16384 bytes with 4096-byte
  // pages, 65536 with 65536-byte pages.
  const std::size_t data_size = round_up(16 * 1024, page);
  void* region = nullptr;
  // The reservation covers the data area plus one page. Only the data area is committed below, so
  // the last page stays inaccessible and serves as the guard page.
  if (hooks.reserve_commit(&region, data_size + page, win::MEM_RESERVE, win::PAGE_READWRITE) != 0 ||
      region == nullptr) {
    hooks.free(hw);
    return nullptr;
  }
  if (hooks.reserve_commit(&region, data_size, win::MEM_COMMIT, win::PAGE_READWRITE) != 0) {
    // A failed commit gives back the whole reservation before freeing the context.
    hooks.release(region, data_size + page, win::MEM_RELEASE);
    hooks.free(hw);
    return nullptr;
  }
  auto* bytes = static_cast<std::uint8_t*>(region);
  // Skipping the first data_size % block_size bytes makes the chunk a whole number of blocks that
  // still ends at the guard page; with 64-byte blocks and 16384 bytes, nothing is skipped.
  const std::size_t misalignment = data_size % block_size;
  hw->region = region;
  hw->region_size = data_size + page;
  hw->data_area = bytes + misalignment;
  hw->chunk = data_size - misalignment;
  hw->guard_page = bytes + data_size;
  return hw;
}

void padlock_context_free(padlock_context* context, std::uint32_t flags) {
  if (context == nullptr) return;
  const engine_hooks& hooks = context->engine->hooks;
  if (context->region != nullptr) {
    // Only the committed bytes below the guard page are cleared, because writing into the guard
    // page would fault.
    if (flags & padlock_free_wipe) {
      std::memset(context->region, 0,
                  static_cast<std::size_t>(context->guard_page -
                                           static_cast<std::uint8_t*>(context->region)));
    }
    // region_size includes the guard page, because release unmaps the whole reservation by range.
    hooks.release(context->region, context->region_size, win::MEM_RELEASE);
  }
  // hooks refers to the engine, not to the context, so it stays usable after the context is
  // zeroed.
  if (flags & padlock_free_wipe) std::memset(static_cast<void*>(context), 0, sizeof *context);
  hooks.free(context);
}

std::size_t padlock_hash_blocks(padlock_context* hardware, sha256_context& context,
                                const std::uint8_t* data, std::size_t n) {
  // A broken context answers 0 from then on, so the caller hashes all remaining blocks in
  // software.
  if (hardware == nullptr || hardware->broken || n == 0) return 0;
  padlock_context& hw = *hardware;
  // The instructions work on this copy in the aligned state area rather than on the caller's state
  // words.
  std::memcpy(hw.state, context.state, 32);
  const std::size_t total = 64 * n;

  if (hw.data_area == nullptr) {
    // Whole-block mode hashes all n blocks from the caller's buffer in one instruction, so every
    // byte is reported done.
    hw.engine->padlock->phe_sha256_whole_blocks(data, hw.state, n);
    std::memcpy(context.state, hw.state, 32);
    return total;
  }

  // The context's state moves on only with chunks that ended as expected.
  std::size_t done = 0;
  // For example, with a 16384-byte chunk and 20 KiB of blocks, this loop hashes one chunk, the
  // rest of 4096 is handled below, and 20480 is returned.
  while (total - done >= hw.chunk) {
    if (!hash_before_guard_page(hw, data + done, hw.chunk)) {
      // context.state still holds the state after the last good chunk; hw.state is not read again
      // once broken is set.
      hw.broken = true;
      return done;
    }
    std::memcpy(context.state, hw.state, 32);
    done += hw.chunk;
  }
  // Remainders below 1024 bytes cost less in software than the copy.
  const std::size_t rest = total - done;
  // The rest is a whole number of blocks smaller than the chunk, so it fits in the data area in
  // front of the guard page.
  if (rest >= 1024) {
    if (!hash_before_guard_page(hw, data + done, rest)) {
      hw.broken = true;
      return done;
    }
    std::memcpy(context.state, hw.state, 32);
    done += rest;
  }
  return done;
}

}  // namespace vrl::root::detail
