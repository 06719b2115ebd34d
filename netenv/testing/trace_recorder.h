// Test helper: a trace channel that takes every level and keeps, per record,
// its level and the texts among its arguments (a 4-byte length followed by
// that many bytes). Thread-safe; the channel must outlive its users.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/trace.h"

namespace vrl::nevo::testing {

class TraceRecorder {
 public:
  struct entry {
    std::uint32_t level;
    std::vector<std::string> texts;
    friend bool operator==(const entry&, const entry&) = default;
  };

  TraceRecorder() {
    channel_.reference_count = 1;
    channel_.variant = 1;
    channel_.filter_object = this;
    channel_.filter = [](void*, std::uint32_t, std::uint32_t, std::uint32_t) { return true; };
    channel_.destroy = [](log::trace_channel* c) { self(c)->destroyed_ = true; };
    channel_.write = [](log::trace_channel* c, log::trace_record* r) { self(c)->keep(*r); };
  }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  log::trace_channel* channel() { return &channel_; }
  // Called with every record once it is kept, on the emitting thread. Set
  // it before the channel is handed out.
  void on_entry(std::function<void(const entry&)> hook) { hook_ = std::move(hook); }
  std::uint32_t references() const {
    return std::atomic_ref<const std::uint32_t>(channel_.reference_count).load();
  }
  bool destroyed() const { return destroyed_; }
  std::vector<entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  static TraceRecorder* self(log::trace_channel* c) {
    return static_cast<TraceRecorder*>(c->filter_object);
  }

  void keep(const log::trace_record& r) {
    entry e{r.level, {}};
    for (std::uint8_t slot = r.first_argument_slot; slot + 1 < r.next_argument_slot; ++slot) {
      const log::trace_descriptor& length = r.descriptors[slot];
      const log::trace_descriptor& bytes = r.descriptors[slot + 1];
      if (length.length != 4) continue;
      std::uint32_t n = 0;
      std::memcpy(&n, reinterpret_cast<const void*>(length.address), 4);
      if (n != bytes.length) continue;
      e.texts.emplace_back(reinterpret_cast<const char*>(bytes.address), n);
      ++slot;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(e);
    }
    if (hook_) hook_(e);
  }

  log::trace_channel channel_;
  mutable std::mutex mutex_;
  std::vector<entry> entries_;
  bool destroyed_ = false;
  std::function<void(const entry&)> hook_;
};

}  // namespace vrl::nevo::testing
