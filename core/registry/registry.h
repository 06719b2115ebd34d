// Registry keys and values as the framework reads and writes them.
//
// A vrl::registry::key names a key either by an open handle (used as it is,
// never reopened) or by hive, path, access and options; in the path form
// every operation opens its own handle with the rights it needs plus the
// key's access (the WOW64 view flags go there) and closes it before
// returning, also when it throws. A key is used by one thread at a time.
//
// Every failing registry call throws one exception of
// vrl::registry::exceptions (through throw_on_error): key_not_exists (2,
// also for a missing value), insufficient_permissions (5), deleted_key
// (1018), bad_type_queried, or registry_error carrying the status. Only
// exists, value_exists, read_string_value and read_dword_value answer
// false instead; the first two still throw where they cannot tell, for
// want of memory (registry_error 8). The C-style helpers that leave the status in the last
// error are in core/registry/registry_hklm.h; the ".reg" export in
// core/registry_export.h. Underneath is the store of platform/registry.h.
//
// Values that change under a reader: value reads repeat while the size
// keeps changing, at most five times after the first query, and always
// return exactly the bytes of the query that succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/arena_allocator.h"
#include "core/exceptions.h"
#include "platform/registry.h"

namespace vrl::registry {

using win::DWORD;
using win::HKEY;
using win::LSTATUS;
using win::REGSAM;

namespace exceptions {

class registry_error : public vrl::exceptions::error {
 public:
  [[gnu::noinline]] registry_error(int code, const char* message)
      : error(VRL_RAISE_ADDRESS(), code, message ? message : "") {}
  [[gnu::noinline]] registry_error(int code, std::string message)
      : error(VRL_RAISE_ADDRESS(), code, std::move(message)) {}

 protected:
  registry_error(std::uintptr_t address, int code, std::string message)
      : error(address, code, std::move(message)) {}
};

class key_not_exists : public registry_error {
 public:
  [[gnu::noinline]] key_not_exists()
      : registry_error(VRL_RAISE_ADDRESS(), 2, "Cannot open registry key, it does not exists") {}
};

class insufficient_permissions : public registry_error {
 public:
  [[gnu::noinline]] insufficient_permissions()
      : registry_error(VRL_RAISE_ADDRESS(), 5,
                       "Dont have sufficient permissions to execute registry operation") {}
};

class deleted_key : public registry_error {
 public:
  [[gnu::noinline]] deleted_key()
      : registry_error(VRL_RAISE_ADDRESS(), 1018,
                       "Attempt to execute operation on opened key which is scheduled for "
                       "deletion") {}
};

class bad_type_queried : public registry_error {
 public:
  [[gnu::noinline]] bad_type_queried(DWORD expected, DWORD found)
      : registry_error(VRL_RAISE_ADDRESS(), -1,
                       "Querying registry value, but queried different type than expected"),
        expected_(expected),
        found_(found) {}
  DWORD expected() const noexcept { return expected_; }
  DWORD found() const noexcept { return found_; }

 private:
  DWORD expected_;
  DWORD found_;
};

}  // namespace exceptions

// Status 0 returns; 2, 5 and 1018 throw their own exception (with its fixed
// message); any other status throws registry_error(status, message).
void throw_on_error(LSTATUS status, const char* message);

// Room for paths of 255 characters and value names of 63 without the heap.
inline constexpr std::size_t path_arena_chars = 256;
inline constexpr std::size_t name_arena_chars = 64;

// A key named by path. Copies take the text into their own arena.
struct key_path {
  key_path(HKEY hive_, REGSAM access_, DWORD options_, std::wstring_view path_)
      : hive(hive_),
        path(path_.begin(), path_.end(), alloc()),
        access(access_),
        options(options_) {}
  // A key below HKEY_LOCAL_MACHINE with access 0 and options 0.
  explicit key_path(std::wstring_view path_) : key_path(win::HKEY_LOCAL_MACHINE, 0, 0, path_) {}
  key_path(const key_path& other)
      : key_path(other.hive, other.access, other.options, other.path_view()) {}
  key_path& operator=(const key_path& other) {
    hive = other.hive;
    path.assign(other.path.begin(), other.path.end());
    access = other.access;
    options = other.options;
    return *this;
  }

  std::wstring_view path_view() const noexcept { return {path.data(), path.size()}; }
  // The arena's used bytes (tests check that paths stay inside it).
  std::size_t arena_used() const noexcept { return arena_.used(); }

  HKEY hive;

 private:
  using path_arena = arena<path_arena_chars * sizeof(wchar_t)>;
  arena_allocator<wchar_t, path_arena_chars * sizeof(wchar_t)> alloc() {
    return arena_allocator<wchar_t, path_arena_chars * sizeof(wchar_t)>(arena_);
  }
  path_arena arena_;  // before `path`, which allocates from it

 public:
  arena_wstring<path_arena_chars> path;  // below the hive, "\"-separated; empty: the hive
  REGSAM access;                         // added to every open and create
  DWORD options;                         // REG_OPTION_VOLATILE for volatile keys
};

// An open key. Closing calls the registry only when owned; a failing close
// is left in the last error, never thrown. A borrowed handle is never closed.
class key_handle {
 public:
  key_handle() noexcept = default;
  key_handle(HKEY handle, bool owned) noexcept : handle_(handle), owned_(owned) {}
  key_handle(key_handle&& other) noexcept
      : handle_(std::exchange(other.handle_, HKEY{})), owned_(std::exchange(other.owned_, false)) {}
  key_handle& operator=(key_handle&& other) noexcept;
  ~key_handle() { close(); }

  HKEY get() const noexcept { return handle_; }
  bool owned() const noexcept { return owned_; }
  void close() noexcept;

 private:
  HKEY handle_{};
  bool owned_ = false;
};

class key {
 public:
  // The path form, access 0 and options 0.
  key(HKEY hive, std::wstring_view path) : value_(key_path(hive, 0, 0, path)) {}
  explicit key(const key_path& path) : value_(path) {}
  explicit key(key_handle handle) : value_(std::move(handle)) {}
  key(key&&) = default;
  key& operator=(key&&) = default;
  ~key() { close(); }

  // Handle form: the stored handle, borrowed. Path form: the path opened
  // with `extra_rights` plus the key's access, owned.
  key_handle open(REGSAM extra_rights = 0) const;
  // The path opened with only its own access; owned.
  static key_handle open_handle(const key_path& path);
  // Opens or creates the path with its access plus KEY_CREATE_SUB_KEY;
  // denied once, it tries once more with REG_OPTION_BACKUP_RESTORE.
  static key_handle create(const key_path& path);

  // Whether the key opens for query in its view. Throws registry_error 8
  // where memory to look was short, nothing else.
  bool exists() const;

  std::uint32_t get_dword(std::wstring_view name) const;
  // REG_SZ, REG_EXPAND_SZ (expanded when it holds "%") or REG_LINK, without
  // trailing NULs (an embedded NUL stays).
  std::wstring get_string(std::wstring_view name) const;
  std::vector<std::wstring> get_multi_string(std::wstring_view name) const;
  std::vector<std::uint8_t> get_binary(std::wstring_view name) const;

  // Sub-key names in the store's order; names holding a NUL are skipped.
  std::vector<std::wstring> enum_subkeys() const;
  // Value names and types in the key's order; repeats up to five times
  // while values vanish or change meanwhile.
  std::vector<std::pair<std::wstring, std::uint32_t>> enum_values() const;

  // Path form: the key is created when missing.
  void set_dword(std::wstring_view name, std::uint32_t value) const;
  // Removes every sub-key and value; the key stays.
  void delete_tree() const;
  // Removes the key with everything below it, as one step: on failure
  // nothing is removed.
  void delete_key() const;

  // Closes an owned handle, or empties the path.
  void close() noexcept;
  void clear_path() noexcept;

  const std::variant<key_handle, key_path>& value() const noexcept { return value_; }

 private:
  std::variant<key_handle, key_path> value_;
};

// Whether the value exists (the key opened as by key::exists). Throws as
// key::exists does.
bool value_exists(const key& k, std::wstring_view name);

// get_string / get_dword that answer false, output untouched, on any
// std::exception.
bool read_string_value(std::wstring& out, const key& k, std::wstring_view name) noexcept;
bool read_dword_value(std::uint32_t& out, const key& k, std::wstring_view name) noexcept;

// Opens or creates the path for writing: its access replaced by
// KEY_SET_VALUE (no view flag), its options kept. Owned.
key_handle open_key(const key_path& path);

// The data and type of a value of an open key. The wide containers decode
// UTF-16LE data (an odd last byte dropped); the byte vector is the data as
// stored.
template <typename Container>
std::pair<Container, DWORD> query_value_data(HKEY key, std::wstring_view name);
template <>
std::pair<std::wstring, DWORD> query_value_data(HKEY key, std::wstring_view name);
template <>
std::pair<std::vector<wchar_t>, DWORD> query_value_data(HKEY key, std::wstring_view name);
template <>
std::pair<std::vector<std::uint8_t>, DWORD> query_value_data(HKEY key, std::wstring_view name);

// The path of sub-key `child` of `parent`: both joined by one "\", which is
// always inserted (also after an empty parent); nothing is checked.
std::wstring join_key(std::wstring_view parent, std::wstring_view child);

// REG_MULTI_SZ characters into strings: at most one NUL gives none;
// otherwise the last character ends the list, each NUL ends one string
// (empty ones included), and a last piece without a NUL is the last string.
std::vector<std::wstring> split_multi_string(const wchar_t* chars, std::size_t count);

// Values read together: the entries point into the buffer.
struct multiple_values {
  std::vector<win::VALENTW> entries;
  std::vector<std::uint8_t> buffer;
};

// Reads the entries' values in one call, growing the buffer (from 4096
// bytes) while the values grow, at most five times. Closes the handle at
// the end when it owns it.
multiple_values query_multiple_values(key_handle handle, std::vector<win::VALENTW> entries);

// One value of an open key, addressed by name. The handle is borrowed.
class value_key {
 public:
  value_key(HKEY handle, std::wstring_view name)
      : handle_(handle), name_(name.begin(), name.end(), alloc()) {}
  value_key(const value_key&) = delete;
  value_key& operator=(const value_key&) = delete;
  ~value_key();

  std::wstring get_string() const;
  bool read_string(std::wstring& out) const;
  void set_dword(std::uint32_t value) const;

 private:
  using name_arena = arena<name_arena_chars * sizeof(wchar_t)>;
  arena_allocator<wchar_t, name_arena_chars * sizeof(wchar_t)> alloc() {
    return arena_allocator<wchar_t, name_arena_chars * sizeof(wchar_t)>(arena_);
  }
  key borrowed() const { return key(key_handle(handle_, false)); }
  std::wstring_view name() const { return {name_.data(), name_.size()}; }

  HKEY handle_;
  bool owned_ = false;
  name_arena arena_;
  arena_wstring<name_arena_chars> name_;
};

}  // namespace vrl::registry
