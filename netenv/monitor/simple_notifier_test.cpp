/*
 * Tests simple_notifier with a handler that records the values it is given. One group checks
 * delivery, and how an exception from a handler is logged or traced while the handler stays
 * registered. The other group checks what happens when a registration handle is dropped. A drop
 * replaces nothing if a newer handler took the slot, it waits for a call already running, and it
 * stops calls that would start behind it. Threaded tests use latches to hold a callback in place,
 * and wait_until_sleeping to prove that a thread is blocked rather than just slow.
 */
#include "netenv/monitor/simple_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/capturing_logger.h"
#include "netenv/testing/thread_state.h"
#include "netenv/testing/trace_recorder.h"

namespace vrl::nevo {
namespace {

using vrl::testing::CapturingLogger;

// Keeps every delivered value in order, so the tests can compare the whole sequence at once.
struct ChangeHandler {
  std::vector<int> changes;
  void on_changed(int value) { changes.push_back(value); }
};

using Notifier = simple_notifier<ChangeHandler>;

// The callables the tests report with; their type names appear in the log.
const auto kReport = [](ChangeHandler& h, int value) { h.on_changed(value); };
// One callable throws a standard exception and one throws a non-standard value, covering both of
// the notifier's catch paths.
const auto kThrowStd = [](ChangeHandler&) { throw std::runtime_error("handler broke"); };
const auto kThrowInt = [](ChangeHandler&) { throw 42; };

class SimpleNotifierTest : public ::testing::Test {
 protected:
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  // No trace channel here; only the logger sees exceptions.
  Notifier notifier_{logger_, nullptr};
  ChangeHandler handler_;
};

TEST_F(SimpleNotifierTest, WithoutAHandlerDoesNothingAndLogsNothing) {
  bool called = false;
  notifier_.notify([&](ChangeHandler&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(logger_->records().empty());
}

TEST_F(SimpleNotifierTest, ReachesTheHandlerWithTheArguments) {
  const auto handle = notifier_.register_handler(handler_);
  notifier_.notify(kReport, 1);
  notifier_.notify(kReport, 2);
  EXPECT_EQ(handler_.changes, (std::vector<int>{1, 2}));
}

TEST_F(SimpleNotifierTest, LogsAHandlersExceptionAndKeepsTheHandler) {
  const auto handle = notifier_.register_handler(handler_);
  notifier_.notify(kThrowStd);
  notifier_.notify(kThrowInt);
  notifier_.notify(kReport, 3);
  // The std::exception entry includes its what() text, while the int throw has only the handler's
  // type name. The third notify still arrives, so a throw does not unregister the handler.
  const std::vector<CapturingLogger::record> expected = {
      {log::level::error, "",
       "simple_notifier.notify.exception STL during callback [handler:'" +
           type_name<decltype(kThrowStd)>() + "', executions:handler broke]"},
      {log::level::error, "",
       "simple_notifier.notify.exception during callback [handler:'" +
           type_name<decltype(kThrowInt)>() + "']"},
  };
  EXPECT_EQ(logger_->records(), expected);
  EXPECT_EQ(handler_.changes, (std::vector<int>{3}));
}

TEST_F(SimpleNotifierTest, WritesNothingWhenTheLoggerDoesNotTakeErrors) {
  // With the threshold at fatal, the error-level records are dropped.
  logger_->set_threshold(log::level::fatal);
  const auto handle = notifier_.register_handler(handler_);
  notifier_.notify(kThrowStd);
  EXPECT_TRUE(logger_->records().empty());
}

TEST(SimpleNotifier, TracesAHandlersExceptionsAndHoldsItsChannel) {
  testing::TraceRecorder trace;
  ChangeHandler handler;
  {
    Notifier notifier(std::make_shared<CapturingLogger>(), trace.channel());
    // Two references: the recorder holds one and the notifier the other. After the scope ends,
    // only the recorder's remains.
    EXPECT_EQ(trace.references(), 2u);
    const auto handle = notifier.register_handler(handler);
    notifier.notify(kThrowStd);
    notifier.notify(kThrowInt);
  }
  EXPECT_EQ(trace.references(), 1u);
  using Entry = testing::TraceRecorder::entry;
  const std::vector<Entry> expected = {
      {2, {type_name<decltype(kThrowStd)>(), "handler broke"}},
      {2, {type_name<decltype(kThrowInt)>()}},
  };
  EXPECT_EQ(trace.entries(), expected);
}

// Registering `second` replaced `handler_` before the first notify, so 1 reached only `second`.
// Resetting the older handle then empties the slot even though it holds `second`, so 2 reaches
// nobody.
TEST_F(SimpleNotifierTest, DroppingAnOldHandleClearsANewerHandler) {
  ChangeHandler second;
  auto first_handle = notifier_.register_handler(handler_);
  auto second_handle = notifier_.register_handler(second);
  notifier_.notify(kReport, 1);
  first_handle.reset();
  notifier_.notify(kReport, 2);
  EXPECT_TRUE(handler_.changes.empty());
  EXPECT_EQ(second.changes, (std::vector<int>{1}));
}

TEST(SimpleNotifier, AHandleMayOutliveTheNotifier) {
  ChangeHandler handler;
  auto notifier = std::make_unique<Notifier>(std::make_shared<CapturingLogger>(), nullptr);
  // The handle is type-erased to shared_ptr<void>, and resetting it after the notifier is
  // destroyed is expected to finish without blocking.
  std::shared_ptr<void> handle = notifier->register_handler(handler);
  notifier.reset();
  handle.reset();  // clears a slot nobody reads any more
}

TEST_F(SimpleNotifierTest, TheHandlerMayNotifyAgainAndDropItsRegistrationOnItsThread) {
  std::shared_ptr<void> handle = notifier_.register_handler(handler_);
  // The nested notify on the same thread reaches the handler with 2. Dropping the handle inside
  // the running call returns without waiting for that call, and afterwards 3 and 4 find no
  // handler.
  notifier_.notify([&](ChangeHandler& h) {
    h.on_changed(1);
    notifier_.notify(kReport, 2);
    handle.reset();
    notifier_.notify(kReport, 3);  // no handler any more
  });
  notifier_.notify(kReport, 4);
  EXPECT_EQ(handler_.changes, (std::vector<int>{1, 2}));
}

TEST_F(SimpleNotifierTest, DroppingTheHandleWaitsForARunningCall) {
  std::shared_ptr<void> handle = notifier_.register_handler(handler_);
  // `in_call` tells the main thread the callback has started; `finish_call` keeps it there until
  // the drop is seen blocking.
  std::latch in_call(1), finish_call(1);
  std::thread reporter([&] {
    notifier_.notify([&](ChangeHandler& h) {
      in_call.count_down();
      finish_call.wait();
      h.on_changed(1);
    });
  });
  in_call.wait();
  std::atomic<pid_t> dropper_id{0};
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    dropper_id = testing::kernel_thread_id();
    handle.reset();
    dropped = true;
  });
  while (dropper_id == 0) std::this_thread::yield();
  // The dropper sleeping while `dropped` is still false shows that reset() waits for the running
  // callback.
  ASSERT_TRUE(testing::wait_until_sleeping(dropper_id));
  EXPECT_FALSE(dropped);
  finish_call.count_down();
  dropper.join();
  reporter.join();
  EXPECT_EQ(handler_.changes, (std::vector<int>{1}));
  // After the drop has returned, notify finds no handler, so 2 is not recorded.
  notifier_.notify(kReport, 2);
  EXPECT_EQ(handler_.changes, (std::vector<int>{1}));
}

// A drop that waits for a running call stops every call that would start
// meanwhile: one the running call makes on its own thread, and one another
// thread makes behind it. Neither reaches the handler, and the drop
// returns once the running call has.
TEST_F(SimpleNotifierTest, OnceADropBeganNoFurtherCallStarts) {
  std::shared_ptr<void> handle = notifier_.register_handler(handler_);
  std::latch in_call(1), finish_call(1);
  std::atomic<pid_t> dropper_id{0}, follower_id{0};
  std::thread reporter([&] {
    notifier_.notify([&](ChangeHandler& h) {
      in_call.count_down();
      finish_call.wait();
      h.on_changed(1);
      // This nested notify comes after the drop began, so it is expected not to reach the handler.
      notifier_.notify(kReport, 2);
    });
  });
  in_call.wait();
  std::thread dropper([&] {
    dropper_id = testing::kernel_thread_id();
    handle.reset();
  });
  while (dropper_id == 0) std::this_thread::yield();
  EXPECT_TRUE(testing::wait_until_sleeping(dropper_id));
  std::thread follower([&] {
    follower_id = testing::kernel_thread_id();
    // The follower is expected to block behind the running call, then to find the handler gone
    // once the drop completes.
    notifier_.notify(kReport, 3);
  });
  while (follower_id == 0) std::this_thread::yield();
  EXPECT_TRUE(testing::wait_until_sleeping(follower_id));
  finish_call.count_down();
  reporter.join();
  dropper.join();
  follower.join();
  EXPECT_EQ(handler_.changes, (std::vector<int>{1}));
}

// An owner destroys the notifier as soon as its handle's drop returns; the
// call the drop waited for may still be letting go of the notifier then
// (run under ThreadSanitizer too).
TEST(SimpleNotifier, MayGoAsSoonAsADropThatWaitedForACallReturns) {
  ChangeHandler handler;
  auto notifier = std::make_unique<Notifier>(std::make_shared<CapturingLogger>(), nullptr);
  std::shared_ptr<void> handle = notifier->register_handler(handler);
  std::latch in_call(1), finish_call(1);
  // The reporter keeps a raw pointer, because the owner thread resets the unique_ptr while this
  // call is still inside notify.
  std::thread reporter([&, reporting = notifier.get()] {
    reporting->notify([&](ChangeHandler& h) {
      in_call.count_down();
      finish_call.wait();
      h.on_changed(1);
    });
  });
  in_call.wait();
  std::atomic<pid_t> owner_id{0};
  std::thread owner([&] {
    owner_id = testing::kernel_thread_id();
    handle.reset();
    // The notifier is destroyed right after the drop returns, while the reporter's notify may
    // still be leaving the notifier.
    notifier.reset();
  });
  while (owner_id == 0) std::this_thread::yield();
  EXPECT_TRUE(testing::wait_until_sleeping(owner_id));
  finish_call.count_down();
  owner.join();
  reporter.join();
  EXPECT_EQ(handler.changes, (std::vector<int>{1}));
}

}  // namespace
}  // namespace vrl::nevo
