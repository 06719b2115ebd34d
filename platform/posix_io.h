// Reads and writes that move every byte. The kernel may move fewer bytes
// than asked, or be interrupted by a signal; these loop until the work is
// done, the file ends or a real error occurs. Any thread; never throw.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrl::platform {

// Writes all `size` bytes at the file position; false with errno set. The
// count that went out, also on failure, goes to `written` when given.
bool write_all(int fd, const void* data, std::size_t size, std::size_t* written = nullptr) noexcept;

// Reads up to `size` bytes at `offset`, fewer only at the end of the file;
// the count read, or -1 with errno set.
std::ptrdiff_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) noexcept;

// Writes all `size` bytes at `offset` without moving the file position;
// false with errno set (a write cut short by a full disk included).
bool write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) noexcept;

// Opens an existing regular file with `flags` (O_RDONLY, or O_RDWR with
// O_APPEND and the like; O_CLOEXEC is added) and never blocks on or acts on
// anything else: the name is looked at before the open (opening a device can
// act on it, as a tape rewinds), the open cannot block on a FIFO put there
// meanwhile, and what was opened is checked again. A FIFO, socket, device or
// directory under the name fails with EACCES; so does a final symbolic link
// when `follow_link` is false. The descriptor, or -1 with errno set.
int open_regular_file(const char* path, int flags, bool follow_link) noexcept;
// The same for `name` relative to the open folder `directory` (AT_FDCWD:
// the working folder), so the folder's path is not looked up again.
int open_regular_file_at(int directory, const char* name, int flags, bool follow_link) noexcept;

}  // namespace vrl::platform
