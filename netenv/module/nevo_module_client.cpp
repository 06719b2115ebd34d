// The process's module, building the system's notifier.
#include "netenv/module/nevo_module_client.h"

namespace vrl::nevo {
namespace {

// A new lambda on each call, used by the constructor and again by the test hook to restore the
// system builder.
nevo_module::notifier_factory system_notifier() {
  return [](std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
    return create_adapter_network_event_notifier(std::move(logger), channel);
  };
}

class linked_nevo_module final : public nevo_module {
 public:
  linked_nevo_module() : nevo_module(system_notifier()) {}
};

using nevo_module_wrapper =
    mi::ModuleWrapper<linked_nevo_module, nevo_module_intf, detail::nevo_module_longevity>;

}  // namespace

namespace detail {
std::shared_ptr<nevo_module_intf> load_nevo_module() { return nevo_module_wrapper::acquire(); }
}  // namespace detail

void set_process_notifier_factory_ForTesting(nevo_module::notifier_factory make_notifier) {
  const std::shared_ptr<nevo_module_intf> module = nevo_module_wrapper::acquire();
  // The wrapper holds a linked_nevo_module, so this downcast reaches the test setter the interface
  // lacks; an empty factory is replaced by the system one and never installed.
  static_cast<linked_nevo_module&>(*module).set_notifier_factory_ForTesting(
      make_notifier ? std::move(make_notifier) : system_notifier());
}

}  // namespace vrl::nevo
