// The target of a symbolic link, in the shape of the Windows reparse data.
//
// On Linux a symbolic link is the one kind of reparse point: its buffer
// carries the tag IO_REPARSE_TAG_SYMLINK and the link's text as both the
// substitute and the print name (UTF-16LE), with the relative flag for a
// link that does not start with "/". Open the link itself with
// open_file(path, open_mode::reparse_point). Any thread; each function
// throws vrl::exceptions::error on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/file_handle.h"

namespace vrl::files {

// Room for the largest reparse buffer.
inline constexpr std::size_t reparse_buffer_size = 65558;

// REPARSE_DATA_BUFFER: a tag, the length of the data after the 8-byte
// header, then the tag's own layout. `bytes` holds exactly what was read.
struct reparse_data_buffer {
  std::vector<std::uint8_t> bytes;
  std::uint32_t tag() const noexcept;
};

// The reparse data of the open file. A file that is no link throws
// ERROR_NOT_A_REPARSE_POINT (4390) "Unable to retrieve reparse data
// buffer!".
std::shared_ptr<const reparse_data_buffer> get_reparse_data(const file_handle& file);

// True for a symbolic link (or a mount point's data, which Linux never
// reports). Throws "Unable to retrieve file attributes!".
bool is_reparse_point(const file_handle& file);

// The substitute name of the open link, a leading "\??\" removed.
std::wstring get_reparse_target(const file_handle& file);

// The substitute name of a buffer of a symbolic link or a mount point, a
// leading "\??\" removed. Another tag throws error(1608, "The reparse tag
// is not recognized ({:#010x})!"); a name or length outside the buffer
// throws ERROR_INVALID_REPARSE_DATA (4392) "Invalid reparse data buffer!".
std::wstring reparse_target_of(const reparse_data_buffer& buffer);

}  // namespace vrl::files
