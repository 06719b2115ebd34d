// Numbered registrations of callbacks, shared by the process on-exit store
// and the module destructions list.
//
// A registrar hands out a registration_holder for each callback it keeps:
// the registration number and a weak reference to the registrar. Releasing
// the holder (or destroying it) unregisters the callback; a holder whose
// registrar is gone releases nothing. Holders are move-only and belong to one
// owner at a time; the registrar itself is thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vrl {

class registration_holder;

class registrar {
 public:
  // Clears the holder in every case; what happens to the callback is the
  // registrar's rule.
  virtual void unregister(registration_holder& holder) = 0;
  virtual ~registrar() = default;
};

class registration_holder {
 public:
  registration_holder() noexcept = default;
  registration_holder(std::uint32_t number, std::weak_ptr<registrar> owner) noexcept
      : number_(number), owner_(std::move(owner)) {}
  registration_holder(registration_holder&& other) noexcept
      : number_(std::exchange(other.number_, 0)), owner_(std::move(other.owner_)) {}
  registration_holder& operator=(registration_holder&& other) noexcept {
    if (this != &other) {
      release_noexcept();
      number_ = std::exchange(other.number_, 0);
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  registration_holder(const registration_holder&) = delete;
  registration_holder& operator=(const registration_holder&) = delete;
  // A failed unregistration is reported as a fatal-condition notice.
  ~registration_holder() { release_noexcept(); }

  // Unregisters now; throws what the registrar throws.
  void release() {
    if (auto owner = owner_.lock(); owner && number_ != 0) {
      owner->unregister(*this);
    }
    clear();
  }
  void clear() noexcept {
    number_ = 0;
    owner_.reset();
  }

  std::uint32_t number() const noexcept { return number_; }

 private:
  void release_noexcept() noexcept;

  std::uint32_t number_ = 0;
  std::weak_ptr<registrar> owner_;
};

namespace internal {

// The pending and done lists of a registrar. Pending entries are ordered by
// key, highest first; a new entry goes before the first entry whose key is
// not greater, so among equal keys the newest comes first. Not thread-safe:
// the registrar guards it.
template <typename Key>
class ordered_callback_list {
 public:
  struct entry {
    std::function<void()> callback;
    const void* module = nullptr;
    Key key{};
    std::uint32_t number = 0;
  };

  void insert(entry e) {
    const auto at = std::partition_point(pending_.begin(), pending_.end(),
                                         [&](const entry& p) { return p.key > e.key; });
    pending_.insert(at, std::move(e));
  }

  bool has_pending() const noexcept { return !pending_.empty(); }

  // Moves the first pending entry to the done list and returns it with its
  // callback (the done list keeps the number only).
  entry take_front() {
    entry e = std::move(pending_.front());
    pending_.erase(pending_.begin());
    done_.push_back(entry{nullptr, e.module, e.key, e.number});
    return e;
  }

  bool is_pending(std::uint32_t number) const noexcept {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const entry& e) { return e.number == number; });
  }

  // Removes every pending entry numbered `number` and returns their
  // callbacks, so that they are destroyed outside the registrar's lock.
  std::vector<std::function<void()>> remove_pending(std::uint32_t number) {
    std::vector<std::function<void()>> removed;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->number == number) {
        removed.push_back(std::move(it->callback));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }

  // Moves the pending entry numbered `number` to the done list without
  // running it; returns its callback (empty when none).
  std::function<void()> retire_pending(std::uint32_t number) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->number == number) {
        std::function<void()> callback = std::move(it->callback);
        done_.push_back(entry{nullptr, it->module, it->key, it->number});
        pending_.erase(it);
        return callback;
      }
    }
    return {};
  }

  bool erase_done(std::uint32_t number) {
    const auto it = std::find_if(done_.begin(), done_.end(),
                                 [&](const entry& e) { return e.number == number; });
    if (it == done_.end()) return false;
    done_.erase(it);
    return true;
  }

  std::vector<Key> pending_keys() const {
    std::vector<Key> keys;
    for (const auto& e : pending_) keys.push_back(e.key);
    return keys;
  }

 private:
  std::vector<entry> pending_;
  std::vector<entry> done_;
};

}  // namespace internal
}  // namespace vrl
