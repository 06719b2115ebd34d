// A read-only reader of ini files, such as the installed product's
// setup.ini, which the product may be writing at the same time.
//
// A file is read whole under a shared lock (platform/file_lock.h: the lock
// the private-profile writer and the installer take exclusively), its encoding taken
// from the byte-order mark (UTF-16 LE or BE; otherwise UTF-8 with or without
// a mark), and parsed into sections and key=value entries:
//
//   [Common]            a section; [a.b] is section b inside section a
//   Edition=3           key "Edition", value "3" (neither is trimmed)
//   ; or # comment      lines before the first section are ignored
//
// Keys and section names compare without case and keep the case of their
// first occurrence; a later entry replaces the value. Section headers
// nested deeper than max_section_depth levels are ignored with their
// entries, so outside files cannot build unbounded trees.
//
// The getters follow the C-style convention: they never throw for a
// missing key or a bad number; they answer a default and leave the reason
// in the thread's last error. An IniFile belongs to one thread at a time;
// the shared empty section is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text.h"

namespace vrl::ini {

inline constexpr std::size_t max_section_depth = 64;

class IniSection {
 public:
  using section_map = std::map<std::wstring, IniSection, nocase::less>;
  using entry_map = std::map<std::wstring, std::wstring, nocase::less>;

  // The value as a decimal int (leading blanks and a sign allowed; parsing
  // stops at the first non-digit). Missing: `default_value` with last error
  // ERROR_PATH_NOT_FOUND (3). No digits or out of range: `default_value`
  // with ERROR_INVALID_DATATYPE (1804). Otherwise last error 0.
  int get_int(std::wstring_view key, int default_value) const;
  // The same for 64 bits, with 0 as the default.
  std::int64_t get_int64(std::wstring_view key) const;
  // The value, or `default_value` with last error 3.
  std::wstring get_string(std::wstring_view key, std::wstring_view default_value) const;
  // Names in map order; the last error stays as it was.
  std::vector<std::wstring> get_section_names() const;
  std::vector<std::wstring> get_keys() const;

  const section_map& sections() const noexcept { return sections_; }
  const entry_map& entries() const noexcept { return entries_; }
  // The direct child of that name, created empty when missing.
  IniSection& child(std::wstring_view name);
  // The direct child of that name, or null.
  const IniSection* find_child(std::wstring_view name) const;
  // Sets a value; an existing key keeps its spelling.
  void set(std::wstring_view key, std::wstring value);
  void clear() noexcept;

 private:
  section_map sections_;
  entry_map entries_;
};

// The process-wide empty section that failed look-ups return. The
// program's static initialisation builds it (init_empty_section, which also
// registers its destruction); a look-up before that builds it too.
const IniSection& empty_section();
void init_empty_section();

class IniFile {
 public:
  enum class encoding { utf8 = 1, utf16_be = 2, utf16_le = 3 };

  static constexpr std::chrono::milliseconds default_timeout{5000};

  IniFile() = default;

  // Reads and parses the file. True with last error 0 on success. False
  // when the file cannot be opened ("couldn't open file"), locked within
  // `timeout` while a writer holds it (ERROR_LOCK_VIOLATION, "couldn't
  // obtain shared file lock"), or read; the last error then holds the code,
  // and the object is left empty. Errors other than the framework's
  // (memory) pass through. On a file system that cannot lock, the file is
  // read without the lock.
  bool load(const std::wstring& path, std::chrono::milliseconds timeout = default_timeout);
  // Decodes and parses bytes read elsewhere, replacing the content.
  void parse_bytes(std::span<const std::uint8_t> bytes);

  // The section at a "."-separated path, creating missing levels; an empty
  // path names a child with an empty name.
  IniSection& get_or_create_section(std::wstring_view path);
  // The existing section at a "."-separated path, or empty_section().
  const IniSection& get_section(std::wstring_view path) const;
  // Follows `path` through existing sections, runs of any of `separators`
  // counting as one; null when a section is missing.
  const IniSection* find_section_sep(std::wstring_view path, std::wstring_view separators) const;
  // A direct child of the root, or null.
  const IniSection* lookup_section(std::wstring_view name) const { return root_.find_child(name); }

  const IniSection& root() const noexcept { return root_; }
  encoding get_encoding() const noexcept { return encoding_; }

  // One-shot readers: the last error is set to 0 first; a file that does
  // not load gives the default (last error as load left it).
  static int read_int(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                      int default_value);
  static std::wstring read_string(const std::wstring& file, std::wstring_view section,
                                  std::wstring_view key, std::wstring_view default_value);

 private:
  void parse(std::wstring_view text);

  IniSection root_;
  encoding encoding_ = encoding::utf16_le;
};

// A path value read from an ini file with a sub-path appended: blanks and
// tabs trimmed, surrounding double quotes removed and put back around the
// result, and one "/" inserted unless either side already has a separator
// ("/" or "\"). An empty value gives the sub-path.
std::wstring append_path_component(std::wstring_view value, std::wstring_view sub_path);

}  // namespace vrl::ini
