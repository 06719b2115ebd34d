#include "collection/zip/coder_memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vrl::support_fwk {
namespace {

// Coder allocations left until the one a test makes fail; 0: none.
std::atomic<unsigned> g_failingIn{0};

// Whether this allocation is the one a test makes the system refuse.
bool refusedNow() noexcept {
  unsigned left = g_failingIn.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_failingIn.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
      return left == 1;
  }
  return false;
}

}  // namespace

void* AllocateCoderMemory(std::size_t size) noexcept {
  if (size == 0) size = 1;
  // Operator new's own way: while the system refuses, the new handler may
  // make room (then the allocation is tried again) or end the attempt.
  for (;;) {
    if (void* memory = refusedNow() ? nullptr : std::malloc(size)) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    try {
      handler();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
}

void FreeCoderMemory(void* memory) noexcept { std::free(memory); }

void FailCoderAllocationForTesting(unsigned n) noexcept {
  g_failingIn.store(n, std::memory_order_relaxed);
}

}  // namespace vrl::support_fwk
