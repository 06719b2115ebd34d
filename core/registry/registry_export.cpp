/*
 * Builds ".reg" text for registry keys and writes it to a file. export_to_reg_file asks
 * reg_file_content for the bytes: the header, then one write_reg_key call per request, all
 * converted to UTF-16LE at the end. write_reg_key writes the key line and reads every value
 * through read_all_values, which lists the names, queries them in one call and converts them with
 * valent::parse. It then writes each value and, for recursive requests, descends into the
 * sub-keys. The file is opened only after the whole text exists, so a key that throws leaves the
 * target untouched.
 */
#include "core/registry/registry_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text/text.h"
#include "platform/last_error.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace vrl::registry {
namespace {

using namespace win;

// Redoing a whole read because a value vanished meanwhile, in all.
constexpr int max_read_attempts = 5;

// Only the five predefined hive handles have a name for the key line; any other handle throws
// "Unknown hive" before any file is opened.
const wchar_t* hive_name(HKEY hive) {
  if (hive == HKEY_CLASSES_ROOT) return L"HKEY_CLASSES_ROOT";
  if (hive == HKEY_CURRENT_USER) return L"HKEY_CURRENT_USER";
  if (hive == HKEY_LOCAL_MACHINE) return L"HKEY_LOCAL_MACHINE";
  if (hive == HKEY_USERS) return L"HKEY_USERS";
  if (hive == HKEY_CURRENT_CONFIG) return L"HKEY_CURRENT_CONFIG";
  throw exceptions::registry_error(-1, "Unknown hive");
}

// REG_SZ has no case because write_reg_key writes decoded strings quoted; each other listed type
// maps to its hex prefix, with 10 written "a" and 11 written "b".
const wchar_t* raw_prefix(DWORD type) {
  switch (type) {
    case REG_NONE:
      return L"hex(0):";
    case REG_EXPAND_SZ:
      return L"hex(2):";
    case REG_BINARY:
      return L"hex:";
    case REG_DWORD:
      return L"hex(4):";
    case REG_DWORD_BIG_ENDIAN:
      return L"hex(5):";
    case REG_MULTI_SZ:
      return L"hex(7):";
    case REG_RESOURCE_LIST:
      return L"hex(8):";
    case REG_RESOURCE_REQUIREMENTS_LIST:
      return L"hex(a):";
    case REG_QWORD:
      return L"hex(b):";
    default:
      throw exceptions::registry_error(-1, "Cannot convert");
  }
}

// What a key may refuse without ending the export.
template <typename F>
auto unless_denied(F&& f) -> decltype(f()) {
  // Only insufficient_permissions is caught, giving a value-initialised result such as an empty
  // vector, so the key is written without its values or sub-keys; every other exception ends the
  // export.
  try {
    return f();
  } catch (const exceptions::insufficient_permissions&) {
    return {};
  }
}

// One write may take fewer bytes than asked, so the loop resumes at `done`. For 4000 bytes where
// the first write takes 1000, the next call asks for 3000. EINTR retries, and any other error
// returns false with errno left for the caller.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The names are listed first and then queried together in one call, so all values come from one
// state of the key. If a listed value was deleted in between, key_not_exists starts the whole read
// over, and the fifth failure is rethrown.
std::vector<named_value> read_all_values(HKEY handle) {
  for (int attempt = 1;; ++attempt) {
    const auto listed = key(key_handle(handle, false)).enum_values();
    std::vector<std::wstring> names;
    names.reserve(listed.size());
    for (const auto& [name, type] : listed) names.push_back(name);
    std::vector<VALENTW> entries(names.size());
    // Each entry points into the strings of `names`, which stay unchanged until the query is done.
    for (std::size_t i = 0; i < names.size(); ++i) entries[i].ve_valuename = names[i].c_str();
    try {
      const multiple_values read = query_multiple_values(key_handle(handle, false), entries);
      std::vector<named_value> values;
      valent::parse(read.entries, values);
      return values;
    } catch (const exceptions::key_not_exists&) {
      if (attempt == max_read_attempts) throw;
    }
  }
}

namespace valent {

// A null value pointer gives size 0, and a null name gives "", which write_reg_key writes as "@".
// For REG_SZ, `size & ~1` drops an odd last byte (7 bytes → 3 units), and the trailing NULs are
// then removed, so "1\0" becomes "1". Every other type keeps its bytes as stored.
named_value convert_entry(const VALENTW& entry) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry.ve_valueptr);
  const std::size_t size = bytes ? entry.ve_valuelen : 0;
  named_value out;
  out.first = entry.ve_valuename ? entry.ve_valuename : L"";
  if (entry.ve_type == REG_SZ) {
    std::wstring text = unicode::utf16le_to_wide(
        std::string_view(reinterpret_cast<const char*>(bytes), size & ~std::size_t{1}));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    out.second = std::move(text);
  } else {
    out.second = raw_value{entry.ve_type, std::vector<std::uint8_t>(bytes, bytes + size)};
  }
  return out;
}

void parse(const std::vector<VALENTW>& entries, std::vector<named_value>& out) {
  // Appends to whatever `out` already holds and reserves room for both.
  out.reserve(out.size() + entries.size());
  for (const VALENTW& entry : entries) out.push_back(convert_entry(entry));
}

}  // namespace valent

std::wstring quote_reg_string(const wchar_t* chars, std::size_t count) {
  std::wstring out;
  out.reserve(count + 2);
  out.push_back(L'"');
  for (std::size_t i = 0; i < count; ++i) {
    switch (chars[i]) {
      case L'\\':
        out += L"\\\\";
        break;
      case L'"':
        out += L"\\\"";
        break;
      case L'\n':
        out += L"\r\n";
        break;
      default:
        out.push_back(chars[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

std::wstring format_hex_bytes(const std::uint8_t* bytes, std::size_t count,
                              std::wstring_view separator) {
  return bytes_to_hex(bytes, count, true, separator);
}

std::wstring format_raw_value(const raw_value& value) {
  // Joins the stored bytes with ",", e.g. {0x00, 0xff, 0x10} gives "00,ff,10".
  return format_hex_bytes(value.data.data(), value.data.size(), L",");
}

void write_reg_key(std::wstring& text, const export_request& request) {
  const std::wstring_view path = request.path_view();
  text += L'[';
  text += hive_name(request.hive);
  // An empty path names the hive itself, as in "[HKEY_CLASSES_ROOT]".
  if (!path.empty()) text.append(1, L'\\').append(path);
  text += L"]\r\n";

  // The key carries the request's access and options, so the view flag applies to both opening and
  // enumeration.
  const key k(static_cast<const key_path&>(request));
  const auto values = unless_denied([&] {
    const key_handle h = k.open(KEY_QUERY_VALUE);
    return read_all_values(h.get());
  });
  for (const auto& [name, value] : values) {
    // An empty name is the default value, written "@=".
    text += name.empty() ? std::wstring(L"@=") : quote_reg_string(name.data(), name.size()) + L"=";
    if (const auto* s = std::get_if<std::wstring>(&value)) {
      text += quote_reg_string(s->data(), s->size());
    } else {
      const auto& raw = std::get<raw_value>(value);
      text += raw_prefix(raw.type);
      text += format_raw_value(raw);
    }
    text += L"\r\n";
  }
  text += L"\r\n";

  // Sub-keys are written depth first, after the parent's values. Each child keeps the hive, access
  // and options and is recursive as well.
  if (!request.recursive) return;
  for (const std::wstring& name : unless_denied([&] { return k.enum_subkeys(); })) {
    // Below a hive the sub-key's path is its name: a leading "\" would name
    // no key at all.
    const export_request child(request.hive, request.access, request.options,
                               path.empty() ? name : join_key(path, name), true);
    write_reg_key(text, child);
  }
}

std::string reg_file_content(const export_request* requests, std::size_t count) {
  // The leading U+FEFF becomes the bytes FF FE once the text is converted to UTF-16LE.
  std::wstring text = L"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n";
  for (std::size_t i = 0; i < count; ++i) write_reg_key(text, requests[i]);
  return unicode::wide_to_utf16le(text);
}

void export_to_reg_file(const std::wstring& path, const export_request* requests,
                        std::size_t count) {
  const std::string bytes = reg_file_content(requests, count);

  const std::string file = unicode::wide_to_path(path);
  // Never through a link, never into a FIFO or a device.
  platform::unique_fd fd(::open(
      file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    // errno is mapped to a Win32 code, and the message names the path.
    const int code = static_cast<int>(error_from_errno(errno));
    throw vrl::exceptions::error(code, "Cannot write registry export '{}'", path);
  }
  struct stat st {};
  // Anything but a regular file is refused with ERROR_ACCESS_DENIED after the descriptor is
  // closed.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.reset();
    throw vrl::exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED),
                                 "Cannot write registry export '{}'", path);
  }
  const bool written = write_all(fd.get(), bytes);
  // The write's errno is saved before close, which may overwrite errno. When only close failed,
  // close's errno is reported instead.
  const int write_errno = written ? 0 : errno;
  const bool closed = fd.close() == 0;
  if (!written || !closed) {
    const int err = written ? errno : write_errno;
    ::unlink(file.c_str());  // never leave a cut export behind
    throw vrl::exceptions::error(static_cast<int>(error_from_errno(err)),
                                 "Cannot write registry export '{}'", path);
  }
}

}  // namespace vrl::registry
