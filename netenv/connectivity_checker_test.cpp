#include "netenv/connectivity_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netenv/testing/manual_clock.h"
#include "netenv/testing/trace_recorder.h"
#include "netenv/testing/watchdog.h"

namespace vrl::nevo {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
constexpr auto kNone = connectivity_e::NONE;
constexpr auto kLocal = connectivity_e::LOCAL_NETWORK;
constexpr auto kPortal = connectivity_e::CAPTIVE_PORTAL;
constexpr auto kInternet = connectivity_e::INTERNET;

ip::addr a(const char* text) { return ip::addr::from_string(text); }
const win::GUID kAdapter{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// What the scripted executor answers, shared with the test.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<ip::addr, connectivity_e> grades;  // unknown addresses: LOCAL_NETWORK
  std::vector<std::vector<ip::addr>> passes;
  bool gate_closed = false;  // passes wait here while it is closed
  // With the gate closed, these sources are told at once, before the pass
  // waits there for the others.
  std::set<ip::addr> answer_first;
  bool in_pass = false;
  bool disabled = false;
  int inside = 0, most_inside = 0;  // passes in the executor now, and at most
  int waits_for_pass = 0;           // calls seen waiting for the worker's pass
  std::function<void()> during_pass;

  void set(const ip::addr& source, connectivity_e grade) {
    const std::lock_guard guard(mutex);
    grades[source] = grade;
  }
  void open_gate() {
    const std::lock_guard guard(mutex);
    gate_closed = false;
    changed.notify_all();
  }
  void await_in_pass() {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return in_pass; });
  }
  // Waits up to a minute until `count` passes have reached the executor.
  bool await_passes(std::size_t count) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, std::chrono::minutes(1), [&] { return passes.size() >= count; });
  }
  std::size_t pass_count() {
    const std::lock_guard guard(mutex);
    return passes.size();
  }
};

class ScriptedExecutor final : public internet_connectivity_check_executor_intf {
 public:
  explicit ScriptedExecutor(Script& script) : script_(script) {}
  std::vector<connectivity_e>& check_internet_connectivity(
      std::vector<connectivity_e>& results, const std::vector<ip::addr>& sources,
      const connectivity_graded& graded) override {
    std::unique_lock guard(script_.mutex);
    // Counted before any grade is told: a test that hears one counts it.
    script_.passes.push_back(sources);
    if (script_.gate_closed) {
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (script_.answer_first.count(sources[i]) == 0) continue;
        const auto found = script_.grades.find(sources[i]);
        const connectivity_e grade = found == script_.grades.end() ? kLocal : found->second;
        guard.unlock();
        graded(i, grade);
        guard.lock();
      }
    }
    script_.most_inside = std::max(script_.most_inside, ++script_.inside);
    script_.in_pass = true;
    script_.changed.notify_all();
    script_.changed.wait(guard, [&] { return !script_.gate_closed; });
    script_.in_pass = false;
    --script_.inside;
    if (script_.during_pass) script_.during_pass();
    if (script_.disabled) throw connectivity_check_disabled();
    results.clear();
    for (const ip::addr& source : sources) {
      const auto found = script_.grades.find(source);
      results.push_back(found == script_.grades.end() ? kLocal : found->second);
    }
    // Unguarded, as the real executor's resolver and its address cache:
    // two passes at once are a data race.
    guard.unlock();
    last_sources_ = sources;
    return results;
  }
  void disable() override {
    const std::lock_guard guard(script_.mutex);
    script_.disabled = true;
  }
  check_refusals refusals() const override { return {}; }

 private:
  Script& script_;
  std::vector<ip::addr> last_sources_;
};

class ScriptedChecker final : public internet_connectivity_checker {
 public:
  ScriptedChecker(Script& script, std::shared_ptr<checker_clock> clock,
                  log::trace_channel* channel = nullptr)
      : internet_connectivity_checker(nullptr, channel, std::move(clock)), script_(script) {}
  std::unique_ptr<internet_connectivity_check_executor_intf> create_connectivity_check_executor(
      std::shared_ptr<log::ILogger>, log::trace_channel*) override {
    return std::make_unique<ScriptedExecutor>(script_);
  }

 private:
  Script& script_;
};

// Keeps every call; a closed gate holds the first call until opened.
class Handler final : public internet_connectivity_change_handler {
 public:
  struct call {
    std::vector<connectivity_check_record> changed, records;
  };
  void on_connectivity_changed(const connectivity_record_refs& changed,
                               const connectivity_record_refs& records) override {
    std::unique_lock guard(mutex_);
    calls_.push_back({{changed.begin(), changed.end()}, {records.begin(), records.end()}});
    arrived_.notify_all();
    arrived_.wait(guard, [&] { return !hold_; });
  }
  call await_call(std::size_t n) {
    std::unique_lock guard(mutex_);
    arrived_.wait(guard, [&] { return calls_.size() >= n; });
    return calls_[n - 1];
  }
  std::size_t count() {
    const std::lock_guard guard(mutex_);
    return calls_.size();
  }
  void hold(bool on) {
    const std::lock_guard guard(mutex_);
    hold_ = on;
    arrived_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<call> calls_;
  bool hold_ = false;
};

class CheckerTest : public ::testing::Test {
 protected:
  void make(log::trace_channel* channel = nullptr) {
    checker_ = std::make_unique<ScriptedChecker>(script_, clock_, channel);
    checker_->initialize();
    registration_ = checker_->register_handler(handler_);
  }
  void start() { checker_->start().unlock(); }
  // The worker's next due time, relative to the start.
  std::chrono::seconds next_due() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->await_sleep() -
                                                            ManualClock::kStart);
  }
  void advance_to(std::chrono::seconds since_start) {
    clock_->advance_to(ManualClock::kStart + since_start);
  }

  // Runs `call` on another thread while the worker's pass is held in the
  // executor, with another record due: the call must wait for that pass
  // rather than run one beside it (the executor's resolver and address
  // cache are not shared safely).
  void expect_waits_for_the_workers_pass(const std::function<void()>& call) {
    trace_.on_entry([&](const nevo::testing::TraceRecorder::entry& e) {
      for (const std::string& text : e.texts) {
        if (text != "waiting for the worker's pass") continue;
        const std::lock_guard guard(script_.mutex);
        ++script_.waits_for_pass;
        script_.changed.notify_all();
      }
    });
    make(trace_.channel());
    script_.gate_closed = true;
    checker_->add_check(kAdapter, a("10.0.0.5"), kLocal);
    start();
    script_.await_in_pass();
    checker_->add_check(kAdapter, a("10.0.0.7"), kLocal);  // due, not in the pass
    std::thread caller(call);
    {
      std::unique_lock guard(script_.mutex);
      EXPECT_TRUE(script_.changed.wait_for(
          guard, 10s, [&] { return script_.waits_for_pass > 0 || script_.most_inside > 1; }));
    }
    script_.open_gate();
    caller.join();
    EXPECT_EQ(script_.most_inside, 1);
  }
  // The passes after the first that checked `source`.
  int later_passes_of(const ip::addr& source) {
    const std::lock_guard guard(script_.mutex);
    return static_cast<int>(std::count_if(
        script_.passes.begin() + 1, script_.passes.end(), [&](const std::vector<ip::addr>& pass) {
          return std::find(pass.begin(), pass.end(), source) != pass.end();
        }));
  }

  nevo::testing::TraceRecorder trace_;  // outlives the checker, which uses it
  Script script_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Handler handler_;
  std::unique_ptr<ScriptedChecker> checker_;
  std::shared_ptr<void> registration_;
};

TEST_F(CheckerTest, LinkLocalSourcesAreNoneWithoutACheckAndOthersAreChecked) {
  make();
  for (const char* link_local : {"169.254.1.1", "169.254.254.9", "fe80::1", "febf::1"}) {
    SCOPED_TRACE(link_local);
    EXPECT_EQ(checker_->add_check(kAdapter, a(link_local), kLocal), kNone);
    EXPECT_EQ(checker_->check_connectivity(kAdapter, a(link_local)), kNone);
  }
  EXPECT_EQ(script_.pass_count(), 0u);
  for (const char* checked :
       {"169.254.0.5", "169.254.255.1", "fec0::1", "fe7f::1", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(checked);
    script_.set(a(checked), kInternet);
    EXPECT_EQ(checker_->check_connectivity(kAdapter, a(checked)), kInternet);
  }
  EXPECT_EQ(script_.pass_count(), 6u);
  EXPECT_EQ(handler_.count(), 0u);  // new records notify nobody
}

TEST_F(CheckerTest, IntervalsBackOffWhileAGradeHoldsAndRestartOnAChange) {
  make();
  const ip::addr source = a("10.0.0.5");
  script_.set(source, kLocal);
  EXPECT_EQ(checker_->add_check(kAdapter, source, kLocal), kLocal);
  start();
  // Checked at once; a new LOCAL_NETWORK record starts its back-off at 30 s.
  // Each step: the wait the worker sleeps for, then the grade its pass finds.
  struct step {
    int seconds;
    connectivity_e found;
  };
  const step steps[] = {{30, kLocal},      {60, kLocal},     {120, kLocal},  {240, kLocal},
                        {480, kLocal},     {960, kLocal},    {1920, kLocal}, {3600, kLocal},
                        {3600, kInternet}, {600, kInternet}, {600, kPortal}, {60, kPortal},
                        {60, kLocal},      {15, kLocal},     {30, kLocal},   {60, kLocal}};
  std::chrono::seconds t{0};
  for (const step& s : steps) {
    const std::chrono::seconds due = next_due();
    EXPECT_EQ((due - t).count(), s.seconds) << "at " << t.count();
    t = due;
    script_.set(source, s.found);
    advance_to(t);
  }
  std::size_t calls = 0;
  for (const connectivity_e grade : {kInternet, kPortal, kLocal}) {
    const Handler::call call = handler_.await_call(++calls);
    ASSERT_EQ(call.changed.size(), 1u);
    EXPECT_EQ(call.changed[0].m_connectivity, grade);
    EXPECT_EQ(call.changed[0].m_adapter_name, kAdapter);
  }
}

TEST_F(CheckerTest, AddingAKnownAddressMovesItsCheckToNow) {
  make();
  script_.set(a("10.0.0.5"), kInternet);
  checker_->add_check(kAdapter, a("10.0.0.5"), kLocal);
  start();
  EXPECT_EQ(next_due().count(), 600);
  handler_.await_call(1);
  advance_to(100s);
  EXPECT_EQ(checker_->add_check(kAdapter, a("10.0.0.5"), kLocal), kInternet);
  // The worker's pass, after which it sleeps: the sleep seen before it may
  // still be the one the add woke it from.
  ASSERT_TRUE(script_.await_passes(2));
  // Checked at 100 s (the coarse time of the request), then 600 s later.
  EXPECT_EQ(next_due().count(), 700);
  EXPECT_EQ(script_.pass_count(), 2u);
}

TEST_F(CheckerTest, ARecordRemovedDuringAPassIsDroppedSilently) {
  make();
  const ip::addr removed = a("10.0.0.5"), kept = a("10.0.0.6");
  script_.gate_closed = true;
  checker_->add_check(kAdapter, removed, kLocal);
  start();
  script_.await_in_pass();
  // While it is pending a second add only answers its grade.
  EXPECT_EQ(checker_->add_check(kAdapter, removed, kLocal), kLocal);
  checker_->remove_check(removed);
  script_.set(removed, kInternet);
  script_.open_gate();
  // A later change of another address is the next notification: none came
  // for the removed one, and it is gone from the records.
  checker_->add_check(kAdapter, kept, kLocal);
  script_.set(kept, kPortal);
  EXPECT_EQ(checker_->check_connectivity(kAdapter, kept), kPortal);
  const Handler::call call = handler_.await_call(1);
  ASSERT_EQ(call.changed.size(), 1u);
  EXPECT_EQ(call.changed[0].m_source_ip, kept);
  ASSERT_EQ(call.records.size(), 1u);
  EXPECT_EQ(call.records[0].m_source_ip, kept);
}

TEST_F(CheckerTest, ASynchronousCheckOfAKnownAddressNotifiesItsChangeOnly) {
  make();
  checker_->add_check(kAdapter, a("10.0.0.5"), kLocal);
  checker_->add_check(kAdapter, a("10.0.0.1"), kLocal);
  script_.set(a("10.0.0.5"), kInternet);
  EXPECT_EQ(checker_->check_connectivity(kAdapter, a("10.0.0.5")), kInternet);
  const Handler::call call = handler_.await_call(1);
  ASSERT_EQ(call.changed.size(), 1u);
  EXPECT_EQ(call.changed[0].m_source_ip, a("10.0.0.5"));
  ASSERT_EQ(call.records.size(), 2u);  // in address order
  EXPECT_EQ(call.records[0].m_source_ip, a("10.0.0.1"));
  EXPECT_EQ(call.records[1].m_source_ip, a("10.0.0.5"));
}

TEST_F(CheckerTest, RecheckAllChecksEveryScheduledRecordInOnePass) {
  make();
  checker_->recheck_all();
  EXPECT_EQ(script_.pass_count(), 0u);
  checker_->add_check(kAdapter, a("10.0.0.5"), kLocal);
  checker_->add_check(kAdapter, a("fd00::5"), kLocal);
  script_.set(a("fd00::5"), kInternet);
  checker_->recheck_all();
  ASSERT_EQ(script_.pass_count(), 1u);
  EXPECT_EQ(script_.passes[0].size(), 2u);
  const Handler::call call = handler_.await_call(1);
  ASSERT_EQ(call.changed.size(), 1u);
  EXPECT_EQ(call.changed[0].m_source_ip, a("fd00::5"));
}

TEST_F(CheckerTest, ASynchronousCheckWaitsForTheWorkersPassAndThenRunsItsOwn) {
  script_.set(a("10.0.0.6"), kInternet);
  connectivity_e grade = kNone;
  expect_waits_for_the_workers_pass(
      [&] { grade = checker_->check_connectivity(kAdapter, a("10.0.0.6")); });
  EXPECT_EQ(grade, kInternet);
  EXPECT_EQ(later_passes_of(a("10.0.0.6")), 1);
}

TEST_F(CheckerTest, RecheckAllWaitsForTheWorkersPassAndThenRunsItsOwn) {
  expect_waits_for_the_workers_pass([&] { checker_->recheck_all(); });
  // The record of the worker's pass too, once that pass has ended.
  EXPECT_EQ(later_passes_of(a("10.0.0.5")), 1);
}

// An executor that throws something other than a std::exception: the
// worker's records are not left pending (a check of one would wait for
// ever), keep their grade and come back at their interval.
TEST_F(CheckerTest, AnyExceptionOfAPassLeavesItsRecordsWithAResult) {
  const nevo::testing::Watchdog watchdog("check after a failed pass", 30s);
  make();
  const ip::addr source = a("10.0.0.5");
  bool thrown = false;
  script_.during_pass = [&] {
    if (std::exchange(thrown, true)) return;
    throw 42;
  };
  checker_->add_check(kAdapter, source, kLocal);
  start();
  EXPECT_EQ(next_due().count(), 30);  // an unchanged LOCAL_NETWORK backs off
  script_.set(source, kInternet);
  EXPECT_EQ(checker_->check_connectivity(kAdapter, source), kInternet);
  EXPECT_TRUE(thrown);
}

TEST_F(CheckerTest, DisabledPassesChangeNoGradeAndBackOffToAnHour) {
  make();
  const ip::addr source = a("10.0.0.5");
  checker_->add_check(kAdapter, source, kLocal);
  checker_->disable();
  script_.set(source, kInternet);  // never reported: every pass fails
  start();
  std::chrono::seconds t{0};
  for (const int step : {30, 60, 120, 240, 480, 960, 1920, 3600}) {
    const std::chrono::seconds due = next_due();
    EXPECT_EQ((due - t).count(), step);
    t = due;
    advance_to(t);
  }
  EXPECT_EQ(next_due().count() - t.count(), 3600);
  EXPECT_EQ(checker_->check_connectivity(kAdapter, source), kLocal);
  EXPECT_EQ(handler_.count(), 0u);
}

TEST_F(CheckerTest, ARecordWhoseReschedulingWasCutShortIsCheckedAgain) {
  make();
  const ip::addr source = a("10.0.0.5");
  checker_->add_check(kAdapter, source, kLocal);
  // In the first pass: the reading after the grades' one throws, in the
  // middle of rescheduling.
  script_.during_pass = [&] {
    clock_->fail_reading_after(1);
    script_.during_pass = nullptr;
  };
  start();
  // Back at its interval (15 s) rather than never.
  EXPECT_EQ(next_due().count(), 15);
  advance_to(15s);
  EXPECT_EQ(next_due().count(), 45);
  EXPECT_EQ(script_.pass_count(), 2u);
}

TEST_F(CheckerTest, CallsStillQueuedAtDestructionAreDropped) {
  nevo::testing::TraceRecorder trace;
  // Once the checker has told its threads to stop, the handler may return.
  trace.on_entry([&](const nevo::testing::TraceRecorder::entry& e) {
    for (const std::string& text : e.texts) {
      if (text == "stopping") handler_.hold(false);
    }
  });
  make(trace.channel());
  handler_.hold(true);
  checker_->add_check(kAdapter, a("10.0.0.5"), kLocal);
  script_.set(a("10.0.0.5"), kInternet);
  checker_->check_connectivity(kAdapter, a("10.0.0.5"));
  handler_.await_call(1);  // held in the handler
  script_.set(a("10.0.0.5"), kPortal);
  checker_->check_connectivity(kAdapter, a("10.0.0.5"));
  script_.set(a("10.0.0.5"), kLocal);
  checker_->check_connectivity(kAdapter, a("10.0.0.5"));
  checker_.reset();
  EXPECT_EQ(handler_.count(), 1u);
}

TEST_F(CheckerTest, AddsDuringStartWaitForTheCallersLock) {
  make();
  script_.set(a("10.0.0.5"), kInternet);
  {
    auto held = checker_->start();
    // The worker cannot begin yet; the same thread may still add.
    EXPECT_EQ(checker_->add_check(kAdapter, a("10.0.0.5"), kLocal), kLocal);
    EXPECT_EQ(script_.pass_count(), 0u);
  }
  EXPECT_EQ(handler_.await_call(1).changed[0].m_connectivity, kInternet);
}

// A caller that needs the checks' grades waits for the checks asked for so
// far: its wait ends once each has had its pass (a failed pass too) and the
// changes found have been handed to the handler, not before.
TEST_F(CheckerTest, AWaitForTheChecksEndsOnceTheirChangesHaveReachedTheHandler) {
  const nevo::testing::Watchdog watchdog("wait for the checks", 60s);
  make();
  const auto far = std::chrono::steady_clock::now() + 1h;
  script_.set(a("10.0.0.5"), kInternet);  // a change
  script_.set(a("10.0.0.6"), kLocal);     // none
  checker_->add_check(kAdapter, a("10.0.0.5"), kLocal);
  checker_->add_check(kAdapter, a("10.0.0.6"), kLocal);
  handler_.hold(true);
  start();
  std::atomic<bool> returned{false};
  bool answered = false;
  std::thread waiting([&] {
    answered = checker_->await_checks(far, {});
    returned = true;
  });
  // The pass has ended and its change is in the handler, which holds it:
  // the wait goes on until the handler has it.
  EXPECT_EQ(handler_.await_call(1).changed.size(), 1u);
  EXPECT_FALSE(returned);
  handler_.hold(false);
  waiting.join();
  EXPECT_TRUE(answered);

  // A pass that fails answers its records as they stand.
  {
    const std::lock_guard guard(script_.mutex);
    script_.during_pass = [] { throw 42; };
  }
  checker_->add_check(kAdapter, a("10.0.0.7"), kLocal);
  EXPECT_TRUE(checker_->await_checks(far, {}));
  EXPECT_EQ(handler_.count(), 1u);
}

// One pass checks two addresses; one check answers at once, the other not
// until the test lets it. The answered grade reaches the handler (and a wait
// for it alone would end) while the other check still runs.
TEST_F(CheckerTest, AnAnsweredCheckReachesTheHandlerWhileAnotherOfItsPassHasNotAnswered) {
  const nevo::testing::Watchdog watchdog("the answered grade", 60s);
  make();
  const ip::addr answered = a("10.0.0.5"), silent = a("10.0.0.6");
  script_.set(answered, kInternet);
  script_.set(silent, kPortal);
  script_.answer_first = {answered};
  script_.gate_closed = true;
  checker_->add_check(kAdapter, answered, kLocal);
  checker_->add_check(kAdapter, silent, kLocal);
  start();
  const Handler::call first = handler_.await_call(1);
  ASSERT_EQ(first.changed.size(), 1u);
  EXPECT_EQ(first.changed[0].m_source_ip, answered);
  EXPECT_EQ(first.changed[0].m_connectivity, kInternet);
  ASSERT_EQ(first.records.size(), 2u);
  EXPECT_EQ(first.records[1].m_connectivity, kLocal);  // still the inferred grade
  EXPECT_EQ(script_.pass_count(), 1u);
  // The grade is told before the pass waits for the other check, which
  // cannot answer while the gate is closed.
  script_.await_in_pass();
  EXPECT_FALSE(checker_->await_checks(std::chrono::steady_clock::now() + 50ms, {}));
  script_.open_gate();
  const Handler::call second = handler_.await_call(2);
  ASSERT_EQ(second.changed.size(), 1u);
  EXPECT_EQ(second.changed[0].m_source_ip, silent);
  EXPECT_EQ(second.changed[0].m_connectivity, kPortal);
  EXPECT_TRUE(checker_->await_checks(std::chrono::steady_clock::now() + 1h, {}));
  EXPECT_EQ(handler_.count(), 2u);
}

TEST_F(CheckerTest, AWaitForTheChecksEndsUnansweredAtItsBoundOrOnItsCancel) {
  const nevo::testing::Watchdog watchdog("wait for the checks", 60s);
  make();
  script_.gate_closed = true;
  checker_->add_check(kAdapter, a("10.0.0.5"), kLocal);
  start();
  script_.await_in_pass();
  EXPECT_FALSE(checker_->await_checks(std::chrono::steady_clock::now() + 50ms, {}));
  // The cancel is asked again and again while the pass goes on.
  int asked = 0;
  EXPECT_FALSE(
      checker_->await_checks(std::chrono::steady_clock::now() + 1h, [&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  script_.open_gate();
  EXPECT_TRUE(checker_->await_checks(std::chrono::steady_clock::now() + 1h, {}));
  // A check asked for again is awaited again.
  {
    const std::lock_guard guard(script_.mutex);
    script_.gate_closed = true;
  }
  checker_->add_check(kAdapter, a("10.0.0.5"), kLocal);
  EXPECT_FALSE(checker_->await_checks(std::chrono::steady_clock::now() + 50ms, {}));
  script_.open_gate();
}

// The address's link goes away (its record is removed while its check
// still runs), comes back (a new record) and its new check answers; it goes
// away while the wait for the checks goes on, or before the wait begins
// (the waiting thread came late). The address has not answered while it
// was away: the wait ends only once its new check has.
class CheckerAwayTest : public CheckerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CheckerAwayTest, AWaitForTheChecksAwaitsAnAddressThatWentAwayUntilItIsBackAndChecked) {
  const bool goneBeforeTheWait = GetParam();
  const nevo::testing::Watchdog watchdog("wait for the checks", 60s);
  make();
  const ip::addr address = a("10.0.0.5");
  script_.set(address, kInternet);
  script_.gate_closed = true;
  checker_->add_check(kAdapter, address, kLocal);
  start();
  script_.await_in_pass();
  if (goneBeforeTheWait) checker_->remove_check(address);
  // The wait asks its cancel on its own thread between its looks: the
  // steps of the link are taken there, one a time.
  int asked = 0;
  const bool answered = checker_->await_checks(std::chrono::steady_clock::now() + 1h, [&] {
    switch (++asked) {
      case 1:
        if (!goneBeforeTheWait) checker_->remove_check(address);
        break;
      case 3:
        checker_->add_check(kAdapter, address, kLocal);
        break;
      case 4:
        script_.open_gate();
        break;
    }
    return false;
  });
  script_.open_gate();  // whenever the wait ended: the pass must end
  EXPECT_TRUE(answered);
  EXPECT_GE(asked, 4) << "the wait ended while the address was away";
  EXPECT_EQ(later_passes_of(address), 1);
  // Back and answered: its going away again holds no later wait.
  checker_->remove_check(address);
  EXPECT_TRUE(checker_->await_checks(std::chrono::steady_clock::now() + 50ms, {}));
}

INSTANTIATE_TEST_SUITE_P(WhileOrBeforeTheWait, CheckerAwayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "GoneBeforeTheWait" : "GoneWhileItWaits";
                         });

// A pass with no answer for an address (the executor's DISCONNECTED: its
// check's link went away while it ran): the grade stands, nobody is told,
// a wait for the checks does not count the pass, and the next check comes
// at the same interval (an answer that kept LOCAL_NETWORK would double it
// to 30 s). The next pass that answers counts.
TEST_F(CheckerTest, APassWithNoAnswerForAnAddressLeavesItsGradeAndTheAddressAwaited) {
  const nevo::testing::Watchdog watchdog("the unanswered address", 60s);
  make();
  const ip::addr source = a("10.0.0.5");
  script_.set(source, connectivity_e::DISCONNECTED);
  checker_->add_check(kAdapter, source, kLocal);
  start();
  const std::chrono::seconds due = next_due();
  EXPECT_EQ(due.count(), 15);
  EXPECT_EQ(script_.pass_count(), 1u);
  EXPECT_FALSE(checker_->await_checks(std::chrono::steady_clock::now() + 50ms, {}));
  EXPECT_EQ(handler_.count(), 0u);
  script_.set(source, kInternet);
  advance_to(due);
  const Handler::call call = handler_.await_call(1);
  ASSERT_EQ(call.changed.size(), 1u);
  EXPECT_EQ(call.changed[0].m_connectivity, kInternet);
  EXPECT_TRUE(checker_->await_checks(std::chrono::steady_clock::now() + 1h, {}));
}

}  // namespace
}  // namespace vrl::nevo
