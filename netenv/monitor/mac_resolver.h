// Physical addresses of neighbours (gateways) for the monitors, which ask
// from inside their callbacks and under their own locks: answers come from
// a cache, and a missing one is asked for by the resolver's own thread
// without waiting (the kernel probes the link); the caller waits for it
// only briefly (20 ms). The resolver follows the kernel's neighbour table,
// where the outcome appears: an answer that arrives after the caller's wait
// is cached and told to every registered handler, on the resolver's thread.
// A cached neighbour whose physical address changes is told the same way.
//
// A neighbour that does not answer, or cannot be asked for, is remembered
// for a short time (failure_memory) and not asked again meanwhile; should
// it answer all the same, the answer is taken. A question the system
// answers neither way ends after answer_limit.
//
// The caches hold what the neighbour table holds: a neighbour the kernel
// forgets, or that stops answering, leaves the cache; remembered failures
// expire. At most one question runs per key (address, interface LUID). No
// thread of the task library ever waits here, and the cache lock is never
// held while asking the system or calling handlers. Destruction stops
// following the table, then ends the resolver's thread after the call it
// is in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/monitor/ip_helper_api_loader.h"
#include "netenv/monitor/mac_resolution.h"
#include "netenv/reg_holder.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

struct mac_resolver_options {
  std::shared_ptr<ip_helper_backend> ip_helper;  // null: the system's
  // How long find_mac_for_ip waits for its answer.
  std::chrono::milliseconds answer_wait{kMacAnswerWait};
  // How long a neighbour that gave no answer is not asked again: long
  // enough that a silent gateway costs one probe per route event burst,
  // short enough that one that comes up is soon asked again.
  std::chrono::milliseconds failure_memory{10'000};
  // How long a question waits for the system's outcome at most (Linux
  // reports a failure after about 3 s of probes).
  std::chrono::milliseconds answer_limit{5'000};
  // The clock of the two above; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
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

  // Makes the loader, starts following the neighbour table and starts the
  // resolver's thread; throws vrl::exceptions::error when either fails.
  // Called once, right after construction.
  void initialize();

  std::shared_ptr<registrator_intf> register_mac_resolution_handler(
      mac_resolution_handler& handler) override;
  ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) override;
  ip::macaddr_lite find_mac_for_ip_until(const ip::addr& address, const NET_LUID& luid,
                                         std::chrono::steady_clock::time_point deadline) override;

  // What the caches hold now (what is due expires first).
  struct cache_sizes {
    std::size_t resolved = 0, pending = 0, failed = 0;
  };
  cache_sizes cache_sizes_ForTesting();
  // Waits until the resolver's thread has asked what was queued and told
  // the handlers what it knew before the call.
  void flush_ForTesting();

 private:
  using time_point = std::chrono::steady_clock::time_point;
  struct key {
    ip::addr address;
    NET_LUID luid = 0;
    friend bool operator<(const key& a, const key& b) noexcept {
      if (const int c = a.address.compare(b.address); c != 0) return c < 0;
      return a.luid < b.luid;
    }
  };
  // One question to the system, shared by its waiters.
  struct question {
    bool done = false;
    bool asked = false;  // the system was asked; the table brings the outcome
    time_point give_up;  // by the resolver's clock
    ip::macaddr_lite answer;
    std::exception_ptr failure;
  };

  time_point now() const;
  void run() noexcept;
  void ask_next(std::unique_lock<std::mutex>& lock);
  void on_neighbour(const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type);
  // The cache lock held by the caller of each:
  void answered(const key& k, const ip::macaddr_lite& mac);
  void failed(const key& k, std::exception_ptr failure = nullptr);
  void expire(time_point at);

  const trace_channel_reference channel_;
  const mac_resolver_options options_;
  std::unique_ptr<ip_helper_api_loader_intf> loader_;
  std::mutex cache_lock_;
  std::condition_variable answers_;  // a question ended
  std::condition_variable work_;     // the resolver's thread has something to do
  // Guarded by cache_lock_:
  std::map<key, ip::macaddr_lite> resolved_;
  std::map<key, std::shared_ptr<question>> pending_;
  std::map<key, time_point> failed_;  // remembered until
  time_point next_expiry_ = time_point::max();
  std::deque<key> to_ask_;
  std::vector<std::pair<key, ip::macaddr_lite>> news_;  // for the handlers
  bool busy_ = false;  // the resolver's thread is asking or telling
  bool stopping_ = false;
  reg_holder<const ip::addr&, const NET_LUID&, const ip::macaddr_lite&> handlers_;
  std::thread thread_;
  std::shared_ptr<void> neighbour_registration_;
};

}  // namespace vrl::nevo
