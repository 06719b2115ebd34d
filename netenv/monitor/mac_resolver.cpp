#include "netenv/monitor/mac_resolver.h"

#include <algorithm>

#include "core/exceptions.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

namespace {

constexpr trace_site kQuestion;
constexpr trace_site kPending;
constexpr trace_site kCached;
constexpr trace_site kRemembered;
constexpr trace_site kAsk;
constexpr trace_site kEnded;
constexpr trace_site kAnswer;
constexpr trace_site kNoAnswer;
constexpr trace_site kNeighbour;
constexpr trace_site kNeighbourFailure;

bool is_unspecified(const ip::addr& a) {
  const std::size_t size = a.family == ip::addr::kIPv4 ? 4 : a.family == ip::addr::kIPv6 ? 16 : 0;
  return size != 0 && std::all_of(a.address, a.address + size, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

mac_resolver::mac_resolver(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                           mac_resolver_options options)
    : logging_base(std::move(logger), "nevo"), channel_(channel), options_(std::move(options)) {}

mac_resolver::~mac_resolver() {
  // No neighbour news first; then the thread, which uses the loader, the
  // caches and the handlers.
  neighbour_registration_.reset();
  {
    std::lock_guard lock(cache_lock_);
    stopping_ = true;
  }
  work_.notify_all();
  answers_.notify_all();
  if (thread_.joinable()) thread_.join();
}

mac_resolver::time_point mac_resolver::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void mac_resolver::initialize() {
  loader_ = create_ip_helper_api_loader(logger(), channel_, options_.ip_helper);
  // Following the table before anything is asked, so that no answer passes
  // unseen.
  neighbour_registration_ = loader_->notify_neighbour_change(
      [this](const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type) { on_neighbour(row, type); });
  thread_ = std::thread([this] { run(); });
}

std::shared_ptr<registrator_intf> mac_resolver::register_mac_resolution_handler(
    mac_resolution_handler& handler) {
  return handlers_.register_impl(
      [&handler](const ip::addr& address, const NET_LUID& luid, const ip::macaddr_lite& mac) {
        handler.on_mac_address_resolved(address, luid, mac);
      });
}

ip::macaddr_lite mac_resolver::find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) {
  return find_mac_for_ip_until(address, luid,
                               std::chrono::steady_clock::now() + options_.answer_wait);
}

ip::macaddr_lite mac_resolver::find_mac_for_ip_until(const ip::addr& address, const NET_LUID& luid,
                                                     std::chrono::steady_clock::time_point deadline) {
  trace_at(channel_, kQuestion, 5, address.to_string());
  if (is_unspecified(address)) return {};
  const key k{address, luid};
  std::unique_lock lock(cache_lock_);
  if (stopping_) return {};
  const time_point t = now();
  if (t >= next_expiry_) expire(t);
  if (const auto cached = resolved_.find(k); cached != resolved_.end()) {
    trace_at(channel_, kCached, 5);
    return cached->second;
  }
  if (failed_.count(k) != 0) {
    trace_at(channel_, kRemembered, 5);
    return {};
  }
  std::shared_ptr<question> q;
  if (const auto pending = pending_.find(k); pending != pending_.end()) {
    trace_at(channel_, kPending, 5);
    q = pending->second;
  } else {
    trace_at(channel_, kAsk, 5);
    q = std::make_shared<question>();
    q->give_up = t + options_.answer_limit;
    next_expiry_ = std::min(next_expiry_, q->give_up);
    pending_.emplace(k, q);
    to_ask_.push_back(k);
    work_.notify_one();
  }
  answers_.wait_until(lock, deadline, [&] { return q->done || stopping_; });
  if (!q->done) return {};
  trace_at(channel_, kEnded, 5);
  if (q->failure) std::rethrow_exception(q->failure);
  return q->answer;
}

mac_resolver::cache_sizes mac_resolver::cache_sizes_ForTesting() {
  std::lock_guard lock(cache_lock_);
  expire(now());
  return {resolved_.size(), pending_.size(), failed_.size()};
}

void mac_resolver::flush_ForTesting() {
  std::unique_lock lock(cache_lock_);
  answers_.wait(lock, [&] { return stopping_ || (to_ask_.empty() && news_.empty() && !busy_); });
}

void mac_resolver::answered(const key& k, const ip::macaddr_lite& mac) {
  trace_at(channel_, kAnswer, 5, k.address.to_string());
  resolved_[k] = mac;
  failed_.erase(k);
  if (const auto pending = pending_.find(k); pending != pending_.end()) {
    pending->second->done = true;
    pending->second->answer = mac;
    pending_.erase(pending);
    answers_.notify_all();
  }
  news_.emplace_back(k, mac);
  work_.notify_one();
}

void mac_resolver::failed(const key& k, std::exception_ptr failure) {
  trace_at(channel_, kNoAnswer, 5, k.address.to_string());
  if (const auto pending = pending_.find(k); pending != pending_.end()) {
    pending->second->done = true;
    pending->second->failure = std::move(failure);
    pending_.erase(pending);
    answers_.notify_all();
  }
  const time_point until = now() + options_.failure_memory;
  failed_[k] = until;
  next_expiry_ = std::min(next_expiry_, until);
}

void mac_resolver::expire(time_point at) {
  std::vector<key> silent;
  time_point next = time_point::max();
  for (const auto& [k, q] : pending_) {
    if (q->give_up <= at) {
      silent.push_back(k);
    } else {
      next = std::min(next, q->give_up);
    }
  }
  for (auto it = failed_.begin(); it != failed_.end();) {
    if (it->second <= at) {
      it = failed_.erase(it);
    } else {
      next = std::min(next, it->second);
      ++it;
    }
  }
  next_expiry_ = next;
  for (const auto& k : silent) failed(k);
}

void mac_resolver::ask_next(std::unique_lock<std::mutex>& lock) {
  const key k = to_ask_.front();
  to_ask_.pop_front();
  const auto pending = pending_.find(k);
  if (pending == pending_.end() || pending->second->asked) return;  // answered meanwhile
  const std::shared_ptr<question> q = pending->second;
  q->asked = true;
  busy_ = true;
  lock.unlock();
  ip::macaddr_lite mac;
  neighbour_request outcome = neighbour_request::failed;
  std::exception_ptr failure;
  try {
    outcome = loader_->request_mac(k.address, k.luid, mac);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  busy_ = false;
  answers_.notify_all();
  const auto still = pending_.find(k);
  if (still == pending_.end() || still->second != q) return;  // the table answered first
  if (failure) {
    failed(k, failure);
  } else if (outcome == neighbour_request::known) {
    answered(k, mac);
  } else if (outcome == neighbour_request::failed) {
    failed(k);
  }
  // Asked: the neighbour table brings the outcome, or give_up passes.
}

void mac_resolver::run() noexcept {
  std::unique_lock lock(cache_lock_);
  while (!stopping_) {
    if (!to_ask_.empty()) {
      ask_next(lock);
      continue;
    }
    if (!news_.empty()) {
      const auto news = std::exchange(news_, {});
      busy_ = true;
      lock.unlock();
      for (const auto& [k, mac] : news) {
        try {
          handlers_.notify(k.address, k.luid, mac);
        } catch (const std::exception& e) {
          trace_at(channel_, kNeighbourFailure, 2, std::string(e.what()));
        } catch (...) {
          trace_at(channel_, kNeighbourFailure, 2);
        }
      }
      lock.lock();
      busy_ = false;
      answers_.notify_all();
      continue;
    }
    const time_point t = now();
    if (t >= next_expiry_) expire(t);
    answers_.notify_all();  // idle: flush_ForTesting may return
    if (next_expiry_ == time_point::max()) {
      work_.wait(lock);
    } else {
      work_.wait_for(lock, next_expiry_ - t);
    }
  }
}

void mac_resolver::on_neighbour(const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type) {
  const key k{row.Address, row.InterfaceLuid};
  std::lock_guard lock(cache_lock_);
  if (stopping_) return;
  const auto pending = pending_.find(k);
  const bool awaited = pending != pending_.end() && pending->second->asked;
  const bool gone = type == MibDeleteInstance || (row.PhysicalAddressLength == 0 &&
                                                  row.State == NlnsUnreachable);
  if (gone) {
    // The kernel no longer knows it: neither do we.
    resolved_.erase(k);
    if (awaited) failed(k);
    return;
  }
  if (row.PhysicalAddressLength == 0 || row.PhysicalAddressLength > ip::macaddr_lite::kCapacity) {
    return;
  }
  const ip::macaddr_lite mac(row.PhysicalAddress, row.PhysicalAddressLength);
  if (const auto cached = resolved_.find(k); cached != resolved_.end()) {
    if (cached->second == mac) return;
    trace_at(channel_, kNeighbour, 5, k.address.to_string());
    cached->second = mac;
    news_.emplace_back(k, mac);
    work_.notify_one();
  } else if (pending != pending_.end() || failed_.count(k) != 0) {
    answered(k, mac);
  }
  // A neighbour nobody asked for is not kept.
}

}  // namespace vrl::nevo
