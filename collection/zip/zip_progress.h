// What the zip writer and its compressor share with other threads while an
// archive is written: the cancel flag they poll and the count of entries
// added. The caller owns it and may read or change either field from any
// thread at any time, so both are atomic; nothing else guards them.
#pragma once

#include <atomic>
#include <cstdint>

namespace vrl::support_fwk {

struct ZipProgress {
  // Entries the writer added successfully since the owner last reset it.
  std::atomic<std::uint32_t> filesAdded{0};
  // 1 once a stop was asked for; the writer's copy loops poll it.
  std::atomic<std::uint8_t> cancel{0};

  bool Cancelled() const noexcept { return cancel.load(std::memory_order_relaxed) != 0; }
};

}  // namespace vrl::support_fwk
