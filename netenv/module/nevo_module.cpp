#include "netenv/module/nevo_module.h"

#include <utility>

#include "core/log/module_build_id.h"

namespace vrl::nevo {
namespace {

// The context value the module's adapters add to every record.
constexpr std::uint32_t kModuleMarker = 0x6e65766f;  // "nevo"

// Major version in the low half, minor in the high half: 0x10000 is 0.1.
bool usable_version(std::uint32_t version) {
  return (version & 0xFFFF) == 0 && (version >> 16) >= 1;
}

// The channel to install for `given`, with a reference of its own, or null.
// Leaves `given`'s reference to the caller.
log::trace_channel* channel_to_install(log::trace_channel* given) {
  if (given == nullptr || !usable_version(given->version)) return nullptr;
  // An adapter stands for the channel it forwards to; a channel that is no
  // adapter is its own source.
  log::trace_channel* source = log::trace_adapter_parent(given);
  if (source == nullptr) source = given;
  if (source->build_identity == &log::module_build_id()) {
    log::trace_channel_add_ref(source);
    return source;
  }
  try {
    return log::create_trace_adapter(source, kModuleMarker, &log::module_build_id());
  } catch (const std::bad_alloc&) {
    return nullptr;  // traces off rather than a failed logger change
  }
}

}  // namespace

nevo_module::nevo_module(notifier_factory make_notifier)
    : make_notifier_(std::move(make_notifier)) {}

nevo_module::~nevo_module() { log::trace_channel_release(trace_); }

bool nevo_module::set_trace_logger(log::trace_channel* channel) {
  log::trace_channel* previous = nullptr;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (notifier_.expired()) {
      previous = std::exchange(trace_, channel_to_install(channel));
      changed = true;
    }
  }
  // Outside the lock: a channel's destroy callback may do anything. The
  // installed channel holds references of its own.
  log::trace_channel_release(channel);
  log::trace_channel_release(previous);
  return changed;
}

bool nevo_module::set_logger(std::shared_ptr<log::ILogger> logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!notifier_.expired()) return logger == logger_;
  // The previous logger goes when `logger` does, after the lock.
  logger_.swap(logger);
  return true;
}

std::shared_ptr<adapter_network_event_notifier_intf> nevo_module::get_notifier() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto living = notifier_.lock()) return living;
  std::shared_ptr<adapter_network_event_notifier_intf> made = make_notifier_(logger_, trace_);
  notifier_ = made;
  return made;
}

std::shared_ptr<storage_manager_intf> nevo_module::get_storage_manager(const std::wstring& subkey) {
  std::shared_ptr<adapter_network_event_notifier_intf> notifier = get_notifier();
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto living = storage_manager_.lock()) return living;
  std::shared_ptr<storage_manager_intf> made =
      create_storage_manager(storage_root_path(subkey), std::move(notifier), logger_, trace_);
  storage_manager_ = made;
  return made;
}

std::shared_ptr<storage_watcher_intf> nevo_module::get_storage_watcher(const std::wstring& subkey) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto living = storage_watcher_.lock()) return living;
  std::shared_ptr<storage_watcher_intf> made =
      create_storage_watcher(storage_root_path(subkey), logger_, trace_);
  storage_watcher_ = made;
  return made;
}

std::wstring nevo_module::storage_root_path(const std::wstring& subkey) {
  return L"SOFTWARE\\" + subkey + L"\\Nevo\\Storage";
}

std::shared_ptr<app_storage_intf> nevo_module::create_app_storage(const std::wstring& subkey,
                                                                  const std::wstring& application) {
  std::shared_ptr<storage_watcher_intf> watcher = get_storage_watcher(subkey);
  std::shared_ptr<storage_manager_intf> manager = get_storage_manager(subkey);
  // The manager holds the notifier, so the loggers cannot change meanwhile.
  const loggers l = current_loggers();
  app_storage::factory& factory = *this;
  return factory.create_app_storage(application, std::move(manager), std::move(watcher), l.text,
                                    l.trace);
}

std::shared_ptr<common_storage_intf> nevo_module::create_common_storage(
    const std::wstring& subkey) {
  std::shared_ptr<storage_watcher_intf> watcher = get_storage_watcher(subkey);
  std::shared_ptr<storage_manager_intf> manager = get_storage_manager(subkey);
  const loggers l = current_loggers();
  common_storage::factory& factory = *this;
  return factory.create_common_storage(std::move(manager), std::move(watcher), l.text, l.trace);
}

std::shared_ptr<helper_api_intf> nevo_module::create_helper_api(const std::wstring& subkey) {
  std::shared_ptr<adapter_network_event_notifier_intf> notifier = get_notifier();
  std::shared_ptr<common_storage_intf> common = create_common_storage(subkey);
  std::shared_ptr<storage_watcher_intf> watcher = get_storage_watcher(subkey);
  std::shared_ptr<storage_manager_intf> manager = get_storage_manager(subkey);
  const loggers l = current_loggers();
  internal_storage::factory& internal_factory = *this;
  std::unique_ptr<app_storage_intf> internal = internal_factory.create_internal_storage(
      std::move(manager), std::move(watcher), l.text, l.trace);
  helper_api::factory& helper_factory = *this;
  return helper_factory.create_helper_api(std::move(notifier), std::move(common),
                                          std::move(internal), l.text, l.trace);
}

nevo_module::loggers nevo_module::current_loggers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {logger_, trace_};
}

void nevo_module::set_notifier_factory_ForTesting(notifier_factory make_notifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  make_notifier_ = std::move(make_notifier);
}

}  // namespace vrl::nevo
