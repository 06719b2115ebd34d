/*
 * A read-only mapped_file built on POSIX calls. create_mapping checks with fstat that the file is
 * regular, records its size and duplicates its descriptor for the mapping. map_view then mmaps a
 * page-aligned range around the requested bytes and exposes only those bytes through mapped_view.
 * Each new view unmaps the previous one, and close releases view, mapping and owned file in that
 * order. Failures throw exceptions::error, with a code taken from errno through the win last-error
 * helpers or a fixed win error code.
 */
#include "core/files/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gsl/narrow>

#include "core/exceptions.h"
#include "platform/last_error.h"

namespace vrl::files {

std::uint32_t mapped_view::size() const {
  if (!valid_) throw exceptions::error(-1, "Unable to retrieve size of unmapped view!");
  return size_;
}

// On a valid view of 0 bytes, at(0) returns the null base.
const std::uint8_t* mapped_view::at(std::uint32_t needed) const {
  if (!valid_) throw exceptions::error(-1, "Unable to retrieve pointer of the unmapped view!");
  if (size_ < needed) {
    throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED),
                            "Unable to read outside of the mapped view!");
  }
  return base_;
}

std::uint32_t page_protection_to_map_access(std::uint32_t protection) noexcept {
  switch (protection) {
    case win::PAGE_READONLY:
      return win::FILE_MAP_READ;
    case win::PAGE_READWRITE:
      return win::FILE_MAP_READ | win::FILE_MAP_WRITE;
    case win::PAGE_WRITECOPY:
      return win::FILE_MAP_COPY;
    case win::PAGE_EXECUTE_READ:
      return win::FILE_MAP_EXECUTE | win::FILE_MAP_READ;
    case win::PAGE_EXECUTE_READWRITE:
      return win::FILE_MAP_EXECUTE | win::FILE_MAP_READ | win::FILE_MAP_WRITE;
    case win::PAGE_EXECUTE_WRITECOPY:
      return win::FILE_MAP_EXECUTE | win::FILE_MAP_COPY;
    // An access without FILE_MAP_READ makes map_view refuse to map.
    default:
      return 0;
  }
}

mapped_file::mapped_file(const file_handle& file, bool map_now) { open_handle(file, map_now); }

std::uint32_t mapped_file::open(const std::wstring& path) {
  // Clears any earlier file first so nothing of it survives into the new state.
  reset();
  try {
    file_ = open_file(path);
    create_mapping(file_);
    return map_view(0, 0);
  } catch (...) {
    reset();
    throw;
  }
}

void mapped_file::open_handle(const file_handle& file, bool map_now) {
  reset();
  create_mapping(file);
  if (map_now) map_view(0, 0);
}

void mapped_file::create_mapping(const file_handle& file) {
  // Zeroed first so a failed fstat leaves no stale size.
  size_ = 0;
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "Unable to get file size!");
  }
  // Directories, pipes and devices are refused with ERROR_INVALID_FUNCTION, which is also stored
  // as the last error.
  if (!S_ISREG(info.st_mode)) {
    win::set_last_error(win::ERROR_INVALID_FUNCTION);
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_FUNCTION),
                            "Unable to create file mapping!");
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
  // An empty file gets no descriptor, since mmap cannot map 0 bytes, yet it is still marked ready.
  if (size_ != 0) {
    // A separate close-on-exec descriptor, so the caller's handle can be closed independently of
    // the mapping.
    platform::unique_fd mapping(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
    if (!mapping) {
      const int code = static_cast<int>(win::set_last_error_from_errno());
      throw exceptions::error(code, "Unable to create file mapping!");
    }
    mapping_ = std::move(mapping);
  }
  ready_ = true;
  protection_ = win::PAGE_READONLY;
}

std::uint32_t mapped_file::map_view(std::uint64_t offset, std::uint32_t count) {
  if (!ready_) throw exceptions::error(-1, "Unable to map a view of uninitialized mapping!");
  // An offset equal to the size is allowed and maps nothing.
  if (offset > size_) {
    throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED),
                            "Unable to map a view outside of the file mapping!");
  }
  const std::uint64_t rest = size_ - offset;
  if (count == 0) count = gsl::narrow<std::uint32_t>(rest);
  if (count > rest) count = static_cast<std::uint32_t>(rest);
  // The old view goes before the new one is made, so a failure below leaves no view at all.
  unmap();
  if (count != 0) {
    if ((page_protection_to_map_access(protection_) & win::FILE_MAP_READ) == 0) {
      throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED),
                              "Unable to create mapping view!");
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages and offset 32 MiB + 4097, start is 32 MiB + 4096, length is 1 + count,
    // and base lies 1 byte into the mapping.
    const std::uint64_t start = offset - offset % page;
    const std::size_t length = static_cast<std::size_t>(offset - start) + count;
    void* mapping =
        ::mmap(nullptr, length, PROT_READ, MAP_SHARED, mapping_.get(), static_cast<off_t>(start));
    if (mapping == MAP_FAILED) {
      const int code = static_cast<int>(win::set_last_error_from_errno());
      throw exceptions::error(code, "Unable to create mapping view!");
    }
    view_.mapping_start_ = mapping;
    view_.mapping_length_ = length;
    view_.base_ = static_cast<const std::uint8_t*>(mapping) + (offset - start);
    view_.size_ = count;
  }
  // Valid even for 0 bytes, with a null base and size 0.
  view_.valid_ = true;
  return count;
}

void mapped_file::unmap() noexcept {
  // Views of 0 bytes never called mmap, so only a recorded start is unmapped.
  if (view_.mapping_start_ != nullptr) ::munmap(view_.mapping_start_, view_.mapping_length_);
  view_ = mapped_view();
}

void mapped_file::reset() noexcept {
  close();
  size_ = 0;
  protection_ = 0;
  ready_ = false;
}

void mapped_file::close() noexcept {
  unmap();
  mapping_.reset();
  file_.close();
}

}  // namespace vrl::files
