#include "netenv/monitor/mac_resolver.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/exceptions.h"
#include "netenv/trace_at.h"
#include "tasks/cancellation.h"
#include "tasks/task_processor.h"
#include "tasks/tasks_module.h"

namespace vrl::nevo {

namespace {

constexpr trace_site kQuestion;
constexpr trace_site kPending;
constexpr trace_site kCached;
constexpr trace_site kRemembered;
constexpr trace_site kNewTask;
constexpr trace_site kEnded;
constexpr trace_site kAnswer;
constexpr trace_site kNoAnswer;
constexpr trace_site kNeighbour;
constexpr trace_site kNeighbourFailure;
constexpr trace_site kNotSubmitted;
constexpr trace_site kRunFailed;

bool is_unspecified(const ip::addr& a) {
  const std::size_t size = a.family == ip::addr::kIPv4 ? 4 : a.family == ip::addr::kIPv6 ? 16 : 0;
  return size != 0 &&
         std::all_of(a.address, a.address + size, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

mac_resolver::mac_resolver(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                           mac_resolver_options options)
    : logging_base(std::move(logger), "nevo"),
      channel_(channel),
      options_(std::move(options)),
      tasks_(tasklib::task_container::create()) {}

mac_resolver::~mac_resolver() {
  // No neighbour news first; then the tasks, which use the loader, the
  // caches and the handlers: those not started end without asking, and
  // no waiting one takes their place.
  neighbour_registration_.reset();
  {
    std::lock_guard lock(cache_lock_);
    stopping_ = true;
  }
  answers_.notify_all();
  tasks_.reset();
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

ip::macaddr_lite mac_resolver::find_mac_for_ip_until(
    const ip::addr& address, const NET_LUID& luid, std::chrono::steady_clock::time_point deadline) {
  trace_at(channel_, kQuestion, 5, address.to_string());
  if (is_unspecified(address)) return {};
  const key k{address, luid};
  std::shared_ptr<question> q;
  std::shared_ptr<task_type> task;
  {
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
    if (const auto pending = pending_.find(k); pending != pending_.end()) {
      trace_at(channel_, kPending, 5);
      q = pending->second;
    } else {
      trace_at(channel_, kNewTask, 5);
      q = std::make_shared<question>(k);
      q->waited_until = std::chrono::steady_clock::now() + options_.answer_wait;
      task = tasklib::detail::make_task(std::string(task_name), [this, q] { return resolve(q); });
      q->task = task;
      pending_.emplace(k, q);
    }
  }
  if (task) {
    // Outside the lock: a container that is closed runs the task here at
    // once, cancelled.
    task->add_to_container(tasks_->get_low_level());
    bool place = false;
    {
      std::lock_guard lock(cache_lock_);
      if (is_current(*q) && !stopping_) {
        place = running_ < std::max<std::size_t>(options_.running_limit, 1);
        if (place) {
          q->submitted = true;
          most_running_ = std::max(most_running_, ++running_);
        } else {
          waiting_.push_back(q);
        }
      }
    }
    if (place) submit(q);
  }
  std::unique_lock lock(cache_lock_);
  // A wait already over (a question asked in passing, or out for longer
  // than its wait) does not wait at all: a past deadline would still give
  // up and take the lock again, which the tasks' answers contend for.
  const auto until = std::min(deadline, q->waited_until);
  if (!q->done && !stopping_ && std::chrono::steady_clock::now() < until)
    answers_.wait_until(lock, until, [&] { return q->done || stopping_; });
  if (!q->done) return {};
  trace_at(channel_, kEnded, 5);
  if (const std::exception_ptr failure = q->failure) {
    lock.unlock();
    std::rethrow_exception(failure);
  }
  return q->answer;
}

void mac_resolver::submit(std::shared_ptr<question> q) {
  while (q) {
    std::exception_ptr failure;
    if (const std::shared_ptr<task_type> task = q->task.lock()) {
      try {
        tasklib::get_global_task_processor()->submit(task->task_view(), 0);
        return;
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Ended before it was submitted (cancelled), or not submitted: its
    // place goes to the next one. The task stays in the container, which
    // ends it when the resolver goes.
    std::lock_guard lock(cache_lock_);
    if (failure) {
      trace_at(channel_, kNotSubmitted, 2, q->k.address.to_string());
      if (is_current(*q)) failed(q->k, failure);
    }
    q = leave(*q, false);
    answers_.notify_all();
  }
}

namespace {

// Where a task that the calling thread's chain runs (see hand_over)
// leaves the next question: a std::shared_ptr<question>.
thread_local void* t_chain = nullptr;

}  // namespace

void mac_resolver::hand_over(std::shared_ptr<question> next) {
  if (!next) return;
  // The tasks that wait for this place run here, on this worker, one after
  // another, each as the task it is: handing them to the pool would start
  // a worker for each while this one is still busy. The place is given up
  // at the end, when none waits.
  std::shared_ptr<question> handed;
  void* const outer = std::exchange(t_chain, &handed);
  for (bool own_place = true; own_place;) {
    if (!next) {
      std::lock_guard lock(cache_lock_);
      if (stopping_ || waiting_.empty()) {
        --running_;
        answers_.notify_all();
        break;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      next->submitted = true;
    }
    std::shared_ptr<tasklib::task_processor_ifc> pool;
    std::exception_ptr failure;
    try {
      pool = tasklib::get_global_task_processor();
    } catch (...) {
      failure = std::current_exception();
    }
    const std::shared_ptr<task_type> task = next->task.lock();
    if (pool && task && task->try_start()) {
      next->chained = true;
      try {
        pool->run_inline(task->task_view(), true);
      } catch (...) {
        // Outside the task's work (which keeps its own exception): its
        // run ended all the same.
        trace_at(channel_, kRunFailed, 2, next->k.address.to_string());
      }
      // Its run kept the place, and may have named the next one.
      next = std::exchange(handed, nullptr);
    } else if (pool) {
      // A cancellation took the task: its run, elsewhere, has the place.
      own_place = false;
    } else {
      std::lock_guard lock(cache_lock_);
      trace_at(channel_, kNotSubmitted, 2, next->k.address.to_string());
      if (is_current(*next)) failed(next->k, failure);
      next = leave(*next, false);
      own_place = next != nullptr;
      answers_.notify_all();
    }
  }
  t_chain = outer;
}

ip::macaddr_lite mac_resolver::resolve(const std::shared_ptr<question>& q) {
  // Cancelled before a worker took it (the container or the pool closed):
  // it ends without asking.
  const bool cancelled = tasklib::get_this_task_cancellation()->is_cancelled();
  ip::macaddr_lite mac;
  neighbour_request outcome = neighbour_request::failed;
  std::exception_ptr failure;
  if (!cancelled) {
    try {
      outcome = loader_->request_mac(q->k.address, q->k.luid, mac);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::shared_ptr<question> next;
  {
    std::unique_lock lock(cache_lock_);
    // Run by a chain (hand_over), the task leaves the place to it.
    next = leave(*q, q->chained);
    if (is_current(*q)) {
      if (cancelled) {
        forget(q->k);
      } else if (failure) {
        failed(q->k, failure);
      } else if (outcome == neighbour_request::failed) {
        failed(q->k);
      } else if (outcome == neighbour_request::known) {
        answered(q->k, mac);
      } else {
        // The table brings the outcome, or give_up passes.
        q->asked = true;
        q->give_up = now() + options_.answer_limit;
        next_expiry_ = std::min(next_expiry_, q->give_up);
      }
    }
    answers_.notify_all();
    tell(lock);
  }
  if (q->chained) {
    // The loop of hand_over on this thread takes the next one.
    *static_cast<std::shared_ptr<question>*>(t_chain) = std::move(next);
  } else {
    hand_over(std::move(next));
  }
  return outcome == neighbour_request::known ? mac : ip::macaddr_lite{};
}

bool mac_resolver::is_current(const question& q) const {
  const auto pending = pending_.find(q.k);
  return pending != pending_.end() && pending->second.get() == &q;
}

std::shared_ptr<mac_resolver::question> mac_resolver::leave(question& q, bool keep_place) {
  if (!q.submitted) {
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&](const std::shared_ptr<question>& w) { return w.get() == &q; });
    if (it != waiting_.end()) waiting_.erase(it);
    return nullptr;
  }
  q.submitted = false;
  if (!stopping_ && !waiting_.empty()) {
    std::shared_ptr<question> next = std::move(waiting_.front());
    waiting_.pop_front();
    next->submitted = true;
    return next;
  }
  if (!keep_place) --running_;
  return nullptr;
}

void mac_resolver::tell(std::unique_lock<std::mutex>& lock) {
  if (telling_) {
    lock.unlock();
    return;
  }
  telling_ = true;
  while (!news_.empty()) {
    const auto news = std::exchange(news_, {});
    lock.unlock();
    for (const auto& [k, mac] : news) {
      try {
        handlers_.notify(k.address, k.luid, mac);
      } catch (const std::exception& e) {
        trace_at(channel_, kNeighbourFailure, 2, e);
      } catch (...) {
        trace_at(channel_, kNeighbourFailure, 2);
      }
    }
    lock.lock();
  }
  telling_ = false;
  answers_.notify_all();
  lock.unlock();
}

mac_resolver::cache_sizes mac_resolver::cache_sizes_ForTesting() {
  std::lock_guard lock(cache_lock_);
  expire(now());
  return {resolved_.size(), pending_.size(), failed_.size()};
}

bool mac_resolver::flush_ForTesting(std::chrono::milliseconds limit) {
  std::unique_lock lock(cache_lock_);
  return answers_.wait_for(
      lock, limit, [&] { return running_ == 0 && waiting_.empty() && news_.empty() && !telling_; });
}

std::size_t mac_resolver::most_running_ForTesting() {
  std::lock_guard lock(cache_lock_);
  return most_running_;
}

void mac_resolver::answered(const key& k, const ip::macaddr_lite& mac) {
  trace_at(channel_, kAnswer, 5, k.address.to_string());
  resolved_[k] = mac;
  failed_.erase(k);
  if (const auto pending = pending_.find(k); pending != pending_.end()) {
    pending->second->done = true;
    pending->second->answer = mac;
    pending_.erase(pending);
  }
  news_.emplace_back(k, mac);
}

void mac_resolver::failed(const key& k, std::exception_ptr failure) {
  trace_at(channel_, kNoAnswer, 5, k.address.to_string());
  if (const auto pending = pending_.find(k); pending != pending_.end()) {
    pending->second->failure = std::move(failure);
  }
  forget(k);
  const time_point until = now() + options_.failure_memory;
  failed_[k] = until;
  next_expiry_ = std::min(next_expiry_, until);
}

void mac_resolver::forget(const key& k) {
  if (const auto pending = pending_.find(k); pending != pending_.end()) {
    pending->second->done = true;
    pending_.erase(pending);
  }
}

void mac_resolver::expire(time_point at) {
  std::vector<key> silent;
  time_point next = time_point::max();
  for (const auto& [k, q] : pending_) {
    if (!q->asked) continue;  // its task has yet to run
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

void mac_resolver::on_neighbour(const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type) {
  const key k{row.Address, row.InterfaceLuid};
  std::unique_lock lock(cache_lock_);
  if (stopping_) return;
  const time_point t = now();
  if (t >= next_expiry_) expire(t);
  const auto pending = pending_.find(k);
  const bool awaited = pending != pending_.end() && pending->second->asked;
  const bool gone =
      type == MibDeleteInstance || (row.PhysicalAddressLength == 0 && row.State == NlnsUnreachable);
  if (gone) {
    // The kernel no longer knows it: neither do we.
    resolved_.erase(k);
    if (awaited) failed(k);
    answers_.notify_all();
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
  } else if (pending != pending_.end() || failed_.count(k) != 0) {
    answered(k, mac);
    answers_.notify_all();
  } else {
    return;  // a neighbour nobody asked for is not kept
  }
  tell(lock);
}

}  // namespace vrl::nevo
