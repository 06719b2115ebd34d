// Allocations that leave ENOMEM behind in errno, as glibc's do under a
// limit of memory when a thread's first allocation cannot reserve an arena
// of its own and is served from another one all the same. While one of
// these lives, every allocation of every thread that succeeds sets errno to
// ENOMEM: whoever reads errno anywhere but right after the call that
// failed reads a shortage that did not happen.
//
// Works through the sanitizers' allocator hooks (the test builds run under
// AddressSanitizer or ThreadSanitizer); usable() is false without them,
// for a skip. Test-only.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace vrl::platform::testing {

inline constinit std::atomic<int> g_allocations_leaving_enomem{0};

inline void leave_enomem(const volatile void*, std::size_t) {
  if (g_allocations_leaving_enomem.load(std::memory_order_relaxed) > 0) errno = ENOMEM;
}
inline void ignore_free(const volatile void*) {}

class allocations_leave_enomem {
 public:
  allocations_leave_enomem() {
    // The hooks cannot be taken out again: installed once, switched here.
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks != nullptr &&
        __sanitizer_install_malloc_and_free_hooks(&leave_enomem, &ignore_free) != 0;
    usable_ = installed;
    if (usable_) g_allocations_leaving_enomem.fetch_add(1);
  }
  ~allocations_leave_enomem() {
    if (usable_) g_allocations_leaving_enomem.fetch_sub(1);
  }
  allocations_leave_enomem(const allocations_leave_enomem&) = delete;
  allocations_leave_enomem& operator=(const allocations_leave_enomem&) = delete;

  bool usable() const { return usable_; }

 private:
  bool usable_ = false;
};

}  // namespace vrl::platform::testing
