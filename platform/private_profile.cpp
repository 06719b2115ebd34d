#include "platform/private_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/environment_user.h"
#include "platform/file_lock.h"
#include "platform/gcc_restrict.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/replace_file.h"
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
  std::transform(u.begin(), u.end(), bytes.begin(),
                 [](char16_t c) { return static_cast<char>(c); });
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
  if (bytes.size() >= 2 &&
      ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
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
    case file_encoding::utf8:
      break;
    case file_encoding::utf8_bom:
      out = "\xEF\xBB\xBF";
      break;
    case file_encoding::utf16_le:
      out = "\xFF\xFE";
      break;
    case file_encoding::utf16_be:
      out = "\xFE\xFF";
      break;
  }
  const auto put = [&](units_view u) {
    for (const char16_t c : u) {
      switch (file.encoding) {
        case file_encoding::utf8:
        case file_encoding::utf8_bom:
          out.push_back(static_cast<char>(c));
          break;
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

std::atomic<void (*)(const std::wstring&)> g_lock_reporter{nullptr};

// A file whose holder outlasted a whole wait is reported once: the later
// waits of the job for it give up at once (platform/file_lock.h).
void report_outlasted_wait(const std::wstring& path) {
  if (const auto report = g_lock_reporter.load()) report(path);
}

// Reads and parses the file under the shared lock, so that it waits for a
// program that rewrites the file in place under the exclusive one (the
// installer; our own writers replace the file whole). False with the last
// error set when it cannot be read (ERROR_FILE_NOT_FOUND for a missing one,
// ERROR_ACCESS_DENIED for anything but a regular file, ERROR_FILE_TOO_LARGE
// beyond the cap, ERROR_LOCK_VIOLATION when a writer kept the lock past the
// wait or, in this job, past an earlier one, ERROR_OPERATION_ABORTED on the
// job's cancel).
bool load(const platform::profile_location& where, profile_file& out) {
  const std::string native = native_path(where.path());
  // A file of another user's environment that root runs with is read with
  // that user's rights (platform/environment_user.h).
  const platform::environment_reach reach(native);
  if (!reach.ok()) {
    win::set_last_error(win::ERROR_ACCESS_DENIED);
    return false;
  }
  // The errno of the open that failed, taken at once: whatever runs after
  // it may leave another (an allocation under a limit of memory, ENOMEM).
  int error = 0;
  // A held folder that cannot be opened is its opener's to tell.
  bool file_refused = true;
  platform::unique_fd fd;
  if (!where.held()) {
    fd.reset(platform::open_regular_file(native.c_str(), O_RDONLY, true));
    if (!fd) error = errno;
  } else if (const int folder = where.folder(false); folder >= 0) {
    fd.reset(platform::open_regular_file_at(folder, where.name().c_str(), O_RDONLY, false));
    if (!fd) error = errno;
  } else {
    error = errno;
    file_refused = false;
  }
  if (!fd) {
    if (file_refused) reach.refused(native, error);
    win::set_last_error(win::error_from_errno(error));
    return false;
  }
  std::string bytes;
  bool ok = false;
  int saved = 0;
  win::DWORD refused = win::ERROR_SUCCESS;
  switch (platform::lock_file_range(fd.get(), platform::file_lock_kind::shared, lock_deadline(),
                                    platform::file_lock_memory::per_job)) {
    case platform::file_lock_result::locked:
    case platform::file_lock_result::unsupported:
      ok = read_capped(fd.get(), bytes);
      saved = ok ? 0 : errno;
      break;
    case platform::file_lock_result::timed_out:
      report_outlasted_wait(where.path());
      refused = win::ERROR_LOCK_VIOLATION;
      break;
    case platform::file_lock_result::still_held:
      refused = win::ERROR_LOCK_VIOLATION;
      break;
    case platform::file_lock_result::cancelled:
      refused = win::ERROR_OPERATION_ABORTED;
      break;
    case platform::file_lock_result::failed:
      saved = errno;
      break;
  }
  fd.reset();  // releases the lock
  if (!ok) {
    win::set_last_error(refused != win::ERROR_SUCCESS ? refused : win::error_from_errno(saved));
    return false;
  }
  parse_bytes(bytes, out);
  return true;
}

// Temporary files of the writer: the new content is written beside the file
// under this name and renamed over it (platform/replace_file.h).
constexpr std::string_view kTemporaryPrefix = ".profile-";

// One writer's hold on the file a path leads to: open for writing and under
// the exclusive lock (platform/file_lock.h), so that writers and IniFile
// readers of several processes take turns at the whole read-modify-write.
// The lock survives the write: the new file is born holding the writer's
// lock, and a writer that waited on a file replaced meanwhile starts over
// on the file now under the name. Closing the descriptor releases the lock.
class locked_profile {
 public:
  locked_profile() = default;
  locked_profile(const locked_profile&) = delete;
  locked_profile& operator=(const locked_profile&) = delete;

  // False with the last error set: ERROR_LOCK_VIOLATION when another writer
  // held the file past the wait (or, in this job, past an earlier one),
  // ERROR_OPERATION_ABORTED on the job's cancel, ERROR_ACCESS_DENIED for what the file's
  // permissions refuse, a link to nowhere or a link the protected_symlinks
  // rule would not follow, ERROR_NOT_SUPPORTED for a file with more than one
  // hard link, else the failure of find, open or lock (or of opening a
  // held file's folder). True with no file (exists() false) when it is
  // missing: place() says where it goes.
  bool acquire(const platform::profile_location& where) {
    const auto deadline = lock_deadline();
    const std::string native = where.held() ? std::string() : native_path(where.path());
    for (;;) {
      fd_.reset();
      if (where.held()) {
        const int folder = where.folder(true);
        if (folder < 0 || !place_.hold(folder, where.name())) return fail_from_errno();
      } else if (!place_.find(native)) {
        return fail_from_errno();
      }
      fd_.reset(
          platform::open_regular_file_at(place_.folder(), place_.name().c_str(), O_RDWR, false));
      if (!fd_) {
        if (errno != ENOENT) return fail_from_errno();
        // No file is created through a link.
        if (place_.through_link()) return fail(win::ERROR_ACCESS_DENIED);
        return true;
      }
      if (::fstat(fd_.get(), &info_) != 0) return fail_from_errno();
      if (!place_.links_may_lead_to(info_.st_uid)) return fail(win::ERROR_ACCESS_DENIED);
      switch (platform::lock_file_range(fd_.get(), platform::file_lock_kind::exclusive, deadline,
                                        platform::file_lock_memory::per_job)) {
        case platform::file_lock_result::locked:
        case platform::file_lock_result::unsupported:
          break;  // written without it
        case platform::file_lock_result::timed_out:
          report_outlasted_wait(where.path());
          return fail(win::ERROR_LOCK_VIOLATION);
        case platform::file_lock_result::still_held:
          return fail(win::ERROR_LOCK_VIOLATION);
        case platform::file_lock_result::cancelled:
          return fail(win::ERROR_OPERATION_ABORTED);
        case platform::file_lock_result::failed:
          return fail_from_errno();
      }
      if (place_.holds(fd_.get())) {
        // Looked at under the lock: a writer that creates the file through
        // a second link holds the lock until it removed the first.
        if (::fstat(fd_.get(), &info_) != 0) return fail_from_errno();
        if (info_.st_nlink > 1) return fail(win::ERROR_NOT_SUPPORTED);
        return true;
      }
      // Replaced or removed while this waited: the lock guards nothing;
      // start over on what the path leads to now.
      if (std::chrono::steady_clock::now() >= deadline) return fail(win::ERROR_LOCK_VIOLATION);
    }
  }

  bool exists() const noexcept { return static_cast<bool>(fd_); }
  int fd() const noexcept { return fd_.get(); }
  // Of the file held; REQUIRES: exists().
  const struct stat& info() const noexcept { return info_; }
  const platform::file_place& place() const noexcept { return place_; }

 private:
  bool fail(win::DWORD error) {
    fd_.reset();
    win::set_last_error(error);
    return false;
  }
  bool fail_from_errno() { return fail(win::error_from_errno(errno)); }

  platform::file_place place_;
  platform::unique_fd fd_;
  struct stat info_ {};
};

// The new content as it goes in place of the held file: with the file's
// owner and mode; a new file is private (0600), and one that root makes in
// a folder of another user belongs to that user, who must be able to go on
// writing it.
platform::replacement replacement_for(const locked_profile& held, std::string_view bytes) {
  platform::replacement out;
  out.bytes = bytes;
  if (held.exists()) {
    out.owner = platform::file_owner{held.info().st_uid, held.info().st_gid};
    out.mode = held.info().st_mode & 07777;
    return out;
  }
  out.create_only = true;
  out.mode = 0600;
  // Made with the user's rights, it is the user's already.
  if (platform::thread_reaches_as_environment_user()) return out;
  uid_t uid = 0;
  gid_t gid = 0;
  if (::geteuid() == 0 && held.place().folder_owner(uid, gid) && uid != 0)
    out.owner = platform::file_owner{uid, gid};
  return out;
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

bool has_line_break(std::wstring_view text) {
  return text.find_first_of(L"\r\n") != std::wstring_view::npos;
}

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

// Applies one write to the parsed file: sets `key` of `section` to `value`,
// deletes the key (null `value`) or the section (null `key`). False when
// there is nothing to delete.
bool edit(profile_file& parsed, const wchar_t* section, const wchar_t* key, const wchar_t* value) {
  const std::size_t header = find_section(parsed, section);
  const auto entry_text = [&](units_view written_key) {
    return units(written_key) + u"=" + encode(value, parsed.encoding);
  };
  if (key == nullptr) {
    if (header == std::wstring::npos) return false;
    const std::size_t end = section_end(parsed, header);
    parsed.lines.erase(parsed.lines.begin() + static_cast<std::ptrdiff_t>(header),
                       parsed.lines.begin() + static_cast<std::ptrdiff_t>(end));
  } else if (value == nullptr) {
    const std::size_t entry =
        header == std::wstring::npos ? std::wstring::npos : find_entry(parsed, header, key);
    if (entry == std::wstring::npos) return false;
    parsed.lines.erase(parsed.lines.begin() + static_cast<std::ptrdiff_t>(entry));
  } else if (header == std::wstring::npos) {
    // GCC 12 takes the inlined copy for an overlapping one (gcc_restrict.h).
    VRL_GCC12_RESTRICT_OFF
    insert_line(parsed, parsed.lines.size(), u"[" + encode(section, parsed.encoding) + u"]");
    VRL_GCC12_RESTRICT_ON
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
  return true;
}

}  // namespace

namespace win {

DWORD get_private_profile_string(const wchar_t* section, const wchar_t* key,
                                 const wchar_t* default_value, wchar_t* buffer, DWORD size,
                                 const profile_location& file) {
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

std::uint32_t get_private_profile_int(const wchar_t* section, const wchar_t* key, int default_value,
                                      const profile_location& file) {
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

bool write_private_profile_string(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                  const profile_location& file) {
  if (section == nullptr || !valid_name(section) || (key != nullptr && !valid_name(key)) ||
      (value != nullptr && has_line_break(value))) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  const bool adds = key != nullptr && value != nullptr;
  const std::lock_guard process_lock(write_mutex());
  // Written with the rights of the user whose environment names the file.
  const platform::environment_reach reach(native_path(file.path()));
  if (!reach.ok()) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  // A few rounds: another writer may create the missing file meanwhile, and
  // the change then goes into theirs.
  for (int round = 0;; ++round) {
    locked_profile held;
    if (!held.acquire(file)) return false;
    if (!held.exists() && !adds) {  // nothing to delete
      set_last_error(ERROR_SUCCESS);
      return true;
    }
    profile_file parsed;
    std::string bytes;
    if (held.exists() && !read_capped(held.fd(), bytes)) {
      set_last_error_from_errno();
      return false;
    }
    parse_bytes(bytes, parsed);
    if (parsed.odd_tail) {
      set_last_error(ERROR_INVALID_DATA);
      return false;
    }
    const std::string written = edit(parsed, section, key, value) ? to_bytes(parsed) : bytes;
    if (held.exists() && written == bytes) {
      set_last_error(ERROR_SUCCESS);
      return true;
    }
    // Every reader refuses a file past the cap: the write that would make
    // one is refused instead, and the file stays readable.
    if (written.size() > max_profile_bytes) {
      set_last_error(ERROR_FILE_TOO_LARGE);
      return false;
    }
    const platform::file_place& place = held.place();
    if (!platform::replace_file(place.folder(), place.name(), replacement_for(held, written),
                                kTemporaryPrefix)) {
      if (errno == EEXIST && !held.exists() && round < 8) continue;
      set_last_error_from_errno();
      return false;
    }
    platform::remove_stale_temporaries(place.folder(), kTemporaryPrefix);
    set_last_error(ERROR_SUCCESS);
    return true;
  }
}

}  // namespace win

namespace platform {

profile_location::profile_location(std::wstring path) : path_(std::move(path)) {}

profile_location::profile_location(const wchar_t* path) : path_(path != nullptr ? path : L"") {}

profile_location::profile_location(std::wstring path, folder_opener open)
    : path_(std::move(path)), folder_(std::make_shared<held_folder>(std::move(open))) {
  const std::size_t slash = path_.rfind(L'/');
  name_ = native_path(slash == std::wstring::npos ? path_ : path_.substr(slash + 1));
}

profile_location::held_folder::~held_folder() {
  if (const int held = fd.load(); held >= 0) ::close(held);
}

int profile_location::folder(bool create) const {
  if (!folder_) {
    errno = EBADF;
    return -1;
  }
  int held = folder_->fd.load(std::memory_order_acquire);
  if (held >= 0) return held;
  platform::unique_fd opened = folder_->open ? folder_->open(create) : platform::unique_fd();
  if (!opened) {
    if (!folder_->open) errno = EBADF;
    return -1;
  }
  if (folder_->fd.compare_exchange_strong(held, opened.get(), std::memory_order_acq_rel))
    return opened.release();
  return held;  // another thread's, set meanwhile; ours closes
}

std::optional<std::wstring> read_profile_value(std::wstring_view section, std::wstring_view key,
                                               const profile_location& file) {
  profile_file parsed;
  if (!load(file, parsed)) return std::nullopt;
  std::optional<std::wstring> value = lookup(parsed, section, key);
  win::set_last_error(value ? win::ERROR_SUCCESS : win::ERROR_FILE_NOT_FOUND);
  return value;
}

win::DWORD profile_read_error(const profile_location& file) {
  profile_file parsed;
  return load(file, parsed) ? win::ERROR_SUCCESS : win::get_last_error();
}

void set_profile_lock_reporter(void (*report)(const std::wstring& file)) {
  g_lock_reporter.store(report);
}

void set_profile_lock_timeout_ForTesting(std::chrono::milliseconds timeout) {
  g_lock_timeout_ms.store(timeout.count());
}

}  // namespace platform

}  // namespace vrl
