// The logger's bounded queue of events waiting for a sink: a non-blocking
// multi-producer, multi-consumer FIFO (Michael and Scott's algorithm) over a
// fixed pool of nodes, so that neither push nor pop ever allocates or blocks.
//
// Links are 16-bit node indices tagged with a 16-bit counter that changes on
// every update, against the reuse of a node between a thread's read and its
// compare-exchange. One node is always the sentinel, so the pool holds
// capacity + 1 nodes. The queue stores pointers and owns nothing: whoever pops
// a pointer owns its object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vrl::log::internal {

template <typename T>
class pending_queue {
 public:
  static constexpr std::uint16_t kCapacity = 1024;

  pending_queue();
  pending_queue(const pending_queue&) = delete;
  pending_queue& operator=(const pending_queue&) = delete;

  // False when all kCapacity slots are taken.
  bool push(T* value) noexcept;
  // False when the queue is empty.
  bool pop(T*& value) noexcept;
  // A snapshot; other threads may change it at once.
  bool empty() const noexcept;

 private:
  static constexpr std::uint16_t kNodes = kCapacity + 1;
  static constexpr std::uint16_t kNone = kNodes;  // the index of no node

  static constexpr std::uint32_t link(std::uint16_t index, std::uint16_t tag) noexcept {
    return static_cast<std::uint32_t>(tag) << 16 | index;
  }
  static constexpr std::uint16_t index_of(std::uint32_t l) noexcept {
    return static_cast<std::uint16_t>(l & 0xFFFF);
  }
  static constexpr std::uint16_t tag_of(std::uint32_t l) noexcept {
    return static_cast<std::uint16_t>(l >> 16);
  }

  std::uint16_t take_free_node() noexcept;
  void give_back_node(std::uint16_t index) noexcept;

  struct alignas(64) node {
    std::atomic<std::uint32_t> next{0};
    std::atomic<T*> value{nullptr};
  };
  struct alignas(64) aligned_link {
    std::atomic<std::uint32_t> value{0};
  };

  aligned_link head_;
  aligned_link tail_;
  aligned_link free_;
  std::unique_ptr<node[]> nodes_;
};

template <typename T>
pending_queue<T>::pending_queue() : nodes_(new node[kNodes]) {
  // Node 0 is the first sentinel; nodes 1..kCapacity form the free list.
  nodes_[0].next.store(link(kNone, 0), std::memory_order_relaxed);
  for (std::uint16_t i = 1; i < kNodes; ++i)
    nodes_[i].next.store(link(static_cast<std::uint16_t>(i + 1 < kNodes ? i + 1 : kNone), 0),
                         std::memory_order_relaxed);
  head_.value.store(link(0, 0), std::memory_order_relaxed);
  tail_.value.store(link(0, 0), std::memory_order_relaxed);
  free_.value.store(link(1, 0), std::memory_order_release);
}

template <typename T>
std::uint16_t pending_queue<T>::take_free_node() noexcept {
  std::uint32_t top = free_.value.load(std::memory_order_acquire);
  for (;;) {
    const std::uint16_t index = index_of(top);
    if (index == kNone) return kNone;
    const std::uint32_t next = nodes_[index].next.load(std::memory_order_acquire);
    if (free_.value.compare_exchange_weak(top, link(index_of(next), tag_of(top) + 1),
                                          std::memory_order_acq_rel, std::memory_order_acquire))
      return index;
  }
}

template <typename T>
void pending_queue<T>::give_back_node(std::uint16_t index) noexcept {
  std::uint32_t top = free_.value.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t own = nodes_[index].next.load(std::memory_order_relaxed);
    nodes_[index].next.store(link(index_of(top), tag_of(own) + 1), std::memory_order_release);
    if (free_.value.compare_exchange_weak(top, link(index, tag_of(top) + 1),
                                          std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
}

template <typename T>
bool pending_queue<T>::push(T* value) noexcept {
  const std::uint16_t index = take_free_node();
  if (index == kNone) return false;
  node& fresh = nodes_[index];
  fresh.value.store(value, std::memory_order_relaxed);
  const std::uint32_t own = fresh.next.load(std::memory_order_relaxed);
  fresh.next.store(link(kNone, tag_of(own) + 1), std::memory_order_release);

  std::uint32_t tail = 0;
  for (;;) {
    tail = tail_.value.load(std::memory_order_acquire);
    std::uint32_t next = nodes_[index_of(tail)].next.load(std::memory_order_acquire);
    if (tail != tail_.value.load(std::memory_order_acquire)) continue;
    if (index_of(next) == kNone) {
      if (nodes_[index_of(tail)].next.compare_exchange_weak(next, link(index, tag_of(next) + 1),
                                                            std::memory_order_acq_rel,
                                                            std::memory_order_acquire))
        break;
    } else {
      // The tail lags behind: help it along.
      tail_.value.compare_exchange_weak(tail, link(index_of(next), tag_of(tail) + 1),
                                        std::memory_order_acq_rel, std::memory_order_acquire);
    }
  }
  tail_.value.compare_exchange_strong(tail, link(index, tag_of(tail) + 1),
                                      std::memory_order_acq_rel, std::memory_order_acquire);
  return true;
}

template <typename T>
bool pending_queue<T>::pop(T*& value) noexcept {
  for (;;) {
    std::uint32_t head = head_.value.load(std::memory_order_acquire);
    std::uint32_t tail = tail_.value.load(std::memory_order_acquire);
    const std::uint32_t next = nodes_[index_of(head)].next.load(std::memory_order_acquire);
    if (head != head_.value.load(std::memory_order_acquire)) continue;
    if (index_of(head) == index_of(tail)) {
      if (index_of(next) == kNone) return false;
      tail_.value.compare_exchange_weak(tail, link(index_of(next), tag_of(tail) + 1),
                                        std::memory_order_acq_rel, std::memory_order_acquire);
      continue;
    }
    if (index_of(next) == kNone) continue;  // an inconsistent snapshot
    // Read before the head moves: afterwards the node may be reused.
    T* candidate = nodes_[index_of(next)].value.load(std::memory_order_acquire);
    if (head_.value.compare_exchange_weak(head, link(index_of(next), tag_of(head) + 1),
                                          std::memory_order_acq_rel, std::memory_order_acquire)) {
      give_back_node(index_of(head));
      value = candidate;
      return true;
    }
  }
}

template <typename T>
bool pending_queue<T>::empty() const noexcept {
  const std::uint32_t head = head_.value.load(std::memory_order_acquire);
  return index_of(nodes_[index_of(head)].next.load(std::memory_order_acquire)) == kNone;
}

}  // namespace vrl::log::internal
