/*
 * Parses and builds version-info blocks and pulls the raw version resource out of a PE image.
 * version_block copies the bytes, builds a tree of nodes that hold only offsets into that copy,
 * and answers path queries by walking the tree; a malformed node cuts the tree short instead of
 * failing the whole block. build_version_block writes nodes with placeholder lengths and fills
 * each length once its children are written. find_pe_version_resource reads headers through a
 * byte_source, maps RVAs to file offsets by the section table, and descends the three resource
 * directory levels, checking every offset against the section that holds the directory.
 */
#include "core/process/version_resource.h"

#include <algorithm>
#include <cstring>

#include "core/exceptions.h"
#include "core/text/format.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl::files {

namespace {

// Bounds recursion in parse, so a self-nested malformed block stops at depth 8.
constexpr int max_depth = 8;  // a real block is four levels deep

// Little-endian 16-bit read; the caller has already checked that both bytes are in range.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Rounds up to a multiple of 4, e.g. align4(5) == 8 and align4(8) == 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Decodes up to the first zero UTF-16 unit, or the whole span if there is none; an odd trailing
// byte is dropped.
std::wstring utf16_text(std::span<const std::uint8_t> bytes) {
  std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) {
      units = i;
      break;
    }
  }
  return unicode::utf16le_to_wide(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), units * 2));
}

}  // namespace

// ---- Reading a block ------------------------------------------------------------

version_block::version_block(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {
  node root;
  std::size_t end = 0;
  // If the root does not parse, root_ stays empty and every query returns nothing.
  if (parse(bytes_, 0, bytes_.size(), 0, root, end)) root_ = std::move(root);
}

bool version_block::parse(std::span<const std::uint8_t> bytes, std::size_t offset,
                          std::size_t limit, int depth, node& out, std::size_t& end) {
  // `offset > limit` is checked first so that `limit - offset` cannot wrap; 6 bytes is the header
  // of length, value length and type.
  if (depth > max_depth || offset > limit || limit - offset < 6) return false;
  const std::size_t length = le16(bytes, offset);
  if (length < 6) return false;
  // A node claiming more bytes than its parent has left is clamped to the parent's end, so a
  // too-large length still parses.
  end = std::min(limit, offset + length);
  const std::size_t value_length = le16(bytes, offset + 2);
  out.type = le16(bytes, offset + 4);

  std::size_t key_end = offset + 6;
  while (key_end + 1 < end && (bytes[key_end] != 0 || bytes[key_end + 1] != 0)) key_end += 2;
  if (key_end + 1 >= end) return false;  // no terminated key
  out.key = utf16_text(bytes.subspan(offset + 6, key_end - offset - 6));

  // The value starts at the next 4-byte boundary after the key's terminator, clamped so it never
  // starts past the node.
  out.value_offset = std::min(align4(key_end + 2), end);
  // Type 1 is text with its length counted in UTF-16 units, e.g. a value length of 9 means 18
  // bytes; other types count bytes.
  const std::size_t value_bytes = out.type == 1 ? value_length * 2 : value_length;
  out.value_size = std::min(value_bytes, end - out.value_offset);

  // Children follow the value at the next 4-byte boundary; a node shorter than a header ends the
  // loop.
  std::size_t child = align4(out.value_offset + out.value_size);
  while (child < end && end - child >= 6) {
    node n;
    std::size_t child_end = 0;
    // A child that fails to parse ends the scan but keeps the siblings already read and the node
    // itself.
    if (!parse(bytes, child, end, depth + 1, n, child_end)) break;
    out.children.push_back(std::move(n));
    child = align4(child_end);
  }
  return true;
}

// Splits the path on backslashes, skipping runs of them, so "\" and "" both give the root; each
// part picks the first child whose key matches it without case.
// "\StringFileInfo\040904B0\productname" goes root, StringFileInfo, the table, then the entry.
const version_block::node* version_block::find(std::wstring_view path) const {
  if (!root_) return nullptr;
  const node* current = &*root_;
  while (!path.empty()) {
    const std::size_t start = path.find_first_not_of(L'\\');
    if (start == std::wstring_view::npos) break;
    path.remove_prefix(start);
    const std::size_t stop = path.find(L'\\');
    const std::wstring_view key = path.substr(0, stop);
    path.remove_prefix(stop == std::wstring_view::npos ? path.size() : stop);
    const auto it = std::find_if(current->children.begin(), current->children.end(),
                                 [&](const node& n) { return nocase::iequals(n.key, key); });
    if (it == current->children.end()) return nullptr;
    current = &*it;
  }
  return current;
}

std::optional<std::span<const std::uint8_t>> version_block::query(std::wstring_view path) const {
  const node* n = find(path);
  if (n == nullptr) return std::nullopt;
  // The span points into bytes_, so it stays valid only as long as this block does.
  return std::span<const std::uint8_t>(bytes_).subspan(n->value_offset, n->value_size);
}

std::optional<fixed_file_info> version_block::fixed_info() const {
  const auto value = query(L"\\");
  if (!value || value->size() < fixed_file_info_size) return std::nullopt;
  std::uint32_t words[13];
  // The 52 bytes are read as 13 little-endian words and copied into the struct field by field in
  // declaration order; the static_assert checks that the struct is exactly those 13 words.
  for (int i = 0; i < 13; ++i) words[i] = le32(value->data() + 4 * i);
  fixed_file_info f;
  static_assert(sizeof f == sizeof words);
  std::memcpy(&f, words, sizeof words);
  return f;
}

std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> version_block::translations()
    const {
  const auto value = query(L"\\VarFileInfo\\Translation");
  if (!value) return std::nullopt;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  // Each pair is 4 bytes; a trailing remainder shorter than 4 is ignored.
  for (std::size_t i = 0; i + 4 <= value->size(); i += 4)
    pairs.emplace_back(le16(*value, i), le16(*value, i + 2));
  return pairs;
}

std::wstring version_block::text_of(const node& n) const {
  return utf16_text(std::span<const std::uint8_t>(bytes_).subspan(n.value_offset, n.value_size));
}

std::optional<std::wstring> version_block::query_string(std::wstring_view path) const {
  const node* n = find(path);
  if (n == nullptr) return std::nullopt;
  return text_of(*n);
}

// Looks only at the entries two levels below StringFileInfo, in block order, and returns the first
// match from any table.
std::optional<std::wstring> version_block::find_string(std::wstring_view name) const {
  const node* tables = find(L"\\StringFileInfo");
  if (tables == nullptr) return std::nullopt;
  for (const node& table : tables->children) {
    for (const node& entry : table.children) {
      if (nocase::iequals(entry.key, name)) return text_of(entry);
    }
  }
  return std::nullopt;
}

// ---- Writing a block ------------------------------------------------------------

namespace {

// Writes the low 16 bits little-endian; higher bits are dropped, so callers must range-check
// first.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void pad4(std::vector<std::uint8_t>& out) { out.resize(align4(out.size()), 0); }

// Starts a node; returns its offset for finish_node.
std::size_t start_node(std::vector<std::uint8_t>& out, std::wstring_view key, std::uint16_t type,
                       std::size_t value_length) {
  // Padding first makes every node start on a 4-byte boundary. The length field stays zero until
  // finish_node measures the node, so children must be written before their parent is finished.
  pad4(out);
  const std::size_t start = out.size();
  out.resize(start + 6, 0);
  put16(out, start + 2, value_length);
  put16(out, start + 4, type);
  const std::string utf16 = unicode::wide_to_utf16le(key);
  out.insert(out.end(), utf16.begin(), utf16.end());
  out.push_back(0);
  out.push_back(0);
  pad4(out);
  return start;
}

void finish_node(std::vector<std::uint8_t>& out, std::size_t start) {
  const std::size_t length = out.size() - start;
  // The length field is 16 bits, so a node larger than 0xFFFF bytes cannot be written and fails
  // with ERROR_INVALID_DATA.
  if (length > 0xFFFF)
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_DATA), "version block too large");
  put16(out, start, length);
}

}  // namespace

std::vector<std::uint8_t> build_version_block(
    const fixed_file_info& fixed, const std::vector<version_translation>& translations) {
  std::vector<std::uint8_t> out;
  // The root's value is the 52-byte fixed part, written as 13 little-endian words in declared
  // order.
  const std::size_t root = start_node(out, L"VS_VERSION_INFO", 0, fixed_file_info_size);
  const std::uint32_t words[13] = {
      fixed.signature,       fixed.struct_version,     fixed.file_version_ms,
      fixed.file_version_ls, fixed.product_version_ms, fixed.product_version_ls,
      fixed.file_flags_mask, fixed.file_flags,         fixed.file_os,
      fixed.file_type,       fixed.file_subtype,       fixed.file_date_ms,
      fixed.file_date_ls};
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }

  const std::size_t string_info = start_node(out, L"StringFileInfo", 1, 0);
  for (const version_translation& t : translations) {
    const std::size_t table =
        start_node(out, vrl::wformat(L"{:04x}{:04x}", t.language, t.code_page), 1, 0);
    for (const auto& [name, value] : t.strings) {
      // Text value length counts characters plus the terminating zero, e.g. a 3-character value
      // gives 4.
      const std::size_t entry = start_node(out, name, 1, value.size() + 1);
      const std::string utf16 = unicode::wide_to_utf16le(value);
      out.insert(out.end(), utf16.begin(), utf16.end());
      out.push_back(0);
      out.push_back(0);
      finish_node(out, entry);
    }
    finish_node(out, table);
  }
  finish_node(out, string_info);

  const std::size_t var_info = start_node(out, L"VarFileInfo", 1, 0);
  // Translation is binary (type 0): 4 bytes per translation, language then code page, each
  // little-endian.
  const std::size_t translation = start_node(out, L"Translation", 0, 4 * translations.size());
  for (const version_translation& t : translations) {
    for (std::uint16_t v : {t.language, t.code_page}) {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  // Nodes are finished innermost first, so each parent's length includes its children.
  finish_node(out, translation);
  finish_node(out, var_info);
  finish_node(out, root);
  return out;
}

// ---- Finding the block in a PE image ----------------------------------------------

std::ptrdiff_t memory_source::read(std::uint64_t offset, void* buffer, std::size_t size) const {
  // An offset at or past the end reads nothing; otherwise the read is cut short at the end of the
  // buffer.
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
  if (n != 0) std::memcpy(buffer, bytes_.data() + offset, n);
  return static_cast<std::ptrdiff_t>(n);
}

namespace {

constexpr std::uint16_t rt_version = 16;
// In resource directory entries this bit marks a named entry (in the name) or a subdirectory (in
// the offset).
constexpr std::uint32_t high_bit = 0x80000000;
// A version block's length is 16-bit; anything larger is not one.
constexpr std::uint32_t max_version_resource = 0x10000;
// Images claiming more than 96 sections are treated as malformed.
constexpr std::uint16_t max_sections = 96;

// Sets the thread's last error to the same code it throws.
[[noreturn]] void fail(win::DWORD code) {
  win::set_last_error(code);
  throw exceptions::error(static_cast<int>(code));
}

class pe_reader {
 public:
  explicit pe_reader(const byte_source& source) : source_(source) {}

  // Exactly `size` bytes at `offset`; a short read is a malformed image.
  void read(std::uint64_t offset, void* buffer, std::size_t size) const {
    const std::ptrdiff_t got = source_.read(offset, buffer, size);
    if (got < 0) fail(win::get_last_error());
    // Any read shorter than asked means the image is truncated or its offsets are wrong.
    if (static_cast<std::size_t>(got) < size) fail(win::ERROR_BAD_EXE_FORMAT);
  }
  std::uint32_t u32(std::uint64_t offset) const {
    std::uint8_t b[4];
    read(offset, b, 4);
    return le32(b);
  }

 private:
  const byte_source& source_;
};

struct section {
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_pointer;
};

// The file offset of an RVA and the bytes of the section after it.
bool locate(const std::vector<section>& sections, std::uint32_t rva, std::uint64_t& offset,
            std::uint32_t& available) {
  for (const section& s : sections) {
    if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
      offset = std::uint64_t{s.raw_pointer} + (rva - s.virtual_address);
      available = s.raw_size - (rva - s.virtual_address);
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> find_pe_version_resource(const byte_source& image) {
  const pe_reader pe(image);
  std::uint8_t dos[64];
  pe.read(0, dos, sizeof dos);
  if (dos[0] != 'M' || dos[1] != 'Z') fail(win::ERROR_BAD_EXE_FORMAT);
  const std::uint32_t nt = le32(dos + 0x3C);
  // The NT header offset comes from the DOS header at 0x3C; offsets with the high bit set are
  // rejected before the signature is compared.
  if (nt >= high_bit || pe.u32(nt) != 0x00004550) fail(win::ERROR_BAD_EXE_FORMAT);

  std::uint8_t file_header[20];
  pe.read(nt + 4, file_header, sizeof file_header);
  // The file header gives the section count at offset 2 and the optional header size at offset 16.
  const std::uint16_t section_count =
      static_cast<std::uint16_t>(file_header[2] | (file_header[3] << 8));
  const std::uint16_t optional_size =
      static_cast<std::uint16_t>(file_header[16] | (file_header[17] << 8));
  if (section_count > max_sections) fail(win::ERROR_BAD_EXE_FORMAT);

  // The optional header follows the 4-byte signature and the 20-byte file header.
  const std::uint64_t optional = std::uint64_t{nt} + 24;
  std::uint8_t magic[2];
  if (optional_size < 2) fail(win::ERROR_BAD_EXE_FORMAT);
  pe.read(optional, magic, 2);
  std::size_t count_at;
  if (magic[0] == 0x0B && magic[1] == 0x01)
    count_at = 92;  // PE32
  else if (magic[0] == 0x0B && magic[1] == 0x02)
    count_at = 108;  // PE32+
  else
    fail(win::ERROR_BAD_EXE_FORMAT);
  // The data directory array follows its 4-byte count; entries are 8 bytes, and the resource entry
  // is the third (index 2), e.g. 92 + 4 + 16 = 112 for PE32.
  const std::size_t resource_at = count_at + 4 + 2 * 8;
  // With two or fewer directory entries there is no resource entry.
  if (optional_size < resource_at + 8 || pe.u32(optional + count_at) <= 2)
    fail(win::ERROR_RESOURCE_DATA_NOT_FOUND);
  const std::uint32_t resource_rva = pe.u32(optional + resource_at);
  // A zero RVA or size means the image has no resources.
  if (resource_rva == 0 || pe.u32(optional + resource_at + 4) == 0)
    fail(win::ERROR_RESOURCE_DATA_NOT_FOUND);

  std::vector<section> sections;
  // The section table follows the optional header, 40 bytes per section; offsets 12, 16 and 20
  // hold the virtual address, raw size and raw pointer.
  const std::uint64_t table = optional + optional_size;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    std::uint8_t s[40];
    pe.read(table + 40u * i, s, sizeof s);
    sections.push_back({le32(s + 12), le32(s + 16), le32(s + 20)});
  }
  std::uint64_t root = 0;
  std::uint32_t span = 0;
  // `root` is the file offset of the resource directory and `span` the section bytes after it;
  // every directory offset below is relative to `root` and checked against `span`.
  if (!locate(sections, resource_rva, root, span)) fail(win::ERROR_RESOURCE_DATA_NOT_FOUND);

  // One directory level: the entry that `pick` chooses, as (name, offset).
  auto entry_of = [&](std::uint32_t directory,
                      bool want_version) -> std::pair<bool, std::uint32_t> {
    // A directory has a 16-byte header whose last two 16-bit fields count named and ID entries;
    // each entry is 8 bytes, and the count must fit in the space that remains. Searching for the
    // version type takes only an ID entry equal to 16; otherwise the first entry is taken.
    if (directory >= span || span - directory < 16) fail(win::ERROR_RESOURCE_DATA_NOT_FOUND);
    std::uint8_t head[16];
    pe.read(root + directory, head, sizeof head);
    const std::uint32_t count = (head[12] | (head[13] << 8)) + (head[14] | (head[15] << 8));
    if (count > (span - directory - 16) / 8) fail(win::ERROR_RESOURCE_DATA_NOT_FOUND);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = root + directory + 16 + 8 * i;
      const std::uint32_t name = pe.u32(at);
      const std::uint32_t offset = pe.u32(at + 4);
      if (!want_version || ((name & high_bit) == 0 && (name & 0xFFFF) == rt_version))
        return {true, offset};
    }
    return {false, 0};
  };

  // Type, then name, then language: the first two levels must point to subdirectories (high bit
  // set), the last to a 16-byte data entry (high bit clear) inside the span.
  const auto [has_type, type_offset] = entry_of(0, true);
  if (!has_type || (type_offset & high_bit) == 0) fail(win::ERROR_RESOURCE_TYPE_NOT_FOUND);
  const auto [has_name, name_offset] = entry_of(type_offset & ~high_bit, false);
  if (!has_name || (name_offset & high_bit) == 0) fail(win::ERROR_RESOURCE_NAME_NOT_FOUND);
  const auto [has_language, data_entry] = entry_of(name_offset & ~high_bit, false);
  if (!has_language || (data_entry & high_bit) != 0 || data_entry >= span || span - data_entry < 16)
    fail(win::ERROR_RESOURCE_NAME_NOT_FOUND);

  const std::uint32_t data_rva = pe.u32(root + data_entry);
  const std::uint32_t data_size = pe.u32(root + data_entry + 4);
  std::uint64_t data = 0;
  std::uint32_t available = 0;
  if (!locate(sections, data_rva, data, available)) fail(win::ERROR_RESOURCE_DATA_NOT_FOUND);
  // The block is capped at the declared size, the bytes the section holds and 64 KiB; an empty
  // result is returned without reading.
  std::vector<std::uint8_t> block(std::min({data_size, available, max_version_resource}));
  if (!block.empty()) pe.read(data, block.data(), block.size());
  return block;
}

}  // namespace vrl::files
