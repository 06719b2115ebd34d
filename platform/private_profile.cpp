#include "platform/private_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"

namespace vrl {

namespace {

enum class file_encoding { utf8, utf8_bom, utf16_le };

// One line of the file as it stood, with its line break, and what it is.
struct profile_line {
  std::wstring text;   // without the line break
  std::wstring brk;    // "\r\n", "\n" or empty (the last line)
  bool is_section = false;
  bool is_entry = false;
  std::wstring name;   // section name or key, trimmed
  std::wstring value;  // entry value, trimmed, quotes kept
};

struct profile_file {
  file_encoding encoding = file_encoding::utf8;
  std::vector<profile_line> lines;
};

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring_view trim(std::wstring_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool names_equal(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (unicode::to_lower(a[i]) != unicode::to_lower(b[i])) return false;
  }
  return true;
}

std::wstring unquote(std::wstring_view value) {
  if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::wstring(value);
}

void classify(profile_line& line) {
  const std::wstring_view t = trim(line.text);
  if (!t.empty() && t.front() == L'[') {
    const std::size_t close = t.find(L']');
    line.is_section = true;
    line.name = trim(t.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos
                                                                  : close - 1));
    return;
  }
  if (t.empty() || t.front() == L';') return;
  const std::size_t eq = t.find(L'=');
  if (eq == std::wstring_view::npos) return;
  line.is_entry = true;
  line.name = trim(t.substr(0, eq));
  line.value = trim(t.substr(eq + 1));
}

void parse(std::wstring_view text, profile_file& out) {
  while (!text.empty()) {
    profile_line line;
    const std::size_t nl = text.find(L'\n');
    std::wstring_view body = text.substr(0, nl);
    if (nl == std::wstring_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      line.brk = L"\n";
      if (!body.empty() && body.back() == L'\r') {
        body.remove_suffix(1);
        line.brk = L"\r\n";
      }
    }
    line.text = body;
    classify(line);
    out.lines.push_back(std::move(line));
  }
}

// Reads and parses the file; false with the last error set when it cannot
// be read (ERROR_FILE_NOT_FOUND for a missing one).
bool load(const std::wstring& path, profile_file& out) {
  const std::string native = unicode::wide_to_utf8(path);
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    win::set_last_error_from_errno();
    return false;
  }
  std::string bytes;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  if (ok) {
    char chunk[8192];
    for (std::uint64_t offset = 0;;) {
      const std::ptrdiff_t got = platform::read_at(fd, offset, chunk, sizeof(chunk));
      if (got < 0) {
        ok = false;
        break;
      }
      if (got == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(got));
      offset += static_cast<std::uint64_t>(got);
    }
  }
  const int saved = S_ISDIR(st.st_mode) ? EISDIR : errno;
  ::close(fd);
  if (!ok) {
    win::set_last_error(win::error_from_errno(saved));
    return false;
  }
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    out.encoding = file_encoding::utf16_le;
    text = unicode::utf16le_to_wide(std::string_view(bytes).substr(2));
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    out.encoding = file_encoding::utf8_bom;
    text = unicode::utf8_to_wide(std::string_view(bytes).substr(3));
  } else {
    out.encoding = file_encoding::utf8;
    text = unicode::utf8_to_wide(bytes);
  }
  parse(text, out);
  return true;
}

std::string encode(const profile_file& file) {
  std::wstring text;
  for (const profile_line& line : file.lines) {
    text += line.text;
    text += line.brk;
  }
  switch (file.encoding) {
    case file_encoding::utf16_le:
      return "\xFF\xFE" + unicode::wide_to_utf16le(text);
    case file_encoding::utf8_bom:
      return "\xEF\xBB\xBF" + unicode::wide_to_utf8(text);
    case file_encoding::utf8:
      break;
  }
  return unicode::wide_to_utf8(text);
}

// Replaces the file with `bytes` through a temporary file in its folder.
// An existing file's permission bits are kept; a new file is 0600.
bool replace_file(const std::wstring& path, const std::string& bytes) {
  const std::string native = unicode::wide_to_utf8(path);
  const std::size_t slash = native.rfind('/');
  std::string temp = (slash == std::string::npos ? std::string() : native.substr(0, slash + 1)) +
                     ".profile-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    win::set_last_error_from_errno();
    return false;
  }
  struct stat old {};
  bool ok = true;
  if (::stat(native.c_str(), &old) == 0) ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && platform::write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), native.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    win::set_last_error(win::error_from_errno(saved));
  }
  return ok;
}

// The first section of that name: index of its header line, or npos.
std::size_t find_section(const profile_file& file, std::wstring_view name) {
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    if (file.lines[i].is_section && names_equal(file.lines[i].name, name)) return i;
  }
  return std::wstring::npos;
}

// One past the last line of the section starting at `header`.
std::size_t section_end(const profile_file& file, std::size_t header) {
  std::size_t i = header + 1;
  while (i < file.lines.size() && !file.lines[i].is_section) ++i;
  return i;
}

std::size_t find_entry(const profile_file& file, std::size_t header, std::wstring_view key) {
  const std::size_t end = section_end(file, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    if (file.lines[i].is_entry && names_equal(file.lines[i].name, key)) return i;
  }
  return std::wstring::npos;
}

std::optional<std::wstring> lookup(const profile_file& file, std::wstring_view section,
                                   std::wstring_view key) {
  const std::size_t header = find_section(file, section);
  if (header == std::wstring::npos) return std::nullopt;
  const std::size_t entry = find_entry(file, header, key);
  if (entry == std::wstring::npos) return std::nullopt;
  return unquote(file.lines[entry].value);
}

// Writers of this process, one at a time, so that two updates of one file
// do not undo each other.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

std::wstring line_break_of(const profile_file& file) {
  for (const profile_line& line : file.lines) {
    if (!line.brk.empty()) return line.brk;
  }
  return L"\r\n";
}

void insert_line(profile_file& file, std::size_t at, std::wstring text) {
  const std::wstring brk = line_break_of(file);
  // The line before the new one must end with a break.
  if (at > 0 && file.lines[at - 1].brk.empty()) file.lines[at - 1].brk = brk;
  profile_line line;
  line.text = std::move(text);
  line.brk = brk;
  classify(line);
  file.lines.insert(file.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

}  // namespace

namespace win {

DWORD get_private_profile_string(const wchar_t* section, const wchar_t* key,
                                 const wchar_t* default_value, wchar_t* buffer, DWORD size,
                                 const std::wstring& file) {
  if (buffer == nullptr || size == 0) return 0;
  profile_file parsed;
  const bool loaded = load(file, parsed);

  if (section == nullptr || key == nullptr) {
    std::vector<std::wstring> names;
    if (loaded && section == nullptr) {
      for (const profile_line& line : parsed.lines) {
        if (line.is_section) names.push_back(line.name);
      }
    } else if (loaded) {
      const std::size_t header = find_section(parsed, section);
      if (header != std::wstring::npos) {
        for (std::size_t i = header + 1; i < section_end(parsed, header); ++i) {
          if (parsed.lines[i].is_entry) names.push_back(parsed.lines[i].name);
        }
      }
    }
    std::wstring list;
    for (const std::wstring& name : names) {
      list += name;
      list.push_back(L'\0');
    }
    if (size < 2) {
      buffer[0] = L'\0';
      return 0;
    }
    if (list.size() > size - 1) {
      std::memcpy(buffer, list.data(), (size - 2) * sizeof(wchar_t));
      buffer[size - 2] = L'\0';
      buffer[size - 1] = L'\0';
      set_last_error(ERROR_MORE_DATA);
      return size - 2;
    }
    std::memcpy(buffer, list.data(), list.size() * sizeof(wchar_t));
    buffer[list.size()] = L'\0';
    set_last_error(loaded ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return static_cast<DWORD>(list.size());
  }

  std::optional<std::wstring> value;
  if (loaded) value = lookup(parsed, section, key);
  DWORD status = ERROR_SUCCESS;
  if (!value) {
    std::wstring_view fallback = default_value != nullptr ? default_value : L"";
    while (!fallback.empty() && blank(fallback.back())) fallback.remove_suffix(1);
    value = std::wstring(fallback);
    status = ERROR_FILE_NOT_FOUND;
  }
  std::size_t count = value->size();
  if (count > size - 1) {
    count = size - 1;
    status = ERROR_MORE_DATA;
  }
  std::memcpy(buffer, value->data(), count * sizeof(wchar_t));
  buffer[count] = L'\0';
  set_last_error(status);
  return static_cast<DWORD>(count);
}

std::uint32_t get_private_profile_int(const wchar_t* section, const wchar_t* key,
                                      int default_value, const std::wstring& file) {
  if (section == nullptr || key == nullptr) return static_cast<std::uint32_t>(default_value);
  const std::optional<std::wstring> value = platform::read_profile_value(section, key, file);
  if (!value) return static_cast<std::uint32_t>(default_value);
  std::wstring_view t = *value;
  while (!t.empty() && (blank(t.front()) || t.front() == L'\r' || t.front() == L'\n'))
    t.remove_prefix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == L'+' || t.front() == L'-')) {
    negative = t.front() == L'-';
    t.remove_prefix(1);
  }
  // As the C conversion: the magnitude saturates, then the sign applies and
  // the result is cut to 32 bits.
  std::uint64_t magnitude = 0;
  for (; !t.empty() && t.front() >= L'0' && t.front() <= L'9'; t.remove_prefix(1)) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(t.front() - L'0');
    if (magnitude > std::numeric_limits<std::uint32_t>::max())
      magnitude = std::numeric_limits<std::uint32_t>::max();
  }
  const auto low = static_cast<std::uint32_t>(magnitude);
  return negative ? 0u - low : low;
}

bool write_private_profile_string(const wchar_t* section, const wchar_t* key,
                                  const wchar_t* value, const std::wstring& file) {
  if (section == nullptr) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::lock_guard lock(write_mutex());
  profile_file parsed;
  if (!load(file, parsed)) {
    if (get_last_error() != ERROR_FILE_NOT_FOUND) return false;
    parsed = profile_file{};
  }

  const std::size_t header = find_section(parsed, section);
  if (key == nullptr) {
    if (header == std::wstring::npos) {
      set_last_error(ERROR_SUCCESS);
      return true;
    }
    const std::size_t end = section_end(parsed, header);
    parsed.lines.erase(parsed.lines.begin() + static_cast<std::ptrdiff_t>(header),
                       parsed.lines.begin() + static_cast<std::ptrdiff_t>(end));
  } else if (value == nullptr) {
    const std::size_t entry =
        header == std::wstring::npos ? std::wstring::npos : find_entry(parsed, header, key);
    if (entry == std::wstring::npos) {
      set_last_error(ERROR_SUCCESS);
      return true;
    }
    parsed.lines.erase(parsed.lines.begin() + static_cast<std::ptrdiff_t>(entry));
  } else if (header == std::wstring::npos) {
    insert_line(parsed, parsed.lines.size(), L"[" + std::wstring(section) + L"]");
    insert_line(parsed, parsed.lines.size(), std::wstring(key) + L"=" + value);
  } else if (const std::size_t entry = find_entry(parsed, header, key);
             entry != std::wstring::npos) {
    profile_line& line = parsed.lines[entry];
    line.text = line.name + L"=" + value;
    classify(line);
  } else {
    // After the section's last entry, so that blank lines and comments
    // that close the section stay below it.
    std::size_t at = header + 1;
    for (std::size_t i = header + 1; i < section_end(parsed, header); ++i) {
      if (parsed.lines[i].is_entry) at = i + 1;
    }
    insert_line(parsed, at, std::wstring(key) + L"=" + value);
  }
  if (!replace_file(file, encode(parsed))) return false;
  set_last_error(ERROR_SUCCESS);
  return true;
}

}  // namespace win

namespace platform {

std::optional<std::wstring> read_profile_value(std::wstring_view section, std::wstring_view key,
                                               const std::wstring& file) {
  profile_file parsed;
  if (!load(file, parsed)) return std::nullopt;
  std::optional<std::wstring> value = lookup(parsed, section, key);
  win::set_last_error(value ? win::ERROR_SUCCESS : win::ERROR_FILE_NOT_FOUND);
  return value;
}

}  // namespace platform

}  // namespace vrl
