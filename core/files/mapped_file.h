// A read-only file mapping whose views are handed out only after a bounds
// test.
//
// A mapped_file holds at most one view at a time; mapping a new one unmaps
// the old one, so pointers from at() live until the next map_view, reset,
// close or the object's end. A view may start at any offset (the page
// alignment that mmap needs is handled inside). An empty file is ready
// without any mapping and gives a valid view of 0 bytes.
//
// Linux trap: a file truncated by another process while it is mapped makes
// reading the lost pages raise SIGBUS. Map files the program controls, or
// read files that others may shorten with a reader that copies
// (get_file_content, digest::hash_file).
//
// An object belongs to one thread at a time. Failures throw
// vrl::exceptions::error; a failed open leaves the object reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/files/file_handle.h"
#include "platform/unique_fd.h"

namespace vrl::files {

class mapped_view {
 public:
  bool valid() const noexcept { return valid_; }
  // The first byte of the view; null for a view of 0 bytes.
  const std::uint8_t* base() const noexcept { return base_; }
  // Throws error(-1, "Unable to retrieve size of unmapped view!") when there
  // is no view.
  std::uint32_t size() const;
  // The base when the view holds at least `needed` bytes; a smaller view
  // throws error(5, "Unable to read outside of the mapped view!"), no view
  // error(-1, "Unable to retrieve pointer of the unmapped view!").
  const std::uint8_t* at(std::uint32_t needed) const;

 private:
  friend class mapped_file;
  bool valid_ = false;
  const std::uint8_t* base_ = nullptr;
  std::uint32_t size_ = 0;
  void* mapping_start_ = nullptr;  // page-aligned start of the mmap
  std::size_t mapping_length_ = 0;
};

// The view access that a page protection allows (FILE_MAP_* bits); 0 for
// an unknown protection.
std::uint32_t page_protection_to_map_access(std::uint32_t protection) noexcept;

class mapped_file {
 public:
  mapped_file() = default;
  // open_handle(file, map_now).
  mapped_file(const file_handle& file, bool map_now);
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  ~mapped_file() { close(); }

  // Opens the file for reading (it must be a regular file) and maps it
  // whole; returns the bytes mapped. Throws "Unable to open file '{}'!"
  // and the errors of create_mapping and map_view.
  std::uint32_t open(const std::wstring& path);
  // Maps the caller's open file, which is neither kept nor closed (the
  // mapping holds its own reference); with map_now, the whole file.
  void open_handle(const file_handle& file, bool map_now);
  // Takes the file's size (error "Unable to get file size!") and, unless it
  // is empty, makes the mapping (error "Unable to create file mapping!").
  void create_mapping(const file_handle& file);
  // Maps `count` bytes from `offset` (0: the rest of the file; more than the
  // rest: the rest) and returns the count. Throws error(-1, "Unable to map a
  // view of uninitialized mapping!") before create_mapping, error(5,
  // "Unable to map a view outside of the file mapping!") for an offset past
  // the end, gsl::narrowing_error when the rest does not fit 32 bits with a
  // count of 0, and "Unable to create mapping view!" when mmap fails. An
  // offset equal to the size maps nothing and returns 0.
  std::uint32_t map_view(std::uint64_t offset, std::uint32_t count);
  const std::uint8_t* at(std::uint32_t needed) const { return view_.at(needed); }

  const mapped_view& view() const noexcept { return view_; }
  bool ready() const noexcept { return ready_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint32_t protection() const noexcept { return protection_; }

  // Everything released; the object can be used again.
  void reset() noexcept;
  // The view, the mapping and an owned file released.
  void close() noexcept;

 private:
  void unmap() noexcept;

  file_handle file_;  // owned by open(); invalid otherwise
  bool ready_ = false;
  ::vrl::platform::unique_fd mapping_;  // a descriptor of its own for the file's views
  std::uint64_t size_ = 0;
  std::uint32_t protection_ = 0;
  mapped_view view_;
};

}  // namespace vrl::files
