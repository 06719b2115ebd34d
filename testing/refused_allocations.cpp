// The test program's operator new and delete, for the tests that refuse an
// allocation (RefusedAllocation, platform/testing/allocation_failures.h):
// otherwise the library's own, reached through their aligned forms at the
// default alignment, so that the sanitizers still tell memory of new from
// that of new[] and of malloc, and check sized deletes. Linked only into the
// test programs that name vrl_refused_allocations. ThreadSanitizer's
// operators cannot be replaced (they are not weak): its builds keep them.
#include <cstddef>
#include <new>

#include "platform/testing/allocation_failures.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRL_KEEPS_OPERATOR_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VRL_KEEPS_OPERATOR_NEW 1
#endif

#ifndef VRL_KEEPS_OPERATOR_NEW

namespace {

constexpr std::align_val_t kAlignment{__STDCPP_DEFAULT_NEW_ALIGNMENT__};

// Whether the calling thread's refusal takes this allocation.
bool refuses(std::size_t size) noexcept {
  using vrl::testing::internal::g_refused_after;
  using vrl::testing::internal::g_refused_from;
  if (g_refused_from == 0 || size < g_refused_from) return false;
  if (g_refused_after > 0) {
    --g_refused_after;
    return false;
  }
  g_refused_from = 0;
  vrl::testing::internal::g_refused = true;
  return true;
}

void* allocate(std::size_t size, bool array) {
  if (refuses(size)) {
    // As operator new meets a refusal: the handler may make room, or end
    // the attempt.
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
  return array ? ::operator new[](size, kAlignment) : ::operator new(size, kAlignment);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, false);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, true);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* memory) noexcept { ::operator delete(memory, kAlignment); }
void operator delete[](void* memory) noexcept { ::operator delete[](memory, kAlignment); }
void operator delete(void* memory, std::size_t size) noexcept {
  ::operator delete(memory, size, kAlignment);
}
void operator delete[](void* memory, std::size_t size) noexcept {
  ::operator delete[](memory, size, kAlignment);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  ::operator delete(memory, kAlignment);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  ::operator delete[](memory, kAlignment);
}

#endif
