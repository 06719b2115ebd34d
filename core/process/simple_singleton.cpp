#include "core/process/simple_singleton.h"

#include "core/exceptions.h"
#include "platform/win32.h"

namespace vrl::lifetime::impl {

namespace {

[[noreturn]] void throw_destroyed() {
  throw exceptions::fatal(static_cast<int>(win::STATUS_ACCESS_VIOLATION),
                          L"Singleton already destroyed");
}

// The address of a thread-local object: unique among live threads.
const void* this_thread_token() noexcept {
  static thread_local const char token = 0;
  return &token;
}

bool is_destroyed(const simple_singleton_state& s) {
  return s.state.load(std::memory_order_acquire) == simple_singleton_destroyed;
}

simple_singleton_cell* cell_of(simple_singleton_state& s) {
  simple_singleton_cell* cell = s.cell.load(std::memory_order_acquire);
  if (cell != nullptr) return cell;
  auto* fresh = new simple_singleton_cell();
  if (s.cell.compare_exchange_strong(cell, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread published first
  return cell;
}

}  // namespace

std::shared_ptr<void> simple_singleton_instance(simple_singleton_state& s,
                                                std::shared_ptr<void> (*create)()) {
  if (is_destroyed(s)) throw_destroyed();
  // Checked before locking: waiting for the lock here would wait for ever.
  if (s.creator.load(std::memory_order_acquire) == this_thread_token())
    throw exceptions::fatal("Singleton creation needs the singleton itself");

  simple_singleton_cell* cell = cell_of(s);
  std::lock_guard<std::mutex> guard(cell->lock);
  if (cell->object != nullptr) return cell->object;
  if (is_destroyed(s)) throw_destroyed();
  s.creator.store(this_thread_token(), std::memory_order_release);
  try {
    cell->object = create();
  } catch (...) {
    s.creator.store(nullptr, std::memory_order_release);
    throw;
  }
  s.creator.store(nullptr, std::memory_order_release);
  return cell->object;
}

void simple_singleton_exit(simple_singleton_state& s) noexcept {
  s.state.store(simple_singleton_destroyed, std::memory_order_release);
  simple_singleton_cell* cell = s.cell.load(std::memory_order_acquire);
  if (cell == nullptr) return;
  std::shared_ptr<void> released;
  {
    // A creation under way finishes first; later ones see the state word.
    std::lock_guard<std::mutex> guard(cell->lock);
    released = std::move(cell->object);
  }
  // The object goes here, outside the lock, unless copies are still held.
}

}  // namespace vrl::lifetime::impl
