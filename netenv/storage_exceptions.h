// Failures of the stored-values layer (storage manager, application views,
// storage watcher). Every one is a vrl::exceptions::error with a fixed
// code and UTF-8 message that callers and the service report unchanged.
#pragma once

#include <string>

#include "core/exceptions.h"

namespace vrl::exceptions::nevo::storage {

class all : public vrl::exceptions::error {
 protected:
  all(std::uintptr_t raise_address, int code, std::string message)
      : error(raise_address, code, std::move(message)) {}
};

// `code` is the system error of the failed store call; `message` says
// whether a read or a write failed (kWriteFailed / kReadFailed).
class general_error : public all {
 public:
  static constexpr const char* kWriteFailed = "Failed to write value to registry";
  static constexpr const char* kReadFailed = "Failed to read value from registry";
  [[gnu::noinline]] general_error(int code, const char* message)
      : all(VRL_RAISE_ADDRESS(), code, message ? message : "") {}
};

class value_not_found : public all {
 public:
  [[gnu::noinline]] value_not_found()
      : all(VRL_RAISE_ADDRESS(), 2, "Requested value doesn't exist.") {}
};

class value_corrupted : public all {
 public:
  [[gnu::noinline]] value_corrupted()
      : all(VRL_RAISE_ADDRESS(), 1358, "Storage value has been corrupted.") {}
};

class nevo_not_started : public all {
 public:
  [[gnu::noinline]] nevo_not_started()
      : all(VRL_RAISE_ADDRESS(), 1062,
            "Operation can't be completed, because nevo isn't running.") {}
};

class network_doesnt_exist : public all {
 public:
  [[gnu::noinline]] network_doesnt_exist()
      : all(VRL_RAISE_ADDRESS(), 1168, "Network with requested ID doesn't exist.") {}
};

class network_is_identifying : public all {
 public:
  [[gnu::noinline]] network_is_identifying()
      : all(VRL_RAISE_ADDRESS(), 775,
            "Operation with given network cannot be performed, because network profile "
            "record is temporary") {}
};

class not_enough_informations : public all {
 public:
  [[gnu::noinline]] not_enough_informations()
      : all(VRL_RAISE_ADDRESS(), 232,
            "Operation can't be completed, because there is not enough informations about "
            "network.") {}
};

}  // namespace vrl::exceptions::nevo::storage
