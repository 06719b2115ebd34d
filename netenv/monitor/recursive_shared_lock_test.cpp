/*
 * Tests the recursive lock's ordering by blocking helper threads and reading back, from a Journal,
 * which event came first. Runner publishes its kernel thread id so that blocked() can use
 * wait_until_sleeping to know the thread is parked before the test goes on.
 * free_for_another_writer probes from a new thread that holds nothing, and it uses try_lock so the
 * probe never blocks. Other tests cover try_lock, refused releases, find_locked and locked_ptr,
 * and a short stress run of nested readers and writers.
 */
#include "netenv/monitor/recursive_shared_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "netenv/monitor/locked_ptr.h"
#include "netenv/testing/thread_state.h"

namespace vrl::nevo {
namespace {

using testing::kernel_thread_id;
using testing::wait_until_sleeping;

// Whether a thread that holds nothing could take the writer lock now.
bool free_for_another_writer(recursive_shared_lock& lock) {
  bool taken = false;
  // A separate thread is needed, because try_lock on a thread that already writes would succeed by
  // re-entry.
  std::thread([&] {
    taken = lock.try_lock();
    if (taken) lock.unlock();
  }).join();
  return taken;
}

// A thread that runs `body` and tells its kernel id.
class Runner {
 public:
  template <typename Body>
  explicit Runner(Body body)
      : thread_([this, body] {
          // Published before body runs, so a non-zero id means the thread has started.
          id_ = kernel_thread_id();
          body();
        }) {}
  ~Runner() {
    if (thread_.joinable()) thread_.join();
  }
  // True once the thread is blocked.
  bool blocked() {
    while (id_ == 0) std::this_thread::yield();
    // Spins until the id is visible; the test asserts on whatever wait_until_sleeping returns for
    // that thread.
    return wait_until_sleeping(id_);
  }
  void join() { thread_.join(); }

 private:
  std::atomic<pid_t> id_{0};
  std::thread thread_;
};

class Journal {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(RecursiveSharedLock, AReaderTwiceReleasesTheSharedModeWithItsSecondRelease) {
  recursive_shared_lock lock;
  Journal journal;
  lock.lock_shared();
  lock.lock_shared();
  Runner writer([&] {
    std::unique_lock<recursive_shared_lock> write(lock);
    journal.add("writer");
  });
  // The writer must already be queued before the first release, or the ordering checked later
  // would race.
  ASSERT_TRUE(writer.blocked());
  lock.unlock_shared();
  // After one of the two releases this thread still reads, so no writer may enter.
  EXPECT_FALSE(free_for_another_writer(lock));
  journal.add("second release");
  lock.unlock_shared();
  writer.join();
  // The writer's entry can only follow the second release.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"second release", "writer"}));
  EXPECT_TRUE(free_for_another_writer(lock));
}

TEST(RecursiveSharedLock, AWaitingWriterHoldsBackNewReadersButNotAThreadThatReads) {
  recursive_shared_lock lock;
  Journal journal;
  lock.lock_shared();
  Runner writer([&] {
    std::unique_lock<recursive_shared_lock> write(lock);
    journal.add("writer");
  });
  ASSERT_TRUE(writer.blocked());

  lock.lock_shared();  // re-entry: at once, although a writer waits
  journal.add("nested read");

  Runner reader([&] {
    std::shared_lock<recursive_shared_lock> read(lock);
    journal.add("other reader");
  });
  // The new reader blocks behind the queued writer, even though a reader holds the lock.
  ASSERT_TRUE(reader.blocked());
  // Neither blocked thread has run yet; only the nested read got through.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"nested read"}));

  lock.unlock_shared();
  lock.unlock_shared();
  writer.join();
  reader.join();
  // The last release wakes only the writer, and its unlock lets the reader in, so the order is
  // fixed.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"nested read", "writer", "other reader"}));
}

TEST(RecursiveSharedLock, AWriterTakenThreeTimesHoldsReadersUntilTheThirdRelease) {
  recursive_shared_lock lock;
  Journal journal;
  lock.lock();
  lock.lock();
  // The owner's try_lock succeeds by re-entry even though the lock is held, bringing the count to
  // three.
  EXPECT_TRUE(lock.try_lock());
  Runner reader([&] {
    std::shared_lock<recursive_shared_lock> read(lock);
    journal.add("reader");
  });
  ASSERT_TRUE(reader.blocked());
  lock.unlock();
  lock.unlock();
  // After two of the three releases the lock is still held for writing.
  EXPECT_FALSE(free_for_another_writer(lock));
  journal.add("third release");
  lock.unlock();
  reader.join();
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"third release", "reader"}));
}

TEST(RecursiveSharedLock, TryLockTakesOnlyAFreeLock) {
  recursive_shared_lock lock;
  EXPECT_TRUE(free_for_another_writer(lock));

  // held signals that the reader owns the shared mode, and done keeps it holding until the main
  // thread has tried.
  std::latch held(1), done(1);
  std::thread reader([&] {
    std::shared_lock<recursive_shared_lock> read(lock);
    held.count_down();
    done.wait();
  });
  held.wait();
  // A held shared mode makes try_lock fail at once instead of blocking.
  EXPECT_FALSE(lock.try_lock());
  done.count_down();
  reader.join();

  // The reader thread's shared_lock released the lock when the thread ended.
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(free_for_another_writer(lock));
  lock.unlock();
  EXPECT_TRUE(free_for_another_writer(lock));
}

TEST(RecursiveSharedLock, ReleasingAModeNotHeldIsRefused) {
  recursive_shared_lock lock;
  // This thread holds neither mode, so both releases throw.
  EXPECT_THROW(lock.unlock(), std::system_error);
  EXPECT_THROW(lock.unlock_shared(), std::system_error);
  std::unique_lock<recursive_shared_lock> not_owning(lock, std::defer_lock);
  // A std::unique_lock that does not own its mutex throws std::system_error from unlock() itself,
  // before the lock is called.
  EXPECT_THROW(not_owning.unlock(), std::system_error);
  // The refused releases leave the lock free.
  EXPECT_TRUE(free_for_another_writer(lock));
}

TEST(LockedPtr, AnEmptyLookupHoldsNoLock) {
  recursive_shared_lock lock;
  int record = 5;
  // A null lookup result gives an empty locked_ptr that owns no lock.
  locked_ptr<int> none = find_locked<int>(lock, [] { return static_cast<int*>(nullptr); });
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.owns_lock());
  EXPECT_TRUE(free_for_another_writer(lock));

  locked_ptr<int> found = find_locked<int>(lock, [&] { return &record; });
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 5);
  // A found record keeps the reader lock held while the pointer lives.
  EXPECT_FALSE(free_for_another_writer(lock));
  locked_ptr<int> moved = std::move(found);
  // Moving hands the lock over, so the moved-from pointer owns none.
  EXPECT_FALSE(found.owns_lock());
  EXPECT_FALSE(free_for_another_writer(lock));
  moved.reset();
  EXPECT_TRUE(free_for_another_writer(lock));

  // A throwing lookup propagates the exception and leaves the lock free.
  EXPECT_THROW(find_locked<int>(lock, []() -> int* { throw std::runtime_error("lookup"); }),
               std::runtime_error);
  EXPECT_TRUE(free_for_another_writer(lock));
}

TEST(RecursiveSharedLock, ReadersNeverSeeAHalfDoneWrite) {
  recursive_shared_lock lock;
  int first = 0, second = 0;  // a writer keeps them equal
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        std::unique_lock<recursive_shared_lock> write(lock);
        // Each writer takes the lock twice, so recursion is exercised under contention.
        std::unique_lock<recursive_shared_lock> again(lock);
        ++first;
        ++second;
      }
    });
    threads.emplace_back([&] {
      while (!stop) {
        std::shared_lock<recursive_shared_lock> read(lock);
        std::shared_lock<recursive_shared_lock> nested(lock);
        // Unequal counters would mean this reader ran between a writer's two increments.
        if (first != second) ++torn;
      }
    });
  }
  // Runs for about 300 ms of wall time while yielding the main thread.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Shows that writers got through despite the readers.
  EXPECT_GT(first, 0);
}

}  // namespace
}  // namespace vrl::nevo
