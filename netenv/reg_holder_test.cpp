/*
 * Checks reg_holder through its tokens: each test registers callbacks, runs passes and compares a
 * Journal of call and on-unregister lines against the expected order. Most tests run on one
 * thread. One uses latches and a sleeping-thread check to pin a cross-thread release against a
 * running pass. Another runs registrations and passes on six threads at once.
 */
#include "netenv/reg_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netenv/testing/thread_state.h"

namespace vrl {
namespace {

// Calls and unregistrations in the order they happened.
class Journal {
 public:
  // Guarded because the threaded tests append from the notifier, releaser and test threads at
  // once.
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns every line so far and leaves the journal empty, so each EXPECT sees only the lines
  // since the previous take.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

using Holder = reg_holder<const std::wstring&>;

// Journals the name on each call and the name plus " gone" when the registration ends; the journal
// is captured by reference, so it must outlive the token.
std::unique_ptr<registration_token> add(Holder& holder, Journal& journal, const std::string& name) {
  return holder.register_impl([&journal, name](const std::wstring&) { journal.add(name); },
                              [&journal, name] { journal.add(name + " gone"); });
}

TEST(RegHolder, NotifiesInRegistrationOrderWithTheArguments) {
  Holder holder;
  Journal journal;
  std::wstring seen;
  auto a = add(holder, journal, "a");
  auto b = holder.register_impl([&](const std::wstring& app) {
    seen = app;
    journal.add("b");
  });
  auto c = add(holder, journal, "c");
  holder.notify(L"Nevo");
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen, L"Nevo");

  // Dropping the unique_ptr destroys the token, whose destructor unregisters, so the second pass
  // skips b.
  b.reset();
  holder.notify(L"x");
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"a", "c"}));
}

TEST(RegHolder, ACallbackReleasingItsOwnTokenEndsAfterItReturns) {
  Holder holder;
  Journal journal;
  std::unique_ptr<registration_token> self;
  self = holder.register_impl(
      [&](const std::wstring&) {
        self->unregister();  // same thread: does not block
        // The pass still holds its own strong reference to the entry, so the on-unregister line
        // comes only after this one.
        journal.add("callback returns");
      },
      [&] { journal.add("gone"); });
  holder.notify(L"");
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"callback returns", "gone"}));
  holder.notify(L"");
  EXPECT_TRUE(journal.take().empty());
}

TEST(RegHolder, ACallbackMayReleaseAnotherTokenOfTheSamePass) {
  Holder holder;
  Journal journal;
  std::unique_ptr<registration_token> second;
  auto first = holder.register_impl([&](const std::wstring&) {
    // The other entry's only strong reference is that token, so its on-unregister runs here and
    // the pass then finds its weak reference expired.
    second.reset();
    journal.add("first");
  });
  second = add(holder, journal, "second");
  holder.notify(L"");
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"second gone", "first"}));
}

TEST(RegHolder, ARegistrationMadeDuringAPassIsFirstCalledByTheNext) {
  Holder holder;
  Journal journal;
  std::unique_ptr<registration_token> late;
  auto first = holder.register_impl([&](const std::wstring&) {
    journal.add("first");
    // register_impl takes only the list lock, which the pass released after its snapshot; the new
    // entry is not in this pass's snapshot.
    if (!late) late = add(holder, journal, "late");
  });
  holder.notify(L"");
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"first"}));
  holder.notify(L"");
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"first", "late"}));
}

TEST(RegHolder, ReleasingTwiceEndsTheRegistrationOnce) {
  Holder holder;
  Journal journal;
  auto token = add(holder, journal, "a");
  token->unregister();
  // notify_lock_ is already null, so this call and the destructor return at once.
  token->unregister();
  token.reset();
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"a gone"}));
}

TEST(RegHolder, ATokenMayOutliveItsHolder) {
  Journal journal;
  auto holder = std::make_unique<Holder>();
  auto token = add(*holder, journal, "a");
  std::shared_ptr<registrator_intf> handed_out = std::move(token);
  holder.reset();
  handed_out->unregister();
  handed_out.reset();
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"a gone"}));
}

TEST(RegHolder, AnEmptyCallbackThrowsBadFunctionCall) {
  reg_holder<> holder;
  auto token = holder.register_impl(nullptr);
  EXPECT_THROW(holder.notify(), std::bad_function_call);
  // The pass released its locks: registering and notifying work again.
  token.reset();
  int calls = 0;
  auto other = holder.register_impl([&] { ++calls; });
  holder.notify();
  EXPECT_EQ(calls, 1);
}

TEST(RegHolder, ATokenReleasedOnAnotherThreadWaitsForTheRunningPass) {
  reg_holder<> holder;
  Journal journal;
  std::latch in_callback(1);
  std::latch release_callback(1);
  auto token = holder.register_impl(
      [&] {
        journal.add("callback starts");
        in_callback.count_down();
        release_callback.wait();
        journal.add("callback returns");
      },
      [&] { journal.add("gone"); });

  std::thread notifier([&] { holder.notify(); });
  in_callback.wait();
  std::atomic<pid_t> releaser_id{0};
  std::thread releaser([&] {
    releaser_id = nevo::testing::kernel_thread_id();
    token->unregister();
    journal.add("unregister returned");
  });
  while (releaser_id == 0) std::this_thread::yield();
  // Makes sure the releaser is blocked on the notification lock before the callback may return, so
  // the journal order shows the wait and not a race.
  ASSERT_TRUE(nevo::testing::wait_until_sleeping(releaser_id));
  release_callback.count_down();
  releaser.join();
  notifier.join();
  // The token held the entry's last strong reference, dropped by unregister once it got the lock,
  // so "gone" runs on the releaser thread before that thread's own line.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"callback starts", "callback returns", "gone",
                                                      "unregister returned"}));
  holder.notify();
  EXPECT_TRUE(journal.take().empty());
}

TEST(RegHolder, StaysConsistentUnderConcurrentUse) {
  reg_holder<int> holder;
  std::atomic<int> calls{0};
  std::atomic<int> gone{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) holder.notify(1);
    });
    threads.emplace_back([&] {
      while (!stop) {
        // Each registration ends at the end of its iteration, when the shared_ptr goes out of
        // scope, while the notifier threads run passes.
        auto token = holder.register_impl([&](int v) { calls += v; }, [&] { ++gone; });
        std::shared_ptr<registrator_intf> shared = std::move(token);
        std::this_thread::yield();
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(gone.load(), 0);
  // Every registration has ended: a last pass calls nobody.
  const int before = calls;
  // All tokens were dropped in the joined threads, so every entry has expired.
  holder.notify(1);
  EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace vrl
