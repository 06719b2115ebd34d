#include "platform/sync.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "platform/internal/sync_object.h"
#include "platform/last_error.h"
#include "platform/win32.h"

namespace vrl::platform {

namespace internal {

// One blocked waiter. Lives on the waiter's stack for the length of its wait.
struct wait_block {
  std::condition_variable cv;
  // The index of the object that released the waiter, or -1.
  std::int64_t satisfied = -1;
  // Links of the list of waiters with a time limit on the manual clock, and
  // the clock's generation (advances so far) when the waiter last looked.
  wait_block* prev = nullptr;
  wait_block* next = nullptr;
  std::uint64_t generation = 0;
};

}  // namespace internal

namespace {

using internal::wait_block;

// The one lock of every waitable object. Constant-initialised and trivially
// destructible, so that threads still waiting while the process exits never
// meet a destroyed lock.
constinit std::mutex g_lock;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// Waiters with a time limit while the manual clock runs, and the number of
// advances; guarded by g_lock.
wait_block* g_timed_head = nullptr;
std::uint64_t g_generation = 0;

// Waiters that looked at the clock since its last advance.
std::size_t current_timed_waiters() {
  std::size_t n = 0;
  for (wait_block* b = g_timed_head; b != nullptr; b = b->next)
    if (b->generation == g_generation) ++n;
  return n;
}

std::condition_variable& timed_count_changed() {
  // Never destroyed, for the same reason as g_lock.
  static auto* const cv = new std::condition_variable;
  return *cv;
}

}  // namespace

// ---- The dispatcher ---------------------------------------------------------------

void dispatcher::signal(sync_object& object) noexcept {
  std::lock_guard<std::mutex> lock(g_lock);
  object.signalled_ = true;
  for (const sync_object::waiter& w : object.waiters_) {
    if (w.block->satisfied >= 0) continue;  // released by another object already
    w.block->satisfied = w.index;
    w.block->cv.notify_one();
    if (object.kind_ == sync_object::kind::auto_event) {
      object.signalled_ = false;
      break;
    }
  }
}

void dispatcher::reset(sync_object& object) noexcept {
  std::lock_guard<std::mutex> lock(g_lock);
  object.signalled_ = false;
}

std::uint32_t dispatcher::take_signalled(sync_object* const* objects, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    sync_object& o = *objects[i];
    if (o.signalled_) {
      if (o.kind_ == sync_object::kind::auto_event) o.signalled_ = false;
      return static_cast<std::uint32_t>(i);
    }
  }
  return kNone;
}

std::uint32_t dispatcher::wait(sync_object* const* objects, std::size_t count,
                               std::uint32_t ms) noexcept {
  std::unique_lock<std::mutex> lock(g_lock);
  if (const std::uint32_t taken = take_signalled(objects, count); taken != kNone) return taken;
  if (ms == 0) return win::WAIT_TIMEOUT;

  wait_block block;
  std::size_t registered = 0;
  try {
    for (; registered < count; ++registered)
      objects[registered]->waiters_.push_back({&block, static_cast<std::uint32_t>(registered)});
  } catch (...) {
    for (std::size_t i = 0; i < registered; ++i)
      std::erase_if(objects[i]->waiters_,
                    [&](const sync_object::waiter& w) { return w.block == &block; });
    // No memory to be woken: the wait still holds, looking at the objects
    // every 5 ms until one is signalled or its time is up.
    return poll(lock, objects, count, ms);
  }

  const bool limited = ms != win::INFINITE;
  const std::int64_t limit_ns = static_cast<std::int64_t>(ms) * 1'000'000;
  manual_time* manual = current_manual_time();
  const std::int64_t manual_deadline =
      manual != nullptr ? manual->steady_ns.load(std::memory_order_acquire) + limit_ns : 0;
  const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit_ns);

  while (block.satisfied < 0) {
    if (!limited) {
      block.cv.wait(lock);
      continue;
    }
    if (manual != nullptr) {
      // The clock is re-read under the lock; advance() changes it before it
      // takes the lock to wake us, so no advance is missed.
      if (current_manual_time() == nullptr ||
          manual->steady_ns.load(std::memory_order_acquire) >= manual_deadline)
        break;
      block.generation = g_generation;
      block.next = g_timed_head;
      if (g_timed_head != nullptr) g_timed_head->prev = &block;
      g_timed_head = &block;
      timed_count_changed().notify_all();
      block.cv.wait(lock);
      if (block.prev != nullptr)
        block.prev->next = block.next;
      else
        g_timed_head = block.next;
      if (block.next != nullptr) block.next->prev = block.prev;
      block.prev = block.next = nullptr;
      continue;
    }
    if (block.cv.wait_until(lock, real_deadline) == std::cv_status::timeout) break;
  }

  for (std::size_t i = 0; i < count; ++i)
    std::erase_if(objects[i]->waiters_,
                  [&](const sync_object::waiter& w) { return w.block == &block; });
  return block.satisfied >= 0 ? static_cast<std::uint32_t>(block.satisfied) : win::WAIT_TIMEOUT;
}

std::uint32_t dispatcher::poll(std::unique_lock<std::mutex>& lock, sync_object* const* objects,
                               std::size_t count, std::uint32_t ms) noexcept {
  const bool limited = ms != win::INFINITE;
  const std::int64_t limit_ns = static_cast<std::int64_t>(ms) * 1'000'000;
  manual_time* manual = current_manual_time();
  const std::int64_t manual_deadline =
      manual != nullptr ? manual->steady_ns.load(std::memory_order_acquire) + limit_ns : 0;
  const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit_ns);
  for (;;) {
    if (const std::uint32_t taken = take_signalled(objects, count); taken != kNone) return taken;
    if (limited) {
      if (manual != nullptr
              ? current_manual_time() == nullptr ||
                    manual->steady_ns.load(std::memory_order_acquire) >= manual_deadline
              : std::chrono::steady_clock::now() >= real_deadline)
        return win::WAIT_TIMEOUT;
    }
    lock.unlock();
    const timespec step{0, 5'000'000};
    ::nanosleep(&step, nullptr);
    lock.lock();
  }
}

void dispatcher::wake_timed_waiters() noexcept {
  std::lock_guard<std::mutex> lock(g_lock);
  ++g_generation;
  for (wait_block* b = g_timed_head; b != nullptr; b = b->next) b->cv.notify_one();
}

void dispatcher::wait_for_timed_waiters(std::size_t count) noexcept {
  std::unique_lock<std::mutex> lock(g_lock);
  timed_count_changed().wait(lock, [&] { return current_timed_waiters() >= count; });
}

// ---- The public calls -----------------------------------------------------------------

basic_shared_handle create_event(bool manual_reset, bool initially_signalled) {
  return basic_shared_handle(std::make_shared<sync_object>(
      manual_reset ? sync_object::kind::manual_event : sync_object::kind::auto_event,
      initially_signalled));
}

namespace {

sync_object* event_of(const basic_shared_handle& handle) noexcept {
  sync_object* o = handle.get();
  if (o == nullptr || o->type() == sync_object::kind::thread) {
    win::set_last_error(win::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

}  // namespace

bool set_event(const basic_shared_handle& event) noexcept {
  sync_object* o = event_of(event);
  if (o == nullptr) return false;
  dispatcher::signal(*o);
  return true;
}

bool reset_event(const basic_shared_handle& event) noexcept {
  sync_object* o = event_of(event);
  if (o == nullptr) return false;
  dispatcher::reset(*o);
  return true;
}

std::uint32_t wait_any(std::span<const basic_shared_handle> objects, std::uint32_t ms) noexcept {
  if (objects.empty() || objects.size() > win::MAXIMUM_WAIT_OBJECTS) {
    win::set_last_error(win::ERROR_INVALID_PARAMETER);
    return win::WAIT_FAILED;
  }
  sync_object* raw[win::MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < objects.size(); ++i) {
    raw[i] = objects[i].get();
    if (raw[i] == nullptr) {
      win::set_last_error(win::ERROR_INVALID_HANDLE);
      return win::WAIT_FAILED;
    }
  }
  return dispatcher::wait(raw, objects.size(), ms);
}

std::uint32_t wait_one(const basic_shared_handle& object, std::uint32_t ms) noexcept {
  return wait_any(std::span<const basic_shared_handle>(&object, 1), ms);
}

void sleep_ms(std::uint32_t ms) noexcept { dispatcher::wait(nullptr, 0, ms); }

}  // namespace vrl::platform
