/*
 * Keeps this module's at-exit actions on a lock-free stack and runs them highest priority first,
 * down to a threshold. They can run from C-runtime atexit hooks, from an action pushed to main's
 * exit path, or stage by stage from an outside store. Priorities at or above
 * module_longevity_threshold are handed to that store. The store then calls run_next_stage once
 * per handed-over longevity, and each call runs the actions down to the next registered longevity.
 * Also provides a lazily created process-wide mutex, and a creation monitor that lets one thread
 * build a singleton while other threads wait for it.
 */
#include "core/process/lifetime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "core/process/main_exit.h"
#include "core/process/process_storage.h"
#include "platform/loaded_module.h"

namespace vrl::lifetime {

namespace {

// Every global here is trivially destructible: the C runtime's exit
// processing never destroys them under a running at-exit action.
constinit impl::at_exit_stack g_actions;
// Set by c_exit_hook before it runs anything; is_dll_shutdown_in_progress reports it.
std::atomic<bool> g_c_exit_started{false};
// Makes the atexit registrations happen only once, for the first action added.
std::atomic<bool> g_hooks_registered{false};
// Created lazily by registry() and deleted by free_registry_hook.
std::atomic<impl::module_longevity_registry*> g_registry{nullptr};
std::atomic<std::mutex*> g_lifetime_mutex{nullptr};

// The address of FAILED and DONE; never dereferenced.
constinit char g_marker = 0;

void run_next_stage();

// The store sees longevities relative to the threshold: with threshold T, longevity T+5 is
// registered as 5. A null handle or a std::exception from here leaves the longevity pending in the
// registry.
std::shared_ptr<void> hand_over_to_store(std::uint32_t longevity) {
  // Any address inside this loaded object names it to the store.
  const void* this_module = reinterpret_cast<const void*>(&run_next_stage);
  return storage::register_on_exit(this_module, longevity - module_longevity_threshold,
                                   [] { run_next_stage(); });
}

// Two racing first calls may both allocate a registry. The loser deletes its own and uses the
// winner's.
impl::module_longevity_registry& registry() {
  impl::module_longevity_registry* r = g_registry.load(std::memory_order_acquire);
  if (r != nullptr) return *r;
  auto* fresh = new impl::module_longevity_registry(&hand_over_to_store);
  if (g_registry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *r;
}

// The store calls this once per handed-over longevity, highest first: each
// call runs this module's actions down to the largest longevity left.
void run_next_stage() {
  impl::module_longevity_registry* r = g_registry.load(std::memory_order_acquire);
  // After free_registry_hook has run, the registry is gone and stages do nothing.
  if (r == nullptr) return;
  // The stage becomes the threshold. With longevities 300 and 200 registered, the first call runs
  // every action with priority 300 or more, and the second call runs those with 200 or more.
  if (const auto stage = r->take_next_stage()) impl::at_exit_actions::run(*stage);
}

// C-runtime hook (a): registered first, so it runs after hook (b).
void free_registry_hook() { delete g_registry.exchange(nullptr, std::memory_order_acq_rel); }

// C-runtime hook (b).
void c_exit_hook() {
  // Set before any action runs, so actions can already see that shutdown has started.
  g_c_exit_started.store(true, std::memory_order_release);
  try {
    // Threshold 0 runs every action still on the stack.
    impl::at_exit_actions::run(0);
  } catch (...) {
    // An exit hook must not throw; the runner already reported standard ones.
    exceptions::report_seh_exception(std::current_exception());
  }
}

}  // namespace

global_lock::global_lock() {
  // The mutex is created on first use. Only the thread that installs it also adds a priority-0
  // action that deletes it at exit.
  std::mutex* m = g_lifetime_mutex.load(std::memory_order_acquire);
  if (m == nullptr) {
    auto* fresh = new std::mutex;
    if (g_lifetime_mutex.compare_exchange_strong(m, fresh, std::memory_order_acq_rel)) {
      m = fresh;
      impl::at_exit_actions::add_action(create_at_exit_action_node(
          0, [] { delete g_lifetime_mutex.exchange(nullptr, std::memory_order_acq_rel); }));
    } else {
      delete fresh;
    }
  }
  mutex_ = m;
  mutex_->lock();
  // Set only once the lock is held, so the destructor unlocks only a mutex it actually owns.
  entered_ = true;
}

global_lock::~global_lock() {
  if (entered_) mutex_->unlock();
}

bool is_dll_shutdown_in_progress() noexcept {
  return g_c_exit_started.load(std::memory_order_acquire);
}

namespace impl {

// ---- at_exit_stack --------------------------------------------------------------

void at_exit_stack::push(std::unique_ptr<at_exit_action_node_base> node) noexcept {
  // The stack takes ownership. The release ordering makes the node and its link visible to any
  // thread that loads the new head.
  at_exit_action_node_base* n = node.release();
  at_exit_action_node_base* head = head_.load(std::memory_order_relaxed);
  do {
    n->next_ = head;
  } while (
      !head_.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_relaxed));
}

std::unique_ptr<at_exit_action_node_base> at_exit_stack::take_next(
    std::uint32_t threshold) noexcept {
  // Runners choose one at a time, so two runs never pick the same node and
  // only one thread rewrites links; pushers only ever replace the head.
  while (choosing_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  at_exit_action_node_base* head = head_.load(std::memory_order_acquire);
  at_exit_action_node_base* chosen = nullptr;
  // Equal priorities keep the first one found from the head, so among equals the most recently
  // pushed runs first.
  for (at_exit_action_node_base* p = head; p != nullptr; p = p->next_)
    if (chosen == nullptr || p->priority() > chosen->priority()) chosen = p;

  // When even the highest priority is below the threshold, nothing is taken and the run ends.
  if (chosen != nullptr && chosen->priority() >= threshold) {
    at_exit_action_node_base* from = head;
    if (chosen == head) {
      at_exit_action_node_base* expected = head;
      // The head is replaced only if no push happened meanwhile. Otherwise the chosen node is
      // unlinked from its predecessor, found by walking from the new head.
      if (head_.compare_exchange_strong(expected, chosen->next_, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        from = nullptr;
      } else {
        from = expected;  // nodes were pushed in front of it meanwhile
      }
    }
    if (from != nullptr) {
      at_exit_action_node_base* p = from;
      while (p->next_ != chosen) p = p->next_;
      p->next_ = chosen->next_;
    }
    chosen->next_ = nullptr;
  } else {
    chosen = nullptr;
  }
  choosing_.store(false, std::memory_order_release);
  return std::unique_ptr<at_exit_action_node_base>(chosen);
}

void at_exit_stack::run(std::uint32_t threshold) {
  exiting_.store(true, std::memory_order_release);
  // Nodes are taken one at a time, so actions added while others run are also picked up if they
  // meet the threshold.
  while (auto node = take_next(threshold)) {
    try {
      node->run();
    } catch (const std::exception&) {
      // Only std::exception is caught here; anything else leaves the run and reaches the caller.
      main::impl::report_atexit_failure(std::current_exception());
    }
  }
}

std::vector<std::uint32_t> at_exit_stack::pending_priorities_ForTesting() const {
  std::vector<std::uint32_t> priorities;
  // The const_cast lets this const reader share the choosers' spin flag.
  auto& choosing = const_cast<std::atomic<bool>&>(choosing_);
  while (choosing.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  for (auto* p = head_.load(std::memory_order_acquire); p != nullptr; p = p->next_)
    priorities.push_back(p->priority());
  choosing.store(false, std::memory_order_release);
  return priorities;
}

// ---- at_exit_actions --------------------------------------------------------------

void at_exit_actions::add_action(std::unique_ptr<at_exit_action_node_base> node) {
  // The priority is read before the node is moved onto the stack.
  const std::uint32_t priority = node->priority();
  g_actions.push(std::move(node));
  register_to_c_atexit();
  registry().note_priority(priority);
}

void at_exit_actions::run(std::uint32_t threshold) { g_actions.run(threshold); }

void at_exit_actions::register_to_c_atexit() {
  // Only the first caller registers. atexit runs hooks in reverse order, so c_exit_hook runs
  // before free_registry_hook.
  if (g_hooks_registered.exchange(true, std::memory_order_acq_rel)) return;
  std::atexit(&free_registry_hook);
  std::atexit(&c_exit_hook);
  main::impl::push_exit_action([] { at_exit_actions::run(0); });
}

bool at_exit_actions::exiting() noexcept { return g_actions.exiting(); }

bool at_exit_actions::c_exit_started() noexcept {
  return g_c_exit_started.load(std::memory_order_acquire);
}

std::vector<std::uint32_t> at_exit_actions::pending_priorities_ForTesting() {
  return g_actions.pending_priorities_ForTesting();
}

// ---- module_longevity_registry ------------------------------------------------------

module_longevity_registry::module_longevity_registry(hand_over_function hand_over)
    : hand_over_(std::move(hand_over)) {}

bool module_longevity_registry::hand_over_locked(std::uint32_t longevity) {
  try {
    // A successful hand-over keeps the handle, and the store registration stays alive while the
    // handle is held.
    if (std::shared_ptr<void> handle = hand_over_(longevity)) {
      handles_.push_back(std::move(handle));
      return true;
    }
  } catch (const std::exception&) {
    // Such as a missing export: the longevity stays pending.
  }
  pending_.push_back(longevity);
  return false;
}

void module_longevity_registry::note_priority(std::uint32_t priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = true;
  // A priority below the threshold is not handed over but still retries pending longevities. A
  // duplicate at or above the threshold returns without retrying.
  if (priority >= module_longevity_threshold) {
    if (std::find(registered_.begin(), registered_.end(), priority) != registered_.end()) return;
    registered_.push_back(priority);
    ok = hand_over_locked(priority);
  }
  while (ok && !pending_.empty()) {
    const std::uint32_t retry = pending_.back();
    pending_.pop_back();
    // Retries stop at the first failure, and hand_over_locked puts that longevity back on the
    // pending list.
    ok = hand_over_locked(retry);
  }
}

std::optional<std::uint32_t> module_longevity_registry::take_next_stage() {
  std::vector<std::shared_ptr<void>> released;
  std::uint32_t stage = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (registered_.empty()) return std::nullopt;
    const auto it = std::max_element(registered_.begin(), registered_.end());
    stage = *it;
    registered_.erase(it);
    // Handles are released only when the last registered stage has been taken.
    if (registered_.empty()) released = std::move(handles_);
  }
  released.clear();  // unregisters from the store, outside the lock
  return stage;
}

std::vector<std::uint32_t> module_longevity_registry::pending_ForTesting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

// ---- lifetime_creation_monitor_holder -------------------------------------------------

struct lifetime_creation_monitor_holder::creation_event {
  // references starts at 1 for the monitor. Each waiter adds one, and the last release deletes the
  // event.
  explicit creation_event(std::thread::id creating_thread) : creator(creating_thread) {}

  void signal() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      signalled = true;
    }
    done.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers spurious wake-ups and a signal that arrives before the wait begins.
    done.wait(lock, [this] { return signalled; });
  }
  static void release(creation_event* event) noexcept {
    if (event->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete event;
  }

  std::atomic<int> references{1};
  const std::thread::id creator;
  std::mutex mutex;
  std::condition_variable done;
  bool signalled = false;
};

lifetime_creation_monitor_holder::creation_event*
lifetime_creation_monitor_holder::done_marker() noexcept {
  return reinterpret_cast<creation_event*>(&g_marker);
}

void* lifetime_creation_monitor_holder::failed_marker() noexcept { return &g_marker; }

// Returns true only to the caller that must create the object. Returns false when creation has
// already finished, or after waiting for another thread's creation to finish.
bool lifetime_creation_monitor_holder::try_begin_creation() {
  creation_event* waiting_on = nullptr;
  {
    global_lock lock;
    creation_event* event = event_.load(std::memory_order_acquire);
    if (event == nullptr) {
      event_.store(new creation_event(std::this_thread::get_id()), std::memory_order_release);
      return true;
    }
    if (event == done_marker()) return false;
    if (event->creator == std::this_thread::get_id()) {
      // Waiting here would wait for ever: the creator is this very call stack.
      throw exceptions::fatal(
          "vrl::lifetime::basic_singleton: the object's creation needs the object itself");
    }
    // The reference is taken under the lock, so the event outlives set_created's release of it.
    event->references.fetch_add(1, std::memory_order_relaxed);
    waiting_on = event;
  }
  // The wait happens outside the global lock, so the creator can take that lock in set_created.
  waiting_on->wait();
  creation_event::release(waiting_on);
  return false;
}

void lifetime_creation_monitor_holder::set_created(void* object) {
  // The object is stored before the event is signalled, so woken waiters find it. A call with no
  // creation in progress is fatal.
  object_.exchange(object, std::memory_order_acq_rel);
  creation_event* event = nullptr;
  {
    global_lock lock;
    event = event_.load(std::memory_order_acquire);
    if (event == nullptr || event == done_marker())
      throw exceptions::fatal("vrl::lifetime::impl::lifetime_creation_monitor_holder::set_created");
    event_.store(done_marker(), std::memory_order_release);
  }
  event->signal();
  creation_event::release(event);
}

void lifetime_creation_monitor_holder::store_exception(std::exception_ptr error) noexcept {
  // If this allocation fails, stored is null. get_object then throws object_creation_error instead
  // of the original exception.
  auto* stored = new (std::nothrow) std::exception_ptr(std::move(error));
  delete exception_.exchange(stored, std::memory_order_acq_rel);
}

void* lifetime_creation_monitor_holder::get_object() const {
  void* object = object_.load(std::memory_order_acquire);
  // Null means the object has been taken or never stored.
  if (object == nullptr) throw object_already_destroyed();
  if (object == failed_marker()) {
    if (const std::exception_ptr* stored = exception_.load(std::memory_order_acquire))
      std::rethrow_exception(*stored);
    throw object_creation_error();
  }
  return object;
}

void* lifetime_creation_monitor_holder::take_object() noexcept {
  void* object = object_.exchange(nullptr, std::memory_order_acq_rel);
  if (object == failed_marker()) {
    // The failed marker is put back, so later get_object calls still report the failure. This call
    // returns null.
    object_.store(object, std::memory_order_release);
    return nullptr;
  }
  return object;
}

void lifetime_creation_monitor_holder::drop_exception() noexcept {
  delete exception_.exchange(nullptr, std::memory_order_acq_rel);
}

bool lifetime_creation_monitor_holder::holds_object() const noexcept {
  void* object = object_.load(std::memory_order_acquire);
  return object != nullptr && object != failed_marker();
}

void check_static_storage(const void* object) {
  // Only addresses inside a loaded module's image pass this check; heap and stack addresses are
  // fatal.
  if (!platform::is_inside_loaded_module(object))
    throw exceptions::fatal(
        "lifetime_object must be allocated on static memory (static or global variable or member "
        "of such a variable).");
}

}  // namespace impl
}  // namespace vrl::lifetime
