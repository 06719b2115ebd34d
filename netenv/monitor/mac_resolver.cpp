#include "netenv/monitor/mac_resolver.h"

#include <algorithm>

#include "core/exceptions.h"
#include "netenv/monitor/monitor_trace.h"
#include "tasks/tasks_module.h"
#include "tasks/time.h"

namespace vrl::nevo {

namespace {

constexpr trace_site kQuestion;
constexpr trace_site kPending;
constexpr trace_site kCached;
constexpr trace_site kNewTask;
constexpr trace_site kEnded;
constexpr trace_site kAnswer;
constexpr trace_site kNeighbour;
constexpr trace_site kNeighbourFailure;

bool is_unspecified(const ip::addr& a) {
  const std::size_t size = a.family == ip::addr::kIPv4 ? 4 : a.family == ip::addr::kIPv6 ? 16 : 0;
  return size != 0 && std::all_of(a.address, a.address + size, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

mac_resolver::mac_resolver(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                           mac_resolver_options options)
    : logging_base(std::move(logger), "nevo"),
      channel_(channel),
      options_(std::move(options)),
      tasks_(tasklib::task_container::create()) {
}

mac_resolver::~mac_resolver() {
  // No neighbour news while the tasks end; then wait for the tasks, which
  // still use the loader, the cache and the handlers.
  neighbour_registration_.reset();
  tasks_.reset();
}

void mac_resolver::initialize() {
  loader_ = create_ip_helper_api_loader(logger(), channel_, options_.ip_helper);
  neighbour_registration_ = loader_->notify_neighbour_change(
      [this](const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type) { on_neighbour(row, type); });
}

std::shared_ptr<registrator_intf> mac_resolver::register_mac_resolution_handler(
    mac_resolution_handler& handler) {
  std::shared_ptr<registrator_intf> token = handlers_.register_impl(
      [&handler](const ip::addr& address, const NET_LUID& luid, const ip::macaddr_lite& mac) {
        handler.on_mac_address_resolved(address, luid, mac);
      });
  return token;
}

ip::macaddr_lite mac_resolver::find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) {
  trace_at(channel_, kQuestion, 5, address.to_string());
  if (is_unspecified(address)) return {};
  const key k{address, luid};
  std::shared_ptr<task_type> task;
  bool created = false;
  {
    std::lock_guard lock(cache_lock_);
    if (const auto pending = pending_.find(k); pending != pending_.end()) {
      trace_at(channel_, kPending, 5);
      task = pending->second;
    } else if (const auto cached = resolved_.find(k); cached != resolved_.end()) {
      trace_at(channel_, kCached, 5);
      return cached->second;
    } else {
      trace_at(channel_, kNewTask, 5);
      task = tasklib::detail::make_task("vrl::nevo::mac_resolver::find_mac_for_ip",
                                        [this, k] { return resolve(k); });
      pending_.emplace(k, task);
      unanswered_.insert(k);
      created = true;
    }
  }
  if (created) {
    try {
      task->add_to_container(tasks_->get_low_level());
      tasklib::get_global_task_processor()->submit(task->task_view(), 0);
    } catch (...) {
      release(k, task.get());
      throw;
    }
  }
  if (!task->wait_for(tasklib::milliseconds_to_duration(options_.answer_wait.count()))) return {};
  trace_at(channel_, kEnded, 5);
  if (const std::exception_ptr failure = task->get_exception()) {
    release(k, task.get());
    std::rethrow_exception(failure);
  }
  if (!task->has_value()) {
    // Cancelled before it ran (the resolver or the task library is ending).
    release(k, task.get());
    throw tasklib::return_value_not_stored_yet();
  }
  return task->get_value();
}

void mac_resolver::release(const key& k, const task_type* task) {
  std::lock_guard lock(cache_lock_);
  const auto pending = pending_.find(k);
  if (pending != pending_.end() && (task == nullptr || pending->second.get() == task)) {
    pending_.erase(pending);
  }
}

ip::macaddr_lite mac_resolver::resolve(const key& k) {
  ip::macaddr_lite answer;
  try {
    answer = loader_->resolve_mac(k.address, k.luid);
  } catch (...) {
    release(k, nullptr);
    throw;
  }
  {
    std::lock_guard lock(cache_lock_);
    if (answer.size() != 0) {
      trace_at(channel_, kAnswer, 5, k.address.to_string());
      resolved_.emplace(k, answer);
      unanswered_.erase(k);
    }
    pending_.erase(k);
  }
  if (answer.size() != 0) handlers_.notify(k.address, k.luid, answer);
  return answer;
}

void mac_resolver::on_neighbour(const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type) {
  if (type == MibDeleteInstance || row.PhysicalAddressLength == 0 ||
      row.PhysicalAddressLength > ip::macaddr_lite::kCapacity) {
    return;
  }
  const key k{row.Address, row.InterfaceLuid};
  const ip::macaddr_lite mac(row.PhysicalAddress, row.PhysicalAddressLength);
  {
    std::lock_guard lock(cache_lock_);
    if (const auto cached = resolved_.find(k); cached != resolved_.end()) {
      if (cached->second == mac) return;
      cached->second = mac;
    } else if (unanswered_.erase(k) != 0) {
      resolved_.emplace(k, mac);
    } else {
      return;  // a neighbour nobody asked for
    }
  }
  trace_at(channel_, kNeighbour, 5, k.address.to_string());
  try {
    handlers_.notify(k.address, k.luid, mac);
  } catch (const std::exception& e) {
    trace_at(channel_, kNeighbourFailure, 2, std::string(e.what()));
  } catch (...) {
    trace_at(channel_, kNeighbourFailure, 2);
  }
}

}  // namespace vrl::nevo
