// The build identity of this program's executable: its GNU build-id note,
// which names one link of the program, and the executable's path as the
// place its debug information is looked up. Trace channels made by this
// build carry it, so that channels of other builds can be told apart.
#pragma once

#include <cstdint>

namespace vrl::log {

struct build_identity {
  static constexpr std::uint8_t kNotComputed = 0;
  static constexpr std::uint8_t kFound = 1;
  static constexpr std::uint8_t kNotPresent = 255;
  static constexpr std::uint8_t kIdentityLength = 20;

  std::uint8_t status = kNotComputed;
  std::uint8_t identity_length = 0;  // 20 when found, else 0
  std::uint16_t path_length = 0;     // bytes of `path` without its NUL
  const std::uint8_t* identity = nullptr;
  const char* path = nullptr;  // NUL-terminated; empty when not found
};

// Computed once per process (thread-safe) and kept until exit. Status
// kNotPresent when the executable has no 20-byte build-id note or its path
// cannot be read or is longer than 65535 bytes.
const build_identity& module_build_id() noexcept;

}  // namespace vrl::log
