// The one-handler report path of every monitor: the monitor calls notify,
// and the one registered handler (the notifier) hears about it, so that an
// exception of the handler never reaches the monitor that reported.
//
// register_handler sets the handler (replacing any other without notice)
// and returns a handle; dropping the last copy of the handle clears
// whatever handler is set at that moment. The handle points at this object
// without owning it; it shares only the handler slot, so a handle dropped
// after the notifier is gone touches no freed memory.
//
// Threads: calls of the handler never overlap (notify serialises them on a
// recursive mutex of their own), and the handler may call notify again or
// drop or renew its registration on its own thread. No lock that dropping
// the handle takes is held while the handler runs: dropping clears the
// handler at once, so no call starts after that (a notify waiting behind a
// running call finds no handler), then waits for a call running on another
// thread. Once the drop has returned, the handler is not running and will
// not be called again. Exceptions of the handler are logged at "error"
// (and traced at level 2) and swallowed; notify throws only
// std::system_error when a mutex cannot be taken.
#pragma once

#include <cxxabi.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "core/text/type_name.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

namespace internal {
inline constexpr trace_site kNotifyStlFailure;
inline constexpr trace_site kNotifyFailure;
}  // namespace internal

template <typename Handler>
class simple_notifier {
 public:
  // Takes a reference on `channel` (may be null); `logger` may be empty.
  simple_notifier(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel)
      : log_(std::move(logger), ""), channel_(channel) {
    log::trace_channel_add_ref(channel_);
  }
  simple_notifier(const simple_notifier&) = delete;
  simple_notifier& operator=(const simple_notifier&) = delete;
  // Neither waits nor calls the handler.
  ~simple_notifier() { log::trace_channel_release(channel_); }

  std::shared_ptr<void> register_handler(Handler& handler) {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    slot_->handler = &handler;
    return std::shared_ptr<void>(this, [slot = slot_](simple_notifier*) {
      std::unique_lock<std::mutex> relock(slot->mutex);
      slot->handler = nullptr;
      // A call on this thread is the caller's own: waiting would never end.
      slot->idle.wait(
          relock, [&] { return slot->running == 0 || slot->caller == std::this_thread::get_id(); });
    });
  }

  // Calls callable(handler, args...) when a handler is set.
  template <typename Callable, typename... Args>
  void notify(Callable&& callable, Args&&... args) {
    // Held here: once the call is counted out, a drop may return and the
    // owner destroy this object while the slot is still being let go.
    const std::shared_ptr<handler_slot> slot = slot_;
    std::lock_guard<std::recursive_mutex> serial(slot->calls);
    Handler* handler;
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      handler = slot->handler;
      if (handler == nullptr) return;
      ++slot->running;
      slot->caller = std::this_thread::get_id();
    }
    const call_end end(*slot);
    try {
      std::invoke(callable, *handler, std::forward<Args>(args)...);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      const std::string name = callable_name<Callable>();
      log_.error(
          "simple_notifier.notify.exception STL during callback [handler:'{}', "
          "executions:{}]",
          name, e.what());
      trace_at(channel_, internal::kNotifyStlFailure, 2, name, e);
    } catch (...) {
      const std::string name = callable_name<Callable>();
      log_.error("simple_notifier.notify.exception during callback [handler:'{}']", name);
      trace_at(channel_, internal::kNotifyFailure, 2, name);
    }
  }

 private:
  template <typename Callable>
  static std::string callable_name() noexcept {
    try {
      return type_name<std::decay_t<Callable>>();
    } catch (const std::exception&) {
      return {};
    }
  }

  struct handler_slot {
    std::recursive_mutex calls;    // held through each call; never by a drop
    std::mutex mutex;              // guards the fields below; never held through a call
    std::condition_variable idle;  // signalled when the last running call ends
    Handler* handler = nullptr;    // not owned; null when none is registered
    int running = 0;               // calls in progress, nested ones included
    std::thread::id caller;        // the thread of the running calls (one at a time)
  };

  // Counts a running call out, on every way out of it.
  class call_end {
   public:
    explicit call_end(handler_slot& slot) noexcept : slot_(slot) {}
    ~call_end() {
      bool idle;
      {
        std::lock_guard<std::mutex> lock(slot_.mutex);
        idle = --slot_.running == 0;
      }
      if (idle) slot_.idle.notify_all();
    }
    call_end(const call_end&) = delete;
    call_end& operator=(const call_end&) = delete;

   private:
    handler_slot& slot_;
  };

  log::logging_base log_;
  log::trace_channel* channel_;
  const std::shared_ptr<handler_slot> slot_ = std::make_shared<handler_slot>();
};

}  // namespace vrl::nevo
