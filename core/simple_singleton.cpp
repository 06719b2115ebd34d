/*
 * Lazily creates one shared object per state through a caller-supplied factory, and refuses to
 * create it after exit or from inside its own factory. The mutex and the object holder are each
 * published once by compare-exchange, so concurrent first callers agree on the same pair.
 * simple_singleton_instance returns an already stored object without locking; otherwise it creates
 * the object under the mutex and checks again there. simple_singleton_exit marks the state
 * destroyed and empties the holder under the same mutex, so a creation already under way finishes
 * before exit takes its object.
 */
#include "core/simple_singleton.h"

#include "core/exceptions.h"
#include "platform/win32.h"

namespace vrl::lifetime::impl {

namespace {

[[noreturn]] void throw_destroyed() {
  throw exceptions::fatal(static_cast<int>(win::STATUS_ACCESS_VIOLATION),
                          L"Singleton already destroyed");
}

template <typename P>
P* publish_once(std::atomic<P*>& slot) {
  P* current = slot.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  auto* fresh = new P();
  // When the exchange fails, compare_exchange_strong writes the winner's pointer into current, and
  // that pointer is what the loser returns.
  if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread published first
  return current;
}

// The address of a thread-local object: unique among live threads.
const void* this_thread_token() noexcept {
  // Only the address is used, as an identity for the thread; the value is never read.
  static thread_local const char token = 0;
  return &token;
}

bool is_destroyed(const simple_singleton_state& s) {
  return s.state.load(std::memory_order_acquire) == simple_singleton_destroyed;
}

}  // namespace

std::shared_ptr<void> simple_singleton_instance(simple_singleton_state& s,
                                                std::shared_ptr<void> (*create)()) {
  if (auto* holder = s.instance.load(std::memory_order_acquire)) {
    if (std::shared_ptr<void> object = holder->load(std::memory_order_acquire)) return object;
  }
  if (is_destroyed(s)) throw_destroyed();
  // creator holds the token of the thread running create(). A match means create() asked for this
  // same singleton, which would otherwise block forever on the non-recursive mutex below.
  if (s.creator.load(std::memory_order_acquire) == this_thread_token())
    throw exceptions::fatal("Singleton creation needs the singleton itself");

  std::mutex* lock = publish_once(s.lock);
  auto* holder = publish_once(s.instance);
  std::lock_guard<std::mutex> guard(*lock);
  // Checked again under the lock because another thread may have stored the object while this one
  // waited.
  if (std::shared_ptr<void> object = holder->load(std::memory_order_acquire)) return object;
  // Exit may have run while this thread waited for the lock.
  if (is_destroyed(s)) throw_destroyed();
  s.creator.store(this_thread_token(), std::memory_order_release);
  std::shared_ptr<void> object;
  try {
    object = create();
  } catch (...) {
    // The creator mark is cleared before rethrowing, so a later call can retry after a failed
    // factory.
    s.creator.store(nullptr, std::memory_order_release);
    throw;
  }
  s.creator.store(nullptr, std::memory_order_release);
  holder->store(object, std::memory_order_release);
  return object;
}

void simple_singleton_exit(simple_singleton_state& s) noexcept {
  // The state is set before taking the lock, so creators still waiting see it as soon as they get
  // the lock.
  s.state.store(simple_singleton_destroyed, std::memory_order_release);
  auto* holder = s.instance.load(std::memory_order_acquire);
  if (holder == nullptr) return;
  std::shared_ptr<void> released;
  if (std::mutex* lock = s.lock.load(std::memory_order_acquire)) {
    // A creation under way finishes first; later ones see the state word.
    std::lock_guard<std::mutex> guard(*lock);
    released = holder->exchange(nullptr, std::memory_order_acq_rel);
  } else {
    released = holder->exchange(nullptr, std::memory_order_acq_rel);
  }
  // The object goes here, outside the lock, unless copies are still held.
}

}  // namespace vrl::lifetime::impl
