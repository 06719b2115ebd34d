// Test helper: whether a file was deleted, told by the deletion itself. A
// look at the path is fooled by a file of the same name made after it, as
// when the next X server to start takes a number an ended one gave back and
// makes its socket again.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

namespace vrl::testing {

class DeletionWatch {
 public:
  // Watches from now on: made before whatever is to delete the file.
  explicit DeletionWatch(const std::string& path)
      : name_(std::filesystem::path(path).filename().string()),
        watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    armed_ =
        watch_ >= 0 && ::inotify_add_watch(watch_, folder.c_str(), IN_DELETE | IN_MOVED_FROM) >= 0;
    present_ = std::filesystem::exists(std::filesystem::symlink_status(path));
  }
  ~DeletionWatch() {
    if (watch_ >= 0) ::close(watch_);
  }
  DeletionWatch(const DeletionWatch&) = delete;
  DeletionWatch& operator=(const DeletionWatch&) = delete;

  // Whether the file could be watched. One that was not there when the
  // watch began counts as deleted.
  bool armed() const { return armed_; }

  // Whether the file went (deleted or moved away) since the watch began,
  // waiting up to `bound` for it.
  bool deleted(std::chrono::milliseconds bound) {
    if (!present_ || gone_) return true;
    if (!armed_) return false;
    const auto give_up = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // Events already queued are read with no wait left too.
      const auto left = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     give_up - std::chrono::steady_clock::now()));
      pollfd fds[1] = {{watch_, POLLIN, 0}};
      if (::poll(fds, 1, static_cast<int>(left.count())) > 0) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(watch_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0 && name_ == event->name) gone_ = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (gone_) return true;
      if (std::chrono::steady_clock::now() >= give_up) return false;
    }
  }

 private:
  std::string name_;
  int watch_;
  bool armed_ = false;
  bool present_ = false;
  bool gone_ = false;
};

}  // namespace vrl::testing
