/*
 * Tests the task library's thread: work given to thread::create runs once start is called, under
 * its name and priority, is listed in thread::ClassData while it runs, and can be waited for with
 * time limits that a platform::manual_clock moves. Other cases cover cancellation before start and
 * between start and entry, the log for a thread stuck before its entry, each answer of wait_any, a
 * thread's cancellation reaching a task run on it, reports of escaping exceptions, and how a
 * refused start is classified in forked children. They also cover thread_ended_state's killed
 * report and cancelling all threads at unload and at exit. HeldBeforeEntry stops a started thread
 * ahead of its entry and Stubborn keeps one busy in its work, so a test can act at exactly those
 * points.
 */
#include "tasks/thread.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "core/testing/notice_recorder.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/win32.h"
#include "tasks/task.h"
#include "tasks/testing/fake_tasks_module.h"
#include "tasks/testing/log_recorder.h"

namespace vrl::tasklib {
namespace {

using testing::LogRecorder;
using vrl::testing::NoticeRecorder;
using shared_handle = wrappers::basic_shared_handle;

// Manual-reset and initially unset: once set it releases every waiter until reset, so a test may
// wait on it after it was set; auto_event releases one wait per set, which lets
// WaitAnyAnswersEachCode step its thread exactly one round per set of `step`.
shared_handle manual_event() { return platform::create_event(true, false); }
shared_handle auto_event() { return platform::create_event(false, false); }
// No time limit: a case whose event is never set hangs instead of failing.
void wait(const shared_handle& event) { platform::wait_one(event, win::INFINITE); }

// The static_cast assumes the ended state is an impl::thread_ended_state and does not check it.
std::int32_t flags_of(thread& t) {
  return static_cast<impl::thread_ended_state&>(*t.ended_state()).flags();
}

// A thread held between its start and its entry until `go` is set.
class HeldBeforeEntry final : public thread {
 public:
  HeldBeforeEntry() : thread("held") {}
  // Set by the thread as it reaches ensure_name, telling the test it is now between its start and
  // its entry.
  shared_handle arrived = manual_event();
  // Set by the test to let the thread go on into thread::ensure_name and then, unless cancelled,
  // execute.
  shared_handle go = manual_event();
  // Counts runs of execute; 0 after the thread has ended shows the work was skipped.
  std::atomic<int> worked{0};

 protected:
  // Runs on the new thread ahead of execute, so blocking here holds the thread in the window that
  // a cancel must treat as not yet entered.
  void ensure_name() override {
    platform::set_event(arrived);
    wait(go);
    thread::ensure_name();
  }
  void execute() override { ++worked; }
};

TEST(Thread, RunsItsWorkNamedAtItsPriorityListedUntilItEndsAndCanBeWaitedForInTime) {
  platform::manual_clock clock;
  const shared_handle go = manual_event();
  std::wstring description;
  int priority = 0;
  std::shared_ptr<thread> listed;
  std::shared_ptr<thread> t;
  t = thread::create("worker", [&] {
    description = platform::get_thread_description();
    priority = platform::get_thread_priority(platform::current_thread_handle());
    listed = thread::ClassData::instance().find(platform::current_thread_id());
    wait(go);
  });
  // Each query made through one base must return the same object seen as the other interface, so
  // either pointer a caller holds reaches the one thread object.
  EXPECT_EQ(query<sleep_ifc_2>(static_cast<cancellation_ifc*>(t.get())),
            static_cast<sleep_ifc_2*>(t.get()));
  EXPECT_EQ(query<sleep_ifc>(static_cast<cancellation_ifc*>(t.get())),
            static_cast<sleep_ifc*>(t.get()));
  EXPECT_EQ(query<cancellation_ifc>(static_cast<sleep_ifc*>(t.get())),
            static_cast<cancellation_ifc*>(t.get()));
  // The work reads its priority back, and it must be the one given here.
  t->start(win::THREAD_PRIORITY_BELOW_NORMAL);

  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = t->wait_for(seconds_to_duration(10)) ? 1 : 0; });
  // Waiting for one timed waiter makes sure the waiter took its deadline before the clock moves,
  // so advancing exactly 10,000 ms reaches it and wait_for returns false while the work is still
  // held by `go`.
  clock.wait_for_timed_waiters(1);
  clock.advance_ms(10'000);
  waiter.join();
  EXPECT_EQ(waited.load(), 0);  // not ended, and left running

  platform::set_event(go);
  EXPECT_TRUE(t->wait_for(duration::infinite()));
  EXPECT_TRUE(t->has_ended());
  EXPECT_EQ(description, L"worker");
  EXPECT_EQ(priority, win::THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(listed, t);
  // Drops the copy the work took from the list, so the check below sees only what the list itself
  // still holds, which after the end is nothing.
  listed.reset();
  EXPECT_EQ(thread::ClassData::instance().find(t->id()), nullptr);
  // 0 is the wait's success code: the native handle is signalled once the thread has ended.
  EXPECT_EQ(platform::wait_one(t->handle(), win::INFINITE), 0u);
}

TEST(Thread, ACancelledThreadThatWasNeverStartedHasEndedButCannotBeWaitedFor) {
  std::atomic<bool> worked{false};
  auto t = thread::create("never", [&] { worked = true; });
  // The first cancel answers false and a second true, so cancel reports whether the thread was
  // cancelled already; cancelling an unstarted thread also marks it ended.
  EXPECT_FALSE(t->cancel());
  EXPECT_TRUE(t->cancel());
  EXPECT_NE(flags_of(*t) & impl::thread_ended_state::ended, 0);
  try {
    // A thread never started has nothing to wait on, so wait_for and has_ended throw
    // thread_not_started even after the cancel.
    t->wait_for(duration::zero());
    FAIL() << "a thread never started cannot be waited for";
  } catch (const thread_not_started& e) {
    EXPECT_STREQ(e.what(), "Thread not started yet.");
  }
  EXPECT_THROW(t->has_ended(), thread_not_started);
  t->start(0);  // too late: it never runs
  // No native thread was made: the handle stays empty and the work never ran.
  EXPECT_FALSE(t->handle());
  EXPECT_FALSE(worked.load());
}

TEST(Thread, ACancellationBetweenStartAndEntrySkipsTheWorkAndEndsOnlyWithTheThread) {
  NoticeRecorder notices;
  LogRecorder log;
  auto t = std::make_shared<HeldBeforeEntry>();
  t->start(0);
  wait(t->arrived);
  // The cancel lands while the thread is held in ensure_name, after start but before execute, and
  // answers false as the first cancel.
  EXPECT_FALSE(t->cancel());
  // Its thread still runs: nothing it uses may go yet.
  EXPECT_FALSE(t->has_ended());
  // Released, the thread sees its cancellation before execute, skips the work and ends, so
  // wait_for returns and worked stays 0.
  platform::set_event(t->go);
  EXPECT_TRUE(t->wait_for(duration::infinite()));
  EXPECT_EQ(t->worked.load(), 0);
  // A skip by cancellation produces neither a notice nor a log line.
  EXPECT_TRUE(notices.taken().empty());
  EXPECT_TRUE(log.taken().empty());
  // The skip unwinds by canceled_exception, kept but reported to nobody.
  EXPECT_THROW(std::rethrow_exception(t->get_exception()), canceled_exception);
}

TEST(Thread, AThreadStuckBeforeItsEntryIsCancelledAfterThirtySecondsButNeverTerminated) {
  platform::manual_clock clock;
  LogRecorder log;
  auto t = std::make_shared<HeldBeforeEntry>();
  t->start(0);
  wait(t->arrived);
  std::atomic<int> waited{-1};
  // The waiter allows a minute, so the 30 s step below reaches the library's own limit for a
  // thread that has not entered its work, not the waiter's.
  std::thread waiter([&] { waited = t->wait_for(seconds_to_duration(60)) ? 1 : 0; });
  clock.wait_for_timed_waiters(1);
  clock.advance_ms(30'000);
  clock.wait_for_timed_waiters(1);  // waits on for the rest of its minute
  // The log line records the cancel and that the thread was not terminated, while the waiter's
  // minute is still running.
  EXPECT_EQ(log.taken(), std::vector<std::string>{
                             "error tasks Thread has not started even after 30s: cancelled, not "
                             "terminated."});
  // The second 30 s completes the waiter's minute, so its wait_for returns false, while a
  // zero-time wait on the handle shows the thread still alive.
  clock.advance_ms(30'000);
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_EQ(platform::wait_one(t->handle(), 0), win::WAIT_TIMEOUT);  // alive

  // Released, the cancelled thread ends without running its work.
  platform::set_event(t->go);
  EXPECT_TRUE(t->wait_for(duration::infinite()));
  EXPECT_EQ(t->worked.load(), 0);
}

TEST(Thread, WaitAnyAnswersEachCode) {
  platform::manual_clock clock;
  const shared_handle a = auto_event();
  const shared_handle b = auto_event();
  const shared_handle step = auto_event();
  std::vector<std::int32_t> results;
  bool slept_cancelled = false;
  bool threw = false;
  std::shared_ptr<thread> t;
  // `t` is assigned before start, so the work can call wait_any and sleep on its own thread
  // object; `results` and the flags are read only after wait_for has seen the end.
  t = thread::create("waiter", [&] {
    const shared_handle both[] = {a, b};
    // Four rounds, each answered a different way: b signalled (index 1 in `both`), a wake, the
    // 1000 ms limit, then cancellation; after each, `step` hands control back to the test.
    for (std::uint32_t limit : {win::INFINITE, win::INFINITE, 1000u, win::INFINITE}) {
      results.push_back(t->wait_any(both, limit));
      platform::set_event(step);
    }
    // Already cancelled, sleep returns true at once instead of sleeping 100 ms, and the
    // cancellable wait below throws canceled_exception.
    slept_cancelled = t->sleep(100);
    try {
      wait_event_cancellable(a, duration::infinite());
    } catch (const canceled_exception&) {
      threw = true;
    }
  });
  t->start(0);
  platform::set_event(b);
  wait(step);
  // wake interrupts the second, infinite wait_any, which answers wait_woken.
  t->wake();
  wait(step);
  // The third round's 1000 ms deadline must be taken before the clock moves, hence the wait for
  // one timed waiter.
  clock.wait_for_timed_waiters(1);
  clock.advance_ms(1000);
  wait(step);
  // The cancel answers the fourth wait_any with wait_cancelled and stays in force for the sleep
  // and wait that follow.
  t->cancel();
  wait(step);
  EXPECT_TRUE(t->wait_for(duration::infinite()));
  EXPECT_EQ(results, (std::vector<std::int32_t>{1, wait_woken, wait_timed_out, wait_cancelled}));
  EXPECT_TRUE(slept_cancelled);
  EXPECT_TRUE(threw);
}

TEST(Thread, ATaskRunByAThreadSeesTheThreadsCancellationAndIsWokenOutOfItsWait) {
  testing::install_fake_tasks_module();
  const shared_handle never = manual_event();
  const shared_handle waiting = manual_event();
  std::atomic<bool> task_saw{false};
  std::atomic<bool> task_unwound{false};
  auto task = detail::make_task("inner", [&] {
    platform::set_event(waiting);
    try {
      // `never` is never set, so only the thread's cancellation ends this wait; the task's
      // cancellation view then reports it, and rethrowing lets run unwind.
      wait_event_cancellable(never, duration::infinite());
    } catch (const canceled_exception&) {
      task_unwound = true;
      task_saw = get_this_task_cancellation()->is_cancelled();
      throw;
    }
    return 0;
  });
  auto t = thread::create("pool worker", [&] { task->run(true); });
  t->start(0);
  wait(waiting);
  t->cancel();  // the thread, not the task
  EXPECT_TRUE(t->wait_for(duration::infinite()));
  EXPECT_TRUE(task_unwound.load());
  EXPECT_TRUE(task_saw.load());
  // The thread's cancellation is seen from inside the task but does not mark the task itself
  // cancelled.
  EXPECT_FALSE(task->is_cancelled());
}

TEST(Thread, AnExceptionLeavingTheWorkIsReportedNamingTheThread) {
  NoticeRecorder notices;
  LogRecorder log;
  auto thrower = thread::create("thrower", [] { throw std::runtime_error("boom"); });
  thrower->start(0);
  EXPECT_TRUE(thrower->wait_for(duration::infinite()));
  // A canceled_exception leaving the work counts as a cancellation, not a failure, so it adds
  // nothing to notices or the log.
  auto cancelled = thread::create("cancelled", [] { throw canceled_exception(); });
  cancelled->start(0);
  EXPECT_TRUE(cancelled->wait_for(duration::infinite()));
  // Both threads are destroyed before the checks, so any report made at destruction would show as
  // an extra line.
  thrower.reset();
  cancelled.reset();  // observed: no second line at destruction
  EXPECT_EQ(notices.taken(), std::vector<std::string>{"Unhandled exception in thread 'thrower'"});
  EXPECT_EQ(log.taken(),
            std::vector<std::string>{"info tasks thread thrower: failed. | Exception: boom"});
}

// A start the system refuses (EAGAIN) is told by what refused it, read as
// it fails: memory under a limit of memory, unless a limit of processes
// and threads that holds the process is near; the limit of processes
// otherwise (89). In a child under each case's limits, as root or as a
// user no other process runs as.
TEST(Thread, ARefusedStartIsToldAsMemoryOnlyUnderALimitOfItWithTheLimitOfProcessesFar) {
  // Each case sets a limit of address space, a limit of processes (finite unless RLIM_INFINITY)
  // and a switch to an unused user, with the code the refused start must give.
  const struct {
    const char* name;
    bool memoryLimit;
    rlim_t tasks;  // RLIMIT_NPROC
    bool asUser;
    int code;
  } cases[] = {
      {"no limit", false, RLIM_INFINITY, false, 89},
      {"a limit of memory", true, RLIM_INFINITY, false, 8},
      {"a limit of memory and of processes, which root is not held to", true, 1, false, 8},
      {"a user at the limit of processes", false, 1, true, 89},
      {"a user at the limit of processes under a limit of memory", true, 1, true, 89},
      {"a user far from the limit of processes under a limit of memory", true, 1000, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits of processes and a change of user need root; elsewhere those cases are skipped with a
    // line on stderr rather than failed.
    if ((c.asUser || c.tasks != RLIM_INFINITY) && ::geteuid() != 0) {
      std::fprintf(stderr, "root case skipped (%s): only root may take another user\n", c.name);
      continue;
    }
    // Limits and user change are made in a forked child so they never hold the test process; the
    // child reports only through its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Finite, and far above what the process uses.
      const rlimit memory{RLIM_INFINITY - 1, RLIM_INFINITY - 1};
      const rlimit tasks{c.tasks, c.tasks};
      // For example, pid 0x1234 gives user 0x7ffe1234.
      const auto user = static_cast<uid_t>(0x7ffe0000u + (::getpid() & 0xffff));
      // Supplementary groups and the group id are dropped before the user id, since after
      // setresuid the child lacks the privilege to change them; any failure exits with 100, which
      // the parent reports as a setup fault.
      if ((c.memoryLimit && ::setrlimit(RLIMIT_AS, &memory) != 0) ||
          (c.tasks != RLIM_INFINITY && ::setrlimit(RLIMIT_NPROC, &tasks) != 0) ||
          (c.asUser && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                        ::setresuid(user, user, user) != 0)))
        ::_exit(100);
      // Starts fail with EAGAIN as injected here, so the code given depends on the limits set
      // above and not on real exhaustion.
      platform::fail_thread_starts_ForTesting(EAGAIN, 1);
      const auto refused = thread::create("refused", [] {});
      try {
        // Codes 8 and 89 pass through as the exit status; 101 marks any other code and 102 a start
        // that succeeded.
        refused->start(0);
      } catch (const thread_start_failed& e) {
        ::_exit(e.code() == 8 || e.code() == 89 ? e.code() : 101);
      }
      ::_exit(102);
    }
    int status = 0;
    // The child must exit normally; a crash or signal fails the case before its code is compared.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "cannot set the child up";
    EXPECT_EQ(WEXITSTATUS(status), c.code) << "101: another code; 102: it started";
  }
}

TEST(ThreadEndedState, AThreadThatEndsWithoutSettingItIsReportedKilledOnce) {
  NoticeRecorder notices;
  impl::thread_ended_state first;
  impl::thread_ended_state second;
  shared_handle handle;
  // The raw thread is joined at once, so the handle refers to a thread that ended without touching
  // either state.
  std::thread raw([&] { handle = platform::current_thread_handle(); });
  raw.join();
  // Both states watch the same ended thread: both waits succeed, the first is marked killed, and
  // only one notice appears in all.
  first.set_running_thread(0, handle);
  second.set_running_thread(0, handle);
  EXPECT_TRUE(first.wait(duration::infinite()));
  EXPECT_TRUE(first.was_killed());
  EXPECT_TRUE(second.wait(duration::infinite()));
  EXPECT_EQ(notices.taken(), std::vector<std::string>{"Thread was killed"});
}

// A registered thread that ignores its cancellation, running its work.
struct Stubborn {
  shared_handle working = manual_event();
  shared_handle release = manual_event();
  // Made after the two events it uses; its work signals `working`, then ignores cancellation and
  // waits only on `release`.
  std::shared_ptr<thread> t = thread::create("stubborn", [this] {
    platform::set_event(working);
    wait(release);
  });
  Stubborn() {
    t->start(0);
    wait(working);  // cancelled before that, it would skip its work and end
  }
  // Releases and joins the thread so it never outlives this object, which its work captured.
  ~Stubborn() {
    platform::set_event(release);
    t->wait_for(duration::infinite());
  }
};

TEST(CancelAtExit, TheBudgetRunsOutOnAThreadThatIgnoresCancellationAndTheCallerIsNotWaitedFor) {
  platform::manual_clock clock;
  Stubborn stubborn;
  std::atomic<int> result{-1};
  // The caller runs the unload cancel on a listed thread of its own, so it is cancelled with the
  // rest but is not among those waited for.
  auto caller = thread::create(
      "caller", [&] { result = detail::cancel_threads_at_unload(seconds_to_duration(5)) ? 1 : 0; });
  caller->start(0);
  clock.wait_for_timed_waiters(1);
  // 5 s exhausts the budget while Stubborn still ignores its cancel, so the call answers false.
  clock.advance_ms(5'000);
  EXPECT_TRUE(caller->wait_for(duration::infinite()));
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(stubborn.t->is_cancelled());
  EXPECT_TRUE(caller->is_cancelled());  // cancelled with the others, never waited for

  // With Stubborn released, an unlimited budget sees every thread end and answers true.
  platform::set_event(stubborn.release);
  EXPECT_TRUE(detail::cancel_threads_at_unload(duration::infinite()));
  EXPECT_TRUE(stubborn.t->has_ended());
}

TEST(CancelAtExit, TheExitActionReportsTheThreadsItHadToLeaveBehind) {
  platform::manual_clock clock;
  NoticeRecorder notices;
  Stubborn stubborn;
  // cancel_all_at_exit blocks waiting for running threads, so it runs on a std::thread while the
  // test moves the manual clock past its 30 s.
  std::thread exiting([] { thread::ClassData::cancel_all_at_exit(); });
  clock.wait_for_timed_waiters(1);
  clock.advance_ms(30'000);
  exiting.join();
  // The notice names the thread still running when that wait ran out.
  EXPECT_EQ(notices.taken(), std::vector<std::string>{"Threads still running at exit: stubborn"});
}

}  // namespace
}  // namespace vrl::tasklib
