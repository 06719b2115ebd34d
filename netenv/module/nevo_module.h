// The network-environment module: the one object through which the rest of
// the program reaches the network-environment library. It hands out the
// adapter network event notifier, built with the two loggers it was given
// (a text logger and a trace channel), and keeps nothing alive by itself:
// the notifier is cached only weakly, so it lives exactly as long as some
// user holds it and the request after the last release builds a fresh,
// unstarted one.
//
// The loggers can be changed only while no notifier of this module lives;
// components keep the loggers they were built with.
//
// Threads: every operation may be called from any thread. The module mutex
// is held while a missing notifier is built, so concurrent callers get the
// same one; a component's constructor must therefore not call back into the
// module.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/log/log.h"
#include "core/log/trace.h"
#include "core/module_interface.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"

namespace vrl::nevo {

class nevo_module_intf : public ModuleInterfaceBase {
 public:
  // Installs the trace channel handed to components built from now on.
  // Takes over the reference `channel` holds and releases it on every path.
  // False, changing nothing, while a notifier lives. Otherwise true: a
  // channel of a version other than 0.x (x >= 1), or null, switches traces
  // off; a channel made by this build is installed as it is; any other is
  // wrapped in an adapter carrying this build's identity.
  virtual bool set_trace_logger(log::trace_channel* channel) = 0;
  // Replaces the text logger (empty allowed): true. While a notifier lives
  // nothing changes and the answer is whether `logger` is the installed one.
  virtual bool set_logger(std::shared_ptr<log::ILogger> logger) = 0;
  // The living notifier, or a new unstarted one. Throws what building it
  // throws, leaving the cache as it was.
  virtual std::shared_ptr<adapter_network_event_notifier_intf> get_notifier() = 0;
};

class nevo_module : public mi::Module<nevo_module_intf> {
 public:
  // Builds a notifier from the module's loggers. The channel is lent: the
  // notifier takes its own reference when it keeps it.
  using notifier_factory = std::function<std::unique_ptr<adapter_network_event_notifier_intf>(
      std::shared_ptr<log::ILogger> logger, log::trace_channel* channel)>;

  explicit nevo_module(notifier_factory make_notifier);
  ~nevo_module() override;
  nevo_module(const nevo_module&) = delete;
  nevo_module& operator=(const nevo_module&) = delete;

  bool set_trace_logger(log::trace_channel* channel) override;
  bool set_logger(std::shared_ptr<log::ILogger> logger) override;
  std::shared_ptr<adapter_network_event_notifier_intf> get_notifier() override;

  // Replaces the notifier factory. Tests only; not while a notifier is
  // being built.
  void set_notifier_factory_for_testing(notifier_factory make_notifier);

 private:
  std::mutex mutex_;
  notifier_factory make_notifier_;
  std::shared_ptr<log::ILogger> logger_;
  log::trace_channel* trace_ = nullptr;  // one reference held
  std::weak_ptr<adapter_network_event_notifier_intf> notifier_;
};

}  // namespace vrl::nevo
