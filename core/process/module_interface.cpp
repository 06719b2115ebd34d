/*
 * Implements the run-time side of the module layer: one 64-bit counter word that packs live module
 * objects and module locks and is updated by compare-exchange, the version-mismatch message that
 * names the checking and the implementing loaded objects, and the process module registry.
 * ModuleLifetime forwards destruction callbacks to a shared ModuleDestructions. That list keeps
 * its entries under a mutex but calls each callback with the mutex released, so a callback can add
 * or unregister entries without deadlocking on the non-recursive mutex. set_exiting changes what
 * unregister does with a pending callback: it stops dropping it and instead runs everything up to
 * it.
 */
#include "core/process/module_interface.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/process/simple_singleton.h"
#include "core/text/format.h"
#include "platform/loaded_module.h"

namespace vrl {

bool atomic_test_and_set(std::atomic<std::uint32_t>& flag) noexcept {
  // The exchange returns the old value, so the first caller sees 0 and gets false, and every later
  // caller gets true.
  return flag.exchange(1, std::memory_order_acq_rel) != 0;
}

std::string get_module_file_name_a(const void* address_in_module) {
  return platform::module_file_name(address_in_module);
}

WrongIfcVersion::WrongIfcVersion(std::string_view interface_type, int expected_version,
                                 int implemented_version, std::string_view implementation_type,
                                 const void* implementation_address) {
  // Because the constructor is declared noinline, this return address lies in the code that built
  // the exception, and its loaded object is reported as the checking module.
  const void* checker = __builtin_return_address(0);
  const std::string checking_module = vrl::format("Module: {}\n", get_module_file_name_a(checker));
  // A null implementation address falls back to the checker, so both module lines name the same
  // file.
  const std::string implementing_module = vrl::format(
      "Module: {}\n",
      get_module_file_name_a(implementation_address != nullptr ? implementation_address : checker));
  // Each module line already ends in a newline, and the format adds ":" after it, so the text
  // reads "Module: path\n:\n\tInterface: ...".
  message_ = vrl::format(
      "Wrong interface version implemented.\n{}:\n\tInterface: {}\n\tVersion: {}\n{}:\n\t"
      "Implementation: {}\n\tVersion: {}",
      checking_module, interface_type, expected_version, implementing_module, implementation_type,
      implemented_version);
}

namespace mi {

namespace {

// Both halves live in one word, so a change to objects and locks is seen as a single atomic step.
std::atomic<std::uint64_t> g_module_counters{0};
std::atomic<bool> g_exportable_action_added{false};
// The module tag: one static object per loaded copy of the framework.
constinit const char g_module_tag = 0;

// For example, the word 0x0000000200000005 splits into objects 5 and locks 2.
module_counters split(std::uint64_t word) {
  return {static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32)};
}

}  // namespace

// A failed compare_exchange_weak, spurious or not, reloads word, so each retry recomputes both
// halves from the current value. The function returns the counts its own change produced, not a
// later reading.
module_counters add_module_counters(std::int32_t objects_delta, std::int32_t locks_delta) noexcept {
  std::uint64_t word = g_module_counters.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    const module_counters now = split(word);
    // A negative delta is added in unsigned 32-bit arithmetic, so -1 subtracts modulo 2^32. A half
    // therefore never borrows from or carries into the other half.
    const auto objects =
        static_cast<std::uint32_t>(now.objects + static_cast<std::uint32_t>(objects_delta));
    const auto locks =
        static_cast<std::uint32_t>(now.locks + static_cast<std::uint32_t>(locks_delta));
    next = (static_cast<std::uint64_t>(locks) << 32) | objects;
  } while (!g_module_counters.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed));
  return split(next);
}

module_counters read_module_counters() noexcept {
  return split(g_module_counters.load(std::memory_order_acquire));
}

IExportable::IExportable() {
  // The exchange ensures that only one construction in the process adds the action, even when
  // threads race.
  if (!g_exportable_action_added.exchange(true, std::memory_order_acq_rel))
    lifetime::impl::at_exit_actions::add_action(lifetime::create_at_exit_action_node(10, [] {}));
}

IModule::IModule() noexcept { add_module_counters(+1, 0); }

IModule::~IModule() {
  const module_counters left = add_module_counters(-1, 0);
  // This object's own lock is released after this body (IExportable part),
  // so "others gone" means at most one lock left.
  if (left.objects != 0) return;
  // While its IExportable base still exists, this object's own lock is still counted. Polling
  // stops after ten 1 ms sleeps even if locks remain.
  for (int i = 0; i < 10 && read_module_counters().locks > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

const void* IModule::module_tag() const noexcept { return &g_module_tag; }

// ---- ModuleDestructions -------------------------------------------------------------

registration_holder ModuleDestructions::add(std::function<void()> callback,
                                            std::int32_t order_key) {
  // The number is taken under the lock, so each add gets a distinct number; the first one is 1.
  std::uint32_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    number = ++counter_;
    entries_.insert({std::move(callback), nullptr, order_key, number});
  }
  // The holder gets only a weak pointer, which needs shared_ptr ownership, so it never keeps the
  // list alive.
  return registration_holder(number, weak_from_this());
}

void ModuleDestructions::unregister(registration_holder& holder) {
  const std::uint32_t number = holder.number();
  // The holder is cleared before the lookup, so it ends up cleared even when "Callback not found"
  // is thrown.
  holder.clear();
  std::unique_lock<std::mutex> lock(mutex_);
  if (entries_.is_pending(number)) {
    if (!exiting_) {
      std::function<void()> dropped = entries_.retire_pending(number);
      lock.unlock();
      return;  // `dropped` goes here, outside the lock, uncalled
    }
    // While exiting, everything ahead of it runs first, in order.
    while (entries_.is_pending(number)) {
      // Each step takes the front entry under the lock, then runs it and destroys it with the lock
      // released, and checks the target again after relocking. For keys 9, 5 and 1 with target 5,
      // the callbacks for 9 and 5 run and 1 stays pending.
      auto entry = entries_.take_front();
      lock.unlock();
      entry.callback();
      entry.callback = nullptr;
      lock.lock();
    }
    return;
  }
  // Only a number whose callback has already run is found here; any other number falls through to
  // the throw.
  if (entries_.erase_done(number)) return;
  throw exceptions::error("Callback not found");
}

void ModuleDestructions::run_all() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The check is repeated after every callback, so entries added by a running callback also run
  // within this call.
  while (entries_.has_pending()) {
    auto entry = entries_.take_front();
    lock.unlock();
    entry.callback();
    entry.callback = nullptr;
    lock.lock();
  }
}

void ModuleDestructions::set_exiting() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  exiting_ = true;
}

// ---- ModuleLifetime ------------------------------------------------------------------

ModuleLifetime::ModuleLifetime() : destructions_(std::make_shared<ModuleDestructions>()) {}

registration_holder ModuleLifetime::AddDestruction(std::function<void()> callback,
                                                   std::int32_t order_key) {
  return destructions_->add(std::move(callback), order_key);
}

void ModuleLifetime::RemoveDestruction(registration_holder& holder) {
  destructions_->unregister(holder);
}

void ModuleLifetime::RegisterModule(const IModule* module) {
  std::lock_guard<std::mutex> lock(mutex_);
  // insert reports false when the pointer is already present; the lock_guard releases the mutex as
  // the fatal error unwinds.
  if (!modules_.insert(module).second)
    throw exceptions::fatal("Module is being registered for the second time");
}

bool ModuleLifetime::IsRegistered(const IModule* module) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return modules_.count(module) != 0;
}

std::shared_ptr<IModule> ModuleLifetime::AcquireModule(
    const std::function<std::shared_ptr<IModule>()>& factory) {
  // The factory is called on every call; nothing here caches or serialises the result.
  return factory();
}

bool ModuleLifetime::IsUsedByAnother(const IModule* /*module*/) const { return false; }

void ModuleLifetime::RunDestructions() { destructions_->run_all(); }

void ModuleLifetime::SetExiting() { destructions_->set_exiting(); }

void ModuleLifetimeLib::SetUnloadCallback(std::function<void()> /*callback*/) {}

std::shared_ptr<IModuleLifetime> GetModuleLifetimeObject() {
  return lifetime::simple_singleton<ModuleLifetimeLib>::instance();
}

void register_module_lifetime_exit_hook() {
  // atexit hooks run in reverse order of registration, so hooks registered after this one run
  // before it.
  std::atexit(&lifetime::simple_singleton<ModuleLifetimeLib>::exit_hook);
}

}  // namespace mi
}  // namespace vrl
