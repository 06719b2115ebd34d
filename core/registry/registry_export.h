// Registry keys written as ".reg" text, the format of the Windows registry
// editor version 5.00: UTF-16LE with a byte-order mark, CR LF line ends,
// the header "Windows Registry Editor Version 5.00", then per key a line
// "[HIVE\path]", one line per value and an empty line.
//
// Value lines: the name quoted ("@" for the default value), "=", then a
// REG_SZ as quoted text without its trailing NULs, anything else as a
// type prefix ("hex:", "hex(0):", "hex(2):", ... "hex(b):") and its stored
// bytes as lower-case hex pairs separated by ",", on one line however long.
// Quoting doubles "\", escapes '"' with "\" and writes a line feed as
// CR LF inside the quotes. REG_LINK, REG_FULL_RESOURCE_DESCRIPTOR and types
// above REG_QWORD cannot be written ("Cannot convert").
//
// A key whose values or sub-keys may not be read is written without them;
// any other failure ends the export before its file is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/registry/registry.h"

namespace vrl::registry {

// One key to export: hive, path, access (the view flag) and options as a
// key_path, and whether every key below it goes too.
struct export_request : key_path {
  export_request(HKEY hive_, REGSAM access_, DWORD options_, std::wstring_view path_,
                 bool recursive_)
      : key_path(hive_, access_, options_, path_), recursive(recursive_) {}
  bool recursive;
};

struct raw_value {
  DWORD type = 0;
  std::vector<std::uint8_t> data;  // as stored
};

// A REG_SZ as text (UTF-16 decoded, trailing NULs removed); every other
// type raw.
using reg_value = std::variant<std::wstring, raw_value>;
using named_value = std::pair<std::wstring, reg_value>;

// The values of an open key in its order, read together in one state of
// the key; redone (up to five times in all) when a listed value vanished
// before it was read.
std::vector<named_value> read_all_values(HKEY key);

namespace valent {
named_value convert_entry(const win::VALENTW& entry);
void parse(const std::vector<win::VALENTW>& entries, std::vector<named_value>& out);
}  // namespace valent

std::wstring quote_reg_string(const wchar_t* chars, std::size_t count);
std::wstring format_hex_bytes(const std::uint8_t* bytes, std::size_t count,
                              std::wstring_view separator);
std::wstring format_raw_value(const raw_value& value);

// Appends the key of `request` (and with `recursive` every key below it,
// in the store's order) to `text`.
void write_reg_key(std::wstring& text, const export_request& request);

// The bytes of a ".reg" file of the requests (UTF-16LE, as export_to_reg_file
// writes them); a failing key throws.
std::string reg_file_content(const export_request* requests, std::size_t count);

// Writes the requests into the file at `path`, created with mode 0600 or
// truncated (never through a link). The text is built first: a failing key
// throws before the file is touched. A file that cannot be written whole
// throws vrl::exceptions::error with the Win32 code and leaves no file.
void export_to_reg_file(const std::wstring& path, const export_request* requests,
                        std::size_t count);

}  // namespace vrl::registry
