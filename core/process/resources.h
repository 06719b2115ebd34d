// The program's own resources: byte blobs embedded in the executable at
// build time, found by (type, id) as the Windows resource functions find
// them.
//
// A resource type is a name ("XML", "BIN", "MOFILE") or, for the Windows
// numbered types, "#" and the number: the version block is ("#16", 1).
// Type names compare without case. The table is part of the executable
// (see cmake/VrlResources.cmake: one vrl_resource() line adds a resource,
// vrl_embed_resources() puts the table into an executable); a program built
// without one has no resources. The bytes live as long as the process.
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vrl::files {

inline constexpr std::wstring_view rt_version = L"#16";
inline constexpr std::uint16_t version_resource_id = 1;

struct embedded_resource {
  const char* type;
  std::uint16_t id;
  const unsigned char* data;
  std::size_t size;
};

struct embedded_resource_table {
  const embedded_resource* entries;
  std::size_t count;
};

// The resource's bytes in place. Throws vrl::exceptions::error "resource {}
// of type {} was not found" (number, then type) with
// ERROR_RESOURCE_DATA_NOT_FOUND (the program has no resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND, which it
// also leaves in the last error.
std::span<const std::uint8_t> find_resource(std::uint16_t id, std::wstring_view type);

// A copy of the resource; the same errors.
std::vector<std::uint8_t> load_resource(std::uint16_t id, std::wstring_view type);

namespace detail {
// Defined by the executable's generated resource source; absent otherwise.
extern const embedded_resource_table program_resources __attribute__((weak));
}  // namespace detail

}  // namespace vrl::files
