/*
 * Watches a registry root for changes made under it and calls handlers with the changed
 * application's name. Each watched application has one thread, shared by all its registrations
 * through a use count, that watches the application's key, or the root while that key is missing,
 * and posts the name to a set. One dispatcher thread waits a pause after a post, takes the set as
 * a batch and notifies the application callbacks, which call the handlers. For storage-wide
 * handlers, a whole-storage thread lists the root's subkeys and registers an internal callback for
 * each application found. Shutdown signals and joins every thread; when run on the dispatcher, it
 * is finished there.
 */
#include "netenv/storage_watcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/log/module_build_id.h"
#include "core/registry/registry_hklm.h"
#include "core/text/type_name.h"
#include "netenv/thread_procedure_wrapper.h"
#include "netenv/trace_at.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/registry_backend.h"
#include "platform/thread.h"

namespace vrl::nevo {

namespace {

// The marker given to create_trace_adapter for this component's child trace channel.
constexpr std::uint32_t kWatcherMarker = 0x6e737477;  // "nstw"
// Both value changes and subkeys being added or removed end a watch.
constexpr win::DWORD kFilter = win::REG_NOTIFY_CHANGE_LAST_SET | win::REG_NOTIFY_CHANGE_NAME;
// The application name under which common-storage handlers register; call_handler sends changes to
// this name to on_common_storage_changed.
constexpr wchar_t kCommon[] = L"Common";
// The whole-storage thread skips a root subkey with this name.
constexpr wchar_t kModuleApplication[] = L"Nevo";

constexpr trace_site kRootMissing;
constexpr trace_site kHandlerFailed;
constexpr trace_site kListFailed;
constexpr trace_site kWatchFailed;
constexpr trace_site kDispatcherStops;
constexpr trace_site kDispatchDeferred;

// Owns one open key and closes it on destruction. Move assignment swaps, so the old key is closed
// when the source is destroyed; at the reopen in watch_app, the previous key goes into `reopened`
// and is closed at the end of that loop pass.
class key_holder {
 public:
  key_holder() = default;
  explicit key_holder(win::HKEY key) : key_(key) {}
  key_holder(key_holder&& other) noexcept : key_(std::exchange(other.key_, win::HKEY{})) {}
  key_holder& operator=(key_holder&& other) noexcept {
    std::swap(key_, other.key_);
    return *this;
  }
  ~key_holder() {
    if (key_ != win::HKEY{}) win::reg_close_key(key_);
  }
  win::HKEY get() const { return key_; }

 private:
  win::HKEY key_{};
};

// A manual-reset stop event that also interrupts the key watch its thread
// is waiting on.
class stop_signal {
 public:
  // The interrupt runs under mu_. watch_app detaches with attach(nullptr), which takes mu_, before
  // destroying the watch, so signal() never touches a destroyed watch.
  void signal() noexcept {
    const std::lock_guard lock(mu_);
    set_ = true;
    if (watch_ != nullptr) watch_->interrupt();
    cv_.notify_all();
  }
  // Makes `watch` the one signal() interrupts; false once signalled (an
  // interrupt before the next wait still ends that wait).
  bool attach(registry_store::key_watch* watch) {
    const std::lock_guard lock(mu_);
    watch_ = watch;
    return !set_;
  }
  bool is_set() {
    const std::lock_guard lock(mu_);
    return set_;
  }
  // Set by the thread once its first watch is in place (or it gave up), so
  // that a change made after registering is never missed.
  void mark_ready() noexcept {
    {
      const std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
  }
  // Returns at once for a record whose thread already reported ready, so only the first registrant
  // of an application waits.
  void wait_ready() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  // True when signalled before `pause` passed.
  bool wait_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, pause, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  bool ready_ = false;
  registry_store::key_watch* watch_ = nullptr;
};

// Marks ready on any exit from the thread body, so a registrant in wait_ready is released even if
// the thread throws before its first watch.
class ready_guard {
 public:
  explicit ready_guard(stop_signal& s) : s_(s) {}
  ~ready_guard() { s_.mark_ready(); }
  ready_guard(const ready_guard&) = delete;
  ready_guard& operator=(const ready_guard&) = delete;

 private:
  stop_signal& s_;
};

// The doubling pause between failed tries of one thread.
class retry_pause {
 public:
  explicit retry_pause(const storage_watcher::timing& t) : timing_(t) {}
  // True when stopped during the pause.
  bool wait(stop_signal& stop) {
    // The pauses are 0, retry_first, then doubling up to retry_bound. With retry_first at 100 ms
    // and retry_bound at 1 s: 0, 100, 200, 400, 800, 1000, 1000.
    const auto pause = next_;
    next_ = std::min(next_ == std::chrono::milliseconds::zero() ? timing_.retry_first : next_ * 2,
                     timing_.retry_bound);
    // A zero pause does not wait, but still reports a stop that is already pending.
    if (pause == std::chrono::milliseconds::zero()) return stop.is_set();
    return stop.wait_for(pause);
  }
  // Called after a successful change, so the next failure again retries at once.
  void reset() { next_ = std::chrono::milliseconds::zero(); }

 private:
  storage_watcher::timing timing_;
  // The first failure retries at once, as a single failure should.
  std::chrono::milliseconds next_{0};
};

}  // namespace

// With no parent it returns null. Any failure to create the adapter also yields null, so tracing
// is optional and construction never throws here.
log::trace_channel* wrap_trace_channel(log::trace_channel* parent, std::uint32_t marker) noexcept {
  if (parent == nullptr) return nullptr;
  try {
    return log::create_trace_adapter(parent, marker, &log::module_build_id());
  } catch (...) {
    return nullptr;
  }
}

// Owned by shared_ptr so that the dispatcher thread can keep it alive past the storage_watcher,
// and release callbacks hold only weak references.
class storage_watcher::core : public std::enable_shared_from_this<core> {
 public:
  core(std::wstring root_path, std::shared_ptr<log::ILogger> logger, log::trace_channel* trace,
       timing t)
      : logger_(std::move(logger)),
        trace_(wrap_trace_channel(trace, kWatcherMarker)),
        root_path_(std::move(root_path)),
        timing_(t) {}

  // Releases the child channel made in the constructor; trace_ may be null.
  ~core() { log::trace_channel_release(trace_); }

  // start_watching returns only once the application's first watch is in place, so any change made
  // after this returns is seen. The callback filters on the name, because app_callbacks_ receives
  // every posted name.
  std::shared_ptr<registrator_intf> register_app(storage_change_handler& handler,
                                                 const std::wstring& application) {
    start_watching(application);
    std::weak_ptr<core> weak = weak_from_this();
    try {
      return app_callbacks_.register_impl(
          [this, &handler, application](const std::wstring& changed) {
            if (changed != application) return;
            call_handler(handler, changed);
          },
          [weak, application] {
            if (const auto self = weak.lock()) self->stop_watching(application);
          });
    } catch (...) {
      // Undoes the use count taken by start_watching when the registration could not be made.
      stop_watching(application);
      throw;
    }
  }

  // The whole-storage thread starts once, under start_lock_. Every caller then waits until its
  // first listing is registered, or it gave up, so applications existing at registration are
  // already watched.
  std::shared_ptr<registrator_intf> register_storage(storage_change_handler& handler) {
    {
      const std::lock_guard lock(start_lock_);
      if (!whole_storage_thread_.joinable()) {
        whole_storage_thread_ = platform::start_thread([this] {
          const ready_guard ready(whole_storage_stop_);
          thread_procedure_wrapper(*this, &core::watch_whole_storage, logger_, trace_);
        });
      }
    }
    whole_storage_stop_.wait_ready();
    // Unfiltered: storage handlers hear every application that the whole-storage thread forwards.
    return storage_handlers_.register_impl(
        [this, &handler](const std::wstring& changed) { call_handler(handler, changed); });
  }

  // Ends every thread; registrations released later find nothing to stop.
  // Called by a handler (which dropped the last reference to the watcher),
  // the end is left to the dispatcher once the handler has returned: here
  // it holds the notification locks that the ending threads may need.
  void shutdown() {
    {
      // stopping_ is set under dispatch_lock_ before anything is joined, so the dispatcher and
      // call_handler see it and call no more handlers.
      const std::lock_guard lock(dispatch_lock_);
      stopping_ = true;
    }
    dispatch_wakeup_.notify_all();
    {
      const std::lock_guard lock(start_lock_);
      // Joining the dispatcher from its own thread is impossible, so it is detached and told to
      // finish the shutdown after its loop returns.
      if (dispatcher_thread_.joinable() &&
          dispatcher_thread_.get_id() == std::this_thread::get_id()) {
        dispatcher_thread_.detach();
        ended_by_handler_ = true;
        return;
      }
    }
    finish_shutdown();
  }

  // Ends the whole-storage thread first; clearing its registrations on exit releases the
  // application watches it holds. Then it joins the dispatcher. Last, it ends the application
  // records still registered, taking them out under the lock but ending them without it.
  void finish_shutdown() {
    whole_storage_stop_.signal();
    if (whole_storage_thread_.joinable()) whole_storage_thread_.join();
    dispatch_wakeup_.notify_all();
    std::thread dispatcher;
    {
      const std::lock_guard lock(start_lock_);
      dispatcher.swap(dispatcher_thread_);
    }
    if (dispatcher.joinable()) dispatcher.join();
    std::map<std::wstring, std::shared_ptr<app_record>> left;
    {
      const std::lock_guard lock(watchers_lock_);
      left.swap(watchers_);
    }
    for (auto& [name, record] : left) end_record(*record);
  }

  void watch_whole_storage();
  void watch_app(std::wstring application, std::shared_ptr<stop_signal> stop);
  void notify_handlers();

 private:
  // One per watched application. use_count counts the registrations sharing the thread, and the
  // thread keeps `stop` alive through its own copy of the pointer.
  struct app_record {
    std::thread thread;
    std::int32_t use_count = 0;
    std::shared_ptr<stop_signal> stop = std::make_shared<stop_signal>();
  };

  // An exception from a handler is traced with the handler's type name and the application name,
  // and goes no further. Handlers are skipped once stopping.
  void call_handler(storage_change_handler& handler, const std::wstring& name) noexcept {
    if (stopping_flag()) return;
    try {
      if (name == kCommon) {
        handler.on_common_storage_changed();
      } else {
        handler.on_app_storage_changed(name);
      }
    } catch (...) {
      trace_at(trace_, kHandlerFailed, 2, type_name_of(handler), name);
    }
  }

  static std::string type_name_of(storage_change_handler& handler) {
    return type_name(typeid(handler));
  }

  // Returns once the application's watch is in place.
  void start_watching(const std::wstring& application) {
    std::shared_ptr<stop_signal> ready;
    {
      const std::lock_guard lock(watchers_lock_);
      ready = start_watching_locked(application);
    }
    // Waits after releasing watchers_lock_, so other registrations and releases are not held up
    // while the thread arms its watch.
    ready->wait_ready();
  }

  // Only the first registration, at use_count 0, starts a thread; later ones only count. Lock
  // order here is watchers_lock_ then start_lock_. The dispatcher starts with the first watched
  // application and never after stopping.
  std::shared_ptr<stop_signal> start_watching_locked(const std::wstring& application) {
    auto& record = watchers_[application];
    if (!record) record = std::make_shared<app_record>();
    if (record->use_count == 0) {
      auto stop = record->stop;
      record->thread = platform::start_thread([this, application, stop] {
        const ready_guard ready(*stop);
        thread_procedure_wrapper(*this, &core::watch_app, logger_, trace_, application, stop);
      });
    }
    ++record->use_count;
    const std::lock_guard start(start_lock_);
    if (!dispatcher_thread_.joinable() && !stopping_flag()) {
      // The thread shares the core, which a handler may let go.
      dispatcher_thread_ = platform::start_thread([self = shared_from_this()] {
        thread_procedure_wrapper(*self, &core::notify_handlers, self->logger_, self->trace_);
        // Read on the dispatcher thread itself once notify_handlers has returned, after shutdown
        // detached it.
        if (self->ended_by_handler_) self->finish_shutdown();
      });
    }
    return record->stop;
  }

  // The thread is waited for without watchers_lock, so that a thread
  // calling here from a handler or a watch never waits on a lock the ending
  // thread needs.
  void stop_watching(const std::wstring& application) noexcept {
    // Only the last release erases the record and ends its thread; earlier releases just decrement
    // the count.
    std::shared_ptr<app_record> ending;
    {
      const std::lock_guard lock(watchers_lock_);
      const auto it = watchers_.find(application);
      if (it == watchers_.end()) return;
      if (--it->second->use_count > 0) return;
      ending = std::move(it->second);
      watchers_.erase(it);
    }
    end_record(*ending);
  }

  // Signals first, so the thread leaves its wait. A thread ending its own record detaches, because
  // std::thread cannot join itself.
  static void end_record(app_record& record) noexcept {
    record.stop->signal();
    if (record.thread.joinable()) {
      if (record.thread.get_id() == std::this_thread::get_id()) {
        record.thread.detach();
      } else {
        record.thread.join();
      }
    }
  }

  bool stopping_flag() {
    const std::lock_guard lock(dispatch_lock_);
    return stopping_;
  }

  // The set merges repeated changes to one application until the dispatcher takes the batch.
  void post(const std::wstring& application) {
    const std::lock_guard lock(dispatch_lock_);
    changed_apps_.insert(application);
    dispatch_wakeup_.notify_one();
  }

  // Opens root_path, creating it when missing.
  key_holder open_root() {
    win::HKEY key{};
    win::LSTATUS status =
        win::reg_open_key(win::HKEY_LOCAL_MACHINE, root_path_, 0, win::KEY_NOTIFY, &key);
    if (status == win::ERROR_FILE_NOT_FOUND) {
      trace_at(trace_, kRootMissing, 4, root_path_);
      static constexpr const char* kCreateText =
          "Failed to create storage root path even though it should have existed already!";
      // An empty root path is refused with ERROR_INVALID_PARAMETER, and the last error is also
      // set.
      if (root_path_.empty()) {
        win::set_last_error(win::ERROR_INVALID_PARAMETER);
        throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER), kCreateText);
      }
      // The key is created with query access, closed, then opened again with notify access for the
      // watch.
      win::HKEY created{};
      status = win::reg_create_key(win::HKEY_LOCAL_MACHINE, root_path_,
                                   win::REG_OPTION_NON_VOLATILE, win::KEY_QUERY_VALUE, &created);
      if (status != win::ERROR_SUCCESS)
        throw exceptions::error(static_cast<int>(status), kCreateText);
      win::reg_close_key(created);
      status = win::reg_open_key(win::HKEY_LOCAL_MACHINE, root_path_, 0, win::KEY_NOTIFY, &key);
    }
    if (status != win::ERROR_SUCCESS) {
      throw exceptions::error(static_cast<int>(status),
                              L"open_registry_for_watching: Failed to open '{}'", root_path_);
    }
    return key_holder(key);
  }

  // The application's key, or the root (`watching_root`) while it is missing.
  key_holder open_for_watching(const std::wstring& application, bool& watching_root) {
    // Any error other than not-found throws out of the watching thread.
    watching_root = false;
    const std::wstring path = root_path_ + L"\\" + application;
    win::HKEY key{};
    const win::LSTATUS status =
        win::reg_open_key(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_NOTIFY, &key);
    if (status == win::ERROR_SUCCESS) return key_holder(key);
    if (status != win::ERROR_FILE_NOT_FOUND) {
      throw exceptions::error(static_cast<int>(status),
                              L"open_registry_for_watching: Failed to open '{}'", path);
    }
    watching_root = true;
    return open_root();
  }

  // Used right after arming a watch on the root, to catch an application key created between the
  // failed open and the watch.
  bool app_key_exists(const std::wstring& application) {
    const std::wstring path = root_path_ + L"\\" + application;
    win::HKEY key{};
    if (win::reg_open_key(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_NOTIFY, &key) !=
        win::ERROR_SUCCESS) {
      return false;
    }
    win::reg_close_key(key);
    return true;
  }

  void trace_failure(const trace_site& site, win::LSTATUS status) {
    trace_at(trace_, site, 2, static_cast<std::uint32_t>(status));
  }

  const std::shared_ptr<log::ILogger> logger_;
  log::trace_channel* trace_;
  const std::wstring root_path_;
  const timing timing_;

  // Receives every name the dispatcher takes; each callback ignores names other than its own.
  reg_holder<const std::wstring&> app_callbacks_;
  // Reached only through the whole-storage thread's per-application callbacks.
  reg_holder<const std::wstring&> storage_handlers_;

  std::mutex watchers_lock_;
  std::map<std::wstring, std::shared_ptr<app_record>> watchers_;

  std::mutex start_lock_;  // the whole-storage and dispatcher threads' start
  stop_signal whole_storage_stop_;
  std::thread whole_storage_thread_;

  std::mutex dispatch_lock_;
  bool stopping_ = false;
  std::set<std::wstring> changed_apps_;
  std::condition_variable dispatch_wakeup_;
  std::thread dispatcher_thread_;
  bool ended_by_handler_ = false;  // the dispatcher's own: set and read there
};

// While the application key is missing, a change under the root only leads to a reopen. Once the
// key appears, post_change posts once, because values may have been set before the new watch
// began.
void storage_watcher::core::watch_app(std::wstring application, std::shared_ptr<stop_signal> stop) {
  retry_pause pause(timing_);
  bool watching_root = false;
  // A failure of this first open throws; ready_guard still releases the registrant.
  key_holder key = open_for_watching(application, watching_root);
  bool post_change = false;
  while (!stop->is_set()) {
    if (post_change) post(application);
    std::unique_ptr<registry_store::key_watch> watch;
    // The second argument is true only while watching the application's own key; on the root it is
    // false.
    const win::LSTATUS armed =
        win::reg_notify_change_key(key.get(), !watching_root, kFilter, &watch);
    bool reopen = false;
    bool failed_try = false;
    // Ready is marked before attach, so a registrant is released even if arming failed.
    stop->mark_ready();
    if (armed == win::ERROR_SUCCESS && stop->attach(watch.get())) {
      // The key may have come between the failed open and the watch.
      reopen = watching_root && app_key_exists(application);
      while (!reopen) {
        const auto result = watch->wait(registry_store::key_watch::infinite);
        if (stop->is_set()) break;
        if (result == registry_store::watch_result::changed) {
          pause.reset();
          // On the root, a change may mean the application key was created, so the key is opened
          // again.
          if (watching_root) {
            reopen = true;
          } else {
            post(application);
          }
        } else if (result == registry_store::watch_result::failed) {
          // ERROR_KEY_DELETED after the deletion's change, or a store fault.
          if (watch->status() != win::ERROR_KEY_DELETED) {
            trace_failure(kWatchFailed, watch->status());
            failed_try = true;
          }
          reopen = true;
        }
      }
    } else if (armed != win::ERROR_SUCCESS) {
      trace_failure(kWatchFailed, armed);
      failed_try = true;
    }
    // Detaches under the stop lock before the watch is destroyed, so signal() cannot interrupt a
    // freed watch.
    stop->attach(nullptr);
    watch.reset();
    if (stop->is_set()) break;
    // Only failures pause. A deletion or a root change reopens at once.
    if (failed_try && pause.wait(*stop)) break;
    key_holder reopened = open_for_watching(application, watching_root);
    key = std::move(reopened);
    // Example: the application key was missing, so the root was watched. It is created, the reopen
    // now finds it, watching_root turns false, and the next pass posts the application once.
    post_change = !watching_root;
  }
}

// Keeps one internal registration per root subkey. Releasing a registration, on removal or
// restart, can end that application's watch thread.
void storage_watcher::core::watch_whole_storage() {
  stop_signal& stop = whole_storage_stop_;
  retry_pause pause(timing_);
  std::map<std::wstring, std::shared_ptr<registrator_intf>> registrations;
  std::vector<std::wstring> last;
  // Keys that appear after the first listing are changes of their
  // application: their values may have been set before their watch began.
  bool listed_once = false;
  const auto drop_all = [&] {
    registrations.clear();
    last.clear();
  };
  // The watch is armed before each listing, so keys added while listing still end the wait and get
  // listed.
  while (!stop.is_set()) {
    key_holder root = open_root();
    // Watching before listing keeps changes made while the list is taken.
    std::unique_ptr<registry_store::key_watch> watch;
    const win::LSTATUS armed = win::reg_notify_change_key(root.get(), false, kFilter, &watch);
    if (armed != win::ERROR_SUCCESS) {
      trace_failure(kWatchFailed, armed);
      stop.mark_ready();
      drop_all();
      if (pause.wait(stop)) break;
      continue;
    }
    // False means stop was already signalled.
    if (!stop.attach(watch.get())) break;
    bool restart = false;
    while (!restart) {
      std::vector<std::wstring> names;
      // A listing failure marks ready so that register_storage's caller is not stuck, then
      // restarts with a fresh root.
      if (!registry::enum_subkeys_hklm(root_path_.c_str(), names)) {
        trace_failure(kListFailed, win::get_last_error());
        stop.mark_ready();
        restart = true;
        break;
      }
      std::sort(names.begin(), names.end());
      std::vector<std::wstring> added;
      std::vector<std::wstring> removed;
      // Both lists are sorted. Example: last {A, B} and names {B, C} give added {C} and removed
      // {A}.
      std::set_difference(names.begin(), names.end(), last.begin(), last.end(),
                          std::back_inserter(added));
      std::set_difference(last.begin(), last.end(), names.begin(), names.end(),
                          std::back_inserter(removed));
      last = std::move(names);
      for (const std::wstring& name : added) {
        if (name == kModuleApplication) continue;
        start_watching(name);
        std::weak_ptr<core> weak = weak_from_this();
        std::shared_ptr<registrator_intf> registration;
        try {
          registration = app_callbacks_.register_impl(
              [this, name](const std::wstring& changed) {
                if (changed == name) storage_handlers_.notify(changed);
              },
              [weak, name] {
                if (const auto self = weak.lock()) self->stop_watching(name);
              });
        } catch (...) {
          stop_watching(name);
          throw;
        }
        registrations[name] = std::move(registration);
        // Keys found by the very first listing are not posted; later additions are, and so is
        // every key after a restart.
        if (listed_once) post(name);
      }
      // Dropping the registration releases its use of the application's watch.
      for (const std::wstring& name : removed) registrations.erase(name);
      listed_once = true;
      stop.mark_ready();

      const auto result = watch->wait(registry_store::key_watch::infinite);
      if (stop.is_set()) break;
      if (result == registry_store::watch_result::changed) {
        pause.reset();
      } else if (result == registry_store::watch_result::failed) {
        // The root itself went (or the store failed): open it again.
        trace_failure(kWatchFailed, watch->status());
        restart = true;
      }
    }
    stop.attach(nullptr);
    if (stop.is_set()) break;
    // Clears the registrations and the last listing, so the next listing treats every key as
    // added; listed_once stays true, so each is posted.
    drop_all();
    if (pause.wait(stop)) break;
  }
  stop.attach(nullptr);
  registrations.clear();
}

// Runs until stopping. After the first post it waits dispatch_pause, which only a stop ends early,
// then takes the whole set as one batch.
void storage_watcher::core::notify_handlers() {
  for (;;) {
    std::set<std::wstring> batch;
    {
      std::unique_lock lock(dispatch_lock_);
      dispatch_wakeup_.wait(lock, [this] { return !changed_apps_.empty() || stopping_; });
      // Changes arriving during the pause join the batch.
      if (!stopping_) {
        dispatch_wakeup_.wait_for(lock, timing_.dispatch_pause, [this] { return stopping_; });
      }
      if (stopping_) {
        trace_at(trace_, kDispatcherStops, 5);
        return;
      }
      batch.swap(changed_apps_);
    }
    // Without dispatch_lock: a handler may release registrations, which
    // waits for watch threads that take that lock.
    while (!batch.empty()) {
      // A handler may have ended the watcher: no handler is called after.
      if (stopping_flag()) return;
      // Extracting one node at a time leaves the rest of the batch intact, so it can be merged
      // back if notifying throws bad_alloc.
      auto one = batch.extract(batch.begin());
      try {
        app_callbacks_.notify(one.value());
      } catch (const std::bad_alloc&) {
        // The change in hand and those after it wait for the next round,
        // a pause later; putting them back takes no memory.
        {
          const std::lock_guard lock(dispatch_lock_);
          // Inserting an extracted node and merging sets move nodes without allocating.
          changed_apps_.insert(std::move(one));
          changed_apps_.merge(batch);
        }
        trace_at(trace_, kDispatchDeferred, 2);
        break;
      }
    }
  }
}

std::unique_ptr<storage_watcher_intf> storage_watcher::factory::create_storage_watcher(
    const std::wstring& root_path, std::shared_ptr<log::ILogger> logger,
    log::trace_channel* trace) {
  return std::make_unique<storage_watcher>(root_path, std::move(logger), trace);
}

// Uses the default timing.
storage_watcher::storage_watcher(std::wstring root_path, std::shared_ptr<log::ILogger> logger,
                                 log::trace_channel* trace)
    : storage_watcher(std::move(root_path), std::move(logger), trace, timing{}) {}

// The core receives logging_base's logger, so both share the same logger.
storage_watcher::storage_watcher(std::wstring root_path, std::shared_ptr<log::ILogger> logger,
                                 log::trace_channel* trace, timing t)
    : logging_base(std::move(logger), "nevo_store"),
      core_(std::make_shared<core>(std::move(root_path), logging_base::logger(), trace, t)) {}

// Ends every thread. When called from a handler on the dispatcher, the dispatcher finishes the
// ending itself.
storage_watcher::~storage_watcher() { core_->shutdown(); }

std::shared_ptr<registrator_intf> storage_watcher::register_app_storage_handler(
    storage_change_handler& handler, const std::wstring& application) {
  return core_->register_app(handler, application);
}

std::shared_ptr<registrator_intf> storage_watcher::register_common_storage_handler(
    storage_change_handler& handler) {
  // A common-storage handler is an application handler for kCommon, which call_handler routes to
  // on_common_storage_changed.
  return register_app_storage_handler(handler, kCommon);
}

std::shared_ptr<registrator_intf> storage_watcher::register_storage_handler(
    storage_change_handler& handler) {
  return core_->register_storage(handler);
}

}  // namespace vrl::nevo
