// The on-disk forms of the registry store: the value file of one key and
// the directory entry that stands for a key's name.
//
// A key is a directory; its own name (case kept) and its values live in one
// file, ".values", which is always replaced whole (see registry_store_linux).
// That file is outside data: the parser checks every length against what is
// left, rejects anything it does not fully understand and never trusts a
// size before it has checked it, so a damaged or hostile file gives a clean
// "corrupt" answer and nothing else.
//
// Value file, all integers little-endian:
//   "VRLREG" u16 version(=1)
//   u32 key-name length in UTF-16 units, the name as UTF-16LE
//   u32 value count, then per value:
//     u32 name length in UTF-16 units, name as UTF-16LE, u32 type,
//     u32 data size in bytes, the data bytes as stored
//   u64 FNV-1a of every byte before it
// Nothing may follow the checksum. Value names are unique ignoring case.
//
// Directory entries: a key name is folded to lower case (our own folding)
// and escaped, so that two names differing only in case meet in one entry
// and no name can reach outside its parent folder: "/", a leading ".",
// "%" and "~" and control characters never stand as themselves. Entries
// starting with "." are the store's own files. A name whose escaped form
// would be too long for the file system keeps a prefix and ends in "~"
// with 32 hexadecimal digits of two hashes; the value file's own name then
// tells two such names apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::registry_store {

// Limits in UTF-16 units and bytes, as the Windows registry has them where
// it has one.
inline constexpr std::size_t max_key_name_length = 255;
inline constexpr std::size_t max_value_name_length = 16383;
inline constexpr std::size_t max_value_size = std::size_t{16} << 20;
inline constexpr std::size_t max_values_file_size = std::size_t{64} << 20;

inline constexpr std::uint16_t values_file_version = 1;

struct stored_value {
  std::wstring name;
  std::uint32_t type = 0;
  std::string data;  // the bytes exactly as stored
  friend bool operator==(const stored_value&, const stored_value&) = default;
};

struct key_record {
  std::wstring name;  // the key's own name as created; empty for a hive
  std::vector<stored_value> values;
  friend bool operator==(const key_record&, const key_record&) = default;
};

// Length of `text` in UTF-16 units (characters beyond U+FFFF count twice).
std::size_t utf16_length(std::wstring_view text) noexcept;

// Whether `name` comes back from the value file as it went in: names are
// stored as UTF-16, which has no form for a lone surrogate or a code point
// beyond U+10FFFF. The store refuses other names, since two of them could
// meet in one stored name and make the key unreadable.
bool survives_storage(std::wstring_view name) noexcept;

// Case folding used for every name comparison of the store.
std::wstring fold_name(std::wstring_view name);
bool names_equal(std::wstring_view a, std::wstring_view b);

// The value file of `record`. REQUIRES: names and sizes within the limits
// above (the store checks them before it gets here).
std::string serialize_key_record(const key_record& record);

// Parses a value file. False for anything malformed: bad magic, another
// version, a length beyond the data or the limits, a duplicate value name,
// a checksum mismatch or trailing bytes. Never throws but std::bad_alloc.
bool parse_key_record(std::string_view bytes, key_record& out);

// Reads only the key's own name from the start of a value file (at least
// key_name_prefix_size bytes of it, or all of a shorter file). Nothing past
// the name is checked: callers confirm the name against the entry it
// belongs to.
inline constexpr std::size_t key_name_prefix_size = 8 + 4 + 2 * max_key_name_length;
bool parse_key_name(std::string_view prefix, std::wstring& name);

// The directory entry of a key name (see above). Always non-empty for a
// non-empty name, at most 200 bytes, never "." or "..", never containing
// "/" or a NUL byte, never starting with ".".
std::string escape_key_name(std::wstring_view name);

// The folded name an entry stands for, as far as the entry tells it (a
// shortened entry gives its prefix and hash): the sort key of listings and
// the name shown when a key's value file cannot be read.
std::wstring entry_display_name(std::string_view entry);

// True when `entry` was shortened and needs its value file to tell its name.
bool is_shortened_entry(std::string_view entry) noexcept;

// FNV-1a, 64 bits, continuing from `state`.
inline constexpr std::uint64_t fnv1a64_basis = 0xcbf29ce484222325ull;
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state = fnv1a64_basis) noexcept;

}  // namespace vrl::registry_store
