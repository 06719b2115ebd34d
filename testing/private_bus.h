// A private D-Bus message bus for tests: a dbus-daemon child with its socket
// in a temporary folder, allowing every name and message. Stand-ins of
// system services claim their names on it, and the code under test is
// pointed at its address. The daemon ends (and the folder goes) with the
// object. Not thread-safe itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace vrl::testing {

class PrivateBus {
 public:
  // Empty when a private bus can run here; else why not (for a skip).
  static std::string unavailable();

  // Starts the daemon and waits until it listens; throws std::runtime_error
  // when it cannot.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=...,guid=..."
  const std::string& address() const { return address_; }

 private:
  void stop();

  std::string folder_;
  std::string address_;
  pid_t daemon_ = -1;
};

}  // namespace vrl::testing
