// Another program's hold on the lock of an ini file (platform/file_lock.h)
// for tests: an IniFile reader's (shared) or the installer's (exclusive)
// while it rewrites the file. Its own open file description, so that it
// excludes this process's readers and writers as another process would.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vrl::testing {

class IniLockHolder {
 public:
  // Holds the lock on the file at `path` while it lives; locked() says
  // whether it got it.
  IniLockHolder(const std::string& path, bool exclusive)
      : fd_(::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = exclusive ? 0 : 0xFFFFFFFF;
    locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~IniLockHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  IniLockHolder(const IniLockHolder&) = delete;
  IniLockHolder& operator=(const IniLockHolder&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace vrl::testing
