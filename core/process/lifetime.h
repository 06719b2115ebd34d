// Process-wide objects created on first use and destroyed at exit in a fixed
// order.
//
// Every object that must outlive ordinary code (module objects, thread
// registries, locks, settings holders) is owned by an at-exit action with a
// priority, its longevity: at exit the actions run highest longevity first.
// Longevities of 200000 and above are module longevities: each is handed to
// the process on-exit store (core/process/process_storage.h), so that modules of
// several loaded objects go down interleaved by longevity.
//
//   basic_singleton   a static object whose accessor creates the object once,
//                     from any thread, and whose at-exit action destroys it.
//                     Use after destruction throws object_already_destroyed;
//                     a failed creation is rethrown to every later caller.
//
// Traps:
//   - A basic_singleton must live in static storage (a global, a static data
//     member or a function-local static); elsewhere its accessor throws a
//     fatal exception. It is constant-initialised and never destroyed by the
//     C runtime, so it is safe to use from any static initialiser or exit hook.
//   - Objects are created outside the lifetime lock: a creation may create
//     other singletons. A creation that needs its own singleton (on the same
//     thread) throws a fatal exception instead of waiting for itself; a cycle
//     through another thread is not detected.
//   - A caller that obtained the object keeps a plain reference: nothing keeps
//     the object alive past its at-exit action (modules count their users,
//     core/process/module_interface.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/exceptions.h"

namespace vrl::lifetime {

// Longevities from here up are module longevities.
inline constexpr std::uint32_t module_longevity_threshold = 200000;
// on_vorel_dll_unload runs the actions from here up.
inline constexpr std::uint32_t dll_unload_threshold = 100000;

class object_creation_error : public exceptions::error {
 public:
  [[gnu::noinline]] object_creation_error()
      : error(VRL_RAISE_ADDRESS(), -1, "Object creation failed") {}
};

class object_already_destroyed : public exceptions::error {
 public:
  [[gnu::noinline]] object_already_destroyed()
      : error(VRL_RAISE_ADDRESS(), -1, "Object was already destroyed") {}
};

// A scoped lock on the process-wide lifetime mutex. The mutex is created on
// first use and deleted by the last at-exit action (priority 0).
class global_lock {
 public:
  global_lock();
  ~global_lock();
  global_lock(const global_lock&) = delete;
  global_lock& operator=(const global_lock&) = delete;

 private:
  std::mutex* mutex_;
  bool entered_ = false;
};

namespace impl {
class at_exit_stack;
}  // namespace impl

// One at-exit action, owned by the stack it is pushed onto.
class at_exit_action_node_base {
 public:
  virtual ~at_exit_action_node_base() = default;
  virtual std::uint32_t priority() const noexcept = 0;
  virtual void run() = 0;

 private:
  friend class impl::at_exit_stack;
  at_exit_action_node_base* next_ = nullptr;
};

template <typename F>
class at_exit_action_node final : public at_exit_action_node_base {
 public:
  at_exit_action_node(std::uint32_t priority, F action)
      : priority_(priority), action_(std::move(action)) {}
  std::uint32_t priority() const noexcept override { return priority_; }
  void run() override { action_(); }

 private:
  std::uint32_t priority_;
  F action_;
};

template <typename F>
std::unique_ptr<at_exit_action_node_base> create_at_exit_action_node(std::uint32_t priority,
                                                                     F&& action) {
  return std::make_unique<at_exit_action_node<std::decay_t<F>>>(priority, std::forward<F>(action));
}

// True once the C runtime's exit processing has reached this module's
// lifetime hook (process exit, or the unloading of the library that holds
// this copy of the framework). Stands in for ntdll's RtlDllShutdownInProgress.
bool is_dll_shutdown_in_progress() noexcept;

// ---- Object traits ------------------------------------------------------------

template <std::uint32_t N>
struct const_longevity_traits {
  static constexpr std::uint32_t longevity = N;
};

// A new T, deleted at exit.
template <typename T>
struct default_object_traits {
  using object_type = T;
  static object_type* create() { return new T(); }
  static void destroy(object_type* object) { delete object; }
};

// An empty shared pointer to T, for owners that fill it in later.
template <typename T>
struct empty_shared_ptr_traits {
  using object_type = std::shared_ptr<T>;
  static object_type* create() { return new object_type(); }
  static void destroy(object_type* object) { delete object; }
};

namespace impl {

// A lock-free stack of at-exit actions and their runner.
//
// push() is lock-free and may race with run(). Concurrent runs are serialised
// only while they choose and unlink an action, so each action runs once, on
// one thread, and an action may itself push actions or start another run.
class at_exit_stack {
 public:
  constexpr at_exit_stack() noexcept = default;
  at_exit_stack(const at_exit_stack&) = delete;
  at_exit_stack& operator=(const at_exit_stack&) = delete;
  // Trivially destructible, so that the C runtime never destroys the
  // process-wide stack: pending actions are only ever run, never dropped.

  void push(std::unique_ptr<at_exit_action_node_base> node) noexcept;

  // Runs every pending action of priority `threshold` and above, highest
  // first; among equal priorities the most recently pushed first. An action
  // that throws a standard exception is reported (report_atexit_failure) and
  // the run goes on; other exceptions leave the run.
  void run(std::uint32_t threshold);

  bool exiting() const noexcept { return exiting_.load(std::memory_order_acquire); }
  std::vector<std::uint32_t> pending_priorities_ForTesting() const;

 private:
  std::unique_ptr<at_exit_action_node_base> take_next(std::uint32_t threshold) noexcept;

  std::atomic<at_exit_action_node_base*> head_{nullptr};
  std::atomic<bool> choosing_{false};
  std::atomic<bool> exiting_{false};
};

// The module's at-exit actions (one process-wide stack in each loaded copy
// of the framework).
struct at_exit_actions {
  // Pushes the action, installs the C-runtime hooks once, and hands a module
  // longevity to the on-exit store (see module_longevity_registry).
  static void add_action(std::unique_ptr<at_exit_action_node_base> node);
  static void run(std::uint32_t threshold);

  // Installs, once: with the C runtime's atexit, a hook that frees the module
  // longevity registry and after it one that runs every remaining action (the
  // C runtime calls them in reverse); on the main wrapper's exit list, an
  // entry that runs every remaining action.
  static void register_to_c_atexit();

  // Set when a run starts (process exit is under way).
  static bool exiting() noexcept;
  // Set when the C runtime's exit processing reached the lifetime hook.
  static bool c_exit_started() noexcept;

  static std::vector<std::uint32_t> pending_priorities_ForTesting();
};

// The module longevities this module has registered, and their hand-over to
// the process on-exit store. Thread-safe.
class module_longevity_registry {
 public:
  // Hands one longevity over; returns the registration handle, or null when
  // the store refused or cannot be reached. May throw a standard exception,
  // which counts as a failure.
  using hand_over_function = std::function<std::shared_ptr<void>(std::uint32_t longevity)>;

  explicit module_longevity_registry(hand_over_function hand_over);

  // Called for every action added. A new module longevity is registered and
  // handed over; longevities whose hand-over failed earlier are retried.
  void note_priority(std::uint32_t priority);

  // Removes and returns the largest registered longevity; releases every
  // registration handle when the last is taken (outside the lock). None when
  // nothing is registered.
  std::optional<std::uint32_t> take_next_stage();

  std::vector<std::uint32_t> pending_ForTesting() const;

 private:
  bool hand_over_locked(std::uint32_t longevity);

  hand_over_function hand_over_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> registered_;
  std::vector<std::uint32_t> pending_;
  std::vector<std::shared_ptr<void>> handles_;
};

// The creation state of one basic_singleton: which caller creates, how the
// others wait, and what they get. Constant-initialised, trivially destructible.
class lifetime_creation_monitor_holder {
 public:
  constexpr lifetime_creation_monitor_holder() noexcept = default;

  // True when the caller must create the object. Otherwise returns once any
  // creation under way has finished. Throws fatal when the calling thread is
  // itself creating this object.
  bool try_begin_creation();
  // Publishes the created object (or failed_marker()) and wakes the waiters.
  void set_created(void* object);
  void store_exception(std::exception_ptr error) noexcept;

  // The object; throws object_already_destroyed after destruction, and after
  // a failed creation the stored exception (object_creation_error if none).
  void* get_object() const;
  // Takes the object out for destruction.
  void* take_object() noexcept;
  void drop_exception() noexcept;
  bool holds_object() const noexcept;

  static void* failed_marker() noexcept;

 private:
  struct creation_event;
  static creation_event* done_marker() noexcept;

  std::atomic<void*> object_{nullptr};
  std::atomic<std::exception_ptr*> exception_{nullptr};
  // Null before creation, the running creation's event, or done_marker().
  std::atomic<creation_event*> event_{nullptr};
};

// Throws fatal unless `object` lies in static storage.
void check_static_storage(const void* object);

}  // namespace impl

// The accessor of a static object created on first use and destroyed by an
// at-exit action of priority LongevityTraits::longevity.
//
//   struct ThreadStats { ... };
//   constinit basic_singleton<ThreadStats, const_longevity_traits<10>> g_stats;
//   ThreadStats& stats = g_stats.get();
template <typename T, typename LongevityTraits, typename ObjectTraits = default_object_traits<T>>
class basic_singleton {
 public:
  using object_type = typename ObjectTraits::object_type;
  static constexpr std::uint32_t longevity = LongevityTraits::longevity;

  constexpr basic_singleton() noexcept = default;
  basic_singleton(const basic_singleton&) = delete;
  basic_singleton& operator=(const basic_singleton&) = delete;

  // The object, created on first use. Thread-safe.
  object_type& get() {
    if (cached_.load(std::memory_order_acquire) != nullptr)
      return *static_cast<object_type*>(monitor_.get_object());
    return get_slow();
  }

  // Created, and neither failed nor destroyed. Never throws.
  bool is_loaded() const noexcept { return monitor_.holds_object(); }

 private:
  object_type& get_slow();

  impl::lifetime_creation_monitor_holder monitor_;
  std::atomic<impl::lifetime_creation_monitor_holder*> cached_{nullptr};
};

template <typename T, typename LongevityTraits, typename ObjectTraits>
typename basic_singleton<T, LongevityTraits, ObjectTraits>::object_type&
basic_singleton<T, LongevityTraits, ObjectTraits>::get_slow() {
  static_assert(std::is_trivially_destructible_v<impl::lifetime_creation_monitor_holder>);
  impl::check_static_storage(this);
  if (monitor_.try_begin_creation()) {
    object_type* created = nullptr;
    try {
      created = ObjectTraits::create();
      impl::lifetime_creation_monitor_holder* monitor = &monitor_;
      impl::at_exit_actions::add_action(create_at_exit_action_node(longevity, [monitor] {
        monitor->drop_exception();
        if (void* object = monitor->take_object())
          ObjectTraits::destroy(static_cast<object_type*>(object));
      }));
    } catch (...) {
      if (created != nullptr) ObjectTraits::destroy(created);
      monitor_.store_exception(std::current_exception());
      monitor_.set_created(impl::lifetime_creation_monitor_holder::failed_marker());
      throw;
    }
    monitor_.set_created(created);
    cached_.store(&monitor_, std::memory_order_release);
  }
  return *static_cast<object_type*>(monitor_.get_object());
}

}  // namespace vrl::lifetime
