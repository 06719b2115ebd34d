// Test helper: a scripted notifier. Tests choose its profiles, preferred
// profiles, adapters and connectivity, and fire handler callbacks at will;
// start() sets the started flag and fires on_started like the real one.
// Handler exceptions are caught as the real notifier catches them, and their
// texts kept for the test to read. Thread-safe like the real one: queries
// take the reader side of one lock, changes through set_* and fire() the
// mutex start() returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "netenv/id_text.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"
#include "netenv/monitor/recursive_shared_lock.h"
#include "netenv/reg_holder.h"

namespace vrl::nevo::testing {

class FakeNotifier final : public adapter_network_event_notifier_intf {
 public:
  using call = std::function<void(adapter_network_change_handler&)>;

  // --- scripting -------------------------------------------------------
  // Adds or replaces the profile of its network id.
  void set_profile(std::shared_ptr<network_profile> profile) {
    std::lock_guard<recursive_shared_lock> writer(lock_);
    profiles_[profile->network_id] = std::move(profile);
  }
  void remove_profile(const win::GUID& network_id) {
    std::lock_guard<recursive_shared_lock> writer(lock_);
    profiles_.erase(network_id);
  }
  // Null clears the preferred profile of that family.
  void set_preferred_ipv4(std::shared_ptr<network_profile> profile) {
    std::lock_guard<recursive_shared_lock> writer(lock_);
    preferred_v4_ = std::move(profile);
  }
  void set_preferred_ipv6(std::shared_ptr<network_profile> profile) {
    std::lock_guard<recursive_shared_lock> writer(lock_);
    preferred_v6_ = std::move(profile);
  }
  void set_adapter(adapter_record adapter) {
    std::lock_guard<recursive_shared_lock> writer(lock_);
    adapters_[adapter.guid] = std::move(adapter);
  }
  void set_internet_connectivity(connectivity_pair pair) {
    std::lock_guard<recursive_shared_lock> writer(lock_);
    connectivity_ = pair;
  }
  // The next start() throws `error` (once) and leaves the fake unstarted.
  void fail_next_start(std::exception_ptr error) { start_failure_ = std::move(error); }
  // What await_connectivity_checks does and answers; true at once without.
  using await_script = std::function<bool(std::chrono::steady_clock::time_point deadline,
                                          const std::function<bool()>& cancelled)>;
  void script_await(await_script script) {
    std::lock_guard<std::mutex> lock(record_mutex_);
    await_ = std::move(script);
  }
  // What connectivity_check_refusals answers; none at first.
  void set_check_refusals(check_refusals refusals) {
    std::lock_guard<std::mutex> lock(record_mutex_);
    refusals_ = std::move(refusals);
  }

  // Calls `c` on every registered handler, in registration order, under
  // the notifier mutex and the same guard as the real notifier.
  void fire(const call& c) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handlers_.notify(c);
  }

  // --- observation -----------------------------------------------------
  int start_calls() const { return start_calls_; }
  int forced_connectivity_reads() const { return forced_reads_; }
  int awaited_checks() const { return awaited_; }
  // Texts of the exceptions the handler guard swallowed, in order.
  std::vector<std::string> swallowed() const {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return swallowed_;
  }
  std::vector<std::pair<win::GUID, std::uint32_t>> category_requests() const {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return category_requests_;
  }
  std::vector<std::pair<win::GUID, std::wstring>> name_requests() const {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return name_requests_;
  }

  // --- adapter_network_event_notifier_intf -----------------------------
  std::unique_lock<std::recursive_mutex> start() override {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    ++start_calls_;
    if (started_) return lock;
    if (auto error = std::exchange(start_failure_, nullptr)) std::rethrow_exception(error);
    started_ = true;
    handlers_.notify([](adapter_network_change_handler& h) { h.on_started(); });
    return lock;
  }
  bool is_started() const override { return started_; }

  std::shared_ptr<void> register_handler(adapter_network_change_handler& handler) override {
    return handlers_.register_impl([this, &handler](const call& c) {
      try {
        c(handler);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(record_mutex_);
        swallowed_.emplace_back(e.what());
      } catch (...) {
        std::lock_guard<std::mutex> lock(record_mutex_);
        swallowed_.emplace_back("unknown");
      }
    });
  }

  void for_each_profile(const std::function<void(const network_profile&)>& callable,
                        connectivity_e minimum) override {
    std::shared_lock<recursive_shared_lock> reader(lock_);
    for (const auto& [id, profile] : profiles_) {
      if (std::max(profile->connectivity.ipv4, profile->connectivity.ipv6) >= minimum)
        callable(*profile);
    }
  }
  locked_ptr<const network_profile> find_profile(const win::GUID& network_id) override {
    return find_locked<const network_profile>(lock_, [&]() -> const network_profile* {
      const auto found = profiles_.find(network_id);
      return found == profiles_.end() ? nullptr : found->second.get();
    });
  }
  locked_ptr<const network_profile> get_preferred_ipv4_profile() override {
    return find_locked<const network_profile>(lock_, [&] { return preferred_v4_.get(); });
  }
  locked_ptr<const network_profile> get_preferred_ipv6_profile() override {
    return find_locked<const network_profile>(lock_, [&] { return preferred_v6_.get(); });
  }
  locked_ptr<const network_profile> get_preferred_profile(std::uint16_t family) override {
    if (family == 0) return {};
    return family == 23 ? get_preferred_ipv6_profile() : get_preferred_ipv4_profile();
  }
  locked_ptr<const adapter_record> find_adapter(const win::GUID& adapter_id) override {
    return find_locked<const adapter_record>(lock_, [&]() -> const adapter_record* {
      const auto found = adapters_.find(adapter_id);
      return found == adapters_.end() ? nullptr : &found->second;
    });
  }
  connectivity_pair get_internet_connectivity(bool force) override {
    if (force) ++forced_reads_;
    std::shared_lock<recursive_shared_lock> reader(lock_);
    return connectivity_;
  }
  bool await_connectivity_checks(std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& cancelled) override {
    ++awaited_;
    await_script script;
    {
      std::lock_guard<std::mutex> lock(record_mutex_);
      script = await_;
    }
    return script ? script(deadline, cancelled) : true;
  }
  check_refusals connectivity_check_refusals() override {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return refusals_;
  }
  // Recorded; an unknown network throws std::out_of_range like the real one.
  void set_network_category(const win::GUID& network_id, std::uint32_t category) override {
    require_known(network_id);
    std::lock_guard<std::mutex> lock(record_mutex_);
    category_requests_.emplace_back(network_id, category);
  }
  void set_network_name(const win::GUID& network_id, const std::wstring& name) override {
    require_known(network_id);
    std::lock_guard<std::mutex> lock(record_mutex_);
    name_requests_.emplace_back(network_id, name);
  }

 private:
  void require_known(const win::GUID& network_id) {
    std::shared_lock<recursive_shared_lock> reader(lock_);
    if (!profiles_.contains(network_id)) throw std::out_of_range("no such network");
  }

  std::recursive_mutex mutex_;
  mutable recursive_shared_lock lock_;
  std::map<win::GUID, std::shared_ptr<network_profile>, guid_less_t> profiles_;
  std::shared_ptr<network_profile> preferred_v4_, preferred_v6_;
  std::map<win::GUID, adapter_record, guid_less_t> adapters_;
  connectivity_pair connectivity_;
  std::atomic<bool> started_{false};
  std::exception_ptr start_failure_;  // guarded by mutex_
  int start_calls_ = 0;               // guarded by mutex_
  std::atomic<int> forced_reads_{0};
  std::atomic<int> awaited_{0};
  reg_holder<const call&> handlers_;
  mutable std::mutex record_mutex_;
  std::vector<std::string> swallowed_;
  std::vector<std::pair<win::GUID, std::uint32_t>> category_requests_;
  std::vector<std::pair<win::GUID, std::wstring>> name_requests_;
  await_script await_;       // guarded by record_mutex_
  check_refusals refusals_;  // guarded by record_mutex_
};

}  // namespace vrl::nevo::testing
