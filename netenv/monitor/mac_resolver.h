// Physical addresses of neighbours (gateways) for the monitors, which ask
// from inside their callbacks and under their own locks: answers come from
// a cache, and a missing one is asked for by a task named
// "vrl::nevo::mac_resolver::find_mac_for_ip" of the resolver's task
// container, run on the task library's global processor
// ("global_task_proc"). The caller waits for it only briefly (20 ms).
//
// A task asks the kernel without waiting for the link (the kernel probes
// it): a known address is its value at once; otherwise the outcome comes
// through the kernel's neighbour table, which the resolver follows. An
// answer that arrives after the caller's wait is cached and told to every
// registered handler. A cached neighbour whose physical address changes is
// told the same way.
//
// A neighbour that does not answer, or cannot be asked for, is remembered
// for a short time (failure_memory) and not asked again meanwhile; should
// it answer all the same, the answer is taken. A question the system
// answers neither way ends after answer_limit (looked at when the resolver
// is next used).
//
// Bounds: at most one question per key (address, interface LUID); at most
// running_limit of the resolver's tasks run at a time: the others wait in
// the resolver, and the worker whose task ends runs the next waiting one
// (as that task, on the same worker) instead of handing it to the pool,
// which would start a worker for it while this one is still busy. A storm
// of questions so keeps running_limit workers busy at most, and none once
// its questions are asked. The caches hold what the neighbour table holds
// (a neighbour the kernel forgets, or that stops answering, leaves the
// cache) and remembered failures expire.
//
// Threads and locks: callers, the pool's workers (tasks) and the loader's
// neighbour reader. The cache lock is never held while asking the system,
// submitting, waiting or calling handlers. Handlers are called outside it,
// one call at a time, on a task's or the reader's thread. Destruction stops
// following the table, then releases the task container, which cancels the
// tasks not yet started (they end without asking) and waits for those
// running (each asks once, without waiting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/monitor/ip_helper_api_loader.h"
#include "netenv/monitor/mac_resolution.h"
#include "netenv/reg_holder.h"
#include "netenv/trace_at.h"
#include "tasks/task.h"
#include "tasks/task_container.h"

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
  // The resolver's tasks running at a time. A task only sends one request,
  // so a few keep up with a storm, well within the 10 idle workers the
  // global processor keeps.
  std::size_t running_limit = 4;
  // The clock of the times above; null: the steady clock.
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

  static constexpr const char* task_name = "vrl::nevo::mac_resolver::find_mac_for_ip";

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
  // Throws the exception the question's task ended with, or why it could
  // not be submitted (the task library has ended); either is remembered as
  // a failure.
  // A question is waited for answer_wait after it was first asked at most,
  // whoever waits and whatever their deadline.
  ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) override;
  ip::macaddr_lite find_mac_for_ip_until(const ip::addr& address, const NET_LUID& luid,
                                         std::chrono::steady_clock::time_point deadline) override;

  // What the caches hold now (what is due expires first).
  struct cache_sizes {
    std::size_t resolved = 0, pending = 0, failed = 0;
  };
  cache_sizes cache_sizes_ForTesting();
  // Waits until no task of the resolver is on the pool or waiting for a
  // place and the handlers have been told what the resolver knew; false
  // when that did not happen within `limit`.
  bool flush_ForTesting(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The most of the resolver's tasks that were on the pool at once.
  std::size_t most_running_ForTesting();

 private:
  using time_point = std::chrono::steady_clock::time_point;
  using task_type = tasklib::detail::task_with_value<ip::macaddr_lite>;
  struct key {
    ip::addr address;
    NET_LUID luid = 0;
    friend bool operator<(const key& a, const key& b) noexcept {
      if (const int c = a.address.compare(b.address); c != 0) return c < 0;
      return a.luid < b.luid;
    }
  };
  // One question to the system, shared by its waiters. Its task holds it;
  // it holds its task weakly (the container, the pool or waiting_ keep the
  // task until its run ends).
  struct question {
    explicit question(const key& k) : k(k) {}
    const key k;
    std::weak_ptr<task_type> task;
    // Guarded by cache_lock_ (but `chained`):
    bool submitted = false;  // counted in running_
    // Run by a chain (hand_over) on the thread that runs its task, which
    // alone reads it.
    bool chained = false;
    bool asked = false;  // the system was asked; the table brings the outcome
    bool done = false;
    std::exception_ptr failure;              // with done: the task's, or why it was not submitted
    time_point give_up = time_point::max();  // by the resolver's clock, once asked
    // The end of its waiters' wait (answer_wait after it was first asked):
    // past it the question is being probed and its answer comes through the
    // handlers, so no later caller waits for it again.
    std::chrono::steady_clock::time_point waited_until;
    ip::macaddr_lite answer;
  };

  time_point now() const;
  // The task's body.
  ip::macaddr_lite resolve(const std::shared_ptr<question>& q);
  // Submits q's task (counted in running_); a task that cannot be
  // submitted fails its question with why, and the next waiting one is
  // tried.
  void submit(std::shared_ptr<question> q);
  // Runs the task of `next`, which took the place of the calling task, and
  // those that take its place after it, on the calling worker.
  void hand_over(std::shared_ptr<question> next);
  void on_neighbour(const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type);
  // Tells the handlers the news, unless another thread is telling them
  // already (it takes these too). Takes the cache lock held, releases it.
  void tell(std::unique_lock<std::mutex>& lock);
  // The cache lock held by the caller of each:
  bool is_current(const question& q) const;
  // q's place in waiting_ is given up, or its place among the running:
  // the next waiting question takes it (returned, to be run) unless
  // stopping; with none, the place goes, unless `keep_place` (the chain
  // that ran q keeps it, see hand_over).
  std::shared_ptr<question> leave(question& q, bool keep_place);
  void answered(const key& k, const ip::macaddr_lite& mac);
  void failed(const key& k, std::exception_ptr failure = nullptr);
  void forget(const key& k);
  void expire(time_point at);

  const trace_channel_reference channel_;
  const mac_resolver_options options_;
  std::unique_ptr<ip_helper_api_loader_intf> loader_;
  std::mutex cache_lock_;
  std::condition_variable answers_;  // a question or a task ended, news were told
  // Guarded by cache_lock_:
  std::map<key, ip::macaddr_lite> resolved_;
  std::map<key, std::shared_ptr<question>> pending_;
  std::map<key, time_point> failed_;  // remembered until
  time_point next_expiry_ = time_point::max();
  std::deque<std::shared_ptr<question>> waiting_;  // for a place on the pool
  std::size_t running_ = 0;                        // tasks submitted, bodies not ended
  std::size_t most_running_ = 0;
  std::vector<std::pair<key, ip::macaddr_lite>> news_;  // for the handlers
  bool telling_ = false;
  bool stopping_ = false;
  reg_holder<const ip::addr&, const NET_LUID&, const ip::macaddr_lite&> handlers_;
  std::shared_ptr<tasklib::task_container> tasks_;
  std::shared_ptr<void> neighbour_registration_;
};

}  // namespace vrl::nevo
