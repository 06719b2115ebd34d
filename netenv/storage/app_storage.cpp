/*
 * Implements the storage views as thin forwarders to the storage manager and watcher. Every write
 * and delete passes the view's own application name. Reads and change registrations pass the
 * caller's application through or_own, or the view's own name when that is empty. The factories
 * build views on the heap, the internal one by reusing the app_storage factory with its fixed
 * application name. common_storage adds typed accessors for the shared values and re-exposes
 * app_storage's reads, so one implementation serves both its interfaces.
 */
#include "netenv/storage/app_storage.h"

#include <utility>

#include "netenv/storage_exceptions.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

namespace {

// Given with the trace channel to wrap_trace_channel when a view is built.
constexpr std::uint32_t kViewMarker = 0x6e737461;  // "nsta"
// Value names under the shared application: an adapter's VPN mark and the last known location.
constexpr wchar_t kIsVpn[] = L"IsVPN";
constexpr wchar_t kGeo[] = L"geo";

// Trace site for an adapter VPN mark that is not a JSON boolean.
constexpr trace_site kNotABoolean;

}  // namespace

std::unique_ptr<app_storage_intf> app_storage::factory::create_app_storage(
    const std::wstring& application, std::shared_ptr<storage_manager_intf> manager,
    std::shared_ptr<storage_watcher_intf> watcher, std::shared_ptr<log::ILogger> logger,
    log::trace_channel* trace) {
  return std::make_unique<app_storage>(application, std::move(manager), std::move(watcher),
                                       std::move(logger), trace);
}

// Builds the view through a temporary app_storage::factory, so this factory always yields a plain
// app_storage bound to kApplication.
std::unique_ptr<app_storage_intf> internal_storage::factory::create_internal_storage(
    std::shared_ptr<storage_manager_intf> manager, std::shared_ptr<storage_watcher_intf> watcher,
    std::shared_ptr<log::ILogger> logger, log::trace_channel* trace) {
  return app_storage::factory().create_app_storage(kApplication, std::move(manager),
                                                   std::move(watcher), std::move(logger), trace);
}

// Returns the common view through its common_storage_intf base only.
std::unique_ptr<common_storage_intf> common_storage::factory::create_common_storage(
    std::shared_ptr<storage_manager_intf> manager, std::shared_ptr<storage_watcher_intf> watcher,
    std::shared_ptr<log::ILogger> logger, log::trace_channel* trace) {
  return std::make_unique<common_storage>(std::move(manager), std::move(watcher), std::move(logger),
                                          trace);
}

// The logger is tagged with the view's log name; the trace channel is stored wrapped, and the
// destructor releases that wrapped channel.
app_storage::app_storage(std::wstring application, std::shared_ptr<storage_manager_intf> manager,
                         std::shared_ptr<storage_watcher_intf> watcher,
                         std::shared_ptr<log::ILogger> logger, log::trace_channel* trace)
    : logging_base(std::move(logger), "nevo_store"),
      application_(std::move(application)),
      manager_(std::move(manager)),
      watcher_(std::move(watcher)),
      trace_(wrap_trace_channel(trace, kViewMarker)) {}

app_storage::~app_storage() { log::trace_channel_release(trace_); }

// Always stores under the view's own application; there is no parameter to write to another.
void app_storage::set_application_value(const std::wstring& name, const Json::Value& value) {
  manager_->set_application_value(application_, name, value);
}

void app_storage::set_network_value(const win::GUID& network_id, const std::wstring& name,
                                    const Json::Value& value) {
  manager_->set_network_value(network_id, application_, name, value);
}

// or_own picks the application to read: get_application_value(L"x") reads x of the own
// application, and with L"Common" as the second argument it reads Common's x.
Json::Value app_storage::get_application_value(const std::wstring& name,
                                               const std::wstring& application) {
  return manager_->get_application_value(or_own(application), name);
}

Json::Value app_storage::get_network_value(const win::GUID& network_id, const std::wstring& name,
                                           const std::wstring& application) {
  return manager_->get_network_value(network_id, or_own(application), name);
}

// The qualified call skips virtual dispatch, so this overload always uses app_storage's own read,
// even in common_storage, which overrides the value-returning one.
void app_storage::get_network_value(Json::Value& out, const win::GUID& network_id,
                                    const std::wstring& name, const std::wstring& application) {
  out = app_storage::get_network_value(network_id, name, application);
}

void app_storage::delete_network_value(const win::GUID& network_id, const std::wstring& name) {
  manager_->delete_network_value(network_id, application_, name);
}

void app_storage::set_current_network_value(const std::wstring& name, const Json::Value& value,
                                            std::uint16_t family) {
  // family is handed to the manager unchanged; the view does not check it.
  manager_->set_current_network_value(application_, name, value, family);
}

Json::Value app_storage::get_current_network_value(const std::wstring& name, std::uint16_t family,
                                                   const std::wstring& application) {
  return manager_->get_current_network_value(or_own(application), name, family);
}

void app_storage::get_current_network_value(Json::Value& out, const std::wstring& name,
                                            std::uint16_t family, const std::wstring& application) {
  out = app_storage::get_current_network_value(name, family, application);
}

void app_storage::delete_current_network_value(const std::wstring& name, std::uint16_t family) {
  manager_->delete_current_network_value(application_, name, family);
}

void app_storage::set_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                                    const Json::Value& value) {
  manager_->set_adapter_value(adapter_id, application_, name, value);
}

Json::Value app_storage::get_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                                           const std::wstring& application) {
  return manager_->get_adapter_value(adapter_id, or_own(application), name);
}

// Unlike the other out-parameter forms, goes to the manager's own out-parameter read rather than
// through the value-returning overload.
void app_storage::get_adapter_value(Json::Value& out, const win::GUID& adapter_id,
                                    const std::wstring& name, const std::wstring& application) {
  manager_->get_adapter_value(out, adapter_id, or_own(application), name);
}

void app_storage::delete_adapter_value(const win::GUID& adapter_id, const std::wstring& name) {
  manager_->delete_adapter_value(adapter_id, application_, name);
}

void app_storage::delete_application() { manager_->delete_application(application_); }

// Registers with the watcher under the resolved application name; the view keeps no record of the
// registration.
std::shared_ptr<registrator_intf> app_storage::register_change_handler(
    storage_change_handler& handler, const std::wstring& application) {
  return watcher_->register_app_storage_handler(handler, or_own(application));
}

// ---- common_storage -----------------------------------------------------------------

common_storage::common_storage(std::shared_ptr<storage_manager_intf> manager,
                               std::shared_ptr<storage_watcher_intf> watcher,
                               std::shared_ptr<log::ILogger> logger, log::trace_channel* trace)
    : app_storage(kApplication, std::move(manager), std::move(watcher), std::move(logger), trace) {}

// Stores the flag as a JSON boolean, which is the only form get_is_vpn accepts.
void common_storage::set_is_vpn(const win::GUID& adapter_id, bool is_vpn) {
  manager().set_adapter_value(adapter_id, own(), kIsVpn, Json::Value(is_vpn));
}

// Reads the mark through the manager. When the value is not a boolean, it traces at level 2 with
// the adapter id and throws value_corrupted. Errors from the manager's read pass through
// untouched.
bool common_storage::get_is_vpn(const win::GUID& adapter_id) {
  const Json::Value mark = manager().get_adapter_value(adapter_id, own(), kIsVpn);
  if (!mark.isBool()) {
    trace_at(trace(), kNotABoolean, 2, adapter_id);
    throw exceptions::nevo::storage::value_corrupted();
  }
  return mark.asBool();
}

void common_storage::delete_is_vpn(const win::GUID& adapter_id) {
  manager().delete_adapter_value(adapter_id, own(), kIsVpn);
}

// The location is an opaque JSON value; the view neither checks nor reshapes it.
Json::Value common_storage::get_geo() { return manager().get_application_value(own(), kGeo); }

void common_storage::set_geo(const Json::Value& value) {
  manager().set_application_value(own(), kGeo, value);
}

// One forwarder serves as the override for both base interfaces, which declare the same signature.
Json::Value common_storage::get_network_value(const win::GUID& network_id, const std::wstring& name,
                                              const std::wstring& application) {
  return app_storage::get_network_value(network_id, name, application);
}

Json::Value common_storage::get_adapter_value(const win::GUID& adapter_id, const std::wstring& name,
                                              const std::wstring& application) {
  return app_storage::get_adapter_value(adapter_id, name, application);
}

std::shared_ptr<registrator_intf> common_storage::register_change_handler(
    storage_change_handler& handler, const std::wstring& application) {
  return app_storage::register_change_handler(handler, application);
}

// Reorders the arguments: common_storage_intf puts application before family, app_storage puts
// family before application.
Json::Value common_storage::get_current_network_value(const std::wstring& name,
                                                      const std::wstring& application,
                                                      std::uint16_t family) {
  return app_storage::get_current_network_value(name, family, application);
}

// Unlike register_change_handler, takes no application: the watcher's storage-wide registration is
// used.
std::shared_ptr<registrator_intf> common_storage::register_storage_handler(
    storage_change_handler& handler) {
  return watcher().register_storage_handler(handler);
}

}  // namespace vrl::nevo
