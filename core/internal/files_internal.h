// Pieces shared by the file helpers' own sources; not for other callers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vrl::files::internal {

// FILETIME of 1970-01-01 00:00 UTC.
inline constexpr std::uint64_t unix_epoch_filetime = 116444736000000000ull;

// statx of a native path; false with the last error set on failure.
bool stat_path(const std::string& native, bool follow, struct statx& out) noexcept;
// A time stamp as FILETIME ticks, clamped to 0 .. INT64_MAX.
std::uint64_t filetime_of(const struct statx_timestamp& t) noexcept;
// The birth time, else the earlier of modification and status change.
struct statx_timestamp creation_timestamp(const struct statx& st) noexcept;
// The Windows attribute word of a file of this kind and name.
std::uint32_t attributes_of(const struct statx& st, std::string_view name) noexcept;
// The directory part of a native path ("/"-separated only); "." for a bare
// name.
std::string parent_of(const std::string& native);
// Creates "<directory>/<prefix><16 hex digits>.<extension>" exclusively and
// without following links, drawing again while the name is taken. Returns
// the descriptor (write-only) and the path, or -1 with errno set.
int create_exclusive(const std::string& directory, std::string_view prefix,
                     std::string_view extension, mode_t mode, std::string& path);

}  // namespace vrl::files::internal
