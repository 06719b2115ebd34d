// Process-wide objects behind a state word, a lock and a shared instance,
// destroyed by a C-runtime exit hook rather than by longevity.
//
//   class Options {
//    public:
//     static std::shared_ptr<Options> instance() {
//       return vrl::lifetime::simple_singleton<Options>::instance();
//     }
//   };
//   // In the program's static initialisation:
//   std::atexit(&vrl::lifetime::simple_singleton<Options>::exit_hook);
//
// The first caller creates the object (T must be default-constructible by
// the template; befriend it for a private constructor); every caller gets a
// shared pointer, so copies keep the object alive past the exit hook. After
// the hook has run, instance() throws exceptions::fatal with code 0xC0000005
// and "Singleton already destroyed".
//
// The state is trivially destructible, and the cell holding the lock and the
// instance is allocated once and never freed: a reader racing with the exit
// hook gets the object or the fatal exception, never freed memory. Every read
// takes the cell's lock briefly. A constructor that needs its own singleton
// throws fatal instead of deadlocking. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vrl::lifetime {

namespace impl {

inline constexpr std::uint32_t simple_singleton_destroyed = 0xa552f188;

// The lock and the instance; never freed once published.
struct simple_singleton_cell {
  std::mutex lock;
  std::shared_ptr<void> object;  // guarded by lock
};

struct simple_singleton_state {
  std::atomic<std::uint32_t> state{0};
  std::atomic<simple_singleton_cell*> cell{nullptr};
  // The creating thread (the address of a thread-local object of it), or null.
  std::atomic<const void*> creator{nullptr};
};

std::shared_ptr<void> simple_singleton_instance(simple_singleton_state& s,
                                                std::shared_ptr<void> (*create)());
void simple_singleton_exit(simple_singleton_state& s) noexcept;

}  // namespace impl

template <typename T>
class simple_singleton {
 public:
  static std::shared_ptr<T> instance() {
    return std::static_pointer_cast<T>(impl::simple_singleton_instance(state_, &create));
  }

  // Marks the singleton destroyed and releases the process's reference.
  static void exit_hook() noexcept { impl::simple_singleton_exit(state_); }

  static bool destroyed() noexcept {
    return state_.state.load(std::memory_order_acquire) == impl::simple_singleton_destroyed;
  }

 private:
  static std::shared_ptr<void> create() { return std::shared_ptr<T>(new T()); }

  static inline constinit impl::simple_singleton_state state_{};
};

}  // namespace vrl::lifetime
