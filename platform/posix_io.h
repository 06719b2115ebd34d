// Reads and writes that move every byte. The kernel may move fewer bytes
// than asked, or be interrupted by a signal; these loop until the work is
// done, the file ends or a real error occurs. Any thread; never throw.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrl::platform {

// Writes all `size` bytes at the file position; false with errno set. The
// count that went out, also on failure, goes to `written` when given.
bool write_all(int fd, const void* data, std::size_t size,
               std::size_t* written = nullptr) noexcept;

// Reads up to `size` bytes at `offset`, fewer only at the end of the file;
// the count read, or -1 with errno set.
std::ptrdiff_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) noexcept;

}  // namespace vrl::platform
