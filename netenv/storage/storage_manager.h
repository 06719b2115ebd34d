// The registry-backed value store of the network library: small JSON
// documents per application and per scope (a network, the current network
// of an address family, an adapter, the application itself), below
// HKEY_LOCAL_MACHINE\<root> as netenv/storage/key_paths.h lays out. Current
// values live in the "v2" sub-key of their scope key in the byte forms of
// netenv/stored_value.h; values written in the older plain form directly in
// a scope key are still read, and those of network, gateway and adapter
// keys are converted when the manager is built.
//
// The manager listens to the notifier: a network's values follow its
// profile (identified networks by id, unidentified ones by gateway MAC or
// by their one adapter), the values of networks that are gone are dropped
// when the notifier starts or reports the network removed.
//
// Application names become key names: an empty name or one holding '\'
// or '/' is refused (general_error 87 for sets and gets; deletes trace it
// and do nothing), so no caller reaches the root, another application's key
// or a key beside the root. Keys of such names found under the root are
// left alone by the deletions and the start-up conversion.
//
// Threads: any thread. The manager has no lock of its own; the store
// serialises single writes, and callers that need more order give it.
// Failures: the storage exceptions of netenv/storage_exceptions.h; deletes
// and the start-up conversion never throw.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"
#include "platform/win32.h"

namespace vrl::nevo {

class storage_manager_intf {
 public:
  virtual ~storage_manager_intf() = default;

  // By network id: the key of the network's profile. Setting needs a
  // started notifier (nevo_not_started); reads and deletes fall back to
  // Networks\<id> while it is not started.
  virtual void set_network_value(const win::GUID& network_id, const std::wstring& application,
                                 const std::wstring& name, const Json::Value& value) = 0;
  virtual Json::Value get_network_value(const win::GUID& network_id,
                                        const std::wstring& application,
                                        const std::wstring& name) = 0;
  virtual void get_network_value(Json::Value& out, const win::GUID& network_id,
                                 const std::wstring& application, const std::wstring& name) = 0;
  virtual void delete_network_value(const win::GUID& network_id, const std::wstring& application,
                                    const std::wstring& name) = 0;
  // Every application's Networks\<id> tree.
  virtual void delete_network(const win::GUID& network_id) = 0;

  // The notifier's preferred profile of `family` (2 IPv4, 23 IPv6).
  virtual void set_current_network_value(const std::wstring& application, const std::wstring& name,
                                         const Json::Value& value, std::uint16_t family) = 0;
  virtual Json::Value get_current_network_value(const std::wstring& application,
                                                const std::wstring& name, std::uint16_t family) = 0;
  virtual void get_current_network_value(Json::Value& out, const std::wstring& application,
                                         const std::wstring& name, std::uint16_t family) = 0;
  virtual void delete_current_network_value(const std::wstring& application,
                                            const std::wstring& name, std::uint16_t family) = 0;

  virtual void set_adapter_value(const win::GUID& adapter_id, const std::wstring& application,
                                 const std::wstring& name, const Json::Value& value) = 0;
  virtual Json::Value get_adapter_value(const win::GUID& adapter_id,
                                        const std::wstring& application,
                                        const std::wstring& name) = 0;
  virtual void get_adapter_value(Json::Value& out, const win::GUID& adapter_id,
                                 const std::wstring& application, const std::wstring& name) = 0;
  virtual void delete_adapter_value(const win::GUID& adapter_id, const std::wstring& application,
                                    const std::wstring& name) = 0;
  // Every application's Adapters\<id> tree.
  virtual void delete_adapter(const win::GUID& adapter_id) = 0;

  // The application's whole key tree.
  virtual void delete_application(const std::wstring& application) = 0;
  virtual void set_application_value(const std::wstring& application, const std::wstring& name,
                                     const Json::Value& value) = 0;
  virtual Json::Value get_application_value(const std::wstring& application,
                                            const std::wstring& name) = 0;
};

class storage_manager final : public storage_manager_intf,
                              public adapter_network_change_handler,
                              public log::logging_base {
 public:
  class factory {
   public:
    virtual ~factory() = default;
    virtual std::unique_ptr<storage_manager_intf> create_storage_manager(
        const std::wstring& root_path,
        std::shared_ptr<adapter_network_event_notifier_intf> notifier,
        std::shared_ptr<log::ILogger> logger, log::trace_channel* trace);
  };

  // The root key's default value holding this word (any case) makes new
  // values readable text.
  static constexpr const wchar_t* kDebugWord = L"qzvxkw";

  // Registers with `notifier` (which must be non-null); cleans the storage
  // when the notifier is already started; converts legacy values.
  storage_manager(std::wstring root_path,
                  std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                  std::shared_ptr<log::ILogger> logger, log::trace_channel* trace);
  ~storage_manager() override;
  storage_manager(const storage_manager&) = delete;
  storage_manager& operator=(const storage_manager&) = delete;

  void set_network_value(const win::GUID& network_id, const std::wstring& application,
                         const std::wstring& name, const Json::Value& value) override;
  Json::Value get_network_value(const win::GUID& network_id, const std::wstring& application,
                                const std::wstring& name) override;
  void get_network_value(Json::Value& out, const win::GUID& network_id,
                         const std::wstring& application, const std::wstring& name) override;
  void delete_network_value(const win::GUID& network_id, const std::wstring& application,
                            const std::wstring& name) override;
  void delete_network(const win::GUID& network_id) override;
  void set_current_network_value(const std::wstring& application, const std::wstring& name,
                                 const Json::Value& value, std::uint16_t family) override;
  Json::Value get_current_network_value(const std::wstring& application, const std::wstring& name,
                                        std::uint16_t family) override;
  void get_current_network_value(Json::Value& out, const std::wstring& application,
                                 const std::wstring& name, std::uint16_t family) override;
  void delete_current_network_value(const std::wstring& application, const std::wstring& name,
                                    std::uint16_t family) override;
  void set_adapter_value(const win::GUID& adapter_id, const std::wstring& application,
                         const std::wstring& name, const Json::Value& value) override;
  Json::Value get_adapter_value(const win::GUID& adapter_id, const std::wstring& application,
                                const std::wstring& name) override;
  void get_adapter_value(Json::Value& out, const win::GUID& adapter_id,
                         const std::wstring& application, const std::wstring& name) override;
  void delete_adapter_value(const win::GUID& adapter_id, const std::wstring& application,
                            const std::wstring& name) override;
  void delete_adapter(const win::GUID& adapter_id) override;
  void delete_application(const std::wstring& application) override;
  void set_application_value(const std::wstring& application, const std::wstring& name,
                             const Json::Value& value) override;
  Json::Value get_application_value(const std::wstring& application,
                                    const std::wstring& name) override;

  // Notifier callbacks (notifier threads).
  void on_started() override;
  void on_network_removed(const network_profile& profile) override;

  bool debug_mode() const noexcept { return debug_mode_; }

 private:
  std::wstring network_key_path(const network_profile& profile, const std::wstring& application);
  std::wstring profile_key_path(const win::GUID& network_id, const std::wstring& application);
  std::wstring current_network_key_path(const std::wstring& application, std::uint16_t family);
  // The key for reads and deletes by id: the profile's while the notifier
  // runs, else Networks\<id>.
  std::wstring network_read_key_path(const win::GUID& network_id, const std::wstring& application);

  void write_value(const std::wstring& key, const std::wstring& name, const Json::Value& value);
  Json::Value read_value(const std::wstring& key, const std::wstring& name);
  Json::Value read_legacy_value(const std::wstring& key, const std::wstring& name);
  // The value `name` of `key` in the current (or legacy) byte forms; nullopt
  // when the key or the value is missing.
  std::optional<Json::Value> read_decoded(const std::wstring& key, const std::wstring& name,
                                          bool legacy);
  void delete_value(const std::wstring& key, const std::wstring& name) noexcept;
  // The refusals of names that are not one key name: sets and gets throw
  // general_error 87 with `failure`, deletes trace and skip.
  void require_application(const std::wstring& application, const char* failure);
  bool accepts_application(const std::wstring& application) noexcept;
  // Deletes `name` in the key `key_of` gives (which may throw: traced).
  void delete_value_of(const std::wstring& application, const std::wstring& name,
                       const std::function<std::wstring()>& key_of) noexcept;
  // Deletes <root>\<every application>\<scope>\<name>.
  void delete_scope_everywhere(const wchar_t* scope, const std::wstring& name) noexcept;

  void clean_storage() noexcept;
  void migrate_legacy_values(const std::wstring& scope_key) noexcept;

  log::trace_channel* trace_;
  bool debug_mode_ = false;
  std::wstring root_;
  std::shared_ptr<adapter_network_event_notifier_intf> notifier_;
  std::shared_ptr<void> registration_;
};

}  // namespace vrl::nevo
