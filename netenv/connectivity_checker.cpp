/*
 * Keeps one record per source address in a set ordered by address, plus a multimap schedule of due
 * times that holds weak pointers back to those records. add_check and check_connectivity place
 * records on the schedule and wake the worker through schedule_changed_ and worker_wakeup_. The
 * worker (run_checks) takes every due entry as one batch, marks those records pending and has
 * check_records grade them through the executor with lock_ released. reschedule then applies the
 * back-off, and changed grades are queued as calls that notification_thread hands to the handler
 * without the lock. await_checks sleeps on answered_ until every awaited address is answered and
 * delivered_calls_ has caught up with queued_calls_. initialize must run before start, because
 * every pass goes through executor_.
 */
#include "netenv/connectivity_checker.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>

#include "netenv/id_text.h"
#include "netenv/thread_procedure_wrapper.h"
#include "netenv/trace_at.h"
#include "platform/thread.h"

namespace vrl::nevo {
namespace {

// Trace sites, one for each trace_at call below that uses it.
constexpr trace_site kAddCheck;
constexpr trace_site kCheckNow;
constexpr trace_site kWaitPending;
constexpr trace_site kWaitPass;
constexpr trace_site kPendingDone;
constexpr trace_site kCheckFailed;
constexpr trace_site kRemoveUnknown;
constexpr trace_site kRemoved;
constexpr trace_site kRecheckAll;
constexpr trace_site kRangeStart;
constexpr trace_site kRangeEmpty;
constexpr trace_site kRangeFailed;
constexpr trace_site kRecordChecked;
constexpr trace_site kRecentlyChecked;
constexpr trace_site kPassFailed;
constexpr trace_site kWorkerStart;
constexpr trace_site kWorkerEnd;
constexpr trace_site kBatchFailed;
constexpr trace_site kNotificationStart;
constexpr trace_site kStopping;

// coarse_now refreshes its cached time only once the clock has moved this far, so requests less
// than 3 s apart get one due time.
constexpr std::chrono::seconds kCoarseStep{3};
// How often a wait for the checks asks its caller's cancel.
constexpr std::chrono::milliseconds kAskCancelEvery{100};
// A record graded more recently than this is only traced as recently checked. It is still sent to
// the executor.
constexpr std::chrono::seconds kRecentCheck{15};
// The back-off ceiling in seconds: 15 doubles to 30, 60, …, 1920, then min(3840, 3600) gives 3600,
// where doubling stops.
constexpr std::int64_t kMaxInterval = 3600;

// The default clock. Its wait may end early on a notify or a spurious wake-up, so run_checks
// re-tests the time in a loop.
class steady_clock_source final : public checker_clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& lock,
                  time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

// Returns a new clock object on each call. The constructor uses it when it is given no clock.
std::shared_ptr<checker_clock> steady_checker_clock() {
  return std::make_shared<steady_clock_source>();
}

// The checker's state for one address. records_ owns it, while schedule entries only point to it
// weakly.
struct internet_connectivity_checker::record_internal {
  connectivity_check_record record;
  // True while the record is in the worker's batch. In that time it has no schedule entry,
  // add_check leaves it alone and check_connectivity waits on pending_cleared_.
  bool pending = false;
  bool answered = false;  // a pass has checked it since its check was last asked for
  // Seconds until the next re-check. add_check, or check_connectivity after its first check, sets
  // it through initial_interval before the record is scheduled.
  std::int64_t interval = 15;
  time_point last_check{};
  // The record's entry in schedule_, if it has one. schedule_at erases it first, so a record never
  // has two entries.
  std::optional<schedule_map::iterator> schedule_position;

  record_internal(const win::GUID& adapter, const ip::addr& source) {
    record.m_connectivity = connectivity_e::NONE;
    record.m_source_ip = source;
    record.m_adapter_name = adapter;
  }
};

// Compares source addresses only, so records_ holds at most one record per address. The mixed
// overloads, together with is_transparent, let find and erase look up by a bare ip::addr.
bool internet_connectivity_checker::by_address::operator()(const record_ptr& a,
                                                           const record_ptr& b) const noexcept {
  return a->record.m_source_ip.compare(b->record.m_source_ip) < 0;
}
bool internet_connectivity_checker::by_address::operator()(const record_ptr& a,
                                                           const ip::addr& b) const noexcept {
  return a->record.m_source_ip.compare(b) < 0;
}
bool internet_connectivity_checker::by_address::operator()(const ip::addr& a,
                                                           const record_ptr& b) const noexcept {
  return a.compare(b->record.m_source_ip) < 0;
}

// The checker returned here already has its executor and notification thread. Starting the worker
// is left to the caller.
std::unique_ptr<internet_connectivity_checker_intf>
internet_connectivity_checker::factory::create_connectivity_checker(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  auto checker = std::make_unique<internet_connectivity_checker>(std::move(logger), channel);
  checker->initialize();
  return checker;
}

// logging_base is a base, so it is built before change_notifier_, which uses logger(). The channel
// reference taken here is released in the destructor.
internet_connectivity_checker::internet_connectivity_checker(std::shared_ptr<log::ILogger> logger,
                                                             log::trace_channel* channel,
                                                             std::shared_ptr<checker_clock> clock)
    : logging_base(std::move(logger), "nevo_trait"),
      channel_(channel),
      clock_(clock ? std::move(clock) : steady_checker_clock()),
      change_notifier_(this->logger(), channel) {
  log::trace_channel_add_ref(channel_);
}

// The stop flags are set under lock_, so a thread that tested them under the lock and is about to
// wait cannot miss the notify that follows.
internet_connectivity_checker::~internet_connectivity_checker() {
  if (executor_) executor_->disable();
  {
    const std::lock_guard guard(lock_);
    stop_notification_.store(true);
    stop_worker_.store(true);
  }
  trace_at(channel_, kStopping, 5, std::string("stopping"));
  if (notifier_thread_.joinable()) {
    notification_queued_.notify_one();
    notifier_thread_.join();
  }
  if (worker_.joinable()) {
    worker_wakeup_.notify_one();
    worker_.join();
  }
  // Both threads have been joined, so nothing else touches these containers. Notifications still
  // queued are dropped unheard.
  schedule_.clear();
  records_.clear();
  notifications_.clear();
  executor_.reset();
  log::trace_channel_release(channel_);
}

void internet_connectivity_checker::initialize() {
  // Made through the executor-factory operation that this class inherits. check_records calls
  // executor_ without a null test.
  executor_ = create_connectivity_check_executor(logger(), channel_);
  // Only the notification thread starts here. The worker waits for start().
  notifier_thread_ = platform::start_thread([this] {
    thread_procedure_wrapper(*this, &internet_connectivity_checker::notification_thread, logger(),
                             channel_);
  });
}

std::shared_ptr<void> internet_connectivity_checker::register_handler(
    internet_connectivity_change_handler& handler) {
  return change_notifier_.register_handler(handler);
}

// The lock is taken before the worker exists, so run_checks blocks on its first lock until the
// caller drops the returned one. Records added in the meantime are all scheduled when the worker
// begins.
std::unique_lock<std::recursive_mutex> internet_connectivity_checker::start() {
  lock_type held(lock_);
  worker_ = platform::start_thread([this] {
    thread_procedure_wrapper(*this, &internet_connectivity_checker::run_checks, logger(), channel_);
  });
  return held;
}

void internet_connectivity_checker::disable() {
  if (executor_) executor_->disable();
}

check_refusals internet_connectivity_checker::refusals() {
  return executor_ ? executor_->refusals() : check_refusals{};
}

bool internet_connectivity_checker::is_link_local(const ip::addr& source) noexcept {
  if (source.family == ip::addr::kIPv4) {
    return source.address[0] == 169 && source.address[1] == 254 && source.address[2] >= 1 &&
           source.address[2] <= 254;
  }
  return source.family == ip::addr::kIPv6 && source.address[0] == 0xfe &&
         (source.address[1] & 0xc0) == 0x80;
}

// For example, LOCAL_NETWORK gives 15, a portal or INTERNET_NO_DNS 60, NONE or DISCONNECTED the
// 3600 ceiling, and every other grade 600.
std::int64_t internet_connectivity_checker::initial_interval(connectivity_e grade) noexcept {
  switch (grade) {
    case connectivity_e::DISCONNECTED:
    case connectivity_e::NONE:
      return 3600;
    case connectivity_e::LOCAL_NETWORK:
      return 15;
    case connectivity_e::INTERNET_NO_DNS:
    case connectivity_e::CAPTIVE_PORTAL:
      return 60;
    default:
      return 600;
  }
}

internet_connectivity_checker::time_point internet_connectivity_checker::coarse_now() {
  const time_point now = clock_->now();
  // coarse_time_ starts at the epoch, so the first call always takes the clock's time.
  if (now - coarse_time_ >= kCoarseStep) coarse_time_ = now;
  return coarse_time_;
}

// find matches by address alone. The pointer test tells a replacement record for the same address
// apart from this one.
bool internet_connectivity_checker::is_current(const record_ptr& record) const {
  const auto found = records_.find(record);
  return found != records_.end() && found->get() == record.get();
}

void internet_connectivity_checker::keep_record(const record_ptr& record) {
  // insert does nothing when the address already has a record, so callers reach this only after
  // find returned null.
  records_.insert(record);
  // Back: awaited as this record from now on.
  gone_unanswered_.erase(record->record.m_source_ip);
}

internet_connectivity_checker::record_ptr internet_connectivity_checker::find(
    const ip::addr& source) const {
  const auto found = records_.find(source);
  return found == records_.end() ? nullptr : *found;
}

void internet_connectivity_checker::unschedule(record_internal& record) {
  if (!record.schedule_position) return;
  schedule_.erase(*record.schedule_position);
  record.schedule_position.reset();
}

void internet_connectivity_checker::schedule_at(const record_ptr& record, time_point due) {
  unschedule(*record);
  // Equal due times keep insertion order: a new entry goes after them.
  record->schedule_position = schedule_.emplace_hint(schedule_.upper_bound(due), due, record);
}

// For example, an answered record with an unchanged grade below CAPTIVE_PORTAL and an interval of
// 15 is rescheduled at 30, then 60. An unanswered record keeps its interval but is still
// rescheduled.
void internet_connectivity_checker::reschedule(const record_ptr& record, bool changed,
                                               time_point t) {
  const connectivity_e grade = record->record.m_connectivity;
  if (!record->answered) {
    // Its pass had no answer for it: the interval stays.
  } else if (changed) {
    record->interval = initial_interval(grade);
  } else if (grade < connectivity_e::CAPTIVE_PORTAL && record->interval != kMaxInterval) {
    record->interval = std::min(record->interval * 2, kMaxInterval);
  }
  schedule_at(record, t + std::chrono::seconds(record->interval));
}

connectivity_e internet_connectivity_checker::add_check(const win::GUID& adapter,
                                                        const ip::addr& source,
                                                        connectivity_e initial) {
  trace_at(channel_, kAddCheck, 5, adapter, source);
  // Link-local addresses get no record and are never awaited.
  if (is_link_local(source)) return connectivity_e::NONE;
  const std::lock_guard guard(lock_);
  record_ptr record = find(source);
  if (!record) {
    record = std::make_shared<record_internal>(adapter, source);
    record->record.m_connectivity = initial;
    record->interval = initial_interval(initial);
    keep_record(record);
  } else if (record->pending) {
    return record->record.m_connectivity;
  }
  // A zero last_check keeps the next check from being traced as recent. answered false makes
  // await_checks wait for the new answer.
  record->last_check = {};
  record->answered = false;
  // The initial grade is ignored for an existing record. Only its check is moved to now.
  schedule_at(record, coarse_now());
  schedule_changed_ = true;
  worker_wakeup_.notify_one();
  return record->record.m_connectivity;
}

connectivity_e internet_connectivity_checker::check_connectivity(const win::GUID& adapter,
                                                                 const ip::addr& source) {
  // The prior grade is ignored by the synchronous overload, so NONE here only fills the slot.
  return check_connectivity(execution::synchronous{}, adapter, source, connectivity_e::NONE);
}

connectivity_e internet_connectivity_checker::check_connectivity(execution::synchronous,
                                                                 const win::GUID& adapter,
                                                                 const ip::addr& source,
                                                                 connectivity_e) {
  trace_at(channel_, kCheckNow, 5, source);
  if (is_link_local(source)) return connectivity_e::NONE;
  // The lock stays held through the executor pass, so every other call waits for this check.
  lock_type held(lock_);
  record_ptr record = find(source);
  if (record && record->pending) {
    trace_at(channel_, kWaitPending, 5, source);
    // The worker's pass will grade this record, so its result is returned instead of starting a
    // second pass.
    pending_cleared_.wait(held, [&] { return !record->pending; });
    trace_at(channel_, kPendingDone, 5, source);
    return record->record.m_connectivity;
  }
  // The records may have changed while the worker's pass ran.
  if (await_worker_pass(held, source)) record = find(source);
  // A record is new either because none existed or because the worker's pass was waited for and
  // the address is now unknown.
  const bool is_new = !record;
  if (is_new) {
    record = std::make_shared<record_internal>(adapter, source);
    keep_record(record);
  }
  try {
    record->last_check = {};
    // With release null, grades are written but nothing is queued, and notification is decided
    // below.
    const bool changed = check_records({record}, nullptr).front();
    // An unchanged existing record keeps its schedule entry and interval.
    if (!is_new && !changed) return record->record.m_connectivity;
    if (!is_new) {
      unschedule(*record);
      // A new record is not announced: no handler has seen a grade for it yet.
      queue_notification({record->record});
    }
    record->interval = initial_interval(record->record.m_connectivity);
    schedule_at(record, coarse_now() + std::chrono::seconds(record->interval));
    schedule_changed_ = true;
    worker_wakeup_.notify_one();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    trace_at(channel_, kCheckFailed, 3, source);
    // Gives the record back an entry at its interval if the failure left it without one.
    schedule_cut_short({record});
  }
  return record->record.m_connectivity;
}

bool internet_connectivity_checker::await_worker_pass(lock_type& held, const ip::addr& source) {
  if (!worker_pass_) return false;
  trace_at(channel_, kWaitPass, 5, source, std::string("waiting for the worker's pass"));
  // pending_cleared_ is notified at the end of each worker pass. source is only traced.
  pending_cleared_.wait(held, [&] { return !worker_pass_; });
  return true;
}

void internet_connectivity_checker::remove_check(const ip::addr& source) {
  const std::lock_guard guard(lock_);
  const record_ptr record = find(source);
  if (!record) {
    trace_at(channel_, kRemoveUnknown, 5, source);
    return;
  }
  // A pending record has no entry to erase. reschedule_pass skips it later through is_current.
  if (!record->pending) unschedule(*record);
  // Its link may come back: a wait that begins before then still awaits it.
  if (!record->answered) gone_unanswered_.insert(source);
  // The schedule's weak pointer expires once any waiting caller drops its copy, and the worker
  // then discards that entry.
  records_.erase(record);
  trace_at(channel_, kRemoved, 5, source);
}

void internet_connectivity_checker::recheck_all() {
  trace_at(channel_, kRecheckAll, 5);
  lock_type held(lock_);
  // Waiting for the pass means no record is pending, so every current record should have an entry
  // to move.
  await_worker_pass(held, ip::addr{});
  const time_point t = coarse_now();
  schedule_map taken;
  taken.swap(schedule_);
  // Entries whose record is gone are dropped here along with the old map.
  for (auto& [due, weak] : taken) {
    if (const record_ptr record = weak.lock()) {
      record->schedule_position.reset();
      record->last_check = {};
      schedule_at(record, t);
    }
  }
  // The whole schedule is checked at once, with the lock held throughout.
  check_notify_and_reschedule(schedule_.begin(), schedule_.end());
}

void internet_connectivity_checker::check_notify_and_reschedule(schedule_map::iterator first,
                                                                schedule_map::iterator last) {
  trace_at(channel_, kRangeStart, 5);
  if (first == last) {
    trace_at(channel_, kRangeEmpty, 5);
    return;
  }
  std::vector<record_ptr> list;
  try {
    // The iterators of expired entries are kept as well, so they are erased with the rest.
    std::vector<schedule_map::iterator> old;
    for (auto it = first; it != last; ++it) {
      if (record_ptr record = it->second.lock()) list.push_back(std::move(record));
      old.push_back(it);
    }
    const std::vector<bool> changed = check_records(list, nullptr);
    // The new intervals count from the end of the check, not from its start.
    const time_point t = clock_->now();
    // The range's entries go first: rescheduling puts each record back once.
    for (const auto it : old) schedule_.erase(it);
    // Their positions name entries just erased. Resetting them stops schedule_at from erasing
    // those entries again.
    for (const record_ptr& record : list) record->schedule_position.reset();
    std::vector<connectivity_check_record> changed_copies;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (changed[i]) changed_copies.push_back(list[i]->record);
      reschedule(list[i], changed[i], t);
    }
    if (!changed_copies.empty()) queue_notification(std::move(changed_copies));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    trace_at(channel_, kRangeFailed, 3);
    schedule_cut_short(list);
  }
}

std::vector<bool> internet_connectivity_checker::check_records(const std::vector<record_ptr>& list,
                                                               lock_type* release) {
  // The vectors are indexed like list. graded stops an early grade and the final loop from writing
  // the same index twice.
  std::vector<bool> changed(list.size(), false), graded(list.size(), false),
      unanswered(list.size(), false);
  // Writes one grade, under `lock` (where every other reader looks); true
  // when it changed.
  const auto take = [&](std::size_t i, connectivity_e result) -> bool {
    // Out-of-range or repeated indexes from the executor are ignored.
    if (i >= list.size() || graded[i]) return false;
    graded[i] = true;
    // No answer (the check's link went away): the grade stands, and the
    // address is still awaited.
    if (result == connectivity_e::DISCONNECTED) return false;
    record_internal& record = *list[i];
    record.last_check = clock_->now();
    changed[i] = result != record.record.m_connectivity;
    record.record.m_connectivity = result;
    record.answered = true;
    answered_.notify_all();
    return changed[i];
  };
  // In the worker's pass a changed grade reaches the handler as soon as its
  // check has ended: a check that has not answered holds back none that has.
  const connectivity_graded early = [&](std::size_t i, connectivity_e result) {
    // The mutex is recursive, so this also works on a thread that already holds lock_, as in the
    // synchronous path.
    const lock_type relock(lock_);
    if (take(i, result) && release != nullptr && is_current(list[i]))
      queue_notification({list[i]->record});
  };
  try {
    std::vector<ip::addr> sources;
    sources.reserve(list.size());
    for (const record_ptr& record : list) {
      const ip::addr& source = record->record.m_source_ip;
      trace_at(channel_, kRecordChecked, 5, source);
      if (record->last_check != time_point{} && clock_->now() - record->last_check < kRecentCheck) {
        trace_at(channel_, kRecentlyChecked, 5, source);
      }
      sources.push_back(source);
    }
    std::vector<connectivity_e> results;
    // Reset so that an exception thrown before the final loop leaves every record counted as
    // answered.
    unanswered.assign(list.size(), false);
    if (release != nullptr) {
      // The worker's pass runs without `lock`; its records are pending.
      release->unlock();
      try {
        executor_->check_internet_connectivity(results, sources, early);
      } catch (...) {
        // The lock is taken back before rethrowing, because every caller expects to hold it on
        // return.
        release->lock();
        throw;
      }
      release->lock();
    } else {
      executor_->check_internet_connectivity(results, sources, early);
    }
    // The grades not told early, in one call.
    std::vector<connectivity_check_record> rest;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Only a DISCONNECTED result that was not graded early leaves the record unanswered.
      unanswered[i] = !graded[i] && results.at(i) == connectivity_e::DISCONNECTED;
      if (take(i, results.at(i)) && release != nullptr && is_current(list[i]))
        rest.push_back(list[i]->record);
    }
    if (!rest.empty()) queue_notification(std::move(rest));
  } catch (const std::exception& e) {
    trace_at(channel_, kPassFailed, 2, e);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Whatever the executor throws, every record of the pass ends with a
    // result: the grade told early, else its grade as it stood.
    trace_at(channel_, kPassFailed, 2, std::string("unknown exception"));
  }
  // `lock` is held again here on every way out of the pass.
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A failed pass counts as answered, so await_checks does not wait for it.
    if (!unanswered[i]) list[i]->answered = true;
  }
  answered_.notify_all();
  return changed;
}

void internet_connectivity_checker::reschedule_pass(const std::vector<record_ptr>& list,
                                                    const std::vector<bool>& changed) {
  const time_point t = clock_->now();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Removed during the pass (a waiting caller may still hold it).
    if (is_current(list[i])) reschedule(list[i], changed[i], t);
  }
}

// Callers hold lock_. The lambda captures copies of the changed records and of every record as
// they stand now, so the handler sees this moment even after the lock is dropped.
void internet_connectivity_checker::queue_notification(
    std::vector<connectivity_check_record> changed) {
  // Counted so that await_checks can wait for delivery of every call queued before its answers.
  ++queued_calls_;
  std::vector<connectivity_check_record> all;
  all.reserve(records_.size());
  for (const record_ptr& record : records_) all.push_back(record->record);
  notifications_.push_back([changed = std::move(changed),
                            all = std::move(all)](internet_connectivity_change_handler* handler) {
    const connectivity_record_refs changed_refs(changed.begin(), changed.end());
    const connectivity_record_refs all_refs(all.begin(), all.end());
    handler->on_connectivity_changed(changed_refs, all_refs);
  });
  notification_queued_.notify_one();
}

// A record whose rescheduling was cut short by a failure is not left without
// an entry (it would never be checked again): it comes back at its interval.
void internet_connectivity_checker::schedule_cut_short(const std::vector<record_ptr>& list) {
  time_point t;
  try {
    // If the clock throws, the last coarse time is used instead.
    t = clock_->now();
  } catch (const std::exception&) {
    t = coarse_time_;
  }
  for (const record_ptr& record : list) {
    // Records that still have an entry, or were removed or replaced, are skipped.
    if (record->schedule_position || !is_current(record)) continue;
    schedule_at(record, t + std::chrono::seconds(record->interval));
    schedule_changed_ = true;
  }
}

void internet_connectivity_checker::run_checks() {
  trace_at(channel_, kWorkerStart, 4);
  lock_type held(lock_);
  // The schedule is rebuilt from records_, and every record that is not pending is due at once.
  schedule_.clear();
  const time_point start = clock_->now();
  for (const record_ptr& record : records_) {
    record->schedule_position.reset();
    if (!record->pending) schedule_at(record, start);
  }
  schedule_changed_ = false;
  while (!stop_worker_.load()) {
    if (schedule_.empty()) {
      worker_wakeup_.wait(held, [&] { return schedule_changed_ || stop_worker_.load(); });
    } else {
      // The loop re-tests after each wake-up, which may be early. A schedule change ends it so the
      // new front entry is looked at.
      while (!schedule_changed_ && !stop_worker_.load() && !schedule_.empty() &&
             clock_->now() < schedule_.begin()->first) {
        clock_->wait_until(worker_wakeup_, held, schedule_.begin()->first);
      }
    }
    // After a change, no batch is taken. The loop comes back around and waits for the new earliest
    // due time.
    if (!schedule_changed_ && !stop_worker_.load() && !schedule_.empty()) {
      const time_point now = clock_->now();
      std::vector<record_ptr> batch;
      try {
        // Every entry due by now is taken together, and entries of expired records are dropped.
        while (!schedule_.empty() && schedule_.begin()->first <= now) {
          const auto entry = schedule_.begin();
          if (record_ptr record = entry->second.lock()) {
            record->schedule_position.reset();
            record->pending = true;
            batch.push_back(std::move(record));
          }
          schedule_.erase(entry);
        }
        worker_pass_ = true;
        const std::vector<bool> changed = check_records(batch, &held);
        reschedule_pass(batch, changed);
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        trace_at(channel_, kBatchFailed, 3);
      }
      worker_pass_ = false;
      // Cleared before cut-short scheduling so that remove_check and add_check treat these records
      // normally again.
      for (const record_ptr& record : batch) record->pending = false;
      schedule_cut_short(batch);
      pending_cleared_.notify_all();
    }
    if (stop_worker_.load()) break;
    // Changes made during the pass are absorbed here. The next wait reads the schedule's front
    // entry in any case.
    schedule_changed_ = false;
  }
  trace_at(channel_, kWorkerEnd, 4);
}

void internet_connectivity_checker::notification_thread() {
  trace_at(channel_, kNotificationStart, 5);
  for (;;) {
    lock_type held(lock_);
    notification_queued_.wait(held,
                              [&] { return stop_notification_.load() || !notifications_.empty(); });
    // Stop is tested before draining, so calls still queued are dropped.
    if (stop_notification_.load()) return;
    auto calls = std::move(notifications_);
    // The moved-from list is left in an unspecified state, so clearing it makes it known to be
    // empty.
    notifications_.clear();
    held.unlock();
    for (const auto& call : calls) {
      change_notifier_.notify(
          [&call](internet_connectivity_change_handler& handler) { call(&handler); });
    }
    held.lock();
    // Counted only after the handler has returned from every call, so await_checks cannot end
    // before delivery.
    delivered_calls_ += calls.size();
    answered_.notify_all();
  }
}

bool internet_connectivity_checker::await_checks(std::chrono::steady_clock::time_point deadline,
                                                 const std::function<bool()>& cancelled) {
  lock_type held(lock_);
  // By address: an address whose link went away before its check answered
  // (before this wait began, too) has not answered, and is awaited under
  // its new record once the link is back.
  std::set<ip::addr> awaited;
  // awaited only grows: an address found unanswered once stays awaited until its current record
  // answers.
  const auto await_unanswered = [&] {
    for (const record_ptr& record : records_) {
      if (!record->answered) awaited.insert(record->record.m_source_ip);
    }
    awaited.insert(gone_unanswered_.begin(), gone_unanswered_.end());
  };
  // False when the wait must end unanswered.
  const auto wait = [&] {
    if (stop_worker_.load() || (cancelled && cancelled())) return false;
    // Wall time from the steady clock, not clock_, because the deadline is a steady_clock time.
    // Each wait lasts at most 100 ms, so cancelled is asked regularly.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    answered_.wait_until(held, std::min(deadline, now + kAskCancelEvery));
    return true;
  };
  // Those asked for while the wait goes on are awaited too.
  const auto all_answered = [&] {
    await_unanswered();
    return std::all_of(awaited.begin(), awaited.end(), [&](const ip::addr& address) {
      const record_ptr record = find(address);
      // A removed address has no record, so it keeps the wait going until a record for it is back
      // and answered.
      return record && record->answered;
    });
  };
  while (!all_answered()) {
    if (!wait()) return false;
  }
  // The calls those passes queued reach the handler in queue order.
  const std::uint64_t queued = queued_calls_;
  while (delivered_calls_ < queued) {
    if (!wait()) return false;
  }
  return true;
}

}  // namespace vrl::nevo
