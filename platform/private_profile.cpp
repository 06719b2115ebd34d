#include "platform/private_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace vrl {

namespace {

// A settings file is a few kilobytes; the cap keeps a huge or growing file
// from taking the memory of every settings call.
constexpr std::size_t max_profile_bytes = std::size_t{1} << 20;

constexpr std::chrono::milliseconds default_lock_timeout{5000};
std::atomic<std::int64_t> g_lock_timeout_ms{default_lock_timeout.count()};

enum class file_encoding { utf8, utf8_bom, utf16_le, utf16_be };

// The file's text as code units of its own encoding: bytes for UTF-8, 16-bit
// units for UTF-16. Line breaks, blanks, "[", "]", ";" and "=" are single
// ASCII units in every encoding, and no unit of a longer UTF-8 sequence
// equals one of them, so lines are split and classified without decoding,
// and a line a write does not touch goes back unit for unit: bytes that do
// not decode survive.
using units = std::u16string;
using units_view = std::u16string_view;

// A range of profile_file::text.
struct span {
  std::uint32_t begin = 0, end = 0;
};

enum class line_kind : std::uint8_t { other, section, entry };

struct profile_line {
  span text;  // without the line break
  span brk;   // CR LF, LF, CR or empty (the last line)
  line_kind kind = line_kind::other;
  span name;   // section name or key, trimmed
  span value;  // entry value, trimmed, quotes kept
};

struct profile_file {
  file_encoding encoding = file_encoding::utf8;
  // A UTF-16 file of an odd size: the last byte is no character and cannot
  // be kept in place by a write.
  bool odd_tail = false;
  // The file's units; text added by a write is appended, and lines refer to
  // it by range, so that a line costs the same whatever its length.
  units text;
  std::vector<profile_line> lines;

  units_view view(span s) const { return units_view(text).substr(s.begin, s.end - s.begin); }
  span append(units_view more) {
    const auto begin = static_cast<std::uint32_t>(text.size());
    text += more;
    return {begin, static_cast<std::uint32_t>(text.size())};
  }
};

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }
bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Trims blanks from a range of `text`.
span trim(units_view text, span s) {
  while (s.begin < s.end && blank(text[s.begin])) ++s.begin;
  while (s.end > s.begin && blank(text[s.end - 1])) --s.end;
  return s;
}

std::wstring decode(units_view u, file_encoding encoding) {
  if (encoding == file_encoding::utf16_le || encoding == file_encoding::utf16_be)
    return unicode::utf16_to_wide(u);
  std::string bytes(u.size(), '\0');
  std::transform(u.begin(), u.end(), bytes.begin(), [](char16_t c) { return static_cast<char>(c); });
  return unicode::utf8_to_wide(bytes);
}

units encode(std::wstring_view text, file_encoding encoding) {
  if (encoding == file_encoding::utf16_le || encoding == file_encoding::utf16_be)
    return unicode::wide_to_utf16(text);
  const std::string bytes = unicode::wide_to_utf8(text);
  units out(bytes.size(), u'\0');
  std::transform(bytes.begin(), bytes.end(), out.begin(),
                 [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); });
  return out;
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

void classify(const profile_file& file, profile_line& line) {
  const units_view all(file.text);
  const span t = trim(all, line.text);
  line.kind = line_kind::other;
  if (t.begin == t.end || all[t.begin] == u';') return;
  const units_view body = all.substr(t.begin, t.end - t.begin);
  if (body.front() == u'[') {
    const std::size_t close = body.find(u']');
    line.kind = line_kind::section;
    const auto name_end =
        close == units_view::npos ? t.end : t.begin + static_cast<std::uint32_t>(close);
    line.name = trim(all, {t.begin + 1, name_end});
    return;
  }
  const std::size_t eq = body.find(u'=');
  if (eq == units_view::npos) return;
  line.kind = line_kind::entry;
  const auto at = t.begin + static_cast<std::uint32_t>(eq);
  line.name = trim(all, {t.begin, at});
  line.value = trim(all, {at + 1, t.end});
}

// CR LF, LF and a lone CR each end a line.
void split_lines(profile_file& file) {
  const units_view all(file.text);
  std::uint32_t at = 0;
  const auto size = static_cast<std::uint32_t>(all.size());
  while (at < size) {
    profile_line line;
    std::uint32_t end = at;
    while (end < size && all[end] != u'\n' && all[end] != u'\r') ++end;
    std::uint32_t brk_end = end;
    if (brk_end < size && all[brk_end] == u'\r') ++brk_end;
    if (brk_end < size && all[brk_end] == u'\n') ++brk_end;
    line.text = {at, end};
    line.brk = {end, brk_end};
    classify(file, line);
    file.lines.push_back(line);
    at = brk_end;
  }
}

void parse_bytes(std::string_view bytes, profile_file& out) {
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    const bool little = byte(0) == 0xFF;
    out.encoding = little ? file_encoding::utf16_le : file_encoding::utf16_be;
    out.odd_tail = bytes.size() % 2 != 0;
    out.text.resize((bytes.size() - 2) / 2);
    for (std::size_t i = 0; i < out.text.size(); ++i) {
      const unsigned first = byte(2 + 2 * i), second = byte(3 + 2 * i);
      out.text[i] = static_cast<char16_t>(little ? (second << 8 | first) : (first << 8 | second));
    }
  } else {
    std::size_t skip = 0;
    out.encoding = file_encoding::utf8;
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      out.encoding = file_encoding::utf8_bom;
      skip = 3;
    }
    out.text.resize(bytes.size() - skip);
    for (std::size_t i = 0; i < out.text.size(); ++i) out.text[i] = byte(skip + i);
  }
  split_lines(out);
}

// The file's bytes: its mark, then every line and break in file order.
std::string to_bytes(const profile_file& file) {
  std::string out;
  switch (file.encoding) {
    case file_encoding::utf8: break;
    case file_encoding::utf8_bom: out = "\xEF\xBB\xBF"; break;
    case file_encoding::utf16_le: out = "\xFF\xFE"; break;
    case file_encoding::utf16_be: out = "\xFE\xFF"; break;
  }
  const auto put = [&](units_view u) {
    for (const char16_t c : u) {
      switch (file.encoding) {
        case file_encoding::utf8:
        case file_encoding::utf8_bom: out.push_back(static_cast<char>(c)); break;
        case file_encoding::utf16_le:
          out.push_back(static_cast<char>(c & 0xFF));
          out.push_back(static_cast<char>(c >> 8));
          break;
        case file_encoding::utf16_be:
          out.push_back(static_cast<char>(c >> 8));
          out.push_back(static_cast<char>(c & 0xFF));
          break;
      }
    }
  };
  for (const profile_line& line : file.lines) {
    put(file.view(line.text));
    put(file.view(line.brk));
  }
  return out;
}

// Reads the whole regular file open at `fd`; false with errno set (EFBIG
// beyond the cap, also for a file that grows past it while read).
bool read_capped(int fd, std::string& bytes) {
  char chunk[8192];
  for (std::uint64_t offset = 0;;) {
    const std::ptrdiff_t got = platform::read_at(fd, offset, chunk, sizeof(chunk));
    if (got < 0) return false;
    if (got == 0) return true;
    if (bytes.size() + static_cast<std::size_t>(got) > max_profile_bytes) {
      errno = EFBIG;
      return false;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
}

std::string native_path(const std::wstring& path) { return unicode::wide_to_path(path); }

std::chrono::steady_clock::time_point lock_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lock_timeout_ms.load());
}

// Reads and parses the file under the shared lock, so that a write in
// progress is never seen half done; false with the last error set when it
// cannot be read (ERROR_FILE_NOT_FOUND for a missing one, ERROR_ACCESS_DENIED
// for anything but a regular file, ERROR_FILE_TOO_LARGE beyond the cap,
// ERROR_LOCK_VIOLATION when a writer kept the lock past the wait).
bool load(const std::wstring& path, profile_file& out) {
  platform::unique_fd fd(platform::open_regular_file(native_path(path).c_str(), O_RDONLY, true));
  if (!fd) {
    win::set_last_error_from_errno();
    return false;
  }
  std::string bytes;
  bool ok = false;
  int saved = 0;
  switch (platform::lock_file_range(fd.get(), platform::file_lock_kind::shared, lock_deadline())) {
    case platform::file_lock_result::locked:
    case platform::file_lock_result::unsupported:
      ok = read_capped(fd.get(), bytes);
      saved = ok ? 0 : errno;
      break;
    case platform::file_lock_result::timed_out: saved = EWOULDBLOCK; break;
    case platform::file_lock_result::failed: saved = errno; break;
  }
  fd.reset();  // releases the lock
  if (!ok) {
    win::set_last_error(saved == EWOULDBLOCK ? win::ERROR_LOCK_VIOLATION
                                             : win::error_from_errno(saved));
    return false;
  }
  parse_bytes(bytes, out);
  return true;
}

// One writer's hold on the file at the path: open for writing and under the
// exclusive lock (platform/file_lock.h), so that writers and IniFile readers
// of several processes take turns at the whole read-modify-write. The file
// is written in place, which keeps what it is: its hard links, a symbolic
// link to it, its owner and mode. A file the user may not write is refused
// (ERROR_ACCESS_DENIED), whatever the folder allows; a file in a folder the
// user may not write can be written. A missing file is created (0600) when
// asked, never through a symbolic link, so that there is something to lock.
// Closing the descriptor releases the lock.
class locked_profile {
 public:
  locked_profile() = default;
  locked_profile(const locked_profile&) = delete;
  locked_profile& operator=(const locked_profile&) = delete;

  // False with the last error set: ERROR_LOCK_VIOLATION when another writer
  // held the file past the wait, else the failure of open or lock. True with
  // no file (exists() false) when the file is missing and `create` is false.
  bool acquire(const std::string& native, bool create) {
    const auto deadline = lock_deadline();
    for (;;) {
      if (!open(native, create)) return false;
      if (!fd_) return true;
      switch (platform::lock_file_range(fd_.get(), platform::file_lock_kind::exclusive, deadline)) {
        case platform::file_lock_result::locked: break;
        case platform::file_lock_result::unsupported: return true;  // written without it
        case platform::file_lock_result::timed_out:
          win::set_last_error(win::ERROR_LOCK_VIOLATION);
          return false;
        case platform::file_lock_result::failed: win::set_last_error_from_errno(); return false;
      }
      if (still_at_path(native)) return true;
      // Replaced or removed while this waited (a program that writes through
      // a temporary file): the lock guards nothing; start over on the file
      // now at the path.
      fd_.reset();
      created_ = false;
      if (std::chrono::steady_clock::now() >= deadline) {
        win::set_last_error(win::ERROR_LOCK_VIOLATION);
        return false;
      }
    }
  }

  bool exists() const noexcept { return static_cast<bool>(fd_); }
  int fd() const noexcept { return fd_.get(); }
  // The file was made empty by acquire: a failed write removes it again.
  bool created() const noexcept { return created_; }

  bool still_at_path(const std::string& native) const {
    struct stat held {}, named {};
    return ::fstat(fd_.get(), &held) == 0 && ::stat(native.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }

 private:
  bool open(const std::string& native, bool create) {
    // A few rounds: another writer may create or remove the file meanwhile.
    for (int round = 0; round < 8; ++round) {
      fd_.reset(platform::open_regular_file(native.c_str(), O_RDWR, true));
      if (fd_ || errno != ENOENT) break;
      if (!create) return true;
      fd_.reset(::open(native.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
      if (fd_) {
        created_ = true;
        break;
      }
      if (errno != EEXIST) break;
      // A symbolic link to nowhere: no file is created through it.
      struct stat st {};
      if (::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = EACCES;
        break;
      }
    }
    if (!fd_) {
      win::set_last_error_from_errno();
      return false;
    }
    return true;
  }

  platform::unique_fd fd_;
  bool created_ = false;
};

// Writes `bytes` over the file's content `old`, in place from the first byte
// that differs. Room for a longer content is reserved first, so that a full
// disk refuses the write before anything changes; a write that fails midway
// all the same (a file system that cannot reserve, a size limit) gets the
// old bytes back. False with the last error set.
bool rewrite_in_place(int fd, std::string_view old, std::string_view bytes) {
  const std::size_t from = static_cast<std::size_t>(
      std::mismatch(old.begin(), old.end(), bytes.begin(), bytes.end()).first - old.begin());
  if (from == old.size() && from == bytes.size()) return true;
  if (bytes.size() > old.size()) {
    int reserved;
    while ((reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size()))) !=
               0 &&
           errno == EINTR) {
    }
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      win::set_last_error_from_errno();
      return false;
    }
  }
  const auto put = [fd, from](std::string_view content) {
    return platform::write_at(fd, from, content.data() + from, content.size() - from) &&
           ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fdatasync(fd) == 0;
  };
  if (put(bytes)) return true;
  const int saved = errno;
  put(old);
  win::set_last_error(win::error_from_errno(saved));
  return false;
}

// Temporary files ".profile-XXXXXX" that earlier versions of this writer
// left beside the file when they were killed between making one and renaming
// it: this user's regular files of exactly that name form go. Once per
// folder and process, as nothing makes them any more. REQUIRES: write_mutex.
void remove_stale_temporaries(const std::string& native) {
  static std::set<std::string>* const cleaned = new std::set<std::string>();
  const std::size_t slash = native.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : native.substr(0, slash);
  if (!cleaned->insert(folder).second) return;
  platform::unique_fd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return;
  const int folder_fd = dir_fd.release();  // the stream's now
  const auto temporary_name = [](std::string_view name) {
    constexpr std::string_view prefix = ".profile-";
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                (c >= 'a' && c <= 'z');
                       });
  };
  while (const dirent* entry = ::readdir(dir)) {
    if (!temporary_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlinkat(folder_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

std::wstring name_of(const profile_file& file, const profile_line& line) {
  return decode(file.view(line.name), file.encoding);
}

// The first section of that name: index of its header line, or npos.
std::size_t find_section(const profile_file& file, std::wstring_view name) {
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    if (file.lines[i].kind == line_kind::section && names_equal(name_of(file, file.lines[i]), name))
      return i;
  }
  return std::wstring::npos;
}

// One past the last line of the section starting at `header`.
std::size_t section_end(const profile_file& file, std::size_t header) {
  std::size_t i = header + 1;
  while (i < file.lines.size() && file.lines[i].kind != line_kind::section) ++i;
  return i;
}

std::size_t find_entry(const profile_file& file, std::size_t header, std::wstring_view key) {
  const std::size_t end = section_end(file, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    if (file.lines[i].kind == line_kind::entry && names_equal(name_of(file, file.lines[i]), key))
      return i;
  }
  return std::wstring::npos;
}

std::optional<std::wstring> lookup(const profile_file& file, std::wstring_view section,
                                   std::wstring_view key) {
  const std::size_t header = find_section(file, section);
  if (header == std::wstring::npos) return std::nullopt;
  const std::size_t entry = find_entry(file, header, key);
  if (entry == std::wstring::npos) return std::nullopt;
  return unquote(decode(file.view(file.lines[entry].value), file.encoding));
}

// Writers of this process, one at a time, so that its threads take turns
// without polling the file lock.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

span line_break_of(profile_file& file) {
  for (const profile_line& line : file.lines) {
    if (line.brk.end != line.brk.begin) return line.brk;
  }
  return file.append(u"\r\n");
}

void set_line_text(profile_file& file, profile_line& line, units_view text) {
  line.text = file.append(text);
  classify(file, line);
}

void insert_line(profile_file& file, std::size_t at, units_view text) {
  const span brk = line_break_of(file);
  // The line before the new one must end with a break.
  if (at > 0 && file.lines[at - 1].brk.end == file.lines[at - 1].brk.begin)
    file.lines[at - 1].brk = brk;
  profile_line line;
  line.brk = brk;
  set_line_text(file, line, text);
  file.lines.insert(file.lines.begin() + static_cast<std::ptrdiff_t>(at), line);
}

bool has_line_break(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }

// A name the reading rules give back as written: nothing that would end the
// line, the name or the section header, or start a comment, and no blanks
// at either end (they are trimmed on reading).
bool valid_name(std::wstring_view name) {
  if (name.find_first_of(L"=;[]\r\n") != std::wstring_view::npos) return false;
  // Lone surrogates and code points past U+10FFFF have no form in the file:
  // they would be stored as U+FFFD and never match again.
  for (const wchar_t c : name) {
    const auto cp = static_cast<char32_t>(c);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return name.empty() || (!blank(name.front()) && !blank(name.back()));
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
        if (line.kind == line_kind::section) names.push_back(name_of(parsed, line));
      }
    } else if (loaded) {
      const std::size_t header = find_section(parsed, section);
      if (header != std::wstring::npos) {
        for (std::size_t i = header + 1; i < section_end(parsed, header); ++i) {
          if (parsed.lines[i].kind == line_kind::entry)
            names.push_back(name_of(parsed, parsed.lines[i]));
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
  if (section == nullptr || !valid_name(section) || (key != nullptr && !valid_name(key)) ||
      (value != nullptr && has_line_break(value))) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  const bool adds = key != nullptr && value != nullptr;
  const std::string native = native_path(file);
  const std::lock_guard process_lock(write_mutex());
  locked_profile held;
  if (!held.acquire(native, adds)) return false;
  if (!held.exists()) {  // nothing to delete
    set_last_error(ERROR_SUCCESS);
    return true;
  }
  profile_file parsed;
  std::string bytes;
  if (!read_capped(held.fd(), bytes)) {
    set_last_error_from_errno();
    return false;
  }
  parse_bytes(bytes, parsed);
  if (parsed.odd_tail) {
    set_last_error(ERROR_INVALID_DATA);
    return false;
  }

  const std::size_t header = find_section(parsed, section);
  const auto entry_text = [&](units_view written_key) {
    return units(written_key) + u"=" + encode(value, parsed.encoding);
  };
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
    insert_line(parsed, parsed.lines.size(), u"[" + encode(section, parsed.encoding) + u"]");
    insert_line(parsed, parsed.lines.size(), entry_text(encode(key, parsed.encoding)));
  } else if (const std::size_t entry = find_entry(parsed, header, key);
             entry != std::wstring::npos) {
    // The key keeps its spelling, byte for byte.
    profile_line& line = parsed.lines[entry];
    set_line_text(parsed, line, entry_text(units(parsed.view(line.name))));
  } else {
    // After the section's last entry, so that blank lines and comments
    // that close the section stay below it.
    std::size_t at = header + 1;
    for (std::size_t i = header + 1; i < section_end(parsed, header); ++i) {
      if (parsed.lines[i].kind == line_kind::entry) at = i + 1;
    }
    insert_line(parsed, at, entry_text(encode(key, parsed.encoding)));
  }
  if (!rewrite_in_place(held.fd(), bytes, to_bytes(parsed))) {
    const DWORD error = get_last_error();
    if (held.created() && held.still_at_path(native)) ::unlink(native.c_str());
    set_last_error(error);
    return false;
  }
  remove_stale_temporaries(native);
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

win::DWORD profile_read_error(const std::wstring& file) {
  profile_file parsed;
  return load(file, parsed) ? win::ERROR_SUCCESS : win::get_last_error();
}

void set_profile_lock_timeout_ForTesting(std::chrono::milliseconds timeout) {
  g_lock_timeout_ms.store(timeout.count());
}

}  // namespace platform

}  // namespace vrl
