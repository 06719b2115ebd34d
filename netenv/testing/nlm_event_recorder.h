// Test helper: records the events a Network List Manager backend raises,
// as "kind:{id}:value" lines, and lets a test wait for one with a bound
// (20 s; a missing event fails the test, never hangs it). Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netenv/id_text.h"
#include "platform/network_list.h"

namespace vrl::nevo::testing {

class recorder {
 public:
  static std::string line(const char* kind, const win::GUID& id, std::uint32_t value) {
    return std::string(kind) + ":" + guid_to_string(id) + ":" + std::to_string(value);
  }
  // True once `wanted` was seen (false after 20 s: a missing event fails).
  bool await(const std::string& wanted) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(lines_.begin(), lines_.end(), wanted) != lines_.end();
    });
  }
  // True once the property events of network `id` carried all of `flags`
  // (one pass may bring several changes together).
  bool await_properties(const win::GUID& id, std::uint32_t flags) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::uint32_t seen = 0;
      const std::string prefix = line("property", id, 0);
      for (const auto& l : lines_) {
        if (l.compare(0, prefix.size() - 1, prefix, 0, prefix.size() - 1) == 0)
          seen |= static_cast<std::uint32_t>(std::stoul(l.substr(prefix.size() - 1)));
      }
      return (seen & flags) == flags;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  win::HRESULT note(const char* kind, const win::GUID& id, std::uint32_t value) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line(kind, id, value));
    }
    cv_.notify_all();
    return 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The two sinks of one recorder.
struct network_sink final : platform::nlm::INetworkEvents {
  std::shared_ptr<recorder> log;
  win::HRESULT NetworkAdded(win::GUID id) override { return log->note("added", id, 0); }
  win::HRESULT NetworkDeleted(win::GUID id) override { return log->note("deleted", id, 0); }
  win::HRESULT NetworkConnectivityChanged(win::GUID id, std::uint32_t v) override {
    return log->note("connectivity", id, v);
  }
  win::HRESULT NetworkPropertyChanged(win::GUID id, std::uint32_t v) override {
    return log->note("property", id, v);
  }
};
struct connection_sink final : platform::nlm::INetworkConnectionEvents {
  std::shared_ptr<recorder> log;
  win::HRESULT NetworkConnectionConnectivityChanged(win::GUID id, std::uint32_t v) override {
    return log->note("connection", id, v);
  }
  win::HRESULT NetworkConnectionPropertyChanged(win::GUID id, std::uint32_t v) override {
    return log->note("connection-property", id, v);
  }
};

// Advises both sinks of `log` on `manager`'s connection points; the points
// are returned (cookies in order, when asked for) for Unadvise.
inline std::vector<std::shared_ptr<platform::nlm::IConnectionPoint>> advise_recorder(
    platform::nlm::INetworkListManager& manager, const std::shared_ptr<recorder>& log,
    win::DWORD* cookies = nullptr) {
  namespace nlm = platform::nlm;
  std::vector<std::shared_ptr<nlm::IConnectionPoint>> points;
  std::shared_ptr<nlm::IConnectionPointContainer> container;
  if (manager.QueryConnectionPointContainer(&container) != 0) return points;
  int i = 0;
  for (const auto& iid : {nlm::IID_INetworkEvents, nlm::IID_INetworkConnectionEvents}) {
    std::shared_ptr<nlm::IConnectionPoint> point;
    if (container->FindConnectionPoint(iid, &point) != 0) return points;
    std::shared_ptr<nlm::IEventSink> typed;
    if (iid == nlm::IID_INetworkEvents) {
      auto n = std::make_shared<network_sink>();
      n->log = log;
      typed = n;
    } else {
      auto c = std::make_shared<connection_sink>();
      c->log = log;
      typed = c;
    }
    win::DWORD cookie = 0;
    if (point->Advise(typed, &cookie) != 0) return points;
    if (cookies) cookies[i++] = cookie;
    points.push_back(point);
  }
  return points;
}

}  // namespace vrl::nevo::testing
