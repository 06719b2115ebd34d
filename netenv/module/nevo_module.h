// The network-environment module: the one object through which the rest of
// the program reaches the network-environment library. It hands out the
// adapter network event notifier, built with the two loggers it was given
// (a text logger and a trace channel), and keeps nothing alive by itself:
// the notifier is cached only weakly, so it lives exactly as long as some
// user holds it and the request after the last release builds a fresh,
// unstarted one.
//
// It also hands out the registry-backed storage views. All views share one
// storage manager and one storage watcher, cached weakly like the notifier
// and not keyed by subkey: while they live, a request naming another subkey
// gets the same ones. The views themselves are new on every call.
//
// The loggers can be changed only while no notifier of this module lives;
// components keep the loggers they were built with.
//
// Threads: every operation may be called from any thread. The module mutex
// is held while a missing notifier, storage manager or watcher is built, so
// concurrent callers get the same one; a component's constructor must
// therefore not call back into the module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/log/log.h"
#include "core/log/trace.h"
#include "core/process/module_interface.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"
#include "netenv/storage/app_storage.h"
#include "netenv/storage/helper_api.h"
#include "netenv/storage/storage_manager.h"
#include "netenv/storage_watcher.h"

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
  // A view of `application`'s values below HKLM\SOFTWARE\<subkey>\Nevo\Storage.
  // Builds the notifier first when none lives. Throws what a component's
  // construction throws, leaving the caches as they were.
  virtual std::shared_ptr<app_storage_intf> create_app_storage(const std::wstring& subkey,
                                                               const std::wstring& application) = 0;
  // The same for the shared values of "Common".
  virtual std::shared_ptr<common_storage_intf> create_common_storage(
      const std::wstring& subkey) = 0;
  // The helper over the notifier, the common view and the module's own
  // view ("Nevo") of that storage.
  virtual std::shared_ptr<helper_api_intf> create_helper_api(const std::wstring& subkey) = 0;
};

// The storage factories are the components' own; a test derives from the
// module to see or replace what they build.
class nevo_module : public mi::Module<nevo_module_intf>,
                    public storage_manager::factory,
                    public app_storage::factory,
                    public common_storage::factory,
                    public internal_storage::factory,
                    public storage_watcher::factory,
                    public helper_api::factory {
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
  std::shared_ptr<app_storage_intf> create_app_storage(const std::wstring& subkey,
                                                       const std::wstring& application) override;
  std::shared_ptr<common_storage_intf> create_common_storage(const std::wstring& subkey) override;
  std::shared_ptr<helper_api_intf> create_helper_api(const std::wstring& subkey) override;
  // The factories' makers of the same names stay callable beside the
  // module's own.
  using app_storage::factory::create_app_storage;
  using common_storage::factory::create_common_storage;
  using helper_api::factory::create_helper_api;

  // The living storage manager, or a new one for `subkey` (the notifier is
  // got first, so any storage use builds it).
  std::shared_ptr<storage_manager_intf> get_storage_manager(const std::wstring& subkey);
  // The living storage watcher, or a new one for `subkey`.
  std::shared_ptr<storage_watcher_intf> get_storage_watcher(const std::wstring& subkey);
  // "SOFTWARE\<subkey>\Nevo\Storage", below HKEY_LOCAL_MACHINE.
  static std::wstring storage_root_path(const std::wstring& subkey);

  // Replaces the notifier factory. Tests only; not while a notifier is
  // being built.
  void set_notifier_factory_ForTesting(notifier_factory make_notifier);

 private:
  struct loggers {
    std::shared_ptr<log::ILogger> text;
    log::trace_channel* trace;  // valid while a notifier of this module lives
  };
  loggers current_loggers();

  std::mutex mutex_;
  notifier_factory make_notifier_;
  std::shared_ptr<log::ILogger> logger_;
  log::trace_channel* trace_ = nullptr;  // one reference held
  std::weak_ptr<adapter_network_event_notifier_intf> notifier_;
  std::weak_ptr<storage_manager_intf> storage_manager_;
  std::weak_ptr<storage_watcher_intf> storage_watcher_;
};

}  // namespace vrl::nevo
