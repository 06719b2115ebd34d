// Tells clients when the stored values of an application change.
//
// The store is the registry under HKEY_LOCAL_MACHINE\<root>: one key per
// application. Each watched application has a watch thread of its own; a
// whole-storage thread follows the set of applications under the root once
// someone registers for the whole storage; one dispatcher thread calls the
// handlers, batching the changes of a short pause so that each changed
// application is reported once.
//
// Threads: register from any thread; release registrations from any
// thread, including from inside a handler (handlers run on the dispatcher,
// which holds no watcher lock while calling them). A registration released
// after its watcher is gone does nothing. Every registration should be
// released before the watcher is destroyed. A handler may destroy the
// watcher (drop its last reference): no handler is called after that, and
// the watcher's threads end once the handler has returned.
//
// Failures: the thread bodies run under thread_procedure_wrapper (logged,
// restarted at most three times). Repeated failures to list or watch the
// root wait before the next try, the pause doubling up to a bound; stopping
// ends the pause at once. A handler's exception is traced and the next
// handler still runs. Memory that runs short while the dispatcher tells its
// changes keeps those not told yet for its next round.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/log/log.h"
#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/reg_holder.h"

namespace vrl::nevo {

class storage_change_handler {
 public:
  virtual ~storage_change_handler() = default;
  virtual void on_app_storage_changed(const std::wstring& application) = 0;
  virtual void on_common_storage_changed() = 0;
};

class storage_watcher_intf {
 public:
  virtual ~storage_watcher_intf() = default;
  // `handler` must outlive the registration.
  virtual std::shared_ptr<registrator_intf> register_app_storage_handler(
      storage_change_handler& handler, const std::wstring& application) = 0;
  // The application "Common".
  virtual std::shared_ptr<registrator_intf> register_common_storage_handler(
      storage_change_handler& handler) = 0;
  // Every application under the root but "Nevo".
  virtual std::shared_ptr<registrator_intf> register_storage_handler(
      storage_change_handler& handler) = 0;
};

// A child channel of `parent` for one component of the library, marked with
// `marker` and this build's identity; null when `parent` is null or the
// channel cannot be made. The caller owns the one reference returned.
log::trace_channel* wrap_trace_channel(log::trace_channel* parent, std::uint32_t marker) noexcept;

class storage_watcher final : public storage_watcher_intf, public log::logging_base {
 public:
  struct timing {
    // How long the dispatcher collects changes before calling handlers.
    std::chrono::milliseconds dispatch_pause{300};
    // The pause after a failure to list or watch a key, doubled per
    // further failure up to `retry_bound`.
    std::chrono::milliseconds retry_first{100};
    std::chrono::milliseconds retry_bound{10000};
  };

  class factory {
   public:
    virtual ~factory() = default;
    virtual std::unique_ptr<storage_watcher_intf> create_storage_watcher(
        const std::wstring& root_path, std::shared_ptr<log::ILogger> logger,
        log::trace_channel* trace);
  };

  storage_watcher(std::wstring root_path, std::shared_ptr<log::ILogger> logger,
                  log::trace_channel* trace);
  storage_watcher(std::wstring root_path, std::shared_ptr<log::ILogger> logger,
                  log::trace_channel* trace, timing t);
  ~storage_watcher() override;
  storage_watcher(const storage_watcher&) = delete;
  storage_watcher& operator=(const storage_watcher&) = delete;

  std::shared_ptr<registrator_intf> register_app_storage_handler(
      storage_change_handler& handler, const std::wstring& application) override;
  std::shared_ptr<registrator_intf> register_common_storage_handler(
      storage_change_handler& handler) override;
  std::shared_ptr<registrator_intf> register_storage_handler(
      storage_change_handler& handler) override;

  class core;

 private:
  std::shared_ptr<core> core_;
};

}  // namespace vrl::nevo
