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

void nevo_module::set_notifier_factory_for_testing(notifier_factory make_notifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  make_notifier_ = std::move(make_notifier);
}

}  // namespace vrl::nevo
