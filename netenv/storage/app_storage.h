// Per-application views of the shared storage manager.
//
// A view is bound to one application name: writes and deletes always land
// under that application; reads and change registrations may name another
// application (an empty `application` argument means the view's own). The
// storage manager's all-application deletions (delete_network,
// delete_adapter) are not reachable through a view.
//
//   app_storage       an application's own view; the library's internal
//                     view is the one of "Nevo" (internal_storage::factory);
//   common_storage    the view of "Common", with typed operations for the
//                     values every application shares: an adapter's VPN
//                     mark "IsVPN" and the last known location "geo".
//
// Threads: views are immutable after construction and may be used from
// any thread. Failures: the storage exceptions of the storage manager pass
// through unchanged; get_is_vpn adds value_corrupted for a stored value
// that is not a boolean.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/reg_holder.h"
#include "netenv/storage/storage_manager.h"
#include "netenv/storage_watcher.h"
#include "platform/win32.h"

namespace vrl::nevo {

// Interface of a single application's view, implemented by app_storage; callers get it from
// app_storage::factory or internal_storage::factory.
class app_storage_intf {
 public:
  // Views are deleted through this interface by the factories' unique_ptrs.
  virtual ~app_storage_intf() = default;

  // Writes under the view's own application; the interface gives no way to write to another.
  virtual void set_application_value(const std::wstring& name, const Json::Value& value) = 0;
  virtual void set_network_value(const win::GUID& network_id, const std::wstring& name,
                                 const Json::Value& value) = 0;
  // The value-returning reads hand back the manager's Json::Value; the out-parameter overloads
  // below assign into a caller's value instead.
  virtual Json::Value get_application_value(const std::wstring& name,
                                            const std::wstring& application = {}) = 0;
  virtual Json::Value get_network_value(const win::GUID& network_id, const std::wstring& name,
                                        const std::wstring& application = {}) = 0;
  // Same read as the value-returning form, written into out.
  virtual void get_network_value(Json::Value& out, const win::GUID& network_id,
                                 const std::wstring& name,
                                 const std::wstring& application = {}) = 0;
  // Passes the view's own application to the manager, so it cannot name another application's
  // value.
  virtual void delete_network_value(const win::GUID& network_id, const std::wstring& name) = 0;
  // family is passed to the manager as given and is part of every current-network call, set, get
  // and delete alike.
  virtual void set_current_network_value(const std::wstring& name, const Json::Value& value,
                                         std::uint16_t family) = 0;
  virtual Json::Value get_current_network_value(const std::wstring& name, std::uint16_t family,
                                                const std::wstring& application = {}) = 0;
  virtual void get_current_network_value(Json::Value& out, const std::wstring& name,
                                         std::uint16_t family,
                                         const std::wstring& application = {}) = 0;
  virtual void delete_current_network_value(const std::wstring& name, std::uint16_t family) = 0;
  // Adapter values are addressed by the adapter GUID and the view's application, the same way
  // network values use the network GUID.
  virtual void set_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                                 const Json::Value& value) = 0;
  virtual Json::Value get_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                                        const std::wstring& application = {}) = 0;
  virtual void get_adapter_value(Json::Value& out, const win::GUID& adapter_id,
                                 const std::wstring& name,
                                 const std::wstring& application = {}) = 0;
  virtual void delete_adapter_value(const win::GUID& adapter_id, const std::wstring& name) = 0;
  // The view's whole application key tree.
  virtual void delete_application() = 0;
  // Changes of the application's values; `handler` must outlive the
  // registration.
  virtual std::shared_ptr<registrator_intf> register_change_handler(
      storage_change_handler& handler, const std::wstring& application = {}) = 0;
};

// Interface of the shared view; besides the typed mark and location it exposes only reads and
// registrations, no generic writes.
class common_storage_intf {
 public:
  virtual ~common_storage_intf() = default;

  // Stored as a JSON boolean under the adapter.
  virtual void set_is_vpn(const win::GUID& adapter_id, bool is_vpn) = 0;
  // value_not_found when the adapter was never marked.
  virtual bool get_is_vpn(const win::GUID& adapter_id) = 0;
  virtual void delete_is_vpn(const win::GUID& adapter_id) = 0;
  // The last known location: {"geo": ..., "timestamp": ..., "mac": ...}.
  virtual Json::Value get_geo() = 0;
  // Replaces the stored location as given; no shape check is made.
  virtual void set_geo(const Json::Value& value) = 0;
  // The same reads as app_storage_intf's, for holders of only this interface.
  virtual Json::Value get_network_value(const win::GUID& network_id, const std::wstring& name,
                                        const std::wstring& application = {}) = 0;
  virtual Json::Value get_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                                        const std::wstring& application = {}) = 0;
  // Note the argument order, unlike the application view's.
  virtual Json::Value get_current_network_value(const std::wstring& name,
                                                const std::wstring& application,
                                                std::uint16_t family) = 0;
  virtual std::shared_ptr<registrator_intf> register_change_handler(
      storage_change_handler& handler, const std::wstring& application = {}) = 0;
  // Changes anywhere below the storage root (but "Nevo").
  virtual std::shared_ptr<registrator_intf> register_storage_handler(
      storage_change_handler& handler) = 0;
};

// Implements app_storage_intf by forwarding to the storage manager and watcher, and logs through
// logging_base; one instance is bound to one application for its life.
class app_storage : public app_storage_intf, public log::logging_base {
 public:
  // The creation method is virtual, so code holding a factory reference can be handed a subclass
  // that builds another app_storage_intf.
  class factory {
   public:
    virtual ~factory() = default;
    virtual std::unique_ptr<app_storage_intf> create_app_storage(
        const std::wstring& application, std::shared_ptr<storage_manager_intf> manager,
        std::shared_ptr<storage_watcher_intf> watcher, std::shared_ptr<log::ILogger> logger,
        log::trace_channel* trace);
  };

  // `manager` and `watcher` must not be null.
  app_storage(std::wstring application, std::shared_ptr<storage_manager_intf> manager,
              std::shared_ptr<storage_watcher_intf> watcher, std::shared_ptr<log::ILogger> logger,
              log::trace_channel* trace);
  // Releases the wrapped trace channel taken in the constructor.
  ~app_storage() override;
  // Not copyable: a copy would share the trace channel pointer that each destructor releases.
  app_storage(const app_storage&) = delete;
  app_storage& operator=(const app_storage&) = delete;

  void set_application_value(const std::wstring& name, const Json::Value& value) override;
  void set_network_value(const win::GUID& network_id, const std::wstring& name,
                         const Json::Value& value) override;
  Json::Value get_application_value(const std::wstring& name,
                                    const std::wstring& application = {}) override;
  Json::Value get_network_value(const win::GUID& network_id, const std::wstring& name,
                                const std::wstring& application = {}) override;
  void get_network_value(Json::Value& out, const win::GUID& network_id, const std::wstring& name,
                         const std::wstring& application = {}) override;
  void delete_network_value(const win::GUID& network_id, const std::wstring& name) override;
  void set_current_network_value(const std::wstring& name, const Json::Value& value,
                                 std::uint16_t family) override;
  Json::Value get_current_network_value(const std::wstring& name, std::uint16_t family,
                                        const std::wstring& application = {}) override;
  void get_current_network_value(Json::Value& out, const std::wstring& name, std::uint16_t family,
                                 const std::wstring& application = {}) override;
  void delete_current_network_value(const std::wstring& name, std::uint16_t family) override;
  void set_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                         const Json::Value& value) override;
  Json::Value get_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                                const std::wstring& application = {}) override;
  void get_adapter_value(Json::Value& out, const win::GUID& adapter_id, const std::wstring& name,
                         const std::wstring& application = {}) override;
  void delete_adapter_value(const win::GUID& adapter_id, const std::wstring& name) override;
  void delete_application() override;
  std::shared_ptr<registrator_intf> register_change_handler(
      storage_change_handler& handler, const std::wstring& application = {}) override;

 protected:
  // For subclasses: the bound application name, used for every write.
  const std::wstring& own() const noexcept { return application_; }
  // Example: or_own(L"") yields the bound name and or_own(L"Common") yields L"Common"; the result
  // refers to one of the two strings, so it must not outlive either.
  const std::wstring& or_own(const std::wstring& application) const noexcept {
    return application.empty() ? application_ : application;
  }
  // References into the shared manager and watcher, for subclasses that call them directly; they
  // rely on the non-null constructor arguments.
  storage_manager_intf& manager() const noexcept { return *manager_; }
  storage_watcher_intf& watcher() const noexcept { return *watcher_; }
  // Returns the wrapped channel by reference; callers use it without taking a reference of their
  // own.
  log::trace_channel* const& trace() const noexcept { return trace_; }

 private:
  // Fixed at construction; every write and delete goes under it.
  std::wstring application_;
  std::shared_ptr<storage_manager_intf> manager_;
  std::shared_ptr<storage_watcher_intf> watcher_;
  // The wrapped trace channel, released by the destructor.
  log::trace_channel* trace_;
};

// The library's own view, of the application "Nevo".
class internal_storage {
 public:
  // The bound name of the view internal_storage::factory builds.
  static constexpr const wchar_t* kApplication = L"Nevo";

  // Builds the view through app_storage::factory; the class itself holds nothing but this constant
  // and the factory.
  class factory {
   public:
    virtual ~factory() = default;
    virtual std::unique_ptr<app_storage_intf> create_internal_storage(
        std::shared_ptr<storage_manager_intf> manager,
        std::shared_ptr<storage_watcher_intf> watcher, std::shared_ptr<log::ILogger> logger,
        log::trace_channel* trace);
  };
};

// Both bases are implemented by one object: the common_storage_intf reads forward to the inherited
// app_storage ones, and the shared-value operations use the protected accessors.
class common_storage final : public common_storage_intf, public app_storage {
 public:
  // The application under which the shared values IsVPN and geo are stored, and the bound name of
  // every common view.
  static constexpr const wchar_t* kApplication = L"Common";

  class factory {
   public:
    virtual ~factory() = default;
    // The result exposes only common_storage_intf; the app_storage_intf side of the object is not
    // reachable through it without a cast.
    virtual std::unique_ptr<common_storage_intf> create_common_storage(
        std::shared_ptr<storage_manager_intf> manager,
        std::shared_ptr<storage_watcher_intf> watcher, std::shared_ptr<log::ILogger> logger,
        log::trace_channel* trace);
  };

  // Binds the inherited app_storage to kApplication; it has no state of its own.
  common_storage(std::shared_ptr<storage_manager_intf> manager,
                 std::shared_ptr<storage_watcher_intf> watcher,
                 std::shared_ptr<log::ILogger> logger, log::trace_channel* trace);

  // These five are the typed operations on the shared values; each goes straight to the manager
  // with the own application.
  void set_is_vpn(const win::GUID& adapter_id, bool is_vpn) override;
  bool get_is_vpn(const win::GUID& adapter_id) override;
  void delete_is_vpn(const win::GUID& adapter_id) override;
  Json::Value get_geo() override;
  void set_geo(const Json::Value& value) override;
  // Both bases' operations of these signatures.
  Json::Value get_network_value(const win::GUID& network_id, const std::wstring& name,
                                const std::wstring& application = {}) override;
  Json::Value get_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                                const std::wstring& application = {}) override;
  std::shared_ptr<registrator_intf> register_change_handler(
      storage_change_handler& handler, const std::wstring& application = {}) override;
  // This signature differs from app_storage's, so both remain overloads of one name; the using
  // declarations below keep app_storage's family-first forms visible.
  Json::Value get_current_network_value(const std::wstring& name, const std::wstring& application,
                                        std::uint16_t family) override;
  std::shared_ptr<registrator_intf> register_storage_handler(
      storage_change_handler& handler) override;

  using app_storage::get_adapter_value;
  using app_storage::get_current_network_value;
  using app_storage::get_network_value;
};

}  // namespace vrl::nevo
