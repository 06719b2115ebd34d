/*
 * Tests pending_queue<int> as a bounded queue of int pointers. Run on one thread, it must hold
 * exactly kCapacity entries in FIFO order, refuse one more and then report empty. With four
 * producers and four consumers racing, every pointer pushed must be popped exactly once.
 */
#include "core/log/internal/pending_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace vrl::log::internal {
namespace {

using queue = pending_queue<int>;

TEST(PendingQueue, HoldsTheCapacityInFifoOrderAndRefusesMore) {
  queue q;
  // One slot past the capacity gives the refused push an address of its own, distinct from every
  // accepted one.
  std::vector<int> values(queue::kCapacity + 1);
  int* out = nullptr;
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.pop(out));
  // Twice round, so that every node is reused.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < queue::kCapacity; ++i) ASSERT_TRUE(q.push(&values[i]));
    EXPECT_FALSE(q.push(&values[queue::kCapacity]));
    for (int i = 0; i < queue::kCapacity; ++i) {
      ASSERT_TRUE(q.pop(out));
      ASSERT_EQ(out, &values[i]);
    }
    EXPECT_TRUE(q.empty());
  }
}

TEST(PendingQueue, ConcurrentProducersAndConsumersMoveEachValueOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kEach = 20000;
  queue q;
  std::vector<int> values(kProducers * kEach);
  std::vector<std::atomic<int>> seen(values.size());
  std::atomic<int> taken{0};
  std::latch start(kProducers + kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // The latch releases all eight threads together, so pushes and pops overlap as much as
      // possible.
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        while (!q.push(&values[p * kEach + i])) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      int* out = nullptr;
      // Consumers spin until the shared count reaches all 80000 values, because a failed pop does
      // not mean that the producers are done.
      while (taken.load() < static_cast<int>(values.size())) {
        if (q.pop(out)) {
          seen[out - values.data()].fetch_add(1);
          taken.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // A count of 0 would mean a value was lost, and 2 would mean it was popped twice; the index is
  // streamed so a failure names the slot.
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace vrl::log::internal
