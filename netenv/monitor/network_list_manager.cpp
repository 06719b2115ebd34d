/*
 * Wraps the Network List Manager's manager and monitor objects in one component, and passes the
 * monitor's change callbacks to the registered handler only once any lock handed out by start()
 * has been released. A failed list_networks starts one detached retry thread. Under the
 * component's mutex, that thread waits retry_interval_ between listings until a listing and then
 * the monitor's UpdateNetworks pass both succeed, or until the destructor sets stopping_.
 * retry_mutex_ guards retry_running_ and retry_done_; retry_done_ is the future the destructor
 * waits on before it stops and uninitializes the monitor.
 */
#include "netenv/monitor/network_list_manager.h"

#include <cxxabi.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "core/exceptions.h"
#include "core/text/text.h"
#include "netenv/id_text.h"
#include "netenv/trace_at.h"
#include "platform/thread.h"

namespace vrl::nevo {

namespace {

// One site per trace call below; trace_at builds a record only when the channel enables the level,
// and tags it with the site's marker for that variant.
constexpr trace_site kInitializeFailed;
constexpr trace_site kStarting;
constexpr trace_site kStartFailed;
constexpr trace_site kStarted;
constexpr trace_site kListFailed;
constexpr trace_site kListOrThrowFailed;
constexpr trace_site kNoSuchNetwork;
constexpr trace_site kGetNetworkFailed;
constexpr trace_site kSetCategoryFailed;
constexpr trace_site kSetNameFailed;
constexpr trace_site kRetryStart;
constexpr trace_site kRetryStopping;
constexpr trace_site kRetryListing;
constexpr trace_site kRetryListFailed;
constexpr trace_site kRetryDone;
constexpr trace_site kRetryUpdateFailed;
constexpr trace_site kRetryError;
constexpr trace_site kRetryException;

std::uint32_t code_of(win::HRESULT hr) { return static_cast<std::uint32_t>(hr); }

}  // namespace

network_list_manager::network_list_manager(std::shared_ptr<log::ILogger> logger,
                                           log::trace_channel* channel)
    : logging_base(std::move(logger), "nevo"),
      channel_(channel),
      notifier_(this->logger(), channel) {
  // The component's own reference, released on the throw path below and in the destructor after
  // the retry thread has finished tracing.
  log::trace_channel_add_ref(channel_);
  // A ready future stands for no retry thread, so the destructor's wait returns at once when no
  // listing ever failed.
  std::promise<int> ready;
  ready.set_value(1);
  retry_done_ = ready.get_future().share();
  manager_ = std::make_unique<VrlWinNLMManager>(this->logger());
  monitor_ = std::make_unique<VrlWinNLMMonitor>(this, this->logger());
  // A throwing constructor means no destructor runs, so the monitor, the manager and the channel
  // reference are undone here by hand before the throw.
  if (const win::HRESULT hr = monitor_->Initialize(); win::failed(hr)) {
    trace_at(channel_, kInitializeFailed, 3, code_of(hr));
    monitor_.reset();
    manager_.reset();
    log::trace_channel_release(channel_);
    throw exceptions::error(hr, "Failed to initialize nlm monitor.");
  }
}

network_list_manager::~network_list_manager() {
  {
    // The retry thread holds mutex_ except while it waits, so this blocks until any listing in
    // progress ends; the thread's wait predicate then sees the flag.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_up_.notify_all();
  // The copy is taken under retry_mutex_ because start_retry replaces the future. The wait itself
  // holds no lock, so the ending thread can still take retry_mutex_ in finish().
  std::shared_future<int> done;
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    done = retry_done_;
  }
  done.wait();
  if (started_) monitor_->StopMonitoring();
  monitor_->Uninitialize();
  manager_.reset();
  monitor_.reset();
  log::trace_channel_release(channel_);
}

std::unique_lock<std::mutex> network_list_manager::start(
    const std::vector<VrlWinNLMNetwork>& initial) {
  trace_at(channel_, kStarting, 4);
  // Taken before StartMonitoring, so every change the monitor reports from here on waits in
  // OnNLMChanges or OnChange until the caller drops the returned lock; it also waits for a retry
  // thread that is listing.
  std::unique_lock<std::mutex> lock(mutex_);
  if (const win::HRESULT hr = monitor_->StartMonitoring(&initial); win::failed(hr)) {
    trace_at(channel_, kStartFailed, 3, code_of(hr));
    throw exceptions::error(hr, "Failed to start nlm monitor.");
  }
  started_.exchange(true);
  trace_at(channel_, kStarted, 4);
  return lock;
}

std::shared_ptr<void> network_list_manager::register_handler(network_list_change_handler& handler) {
  return notifier_.register_handler(handler);
}

// On failure, any partial result is cleared and a retry is started, so the caller gets an empty
// list, never an exception.
std::vector<VrlWinNLMNetwork> network_list_manager::list_networks(bool, bool connected_only) {
  std::vector<VrlWinNLMNetwork> networks;
  const win::HRESULT hr = manager_->ListNetworks(networks, connected_only);
  if (win::failed(hr)) {
    trace_at(channel_, kListFailed, 3, code_of(hr));
    networks.clear();
    start_retry();
  }
  return networks;
}

std::vector<VrlWinNLMNetwork> network_list_manager::list_networks_or_throw(bool connected_only) {
  std::vector<VrlWinNLMNetwork> networks;
  const win::HRESULT hr = manager_->ListNetworks(networks, connected_only);
  if (win::failed(hr)) {
    trace_at(channel_, kListOrThrowFailed, 2, code_of(hr));
    throw exceptions::error(hr, "Failed to List networks from NLM");
  }
  return networks;
}

VrlWinNLMNetwork network_list_manager::get_network(const win::GUID& id) {
  return lookup(id, false);
}

VrlWinNLMNetwork network_list_manager::find_network(const win::GUID& id) {
  return lookup(id, true);
}

// get_network passes strict false and find_network passes true. E_UNEXPECTED means an unknown id:
// non-strict returns the default record, while strict throws std::out_of_range. Any other failure
// throws exceptions::error in both modes, with the same message.
VrlWinNLMNetwork network_list_manager::lookup(const win::GUID& id, bool strict) {
  VrlWinNLMNetwork network;
  const win::HRESULT hr = manager_->GetNetwork(network, id);
  if (hr == win::E_UNEXPECTED && !strict) {
    trace_at(channel_, kNoSuchNetwork, 5, id);
    return network;
  }
  if (win::failed(hr)) {
    trace_at(channel_, kGetNetworkFailed, 2, code_of(hr), id);
    if (hr == win::E_UNEXPECTED)
      throw std::out_of_range("get_network failed because network of given ID doesn't exist.");
    throw exceptions::error(hr, "network_list_manager::get_network failed.");
  }
  return network;
}

void network_list_manager::set_network_category(const win::GUID& id, std::uint32_t category) {
  VrlWinNLMNetwork network = find_network(id);
  // Only the low byte is passed on: 0x1FF becomes 0xFF, so wider bits are dropped, not rejected.
  const win::HRESULT hr = network.SetNetworkCategory(static_cast<std::uint8_t>(category & 0xFF));
  if (win::failed(hr)) {
    trace_at(channel_, kSetCategoryFailed, 2, id, category, code_of(hr));
    throw exceptions::error(hr, "Failed to set network category");
  }
}

void network_list_manager::set_network_name(const win::GUID& id, const std::wstring& name) {
  VrlWinNLMNetwork network = find_network(id);
  const win::HRESULT hr = network.SetNetName(name.c_str());
  if (win::failed(hr)) {
    trace_at(channel_, kSetNameFailed, 2, id, name, code_of(hr));
    throw exceptions::error(hr, "Failed to set network name");
  }
}

// The mutex is passed through, not held: a change waits for the caller of
// start() to let go, then reaches the handler with no lock of ours held,
// so the handler's own locks are never taken in the opposite order. The
// monitor's one thread keeps the changes in order.
int network_list_manager::OnNLMChanges(const std::vector<VrlWinNLMChangeData>& changes) {
  { std::lock_guard<std::mutex> wait_for_start(mutex_); }
  notifier_.notify(&network_list_change_handler::on_network_changes, changes);
  return 10;
}

int network_list_manager::OnChange(const VrlWinNLMChangeData& change) {
  { std::lock_guard<std::mutex> wait_for_start(mutex_); }
  notifier_.notify(&network_list_change_handler::on_network_change, change);
  return 0;
}

// At most one retry thread: a failure while one runs leaves it to do the
// work, so the future the destructor waits on is always the running one's.
void network_list_manager::start_retry() {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  if (retry_running_) return;
  std::promise<int> done;
  std::shared_future<int> future = done.get_future().share();
  // The promise is kept at the very end, after the thread's last use of
  // this component.
  std::thread thread = platform::start_thread([this, done = std::move(done)]() mutable {
    // Setting the promise from a destructor makes the future ready even when retry_list_networks
    // leaves by a forced unwind that it rethrows.
    struct keep_at_end {
      std::promise<int>& promise;
      ~keep_at_end() { promise.set_value(1); }
    } keep{done};
    retry_list_networks();
  });
  thread.detach();
  // Still under retry_mutex_, which the new thread's finish() must take, so the thread cannot
  // clear the flag before it is set here.
  retry_running_ = true;
  retry_done_ = std::move(future);
}

void network_list_manager::retry_list_networks() {
  trace_at(channel_, kRetryStart, 4);
  const auto finish = [this] {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    retry_running_ = false;
  };
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The wait releases mutex_ and returns true only when stopping_ is set; a timeout goes on to
      // list with mutex_ held again.
      if (wake_up_.wait_for(lock, retry_interval_, [this] { return stopping_; })) {
        trace_at(channel_, kRetryStopping, 4);
        break;
      }
      try {
        trace_at(channel_, kRetryListing, 5);
        std::vector<VrlWinNLMNetwork> networks;
        const win::HRESULT listed = manager_->ListNetworks(networks, false);
        if (win::failed(listed)) {
          trace_at(channel_, kRetryListFailed, 3, code_of(listed));
          continue;
        }
        // The monitor lists again in its own pass and compares.
        const win::HRESULT updated = monitor_->UpdateNetworks();
        if (win::succeeded(updated)) {
          trace_at(channel_, kRetryDone, 4);
          break;
        }
        trace_at(channel_, kRetryUpdateFailed, 3, code_of(updated));
      } catch (const exceptions::error& e) {
        trace_at(channel_, kRetryError, 5, e);
      }
    }
    // Cleared under the component's mutex: the destructor takes it first.
    finish();
  } catch (const abi::__forced_unwind&) {
    finish();
    throw;
  } catch (const std::exception& e) {
    trace_at(channel_, kRetryException, 2, e);
    finish();
  }
}

}  // namespace vrl::nevo
