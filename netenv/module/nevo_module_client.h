// The client of the process's network-environment module, linked into the
// program as the log module is: one module per process, building the
// system's notifier (create_adapter_network_event_notifier), created on
// first use and destroyed at exit (longevity 201008, before the clients'
// state of longevity 200999 goes).
//
//   if (const auto module = nevo::nevo_module_interface::get())
//     const auto notifier = module->get_notifier();
//
// Hold the module only for the duration of a call: a module still held at
// exit is a fatal condition.
#pragma once

#include <cstdint>
#include <memory>

#include "core/process/module_interface.h"
#include "netenv/module/nevo_module.h"

namespace vrl::nevo {

namespace detail {

inline constexpr std::uint32_t nevo_module_longevity = 201008;

// The file a loadable build of the module would have; carried by name only.
struct nevo_library_descriptor {
  static constexpr const char* file_name = "nevo.dll";
};

// The module held by the module wrapper, created on first use.
std::shared_ptr<nevo_module_intf> load_nevo_module();

}  // namespace detail

// The client: nevo_module_interface::get() is the module for the duration of
// a call, or null when it is unavailable.
using nevo_module_interface =
    mi::ModuleInterface<nevo_module_intf, &detail::load_nevo_module, &mi::GetModuleLifetimeObject,
                        detail::nevo_library_descriptor>;

// Replaces the process module's notifier factory; an empty one restores the
// system's notifier. Tests only; not while a notifier is being built.
void set_process_notifier_factory_ForTesting(nevo_module::notifier_factory make_notifier);

}  // namespace vrl::nevo
