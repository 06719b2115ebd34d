/*
 * Implements registry keys that are either an open handle or a path reopened for each operation,
 * with the status-to-exception mapping. Path-form operations go through with_handle, which opens
 * an owned handle with the rights the operation needs and closes it on return or throw. Value
 * reads go through query_bytes, which retries while the reported size keeps changing and returns
 * exactly the bytes of the query that succeeded. Existence probes answer false for a missing key
 * or value but throw when memory was short.
 */
#include "core/registry/registry.h"

#include <algorithm>
#include <array>
#include <exception>

#include "platform/environment_strings.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl::registry {
namespace {

using namespace win;
using exceptions::bad_type_queried;
using exceptions::registry_error;

// Further value queries after the first, while the value keeps changing.
constexpr int max_requeries = 5;
// Thrown by both query_bytes and query_multiple_values once their retries run out.
constexpr const char* changed_too_often =
    "Cannot query registry data due to value changed too often";

// Merges lambdas into one visitor so std::visit can pick the handle or path alternative.
template <typename... F>
struct overloaded : F... {
  using F::operator()...;
};
template <typename... F>
overloaded(F...) -> overloaded<F...>;

// The path's own access is ORed into `rights`, so a WOW64 view flag kept there reaches every open.
key_handle open_path(const key_path& path, REGSAM rights) {
  HKEY handle{};
  throw_on_error(
      reg_open_key(path.hive, path.path_view(), path.options, rights | path.access, &handle),
      "Cannot open registry key");
  return key_handle(handle, true);
}

// Runs `f` on a handle of the key: the stored one, or one opened with
// `rights` for this call only.
template <typename F>
auto with_handle(const std::variant<key_handle, key_path>& value, REGSAM rights, F&& f) {
  // A stored handle is used as it is. An opened one is owned by `h` and closed when the lambda
  // returns or throws.
  return std::visit(overloaded{[&](const key_handle& h) { return f(h.get()); },
                               [&](const key_path& p) {
                                 const key_handle h = open_path(p, rights);
                                 return f(h.get());
                               }},
                    value);
}

// The probe of exists and value_exists: query rights and the view only.
LSTATUS probe(const key_path& p, HKEY& out) {
  // Of the key's access only the WOW64 view bits are kept, so a key counts as existing whenever it
  // opens for query in that view.
  return reg_open_key(p.hive, p.path_view(), p.options,
                      KEY_QUERY_VALUE | (p.access & KEY_WOW64_RES), &out);
}

// Whether a probe found what it looked for; a probe that had no memory
// to look tells nothing, and throws.
bool found(LSTATUS status) {
  if (status == ERROR_NOT_ENOUGH_MEMORY || status == ERROR_OUTOFMEMORY)
    throw registry_error(static_cast<int>(status), "Cannot look for registry key or value");
  return status == ERROR_SUCCESS;
}

// First queries into a stack array limited to `first_size` bytes. On ERROR_MORE_DATA, `size` holds
// the needed size and the heap buffer is resized to it. Example: a 600-byte value gives MORE_DATA
// with 600; if it has grown to 700 by the next query, that query reports 700 and the loop tries
// again, at most five times.
std::pair<std::vector<std::uint8_t>, DWORD> query_bytes(HKEY key, std::wstring_view name,
                                                        std::size_t first_size) {
  std::array<std::uint8_t, 256> first{};
  DWORD size = static_cast<DWORD>(first_size);
  DWORD type = 0;
  LSTATUS status = reg_query_value(key, name, &type, first.data(), &size);
  if (status == ERROR_SUCCESS) return {{first.begin(), first.begin() + size}, type};
  // A missing value arrives as status 2 and so throws key_not_exists.
  if (status != ERROR_MORE_DATA) throw_on_error(status, "Cannot query registry value size");
  std::vector<std::uint8_t> data;
  for (int attempt = 0; attempt < max_requeries && size != 0; ++attempt) {
    data.resize(size);
    DWORD got = size;
    status = reg_query_value(key, name, &type, data.data(), &got);
    if (status == ERROR_SUCCESS) {
      data.resize(got);  // a value that shrank meanwhile leaves no stale bytes
      return {std::move(data), type};
    }
    if (status != ERROR_MORE_DATA) throw_on_error(status, "Cannot query registry value data");
    size = got;
  }
  // A reported size of zero ends the loop and gives empty data with the last type.
  if (size == 0) return {{}, type};
  throw registry_error(-1, changed_too_often);
}

// Units as Windows keeps them: a lone surrogate stays itself, so that a
// folder value holding a path's stand-in for a byte that is not UTF-8 still
// names that folder (unicode::utf16le_path_to_wide).
std::wstring decode_utf16(const std::vector<std::uint8_t>& data) {
  // An odd trailing byte is dropped: 5 bytes decode as 2 UTF-16 units.
  const std::size_t even = data.size() & ~std::size_t{1};
  return unicode::utf16le_path_to_wide(
      std::string_view(reinterpret_cast<const char*>(data.data()), even));
}

std::uint32_t read_le32(const std::uint8_t* p) {
  // The last byte is widened before the shift because a promoted int shifted by 24 cannot hold
  // 0x80 or more; bytes 01 00 00 80 give 0x80000001.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void throw_on_error(LSTATUS status, const char* message) {
  switch (status) {
    case ERROR_SUCCESS:
      return;
    case ERROR_FILE_NOT_FOUND:
      throw exceptions::key_not_exists();
    case ERROR_ACCESS_DENIED:
      throw exceptions::insufficient_permissions();
    case ERROR_KEY_DELETED:
      throw exceptions::deleted_key();
    default:
      throw registry_error(static_cast<int>(status), message);
  }
}

key_handle& key_handle::operator=(key_handle&& other) noexcept {
  // Self-assignment must not close the handle it would keep.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, HKEY{});
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

void key_handle::close() noexcept {
  if (owned_ && handle_ != HKEY{}) {
    if (const LSTATUS status = reg_close_key(handle_); status != ERROR_SUCCESS) {
      set_last_error(static_cast<DWORD>(status));
    }
  }
  // Both fields are reset whatever happened, so a second close is a no-op.
  handle_ = HKEY{};
  owned_ = false;
}

key_handle key::open(REGSAM extra_rights) const {
  // The handle form hands out a non-owned copy, so destroying the result never closes the key's
  // own handle.
  return std::visit(overloaded{[](const key_handle& h) { return key_handle(h.get(), false); },
                               [&](const key_path& p) { return open_path(p, extra_rights); }},
                    value_);
}

key_handle key::open_handle(const key_path& path) { return open_path(path, 0); }

key_handle key::create(const key_path& path) {
  HKEY handle{};
  LSTATUS status = reg_create_key(path.hive, path.path_view(), path.options,
                                  path.access | KEY_CREATE_SUB_KEY, &handle);
  // Only an access-denied status earns the second try; any other failure is thrown at once.
  if (status == ERROR_ACCESS_DENIED) {
    status = reg_create_key(path.hive, path.path_view(), path.options | REG_OPTION_BACKUP_RESTORE,
                            path.access | KEY_CREATE_SUB_KEY, &handle);
  }
  throw_on_error(status, "Cannot create registry key");
  return key_handle(handle, true);
}

bool key::exists() const {
  // A variant left valueless by a throwing assignment holds no key and counts as missing.
  if (value_.valueless_by_exception()) return false;
  if (const auto* h = std::get_if<key_handle>(&value_)) {
    reg_key_info info;
    // A handle whose key has been deleted fails this query and so reports false.
    return found(reg_query_info_key(h->get(), &info));
  }
  HKEY probed{};
  if (!found(probe(std::get<key_path>(value_), probed))) return false;
  // The close status is ignored; the probe has already answered.
  reg_close_key(probed);
  return true;
}

bool value_exists(const key& k, std::wstring_view name) {
  const auto& value = k.value();
  if (value.valueless_by_exception()) return false;
  if (const auto* h = std::get_if<key_handle>(&value)) {
    // Null type and data pointers make the query test only that the value is there.
    return found(reg_query_value(h->get(), name, nullptr, nullptr, nullptr));
  }
  HKEY probed{};
  if (!found(probe(std::get<key_path>(value), probed))) return false;
  // Owns the probed handle so that it is closed even when found throws.
  const key_handle owner(probed, true);
  return found(reg_query_value(probed, name, nullptr, nullptr, nullptr));
}

std::uint32_t key::get_dword(std::wstring_view name) const {
  return with_handle(value_, KEY_QUERY_VALUE, [&](HKEY h) {
    std::array<std::uint8_t, 4> data{};
    DWORD size = data.size();
    DWORD type = 0;
    // A value longer than four bytes fails this query with ERROR_MORE_DATA and throws
    // registry_error before the type is checked.
    throw_on_error(reg_query_value(h, name, &type, data.data(), &size),
                   "Cannot query registry value");
    if (type != REG_DWORD) throw bad_type_queried(REG_DWORD, type);
    // A shorter REG_DWORD is no number: its missing bytes were never read.
    if (size != data.size())
      throw registry_error(ERROR_INVALID_DATA, "Cannot query registry value");
    return read_le32(data.data());
  });
}

std::wstring key::get_string(std::wstring_view name) const {
  return with_handle(value_, KEY_QUERY_VALUE, [&](HKEY h) {
    auto [text, type] = query_value_data<std::wstring>(h, name);
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_LINK) {
      throw bad_type_queried(REG_SZ, type);
    }
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    // Expansion runs only when a "%" is present; otherwise the text is returned as stored.
    if (type == REG_EXPAND_SZ && text.find(L'%') != std::wstring::npos) {
      return expand_environment_strings(text);
    }
    return text;
  });
}

std::vector<std::wstring> key::get_multi_string(std::wstring_view name) const {
  return with_handle(value_, KEY_QUERY_VALUE, [&](HKEY h) {
    const auto [chars, type] = query_value_data<std::vector<wchar_t>>(h, name);
    if (type != REG_MULTI_SZ) throw bad_type_queried(REG_MULTI_SZ, type);
    return split_multi_string(chars.data(), chars.size());
  });
}

std::vector<std::uint8_t> key::get_binary(std::wstring_view name) const {
  return with_handle(value_, KEY_QUERY_VALUE, [&](HKEY h) {
    auto [data, type] = query_value_data<std::vector<std::uint8_t>>(h, name);
    if (type != REG_BINARY) throw bad_type_queried(REG_BINARY, type);
    return std::move(data);
  });
}

std::vector<std::wstring> key::enum_subkeys() const {
  return with_handle(value_, KEY_ENUMERATE_SUB_KEYS, [&](HKEY h) {
    std::vector<std::wstring> names;
    std::array<wchar_t, 256> buffer{};
    for (DWORD index = 0;; ++index) {
      DWORD length = buffer.size();
      // Any status other than ERROR_NO_MORE_ITEMS, including a name that does not fit the
      // 256-character buffer, is thrown.
      const LSTATUS status = reg_enum_key(h, index, buffer.data(), &length);
      if (status == ERROR_NO_MORE_ITEMS) break;
      throw_on_error(status, "Cannot enumerate subkeys");
      const std::wstring_view name(buffer.data(), length);
      if (name.find(L'\0') == std::wstring_view::npos) names.emplace_back(name);
    }
    return names;
  });
}

std::vector<std::pair<std::wstring, std::uint32_t>> key::enum_values() const {
  return with_handle(value_, KEY_QUERY_VALUE, [&](HKEY h) {
    std::vector<std::pair<std::wstring, std::uint32_t>> values;
    LSTATUS status = ERROR_SUCCESS;
    // A pass that ends on ERROR_NO_MORE_ITEMS (values removed) or ERROR_MORE_DATA (a longer name
    // appeared) restarts from a fresh key info. After five such passes, the last status is thrown
    // as registry_error.
    for (int attempt = 0; attempt < 5; ++attempt) {
      reg_key_info info;
      throw_on_error(reg_query_info_key(h, &info),
                     "Cannot query key info to enumerate key value names");
      values.clear();
      values.reserve(info.values);
      // One more character than the longest name, so the enumeration has room for its terminator.
      std::wstring name(info.max_value_name_length + 1, L'\0');
      status = ERROR_SUCCESS;
      for (DWORD index = 0; index < info.values && status == ERROR_SUCCESS; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        DWORD type = 0;
        status = reg_enum_value(h, index, name.data(), &length, &type, nullptr, nullptr);
        if (status == ERROR_SUCCESS &&
            std::wstring_view(name.data(), length).find(L'\0') == std::wstring_view::npos) {
          values.emplace_back(name.substr(0, length), type);
        }
      }
      // Values removed or renamed meanwhile: count again.
      if (status != ERROR_NO_MORE_ITEMS && status != ERROR_MORE_DATA) break;
    }
    throw_on_error(status, "Cannot enumerate key value names");
    return values;
  });
}

void key::set_dword(std::wstring_view name, std::uint32_t value) const {
  // The DWORD is stored little-endian, the layout REG_DWORD uses.
  const std::array<std::uint8_t, 4> data = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  const auto write = [&](HKEY h) {
    throw_on_error(reg_set_value(h, name, REG_DWORD, data.data(), data.size()),
                   "Cannot write key value");
  };
  std::visit(overloaded{[&](const key_handle& h) { write(h.get()); },
                        [&](const key_path& p) {
                          key_path writable(p);
                          // The path form creates the key when missing, so it needs create rights
                          // on top of set-value.
                          writable.access |= KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
                          const key_handle h = create(writable);
                          write(h.get());
                        }},
             value_);
}

void key::delete_tree() const {
  with_handle(value_, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS, [&](HKEY h) {
    // An empty sub-key name deletes what lies below `h` itself; the key stays.
    throw_on_error(reg_delete_tree(h, {}), "Cannot delete registry key tree");
  });
}

void key::delete_key() const {
  // The key is taken away whole by its own handle, opened for DELETE: never
  // emptied first and then left behind by a later step that fails.
  with_handle(value_, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS, [&](HKEY h) {
    HKEY deletable{};
    // Reopens the same key (empty sub-path) with only DELETE for the delete call; `owner` closes
    // it afterwards.
    throw_on_error(reg_open_key(h, {}, 0, DELETE, &deletable), "Cannot delete registry key");
    const key_handle owner(deletable, true);
    throw_on_error(reg_delete_opened_key(deletable), "Cannot delete registry key");
  });
}

void key::close() noexcept {
  // An owned handle is closed; a borrowed one is only forgotten.
  if (auto* h = std::get_if<key_handle>(&value_)) {
    h->close();
  } else {
    clear_path();
  }
}

void key::clear_path() noexcept {
  if (auto* p = std::get_if<key_path>(&value_)) p->path.clear();
}

namespace {
// Runs a getter of `k` into `out`; any std::exception leaves `out` alone.
template <typename T, typename Get>
bool read_or_false(T& out, Get get) noexcept {
  // `out` is assigned only after `get` returns, so a throwing getter leaves it unchanged.
  try {
    out = get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

bool read_string_value(std::wstring& out, const key& k, std::wstring_view name) noexcept {
  return read_or_false(out, [&] { return k.get_string(name); });
}

bool read_dword_value(std::uint32_t& out, const key& k, std::wstring_view name) noexcept {
  return read_or_false(out, [&] { return k.get_dword(name); });
}

key_handle open_key(const key_path& path) {
  key_path writable(path);
  writable.access = KEY_SET_VALUE;
  return key::create(writable);
}

template <>
std::pair<std::wstring, DWORD> query_value_data(HKEY key, std::wstring_view name) {
  // Strings start with a 256-byte first query; binary data starts with 128.
  const auto [data, type] = query_bytes(key, name, 256);
  return {decode_utf16(data), type};
}

template <>
std::pair<std::vector<wchar_t>, DWORD> query_value_data(HKEY key, std::wstring_view name) {
  const auto [data, type] = query_bytes(key, name, 256);
  // The decoded text is copied unit by unit, so embedded NULs stay for split_multi_string.
  const std::wstring text = decode_utf16(data);
  return {std::vector<wchar_t>(text.begin(), text.end()), type};
}

template <>
std::pair<std::vector<std::uint8_t>, DWORD> query_value_data(HKEY key, std::wstring_view name) {
  return query_bytes(key, name, 128);
}

std::wstring join_key(std::wstring_view parent, std::wstring_view child) {
  std::wstring path;
  path.reserve(parent.size() + 1 + child.size());
  path.append(parent).append(1, L'\\').append(child);
  return path;
}

std::vector<std::wstring> split_multi_string(const wchar_t* chars, std::size_t count) {
  std::vector<std::wstring> out;
  const std::wstring_view all(chars, chars ? count : 0);
  // Example: L"a\0" (one NUL) gives nothing. L"a\0b\0\0" drops its last character to leave
  // L"a\0b\0", which yields "a" and "b".
  if (std::count(all.begin(), all.end(), L'\0') <= 1) return out;
  const std::wstring_view body = all.substr(0, all.size() - 1);
  std::size_t start = 0;
  for (std::size_t nul = body.find(L'\0'); nul != std::wstring_view::npos;
       nul = body.find(L'\0', start)) {
    out.emplace_back(body.substr(start, nul - start));
    start = nul + 1;
  }
  // A tail without a closing NUL, such as "c" in L"a\0c?", still becomes a string.
  if (start < body.size()) out.emplace_back(body.substr(start));
  return out;
}

multiple_values query_multiple_values(key_handle handle, std::vector<VALENTW> entries) {
  // `handle` is taken by value, so an owned handle closes when this function returns or throws.
  multiple_values result{std::move(entries), std::vector<std::uint8_t>(4096)};
  for (int attempt = 0;; ++attempt) {
    DWORD size = static_cast<DWORD>(result.buffer.size());
    const LSTATUS status = reg_query_multiple_values(handle.get(), result.entries.data(),
                                                     static_cast<DWORD>(result.entries.size()),
                                                     result.buffer.data(), &size);
    if (status == ERROR_SUCCESS) break;
    if (status != ERROR_MORE_DATA) throw_on_error(status, "Cannot query multiple values");
    // The values grew since the size was reported; bounded like value reads.
    if (attempt == max_requeries) throw registry_error(-1, changed_too_often);
    result.buffer.assign(size, 0);
  }
  return result;
}

value_key::~value_key() {
  name_.clear();
  if (owned_) reg_close_key(handle_);
}

// The borrowed key wraps a non-owned handle, so its destructor never closes this value_key's
// handle.
std::wstring value_key::get_string() const { return borrowed().get_string(name()); }

bool value_key::read_string(std::wstring& out) const {
  return read_string_value(out, borrowed(), name());
}

void value_key::set_dword(std::uint32_t value) const { borrowed().set_dword(name(), value); }

}  // namespace vrl::registry
