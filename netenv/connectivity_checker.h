// Keeps the internet connectivity grade of every local unicast address it
// is given current: one record per source address, a time-ordered schedule
// of re-checks with back-off (15 s after a change to LOCAL_NETWORK, doubling
// up to an hour while a grade below CAPTIVE_PORTAL holds; 60 s for portals
// and INTERNET_NO_DNS, 600 s for INTERNET), a worker thread that checks the
// due addresses in batches through the executor, and a notification thread
// that tells the one registered handler about changed grades.
//
// A caller that needs the grades themselves, not the guesses it began
// with, waits for the checks asked for so far and while it waits
// (await_checks): until each has had its pass and the changes found have
// reached the handler, within a bound of its own and its own cancel.
//
// Each address's grade is written, and a change queued for the handler, as
// soon as the executor tells that address's grade: an address whose check
// does not answer holds back no other one's grade. A pass with no answer
// for an address (its link went away while its check ran) leaves its grade
// as it stood and the address unanswered.
//
// Threads and locks: `lock` (recursive) guards the records, the schedule
// and the queue. The worker releases it while its executor pass runs (the
// executor's early grades take it on the pass's thread);
// `check_connectivity` and `recheck_all` keep it for their whole pass, so
// every other call waits for them. The executor runs one pass at a time:
// a synchronous check or recheck that finds the worker's pass running
// waits for its end (and a check of an address in that pass takes its
// result). Whatever a pass throws, its records end with a grade and go
// back on the schedule. The handler runs on the notification thread
// without `lock` and may call back into the checker.
//
// Time comes from a checker_clock (steady time; the coarse 3-second time of
// requests derives from it), which tests replace. The executor is made by
// the checker's own executor-factory operation, which tests override.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/connectivity.h"
#include "netenv/connectivity_check_executor.h"
#include "netenv/simple_notifier.h"

namespace vrl::nevo {

// The checker's time. `wait_until` waits on `cv` (with `lock` held on entry
// and on return) until notified or until `deadline` of this clock.
class checker_clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~checker_clock() = default;
  virtual time_point now() = 0;
  virtual void wait_until(std::condition_variable_any& cv,
                          std::unique_lock<std::recursive_mutex>& lock, time_point deadline) = 0;
};

// The steady clock of the machine.
std::shared_ptr<checker_clock> steady_checker_clock();

class internet_connectivity_checker_intf {
 public:
  virtual ~internet_connectivity_checker_intf() = default;
  virtual std::shared_ptr<void> register_handler(internet_connectivity_change_handler& handler) = 0;
  virtual std::unique_lock<std::recursive_mutex> start() = 0;
  virtual connectivity_e add_check(const win::GUID& adapter, const ip::addr& source,
                                   connectivity_e initial) = 0;
  virtual connectivity_e check_connectivity(execution::synchronous, const win::GUID& adapter,
                                            const ip::addr& source, connectivity_e prior) = 0;
  virtual connectivity_e check_connectivity(const win::GUID& adapter, const ip::addr& source) = 0;
  virtual void remove_check(const ip::addr& source) = 0;
  virtual void recheck_all() = 0;
  virtual void disable() = 0;
  // Waits until every address known now, and every one whose check is
  // asked for while it waits, has had a pass since its check was last
  // asked for (a pass that failed counts, one with no answer for the
  // address does not) and the changes those passes
  // found have been handed to the handler. An address removed before its
  // check answered, while the wait goes on or before it began, has not
  // answered: it is awaited until it is back and checked (its link may
  // return within the wait). False when `deadline` comes first, when
  // `cancelled` answers true (asked at least every 100 ms) or when the
  // checker stops. Never from the handler.
  virtual bool await_checks(std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& cancelled) = 0;
  // The executor's refusals: the addresses whose check in their last pass
  // was not sent, with why. Any thread.
  virtual check_refusals refusals() = 0;
};

class internet_connectivity_checker : public internet_connectivity_checker_intf,
                                      public internet_connectivity_check_executor::factory,
                                      public log::logging_base {
 public:
  class factory {
   public:
    // Constructed and initialised.
    virtual std::unique_ptr<internet_connectivity_checker_intf> create_connectivity_checker(
        std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);

   protected:
    ~factory() = default;
  };

  // Starts no thread. `clock` null: the machine's steady clock.
  internet_connectivity_checker(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                                std::shared_ptr<checker_clock> clock = nullptr);
  // Disables the executor, then stops and joins both threads; queued
  // notifications are dropped.
  ~internet_connectivity_checker() override;
  internet_connectivity_checker(const internet_connectivity_checker&) = delete;
  internet_connectivity_checker& operator=(const internet_connectivity_checker&) = delete;

  // Makes the executor (through the factory operation) and starts the
  // notification thread. Called once, right after construction.
  void initialize();

  std::shared_ptr<void> register_handler(internet_connectivity_change_handler& handler) override;
  // Starts the worker and returns `lock` held: the worker begins once the
  // caller releases it. Called once.
  std::unique_lock<std::recursive_mutex> start() override;
  connectivity_e add_check(const win::GUID& adapter, const ip::addr& source,
                           connectivity_e initial) override;
  connectivity_e check_connectivity(execution::synchronous, const win::GUID& adapter,
                                    const ip::addr& source, connectivity_e prior) override;
  connectivity_e check_connectivity(const win::GUID& adapter, const ip::addr& source) override;
  void remove_check(const ip::addr& source) override;
  void recheck_all() override;
  void disable() override;
  bool await_checks(std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& cancelled) override;
  check_refusals refusals() override;

  // fe80::/10 and 169.254.1.0 to 169.254.254.255: graded NONE, never checked.
  static bool is_link_local(const ip::addr& source) noexcept;
  // The first re-check interval after a change to `grade`, in seconds.
  static std::int64_t initial_interval(connectivity_e grade) noexcept;

 private:
  using time_point = checker_clock::time_point;
  struct record_internal;
  using record_ptr = std::shared_ptr<record_internal>;
  using schedule_map = std::multimap<time_point, std::weak_ptr<record_internal>>;
  struct by_address {
    using is_transparent = void;
    bool operator()(const record_ptr& a, const record_ptr& b) const noexcept;
    bool operator()(const record_ptr& a, const ip::addr& b) const noexcept;
    bool operator()(const ip::addr& a, const record_ptr& b) const noexcept;
  };
  using lock_type = std::unique_lock<std::recursive_mutex>;

  time_point coarse_now();
  record_ptr find(const ip::addr& source) const;
  // Still the record of its address (not removed, not replaced).
  bool is_current(const record_ptr& record) const;
  // A new record of its address, which is no longer gone.
  void keep_record(const record_ptr& record);
  void unschedule(record_internal& record);
  void schedule_at(const record_ptr& record, time_point due);
  void reschedule(const record_ptr& record, bool changed, time_point t);
  // Checks `list` in one executor pass and writes its grades. With `release`
  // (the worker's pass, run without `lock`) the changes found are queued for
  // the handler too, each as soon as the executor tells its grade.
  std::vector<bool> check_records(const std::vector<record_ptr>& list, lock_type* release);
  void reschedule_pass(const std::vector<record_ptr>& list, const std::vector<bool>& changed);
  void check_notify_and_reschedule(schedule_map::iterator first, schedule_map::iterator last);
  void queue_notification(std::vector<connectivity_check_record> changed);
  void schedule_cut_short(const std::vector<record_ptr>& list);
  // Waits (releasing `held`) while the worker's pass runs; true when it did.
  bool await_worker_pass(lock_type& held, const ip::addr& source);
  void run_checks();
  void notification_thread();

  log::trace_channel* channel_;
  const std::shared_ptr<checker_clock> clock_;
  time_point coarse_time_{};
  simple_notifier<internet_connectivity_change_handler> change_notifier_;
  std::unique_ptr<internet_connectivity_check_executor_intf> executor_;
  std::thread worker_, notifier_thread_;
  std::recursive_mutex lock_;
  std::atomic<bool> stop_notification_{false}, stop_worker_{false};
  bool schedule_changed_ = false;
  bool worker_pass_ = false;  // the worker's pass is in the executor
  // answered_: a pass ended, or queued calls were handed to the handler.
  std::condition_variable_any worker_wakeup_, pending_cleared_, notification_queued_, answered_;
  std::list<std::function<void(internet_connectivity_change_handler*)>> notifications_;
  std::uint64_t queued_calls_ = 0, delivered_calls_ = 0;
  std::set<record_ptr, by_address> records_;
  // Removed before a check of theirs answered, until a record of theirs is
  // made again: awaited by every wait for the checks, whenever it begins.
  std::set<ip::addr> gone_unanswered_;
  schedule_map schedule_;
};

}  // namespace vrl::nevo
