// The build identity of this program's executable: its GNU build-id note,
// which names one link of the program, and the executable's path as the
// place its debug information is looked up. Trace channels made by this
// build carry it, so that channels of other builds can be told apart.
#pragma once

#include <cstddef>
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

namespace internal {
// Walks the notes of one PT_NOTE segment (`alignment` 4 or 8) for a GNU
// build-id note of exactly 20 bytes and copies it to `out`; false when there
// is none or a note runs past `size`.
bool find_gnu_build_id(const unsigned char* notes, std::size_t size, std::size_t alignment,
                       std::uint8_t* out) noexcept;
}  // namespace internal

}  // namespace vrl::log
