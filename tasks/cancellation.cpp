/*
 * Implements cancellation sources, the per-thread registry of current work, the cookie list and
 * the cancellable waits. A cancellation_base keeps a flag set once and a callback list in
 * registration order under a recursive lock. Its cancel runs the callbacks from a copy of that
 * list, so they may change the list while they run. The registry maps each thread id to a stack of
 * sources, pushed by enter and popped by leave, and its queries, callbacks and sleeps walk that
 * stack. wait_event_cancellable and sleep_cancellable turn a cancellation noticed through the
 * registry into canceled_exception.
 */
#include "tasks/cancellation.h"

#include <algorithm>
#include <new>

#include "core/process/lifetime.h"
#include "platform/thread.h"
#include "platform/win32.h"

namespace vrl::tasklib {

// ---- cancellation_base -----------------------------------------------------------------

struct cancellation_base::state {
  struct entry {
    cancellation_callback* callback;
    // The callback's owner when it has one (see cancellation_callback).
    std::weak_ptr<const void> owner;
    bool tracked;
    // Told of the cancel where no copy of the list could be made.
    bool told = false;

    bool same_as(const entry& other) const noexcept {
      // Owners are compared by control block through owner_before both ways, so two entries match
      // even after their owner has expired.
      return callback == other.callback && tracked == other.tracked &&
             !owner.owner_before(other.owner) && !other.owner.owner_before(owner);
    }
    // Only a tracked entry can be gone; an untracked one stays until it is removed.
    bool gone() const noexcept { return tracked && owner.expired(); }
  };

  std::atomic<std::uint8_t> flag{0};
  std::recursive_mutex lock;
  // Duplicates of one callback may sit here side by side; each is called on its own.
  std::vector<entry> callbacks;  // guarded by lock; registration order
};

cancellation_base::cancellation_base() : state_(std::make_unique<state>()) {}
cancellation_base::~cancellation_base() = default;

void* cancellation_base::query_interface(const interface_id& id) noexcept {
  if (id == cancellation_ifc::iid || id == versioned_ifc::iid)
    return static_cast<cancellation_ifc*>(this);
  return nullptr;
}

bool cancellation_base::cancel() {
  // Only the call that flips the flag from 0 runs callbacks; every later call returns true at
  // once.
  if (state_->flag.exchange(1, std::memory_order_acq_rel) != 0) return true;
  // The lock is recursive because callbacks run under it and may call add_callback or
  // remove_callback on this same source.
  std::lock_guard<std::recursive_mutex> lock(state_->lock);
  std::vector<state::entry> copy;
  try {
    copy = state_->callbacks;
  } catch (const std::bad_alloc&) {
    // No memory for the copy: each listed callback is still told, once, in
    // order, the list searched again after each (a callback may remove
    // any entry).
    for (;;) {
      auto& live = state_->callbacks;
      const auto next =
          std::find_if(live.begin(), live.end(), [](const state::entry& e) { return !e.told; });
      if (next == live.end()) return false;
      next->told = true;
      cancellation_callback* const callback = next->callback;
      std::shared_ptr<const void> keep;
      if (next->tracked) {
        // The locked shared_ptr keeps the owner, and with it the callback, alive for the length of
        // the call.
        keep = next->owner.lock();
        if (!keep) continue;  // its cookie is gone
      }
      callback->on_cancel(this);
    }
  }
  for (const state::entry& e : copy) {
    // A callback may have removed a later one: only those still listed run.
    const auto& live = state_->callbacks;
    // Entries are matched by same_as rather than by address, so a removed entry whose address was
    // reused by a new registration is not run in its place.
    if (std::none_of(live.begin(), live.end(), [&](const state::entry& l) { return l.same_as(e); }))
      continue;
    std::shared_ptr<const void> keep;
    if (e.tracked) {
      keep = e.owner.lock();
      if (!keep) continue;  // its cookie is gone
    }
    e.callback->on_cancel(this);
  }
  return false;
}

bool cancellation_base::is_cancelled() const noexcept {
  return state_->flag.load(std::memory_order_acquire) != 0;
}

void cancellation_base::add_callback(cancellation_callback* callback) {
  std::lock_guard<std::recursive_mutex> lock(state_->lock);
  // Entries left behind by cookies released elsewhere go now.
  std::erase_if(state_->callbacks, [](const state::entry& e) { return e.gone(); });
  state_->callbacks.push_back({callback, callback->owner(), callback->tracked()});
}

void cancellation_base::remove_callback(cancellation_callback* callback) {
  std::lock_guard<std::recursive_mutex> lock(state_->lock);
  auto& list = state_->callbacks;
  // A live entry first: a stale one for a reused address must not shadow it.
  auto it = std::find_if(list.begin(), list.end(), [&](const state::entry& e) {
    return e.callback == callback && !e.gone();
  });
  if (it == list.end())
    it = std::find_if(list.begin(), list.end(),
                      [&](const state::entry& e) { return e.callback == callback; });
  // Only one entry is erased, so a callback added twice needs two removals.
  if (it != list.end()) list.erase(it);
}

// ---- The registry of current work ----------------------------------------------------------

namespace cancelation_ifc_impl {

void* this_task_cancellation::query_interface(const interface_id& id) noexcept {
  if (id == this_task_cancellation_ifc_3::iid || id == this_task_cancellation_ifc_2::iid ||
      id == this_task_cancellation_ifc::iid || id == versioned_ifc::iid)
    return static_cast<this_task_cancellation_ifc_3*>(this);
  return nullptr;
}

std::vector<cancellation_ifc*>* this_task_cancellation::stack() {
  const std::uint32_t id = platform::current_thread_id();
  // The lock covers only the map lookup. The returned vector lives in a map node that stays put
  // while other threads add or erase their own entries.
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = stacks_.find(id);
  return it != stacks_.end() ? &it->second : nullptr;
}

void this_task_cancellation::enter(cancellation_ifc* source) {
  const std::uint32_t id = platform::current_thread_id();
  std::vector<cancellation_ifc*>* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // operator[] creates the thread's empty stack on its first enter.
    s = &stacks_[id];
  }
  try {
    s->push_back(source);
  } catch (...) {
    std::lock_guard<std::mutex> lock(lock_);
    // A push that failed leaves the stack empty when this was the thread's first entry, so the
    // entry is dropped and has_current stays false.
    if (s->empty()) stacks_.erase(id);
    throw;
  }
}

void this_task_cancellation::leave(cancellation_ifc*) {
  const std::uint32_t id = platform::current_thread_id();
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = stacks_.find(id);
  if (it == stacks_.end()) return;
  // leave pops the top whatever source it is given. Erasing an emptied stack keeps the rule that
  // any stack in the map holds at least one source, which front and back below rely on.
  it->second.pop_back();
  if (it->second.empty()) stacks_.erase(it);
}

cancellation_ifc* this_task_cancellation::outermost() {
  const auto* s = stack();
  return s != nullptr ? s->front() : nullptr;
}

cancellation_ifc* this_task_cancellation::innermost() {
  const auto* s = stack();
  return s != nullptr ? s->back() : nullptr;
}

bool this_task_cancellation::has_current() { return stack() != nullptr; }

bool this_task_cancellation::is_cancelled() {
  const auto* s = stack();
  if (s == nullptr) return false;
  // A cancel of an outer runnable, for example the pool thread under a task, also makes the inner
  // work read as cancelled.
  return std::any_of(s->begin(), s->end(), [](cancellation_ifc* c) { return c->is_cancelled(); });
}

void this_task_cancellation::cancel() {
  // Only the innermost source's flag is set; outer sources are left running.
  if (cancellation_ifc* c = innermost()) c->cancel();
}

void this_task_cancellation::add_callback(cancellation_callback* callback) {
  if (const auto* s = stack())
    for (cancellation_ifc* c : *s) c->add_callback(callback);
}

void this_task_cancellation::remove_callback(cancellation_callback* callback) {
  if (const auto* s = stack())
    for (cancellation_ifc* c : *s) c->remove_callback(callback);
}

sleep_ifc* this_task_cancellation::current_sleep() {
  // The search runs bottom up, so the outermost source that can sleep is the one used.
  if (const auto* s = stack())
    for (cancellation_ifc* c : *s)
      if (sleep_ifc* sleeper = query<sleep_ifc>(c)) return sleeper;
  return nullptr;
}

bool this_task_cancellation::is_registered(cancellation_ifc* source) {
  const auto* s = stack();
  return s != nullptr && std::find(s->begin(), s->end(), source) != s->end();
}

bool this_task_cancellation::sleep(std::uint32_t ms) {
  if (is_cancelled()) return true;
  if (sleep_ifc* sleeper = current_sleep()) {
    sleeper->sleep(ms);
    // The sleep may end early on a wake, so the cancel state is read again afterwards.
    return is_cancelled();
  }
  // Without a sleep interface the sleep cannot be interrupted, and a cancel that arrives meanwhile
  // is not reported here.
  platform::sleep_ms(ms);
  return false;
}

namespace {

// The process-wide holder (this_task_cancellation_instance).
struct this_task_cancellation_instance {
  this_task_cancellation local;
};

// constinit keeps the holder out of dynamic initialisation. The registry is made on first get()
// and ends with longevity 200.
constinit lifetime::basic_singleton<this_task_cancellation_instance,
                                    lifetime::const_longevity_traits<200>>
    g_instance;

}  // namespace

}  // namespace cancelation_ifc_impl

this_task_cancellation_ifc* get_this_task_cancellation() {
  return &cancelation_ifc_impl::g_instance.get().local;
}

// ---- cookie_list --------------------------------------------------------------------------------

namespace detail {

void cookie_list::add(std::shared_ptr<keep_registered> cookie) {
  if (!cookie) return;
  std::lock_guard<std::mutex> lock(lock_);
  cookies_.push_back(std::move(cookie));
}

void cookie_list::release_all() noexcept {
  for (;;) {
    std::shared_ptr<keep_registered> cookie;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // The loop runs until the list is empty, so cookies added while others are being released go
      // too, newest first.
      if (cookies_.empty()) return;
      cookie = std::move(cookies_.back());
      cookies_.pop_back();
    }
    // Releasing a cookie unregisters from a source and takes that source's lock, so it is kept out
    // of this list's lock.
    cookie.reset();  // unregisters, outside the lock
  }
}

}  // namespace detail

// ---- Waits
// --------------------------------------------------------------------------------------------

std::int32_t wait_handles(std::span<const wrappers::basic_shared_handle> handles,
                          std::uint32_t ms) noexcept {
  std::uint32_t r = platform::wait_any(handles, ms);
  if (r == win::WAIT_TIMEOUT) return wait_timed_out;
  // An abandoned handle reports WAIT_ABANDONED plus its index and is mapped back to that index.
  // For example, with two handles WAIT_ABANDONED+1 gives 1.
  if (r >= handles.size() && r >= win::WAIT_ABANDONED) r -= win::WAIT_ABANDONED;
  if (r < handles.size()) return static_cast<std::int32_t>(r);
  // Anything else, such as a failed wait, gives wait_failed.
  return wait_failed;
}

std::int32_t wait_event_cancellable(const wrappers::basic_shared_handle& handle, duration timeout) {
  const std::uint32_t ms = duration_to_wait_ms(timeout);
  std::int32_t r = 0;
  sleep_ifc_2* sleeper = nullptr;
  // Both queries must succeed for the wait to be interruptible; otherwise the plain wait below
  // cannot be cut short by a cancel.
  if (auto* ifc2 = query<this_task_cancellation_ifc_2>(get_this_task_cancellation()))
    sleeper = query<sleep_ifc_2>(ifc2->current_sleep());
  if (sleeper != nullptr) {
    r = sleeper->wait_any(std::span<const wrappers::basic_shared_handle>(&handle, 1), ms);
  } else {
    r = wait_handles(std::span<const wrappers::basic_shared_handle>(&handle, 1), ms);
  }
  // Only an interruptible wait can report wait_cancelled; the other codes go back to the caller
  // unchanged.
  if (r == wait_cancelled) throw canceled_exception();
  return r;
}

void sleep_cancellable(duration d) {
  // The registry's sleep answers true when the work was cancelled before or, through a sleep
  // interface, during the sleep.
  if (get_this_task_cancellation()->sleep(duration_to_wait_ms(d))) throw canceled_exception();
}

}  // namespace vrl::tasklib
