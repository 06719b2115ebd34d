/*
 * Reads INI files into a tree of IniSection objects, each holding named child sections and
 * key/value entries. IniFile::load opens the file, takes a shared lock until a deadline, reads all
 * its bytes and closes it, then picks UTF-16 LE, UTF-16 BE or UTF-8 from the byte-order mark and
 * parses the lines. A header such as "[a.b]" selects a nested section by dotted path, creating
 * each level, and the key lines after it fill that section. Getters return a default when a key is
 * missing or unparsable and report which case happened through the last error; section lookups
 * that find nothing return one shared empty section.
 */
#include "core/files/ini.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl::ini {

namespace {

// Parses a decimal number as wcstol does: leading white space and a sign
// allowed, at least one digit, stops at the first non-digit. False when
// there is no digit or the value leaves [min, max].
bool parse_decimal(std::wstring_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // Anything after the digits is ignored, so "12abc" yields 12, but a text with no digit at all
  // fails.
  if (i == text.size() || text[i] < L'0' || text[i] > L'9') return false;
  // For a negative number the limit is -(min + 1) + 1, which avoids negating min directly: for
  // int, -(-2147483647) + 1 = 2147483648. For a positive number the limit is max, 2147483647.
  const std::uint64_t magnitude_limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - L'0');
    // Rejects before overflowing: with limit 2147483647 and magnitude 214748364, digit 8 gives
    // (2147483647 - 8) / 10 = 214748363, so it is refused, while digit 7 gives 214748364 and
    // yields 2147483647.
    if (magnitude > (magnitude_limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // The unsigned subtraction wraps, and the cast turns it into the negative value, e.g. 2147483648
  // becomes -2147483648.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

template <typename T>
T get_number(const IniSection::entry_map& entries, std::wstring_view key, T default_value) {
  const auto it = entries.find(key);
  // A missing key sets ERROR_PATH_NOT_FOUND and a bad value sets ERROR_INVALID_DATATYPE, so a
  // caller who gets the default back can tell the two cases apart.
  if (it == entries.end()) {
    win::set_last_error(win::ERROR_PATH_NOT_FOUND);
    return default_value;
  }
  std::int64_t value = 0;
  if (!parse_decimal(it->second, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                     value)) {
    win::set_last_error(win::ERROR_INVALID_DATATYPE);
    return default_value;
  }
  win::set_last_error(win::ERROR_SUCCESS);
  return static_cast<T>(value);
}

// The shared empty section, created on first use and handed out whenever a lookup finds no
// section.
std::atomic<IniSection*> g_empty{nullptr};

// The exchange empties the pointer, so the section is deleted at most once.
void destroy_empty_section() { delete g_empty.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace

// ---- IniSection -----------------------------------------------------------------

int IniSection::get_int(std::wstring_view key, int default_value) const {
  return get_number<int>(entries_, key, default_value);
}

std::int64_t IniSection::get_int64(std::wstring_view key) const {
  // The 64-bit getter has no caller-chosen default: a missing or bad value yields 0.
  return get_number<std::int64_t>(entries_, key, 0);
}

std::wstring IniSection::get_string(std::wstring_view key, std::wstring_view default_value) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    win::set_last_error(win::ERROR_PATH_NOT_FOUND);
    return std::wstring(default_value);
  }
  win::set_last_error(win::ERROR_SUCCESS);
  return it->second;
}

std::vector<std::wstring> IniSection::get_section_names() const {
  std::vector<std::wstring> names;
  for (const auto& [name, section] : sections_) names.push_back(name);
  return names;
}

std::vector<std::wstring> IniSection::get_keys() const {
  std::vector<std::wstring> keys;
  for (const auto& [key, value] : entries_) keys.push_back(key);
  return keys;
}

IniSection& IniSection::child(std::wstring_view name) {
  const auto it = sections_.find(name);
  if (it != sections_.end()) return it->second;
  return sections_.emplace(std::wstring(name), IniSection()).first->second;
}

const IniSection* IniSection::find_child(std::wstring_view name) const {
  const auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

void IniSection::set(std::wstring_view key, std::wstring value) {
  // An existing key is overwritten, so when a file repeats a key within a section, the last line
  // wins.
  const auto it = entries_.find(key);
  if (it != entries_.end())
    it->second = std::move(value);
  else
    entries_.emplace(std::wstring(key), std::move(value));
}

void IniSection::clear() noexcept {
  sections_.clear();
  entries_.clear();
}

const IniSection& empty_section() {
  // Fast path: once the section exists, no lock or allocation is needed.
  if (const IniSection* empty = g_empty.load(std::memory_order_acquire)) return *empty;
  init_empty_section();
  return *g_empty.load(std::memory_order_acquire);
}

void init_empty_section() {
  auto* fresh = new IniSection();
  IniSection* expected = nullptr;
  // When two threads race, only the instance that lands in g_empty is kept and registers the exit
  // handler; the loser deletes its own copy.
  if (g_empty.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    std::atexit(&destroy_empty_section);
  } else {
    delete fresh;
  }
}

// ---- IniFile --------------------------------------------------------------------

namespace {

// Takes the shared lock that writers of these files wait for
// (platform/file_lock.h). A file system that cannot lock at all is read
// without the lock.
void lock_shared(const files::file_handle& file, std::chrono::steady_clock::time_point deadline) {
  // A lock that cannot be taken before the deadline becomes ERROR_LOCK_VIOLATION, a cancellation
  // becomes ERROR_OPERATION_ABORTED, and any other failure carries the code mapped from errno.
  switch (platform::lock_file_range(file.fd(), platform::file_lock_kind::shared, deadline)) {
    case platform::file_lock_result::locked:
    case platform::file_lock_result::unsupported:
      return;
    case platform::file_lock_result::timed_out:
    case platform::file_lock_result::still_held:
      throw exceptions::error(static_cast<int>(win::ERROR_LOCK_VIOLATION),
                              "couldn't obtain shared file lock");
    case platform::file_lock_result::cancelled:
      throw exceptions::error(static_cast<int>(win::ERROR_OPERATION_ABORTED),
                              "couldn't obtain shared file lock");
    case platform::file_lock_result::failed: {
      // errno is read at once, before anything else can change it.
      const int code = static_cast<int>(win::error_from_errno(errno));
      throw exceptions::error(code, "couldn't obtain shared file lock");
    }
  }
}

}  // namespace

bool IniFile::load(const std::wstring& path, std::chrono::milliseconds timeout) {
  // Clearing first means a failed load never leaves entries from an earlier load behind.
  root_.clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    // Linux has no sharing violations to wait out at open; the wait is for
    // the lock, within the same deadline.
    files::file_handle file;
    try {
      file = files::open_file(path);
    } catch (const exceptions::error& e) {
      // Keeps the open error's code but gives it the message this function reports.
      throw exceptions::error(e.code(), "couldn't open file");
    }
    lock_shared(file, deadline);
    // Closing the descriptor releases the lock, also when reading throws.
    const std::vector<std::uint8_t> bytes = files::get_file_content(file);
    // Closing before parsing holds the lock only while the bytes are read.
    file.close();
    parse_bytes(bytes);
  } catch (const exceptions::error& e) {
    root_.clear();
    // A failure is never reported as success, even with code 0 or none.
    const int code = e.code();
    win::set_last_error(code == 0 || code == -1 ? win::ERROR_GEN_FAILURE
                                                : static_cast<win::DWORD>(code));
    return false;
  }
  win::set_last_error(win::ERROR_SUCCESS);
  return true;
}

void IniFile::parse_bytes(std::span<const std::uint8_t> bytes) {
  const auto text = [&](std::size_t from, std::size_t length) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, length);
  };
  std::wstring decoded;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    encoding_ = encoding::utf16_le;
    // An odd trailing byte is dropped: 7 bytes after the mark become 6, three UTF-16 units.
    decoded = unicode::utf16le_to_wide(text(2, (bytes.size() - 2) & ~std::size_t{1}));
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    encoding_ = encoding::utf16_be;
    std::string swapped(text(2, (bytes.size() - 2) & ~std::size_t{1}));
    // Swapping each byte pair turns big-endian units into little-endian ones, so one decoder
    // serves both encodings.
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    decoded = unicode::utf16le_to_wide(swapped);
  } else {
    encoding_ = encoding::utf8;
    const bool bom = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
    // Without a UTF-16 mark the text is taken as UTF-8, and a UTF-8 mark, if present, is stripped.
    decoded = to_wide_utf8(bom ? text(3, bytes.size() - 3) : text(0, bytes.size()));
  }
  root_.clear();
  parse(decoded);
}

void IniFile::parse(std::wstring_view text) {
  // Until the first header there is no current section, so key lines before it are dropped.
  IniSection* current = nullptr;
  while (!text.empty()) {
    // CR, LF and CR LF each end a line: files written with any of them read alike.
    const std::size_t end = text.find_first_of(L"\r\n");
    const std::wstring_view line = text.substr(0, end);
    std::size_t next = end == std::wstring_view::npos ? text.size() : end + 1;
    if (end != std::wstring_view::npos && text[end] == L'\r' && next < text.size() &&
        text[next] == L'\n') {
      ++next;
    }
    text.remove_prefix(next);
    // A comment marker counts only in the first column; blank lines are skipped too.
    if (line.empty() || line.front() == L'#' || line.front() == L';') continue;
    // Blanks after the closing bracket are ignored: otherwise "[Other] " would
    // not open a section and its keys would overwrite those of the one before.
    std::wstring_view header = line;
    while (!header.empty() && (header.back() == L' ' || header.back() == L'\t')) {
      header.remove_suffix(1);
    }
    if (header.size() >= 2 && header.front() == L'[' && header.back() == L']') {
      const std::wstring_view path = header.substr(1, header.size() - 2);
      const bool too_deep =
          static_cast<std::size_t>(std::count(path.begin(), path.end(), L'.')) >= max_section_depth;
      current = too_deep ? nullptr : &get_or_create_section(path);
      continue;
    }
    const std::size_t eq = line.find(L'=');
    if (eq == std::wstring_view::npos || current == nullptr) continue;
    // The key and value keep their spaces: "a = 1" stores key "a " and value " 1". Later "="
    // characters belong to the value.
    current->set(line.substr(0, eq), std::wstring(line.substr(eq + 1)));
  }
}

// Walks the dotted path one level at a time, creating missing levels, so "[a.b]" yields child "b"
// of child "a".
IniSection& IniFile::get_or_create_section(std::wstring_view path) {
  IniSection* section = &root_;
  for (;;) {
    const std::size_t dot = path.find(L'.');
    section = &section->child(path.substr(0, dot));
    if (dot == std::wstring_view::npos) return *section;
    path.remove_prefix(dot + 1);
  }
}

const IniSection& IniFile::get_section(std::wstring_view path) const {
  const IniSection* section = &root_;
  for (;;) {
    const std::size_t dot = path.find(L'.');
    section = section->find_child(path.substr(0, dot));
    // Lookups never create sections; a missing level returns the shared empty section.
    if (section == nullptr) return empty_section();
    if (dot == std::wstring_view::npos) return *section;
    path.remove_prefix(dot + 1);
  }
}

const IniSection* IniFile::find_section_sep(std::wstring_view path,
                                            std::wstring_view separators) const {
  const IniSection* section = &root_;
  for (;;) {
    // Runs of separators count as one, and trailing ones are ignored: "a//b/" with separator "/"
    // finds "a" and then "b" inside it.
    const std::size_t stop = path.find_first_of(separators);
    section = section->find_child(path.substr(0, stop));
    if (section == nullptr || stop == std::wstring_view::npos) return section;
    path.remove_prefix(stop);
    const std::size_t next = path.find_first_not_of(separators);
    if (next == std::wstring_view::npos) return section;
    path.remove_prefix(next);
  }
}

int IniFile::read_int(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                      int default_value) {
  win::set_last_error(win::ERROR_SUCCESS);
  IniFile ini;
  // When loading fails, the default is returned and the error load set stays in the last error.
  if (!ini.load(file)) return default_value;
  // The section is created only in this local copy, so a missing section just yields the getter's
  // default and ERROR_PATH_NOT_FOUND.
  return ini.get_or_create_section(section).get_int(key, default_value);
}

std::wstring IniFile::read_string(const std::wstring& file, std::wstring_view section,
                                  std::wstring_view key, std::wstring_view default_value) {
  win::set_last_error(win::ERROR_SUCCESS);
  IniFile ini;
  if (!ini.load(file)) return std::wstring(default_value);
  return ini.get_or_create_section(section).get_string(key, default_value);
}

// ---- Path values ----------------------------------------------------------------

std::wstring append_path_component(std::wstring_view value, std::wstring_view sub_path) {
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // A value wrapped in double quotes is unwrapped for joining and wrapped again in the result, so
  // "\"C:\\a b\"" plus "c" gives "\"C:\\a b/c\"".
  const bool quoted = value.size() > 1 && value.front() == L'"' && value.back() == L'"';
  if (quoted) value = value.substr(1, value.size() - 2);

  const auto separator = [](wchar_t c) { return c == L'/' || c == L'\\'; };
  std::wstring result;
  if (value.empty()) {
    result = sub_path;
  } else {
    result = value;
    if (!sub_path.empty()) {
      // A "/" is added only when neither side already has a separator at the join: "dir" plus
      // "sub" gives "dir/sub", while "dir/" plus "sub" stays "dir/sub".
      if (!separator(value.back()) && !separator(sub_path.front())) result.push_back(L'/');
      result.append(sub_path);
    }
  }
  return quoted ? L"\"" + result + L"\"" : result;
}

}  // namespace vrl::ini
