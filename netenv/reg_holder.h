// Registrations of callbacks with a component, each represented by a token.
//
// A component keeps a reg_holder<Args...> and hands out what register_impl
// returns, usually wrapped as a shared_ptr<registrator_intf>. While the
// client holds the token its callback stays registered; releasing the token
// (unregister() or destruction) ends the registration. The holder keeps
// only weak references: a registration lives exactly as long as its token,
// plus a notification pass that is calling it.
//
// Threads: any thread may register, notify or unregister. Notification
// passes never overlap; a callback may register (the new callback is first
// called by the next pass) and may release its own or another token of the
// same holder on the notifying thread. A token released on another thread
// waits for the running pass: once unregister() has returned, its callback
// is not running and will not be called again.
//
// A token may outlive its holder: it shares the holder's notification lock,
// so releasing it late touches no freed memory (it only ends its entry).
// An entry's on-unregister action runs when the entry goes, after a running
// call of its callback has returned; it must not throw.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vrl {

class registrator_intf {
 public:
  virtual ~registrator_intf() = default;
  // Ends the registration; a second call does nothing.
  virtual void unregister() = 0;
};

class registration_token final : public registrator_intf {
 public:
  registration_token(std::shared_ptr<void> entry,
                     std::shared_ptr<std::recursive_mutex> notify_lock) noexcept
      : entry_(std::move(entry)), notify_lock_(std::move(notify_lock)) {}
  registration_token(const registration_token&) = delete;
  registration_token& operator=(const registration_token&) = delete;
  ~registration_token() override;

  // Waits for a notification pass of another thread. Throws std::system_error
  // when the lock cannot be taken (then nothing changed).
  void unregister() override;

 private:
  std::shared_ptr<void> entry_;
  std::shared_ptr<std::recursive_mutex> notify_lock_;
};

template <typename... Args>
class reg_holder {
 public:
  using callback_type = std::function<void(Args...)>;

  reg_holder() = default;
  reg_holder(const reg_holder&) = delete;
  reg_holder& operator=(const reg_holder&) = delete;

  // Registers `callback` (called by notify) and `on_unregister` (run once
  // when the registration ends; may be empty).
  std::unique_ptr<registration_token> register_impl(callback_type callback,
                                                    std::function<void()> on_unregister = {}) {
    std::lock_guard<std::mutex> lock(entries_lock_);
    entries_.remove_if([](const std::weak_ptr<registration_entry>& e) { return e.expired(); });
    auto entry =
        std::make_shared<registration_entry>(std::move(callback), std::move(on_unregister));
    entries_.push_back(entry);
    return std::make_unique<registration_token>(std::move(entry), notify_lock_);
  }

  // Calls every live callback once, in registration order. A callback that
  // throws ends the pass and the exception reaches the caller; an empty
  // callback throws std::bad_function_call.
  void notify(Args... args) {
    std::vector<std::weak_ptr<registration_entry>> snapshot;
    {
      std::lock_guard<std::mutex> lock(entries_lock_);
      snapshot.assign(entries_.begin(), entries_.end());
    }
    std::lock_guard<std::recursive_mutex> lock(*notify_lock_);
    for (const auto& weak : snapshot) {
      if (const auto entry = weak.lock()) entry->callback(args...);
    }
  }

 private:
  struct registration_entry {
    registration_entry(callback_type c, std::function<void()> u) noexcept
        : callback(std::move(c)), on_unregister(std::move(u)) {}
    registration_entry(const registration_entry&) = delete;
    registration_entry& operator=(const registration_entry&) = delete;
    ~registration_entry() {
      if (on_unregister) on_unregister();
    }

    callback_type callback;
    std::function<void()> on_unregister;
  };

  std::list<std::weak_ptr<registration_entry>> entries_;
  std::mutex entries_lock_;  // guards entries_ only
  // Held for a whole notification pass and while a token unregisters;
  // shared with the tokens so that they may outlive this holder.
  const std::shared_ptr<std::recursive_mutex> notify_lock_ =
      std::make_shared<std::recursive_mutex>();
};

}  // namespace vrl
