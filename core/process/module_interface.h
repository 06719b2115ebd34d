// The module-interface layer: the framework's larger services (log, settings,
// tasks, performance logger, network environment) are modules, one
// implementation object per process behind an abstract interface, created on
// first use and destroyed at exit in longevity order.
//
// Declaring a module (implementation side, in the module's .cpp):
//
//   class ILogModule : public vrl::ModuleInterfaceBase {   // the interface
//    public:
//     virtual std::shared_ptr<ILogger> default_logger() = 0;
//   };
//   class LogModule : public vrl::mi::Module<ILogModule> { ... };
//   using LogModuleWrapper = vrl::mi::ModuleWrapper<LogModule, ILogModule, 201001>;
//   std::shared_ptr<ILogModule> AcquireLogModule() { return LogModuleWrapper::acquire(); }
//
// Obtaining it (client side):
//
//   using LogModuleInterface = vrl::mi::ModuleInterface<ILogModule, &AcquireLogModule>;
//   if (auto module = LogModuleInterface::get()) module->default_logger();
//
// ModuleWrapper owns the module object (a basic_singleton of the module's
// longevity); ModuleInterface is the client, whose per-interface state (a
// weak pointer and a failed acquisition's exception) is a basic_singleton of
// longevity 200999, so clients go after the modules. A failed acquisition
// stays failed for the process. Hold the shared pointer from get() only for
// the duration of a call: a module still held when its wrapper's at-exit
// action runs is a fatal condition.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "core/exceptions.h"
#include "core/process/lifetime.h"
#include "core/process/registration.h"

namespace vrl {

// Sets the flag to 1 and tells whether it was set already (one-time reports).
bool atomic_test_and_set(std::atomic<std::uint32_t>& flag) noexcept;

// Path of the loaded object containing `address_in_module`; the executable's
// for null; empty when none contains it or the path exceeds 65536 bytes.
std::string get_module_file_name_a(const void* address_in_module);

// A version mismatch between an interface a client was built against and
// the one a module implements. Derives from std::exception only.
class WrongIfcVersion : public std::exception {
 public:
  // `implementation_address` lies in the implementing module (null: the
  // module of the checking code). Type names are run-time type names.
  [[gnu::noinline]] WrongIfcVersion(std::string_view interface_type, int expected_version,
                                    int implemented_version, std::string_view implementation_type,
                                    const void* implementation_address);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace mi {

// ---- Module counters -------------------------------------------------------------
// One 64-bit word per loaded copy of the framework: live module objects in
// the low half, module locks (live exportable objects and explicit locks) in
// the high half; changed only by compare-exchange.

struct module_counters {
  std::uint32_t objects = 0;
  std::uint32_t locks = 0;
};

module_counters add_module_counters(std::int32_t objects_delta, std::int32_t locks_delta) noexcept;
module_counters read_module_counters() noexcept;
inline void lock_module() noexcept { add_module_counters(0, +1); }
inline void unlock_module() noexcept { add_module_counters(0, -1); }

// ---- Bases of exportable objects ---------------------------------------------------

// Holds one module lock for its lifetime.
class InterfaceObjectReference {
 public:
  InterfaceObjectReference() noexcept { lock_module(); }
  InterfaceObjectReference(const InterfaceObjectReference&) noexcept { lock_module(); }
  InterfaceObjectReference& operator=(const InterfaceObjectReference&) noexcept { return *this; }
  ~InterfaceObjectReference() { unlock_module(); }
};

class IExportable : public InterfaceObjectReference {
 public:
  // The first construction in the process registers an empty at-exit action
  // of priority 10 (so that the lifetime hooks are installed).
  IExportable();
  virtual ~IExportable() = default;
};

class IModule : public virtual IExportable {
 public:
  IModule() noexcept;
  // When this was the last module object and other module locks are still
  // held, waits up to 10 ms for them to go.
  ~IModule() override;
  // The address of a static object of the loaded object that implements the
  // module.
  virtual const void* module_tag() const noexcept;
};

// An exportable implementation object (a logger, a thread policy) that counts
// as one live module object while it exists, on top of its module lock.
template <typename Ifc>
class Exportable : public Ifc {
 public:
  Exportable() noexcept { add_module_counters(+1, 0); }
  Exportable(const Exportable& other) noexcept : Ifc(other) { add_module_counters(+1, 0); }
  Exportable& operator=(const Exportable&) = default;
  ~Exportable() override { add_module_counters(-1, 0); }
};

}  // namespace mi

// Reports the versions a client compares: the base interface's (1) and an
// address inside the implementing loaded object.
template <typename Base>
class IVersionCheck : public virtual Base {
 public:
  virtual int base_interface_version() const noexcept { return 1; }
  // The dynamic type's type_info, which lives with the implementation.
  virtual const void* implementation_address() const noexcept { return &typeid(*this); }
};

// The base of every module interface; its own version is 3.
class ModuleInterfaceBase : public IVersionCheck<mi::IModule> {
 public:
  virtual int module_interface_version() const noexcept { return 3; }
};

namespace mi {

// The base of every module implementation.
template <typename Ifc>
class Module : public Ifc, public virtual IModule {};

// ---- The process module registry ----------------------------------------------------

// Destruction callbacks ordered by a signed key, highest first, the newest
// first among equal keys. Thread-safe; callbacks run outside the lock.
class ModuleDestructions : public registrar,
                           public std::enable_shared_from_this<ModuleDestructions> {
 public:
  // REQUIRES: owned by a shared_ptr.
  registration_holder add(std::function<void()> callback, std::int32_t order_key);
  // Before exit: drops the pending callback without calling it. While
  // exiting: runs pending callbacks from the front until that one has run.
  // A callback that already ran is forgotten. Throws exceptions::error
  // "Callback not found" for a number it never gave or already forgot.
  void unregister(registration_holder& holder) override;
  void run_all();
  void set_exiting() noexcept;

 private:
  std::mutex mutex_;
  std::uint32_t counter_ = 0;
  internal::ordered_callback_list<std::int32_t> entries_;
  bool exiting_ = false;
};

class IModuleLifetime {
 public:
  virtual ~IModuleLifetime() = default;
  virtual registration_holder AddDestruction(std::function<void()> callback,
                                             std::int32_t order_key) = 0;
  virtual void RemoveDestruction(registration_holder& holder) = 0;
  // A module object registered twice is fatal.
  virtual void RegisterModule(const IModule* module) = 0;
  virtual bool IsRegistered(const IModule* module) const = 0;
  virtual std::shared_ptr<IModule> AcquireModule(
      const std::function<std::shared_ptr<IModule>()>& factory) = 0;
  virtual bool IsUsedByAnother(const IModule* module) const = 0;
  virtual void RunDestructions() = 0;
  virtual void SetExiting() = 0;
};

class ModuleLifetime : public IModuleLifetime {
 public:
  ModuleLifetime();
  registration_holder AddDestruction(std::function<void()> callback,
                                     std::int32_t order_key) override;
  void RemoveDestruction(registration_holder& holder) override;
  void RegisterModule(const IModule* module) override;
  bool IsRegistered(const IModule* module) const override;
  std::shared_ptr<IModule> AcquireModule(
      const std::function<std::shared_ptr<IModule>()>& factory) override;
  // Every module is linked into the executable: never.
  bool IsUsedByAnother(const IModule* module) const override;
  void RunDestructions() override;
  void SetExiting() override;

 private:
  std::shared_ptr<ModuleDestructions> destructions_;
  std::set<const IModule*> modules_;
  mutable std::mutex mutex_;
};

class ModuleLifetimeLib : public ModuleLifetime {
 public:
  // Library modules would announce their unloading here; nothing is loaded
  // as a library in this program, so the callback is discarded.
  virtual void SetUnloadCallback(std::function<void()> callback);
};

// The process's module registry: a simple singleton (core/process/simple_singleton.h)
// holding a ModuleLifetimeLib. Throws fatal 0xC0000005 after its exit hook.
std::shared_ptr<IModuleLifetime> GetModuleLifetimeObject();
// Registers that exit hook with the C runtime (the program's static
// initialisation does, before the lifetime hooks).
void register_module_lifetime_exit_hook();

// ---- Library descriptors ------------------------------------------------------------
// The library file a module could come from; carried by name only: every
// module of this program is linked into the executable.

struct EmptyLibraryDescriptor {
  static constexpr const char* file_name = nullptr;
};

// ---- Client and owner sides ------------------------------------------------------------

inline constexpr std::uint32_t instance_wrapper_longevity = 200999;

namespace detail {
template <typename Ifc>
std::shared_ptr<IModule> to_module(std::shared_ptr<Ifc> module) {
  if constexpr (std::is_convertible_v<Ifc*, IModule*>) {
    return module;
  } else {
    return std::dynamic_pointer_cast<IModule>(std::move(module));
  }
}
}  // namespace detail

class IModuleInterface {
 public:
  virtual ~IModuleInterface() = default;
  virtual bool load() = 0;
  virtual bool is_loaded() = 0;
  virtual bool unload() = 0;
};

// The client of one module. Owns no state: create one wherever needed, or
// call the static members. Thread-safe.
template <typename Ifc, std::shared_ptr<Ifc> (*Acquire)(),
          std::shared_ptr<IModuleLifetime> (*GetLifetime)() = &GetModuleLifetimeObject,
          typename LibraryDescriptor = EmptyLibraryDescriptor>
class ModuleInterface final : public IModuleInterface {
 public:
  // The module is available. Rethrows a failed acquisition's exception;
  // throws lifetime::object_already_destroyed once exit destroyed the client state.
  bool load() override {
    instance_wrapper& w = instance_.get();
    if (w.stored_exception) std::rethrow_exception(w.stored_exception);
    return !w.module.expired();
  }

  // The same answer without throwing: false when failed or gone.
  bool is_loaded() override {
    try {
      instance_wrapper& w = instance_.get();
      return !w.stored_exception && !w.module.expired();
    } catch (...) {
      return false;
    }
  }

  // No module library is ever loaded by the client: always false.
  bool unload() override { return false; }

  // Rethrows a failed acquisition's exception when the module is not there.
  static std::weak_ptr<Ifc> get_module() {
    instance_wrapper& w = instance_.get();
    if (w.module.expired() && w.stored_exception) std::rethrow_exception(w.stored_exception);
    return w.module;
  }

  // The module for the duration of a call, or null when it is unavailable,
  // failed or destroyed; never throws a standard exception.
  static std::shared_ptr<Ifc> get() noexcept {
    try {
      return instance_.get().module.lock();
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  static const char* library_file() noexcept { return LibraryDescriptor::file_name; }

 private:
  struct instance_wrapper {
    instance_wrapper() {
      // Loading from a library file is not supported, so the library stays
      // unloaded and acquisition goes straight to the linked-in module.
      try {
        std::shared_ptr<IModuleLifetime> lifetime = GetLifetime();
        std::shared_ptr<IModule> acquired =
            lifetime->AcquireModule([] { return detail::to_module<Ifc>(Acquire()); });
        module = std::dynamic_pointer_cast<Ifc>(std::move(acquired));
      } catch (...) {
        stored_exception = std::current_exception();
      }
    }

    std::weak_ptr<Ifc> module;
    const char* library_file = LibraryDescriptor::file_name;
    bool library_loaded = false;
    std::exception_ptr stored_exception;
  };

  static inline constinit lifetime::basic_singleton<
      instance_wrapper, lifetime::const_longevity_traits<instance_wrapper_longevity>>
      instance_{};
};

// The owner of one module object, destroyed by the at-exit action of
// `Longevity`. Its destruction is fatal when anything else still holds the
// module.
template <typename Impl, typename Ifc, std::uint32_t Longevity,
          std::shared_ptr<IModuleLifetime> (*GetLifetime)() = &GetModuleLifetimeObject>
class ModuleWrapper {
 public:
  // The module, created and registered on first use. Throws what its
  // creation threw, now and on every later call, and
  // lifetime::object_already_destroyed after exit.
  static std::shared_ptr<Ifc> acquire() { return instance_.get().module_; }
  static bool is_created() noexcept { return instance_.is_loaded(); }

  ModuleWrapper(const ModuleWrapper&) = delete;
  ModuleWrapper& operator=(const ModuleWrapper&) = delete;

 private:
  struct traits {
    using object_type = ModuleWrapper;
    static ModuleWrapper* create() { return new ModuleWrapper(); }
    static void destroy(ModuleWrapper* wrapper) {
      std::unique_ptr<ModuleWrapper> owner(wrapper);
      if (owner->module_.use_count() != 1)
        throw exceptions::fatal("Module being destroyed is still held somewhere else");
      owner->module_.reset();
    }
  };

  ModuleWrapper() : module_(std::make_shared<Impl>()) {
    GetLifetime()->RegisterModule(static_cast<const IModule*>(module_.get()));
  }

  std::shared_ptr<Impl> module_;

  static inline constinit lifetime::basic_singleton<
      ModuleWrapper, lifetime::const_longevity_traits<Longevity>, traits>
      instance_{};
};

}  // namespace mi
}  // namespace vrl
