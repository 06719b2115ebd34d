// Physical addresses of neighbours (gateways) for the monitors, which ask
// from inside their callbacks and under their own locks: answers come from
// a cache, and a missing one is resolved by a task on the global task
// processor that the caller waits for only briefly (20 ms). An answer that
// arrives later is cached and told to every registered handler.
//
// The resolver also follows the kernel's neighbour table: a cached
// neighbour whose physical address changes, and an asked-for neighbour that
// becomes known, are cached and told to the handlers like late answers.
//
// At most one task runs per key (address, interface LUID); a task's key is
// released however it ends (answer, failure, exception, cancellation), so
// the next question after a failure starts a fresh task. The cache lock is
// never held while waiting, asking the system or calling handlers.
// Destruction stops following the table, then waits for the running tasks
// (each bounded by the neighbour wait of the backend, 3 s on Linux).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/monitor/monitor_trace.h"
#include "netenv/monitor/ip_helper_api_loader.h"
#include "netenv/monitor/mac_resolution.h"
#include "netenv/reg_holder.h"
#include "tasks/task.h"
#include "tasks/task_container.h"

namespace vrl::nevo {

struct mac_resolver_options {
  std::shared_ptr<ip_helper_backend> ip_helper;  // null: the system's
  // How long a question waits for its task.
  std::chrono::milliseconds answer_wait{20};
};

class mac_resolver final : public mac_resolver_intf,
                           public ip_helper_api_loader::factory,
                           public log::logging_base {
 public:
  // An empty base of the components that make a resolver.
  class factory {
   protected:
    ~factory() = default;
  };

  mac_resolver(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
               mac_resolver_options options = {});
  ~mac_resolver() override;
  mac_resolver(const mac_resolver&) = delete;
  mac_resolver& operator=(const mac_resolver&) = delete;

  // Makes the loader and starts following the neighbour table; throws
  // vrl::exceptions::error when either fails. Called once, right after
  // construction.
  void initialize();

  std::shared_ptr<registrator_intf> register_mac_resolution_handler(
      mac_resolution_handler& handler) override;
  ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) override;

 private:
  struct key {
    ip::addr address;
    NET_LUID luid = 0;
    friend bool operator<(const key& a, const key& b) noexcept {
      if (const int c = a.address.compare(b.address); c != 0) return c < 0;
      return a.luid < b.luid;
    }
  };
  using task_type = tasklib::detail::task_with_value<ip::macaddr_lite>;

  ip::macaddr_lite resolve(const key& k);
  // Removes the key's pending entry when it is still `task`'s.
  void release(const key& k, const task_type* task);
  void on_neighbour(const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type);

  const trace_channel_reference channel_;
  const mac_resolver_options options_;
  std::unique_ptr<ip_helper_api_loader_intf> loader_;
  std::mutex cache_lock_;
  std::map<key, ip::macaddr_lite> resolved_;                // guarded by cache_lock_
  std::map<key, std::shared_ptr<task_type>> pending_;       // guarded by cache_lock_
  std::set<key> unanswered_;  // asked for, not known yet; guarded by cache_lock_
  reg_holder<const ip::addr&, const NET_LUID&, const ip::macaddr_lite&> handlers_;
  std::shared_ptr<tasklib::task_container> tasks_;
  std::shared_ptr<void> neighbour_registration_;
};

}  // namespace vrl::nevo
