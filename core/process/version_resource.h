// Version resources: the VS_VERSIONINFO block (reading and writing) and
// finding it among the resources of a PE file.
//
// A block is a tree of nodes, each "length, value length, type, UTF-16LE
// key, padding to 4 bytes, value, padding, children". The root's value is
// the fixed file information (signature 0xFEEF04BD); its children are
// "StringFileInfo" (string tables named by language and code page, such as
// "040904b0", holding the texts) and "VarFileInfo" ("Translation": pairs of
// 16-bit language and code page).
//
// Everything read here is outside data: the parsers check every length and
// offset against the bytes they were given, never recurse deeper than a
// fixed limit and never throw for malformed input other than as documented.
// Pure functions and immutable objects; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/text.h"

namespace vrl::files {

inline constexpr std::uint32_t fixed_file_info_signature = 0xFEEF04BD;

// VS_FIXEDFILEINFO.
struct fixed_file_info {
  std::uint32_t signature = fixed_file_info_signature;
  std::uint32_t struct_version = 0x00010000;
  std::uint32_t file_version_ms = 0;
  std::uint32_t file_version_ls = 0;
  std::uint32_t product_version_ms = 0;
  std::uint32_t product_version_ls = 0;
  std::uint32_t file_flags_mask = 0x3F;
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0x00040004;  // VOS_NT_WINDOWS32
  std::uint32_t file_type = 1;         // VFT_APP
  std::uint32_t file_subtype = 0;
  std::uint32_t file_date_ms = 0;
  std::uint32_t file_date_ls = 0;
};
inline constexpr std::size_t fixed_file_info_size = 52;

// A parsed version block. Queries use the paths of VerQueryValueW, with
// keys compared without case: "\" (the fixed information),
// "\VarFileInfo\Translation", "\StringFileInfo\040904b0\ProductName".
class version_block {
 public:
  // Parses a copy of `bytes`. A block whose root does not fit is empty: every
  // query then fails.
  explicit version_block(std::span<const std::uint8_t> bytes);

  // The value bytes at `path` (for text values: UTF-16LE up to the value's
  // length), or nothing.
  std::optional<std::span<const std::uint8_t>> query(std::wstring_view path) const;
  // The fixed information when "\" holds at least its 52 bytes (the
  // signature is not checked here).
  std::optional<fixed_file_info> fixed_info() const;
  // The (language, code page) pairs of "\VarFileInfo\Translation".
  std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> translations() const;
  // A text value up to its terminating zero.
  std::optional<std::wstring> query_string(std::wstring_view path) const;
  // The first string named `name` in any string table, tables in order.
  std::optional<std::wstring> find_string(std::wstring_view name) const;

 private:
  struct node {
    std::wstring key;
    std::uint16_t type = 0;
    std::size_t value_offset = 0;
    std::size_t value_size = 0;
    std::vector<node> children;
  };
  const node* find(std::wstring_view path) const;
  static bool parse(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t limit,
                    int depth, node& out, std::size_t& end);
  std::wstring text_of(const node& n) const;

  std::vector<std::uint8_t> bytes_;
  std::optional<node> root_;
};

// One translation of a block to build: its string table.
struct version_translation {
  std::uint16_t language = 0x0409;
  std::uint16_t code_page = 1200;
  std::vector<std::pair<std::wstring, std::wstring>> strings;
};

// Writes a VS_VERSIONINFO block: the fixed information, one string table per
// translation and the translation list, in the layout Windows resource
// compilers produce (text values sized in characters with their zero).
std::vector<std::uint8_t> build_version_block(const fixed_file_info& fixed,
                                              const std::vector<version_translation>& translations);

// Random access to the bytes of a file or a buffer.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // Reads up to `size` bytes at `offset`; the count read (short at the end),
  // or -1 with the last error set when reading fails.
  virtual std::ptrdiff_t read(std::uint64_t offset, void* buffer, std::size_t size) const = 0;
};

class memory_source final : public byte_source {
 public:
  explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::ptrdiff_t read(std::uint64_t offset, void* buffer, std::size_t size) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// The first language of the first name of the version resource (type 16) of
// a PE image (PE32 or PE32+), as the loader would map it. Throws
// vrl::exceptions::error with ERROR_BAD_EXE_FORMAT (193) for a file that is
// not a PE image, ERROR_RESOURCE_DATA_NOT_FOUND (1812) for an image without
// resources, ERROR_RESOURCE_TYPE_NOT_FOUND (1813) without a version
// resource, or the read error; the last error is set to the same code.
std::vector<std::uint8_t> find_pe_version_resource(const byte_source& image);

}  // namespace vrl::files
