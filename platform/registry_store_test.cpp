// The registry functions over a temporary file store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "platform/environment_user.h"
#include "platform/host_paths.h"
#include "platform/registry.h"
#include "platform/registry_backend.h"
#include "platform/testing/registry_testing.h"
#include "platform/unicode.h"

namespace vrl::win {
namespace {

namespace fs = std::filesystem;
using registry_store::key_watch;
using registry_store::temporary_store;
using registry_store::watch_result;
using std::chrono::milliseconds;

// Long enough never to be reached by a working store; a failing one ends
// the test instead of hanging it.
constexpr milliseconds patience{10000};

// Packs v into four bytes, lowest byte first, which is the layout REG_DWORD data takes. For
// example, dword(2) yields the bytes 02 00 00 00. Each cast keeps only the low 8 bits of its
// shifted value.
std::string dword(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// Appends a NUL before converting, so the result is the UTF-16LE bytes of text plus a two-byte
// terminator. For example, sz(L"first") is (5 + 1) × 2 = 12 bytes, which is why the value lists
// below pass 12 as the size.
std::string sz(std::wstring_view text) {
  return unicode::wide_to_utf16le(std::wstring(text) + L'\0');
}

// An owned handle for the length of a test.
class key {
 public:
  key() = default;
  explicit key(HKEY h) : h_(h) {}
  // The source is left holding HKEY{}, so only one of the two objects ever closes the handle.
  key(key&& o) noexcept : h_(std::exchange(o.h_, HKEY{})) {}
  // Swapping hands this object's old handle to o, and o closes it when it is destroyed. In `out =
  // key(h)` the temporary therefore closes whatever out held before.
  key& operator=(key&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  // HKEY{} marks an empty key, so default-constructed and moved-from objects close nothing.
  ~key() {
    if (h_ != HKEY{}) reg_close_key(h_);
  }
  HKEY get() const { return h_; }
  // The implicit conversion lets a key be passed straight to the reg_* calls and to the helpers
  // below that take HKEY.
  operator HKEY() const { return h_; }  // NOLINT: test convenience

 private:
  HKEY h_{};
};

// EXPECT rather than ASSERT records a failure and still returns, possibly with an empty key. The
// failing path is printed in UTF-8. When a caller discards the result, as in `create(vendor,
// name)`, the handle closes at the end of that statement while the key stays in the store.
key create(HKEY parent, std::wstring_view path, DWORD options = 0, REGSAM sam = KEY_ALL_ACCESS) {
  HKEY h{};
  EXPECT_EQ(reg_create_key(parent, path, options, sam, &h), ERROR_SUCCESS)
      << unicode::wide_to_utf8(path);
  return key(h);
}

// out is replaced only on success; on failure it keeps what it held. The status is returned so
// tests can compare exact error codes.
LSTATUS open(HKEY parent, std::wstring_view path, REGSAM sam, key& out) {
  HKEY h{};
  const LSTATUS status = reg_open_key(parent, path, 0, sam, &h);
  if (status == ERROR_SUCCESS) out = key(h);
  return status;
}

// view lets callers add a KEY_WOW64 flag. Any failing status counts as absent, not only
// ERROR_FILE_NOT_FOUND.
bool exists(HKEY parent, std::wstring_view path, REGSAM view = 0) {
  key k;
  return open(parent, path, KEY_QUERY_VALUE | view, k) == ERROR_SUCCESS;
}

// A failed ASSERT in a void helper returns from the helper only, so the calling test goes on and
// reports the failure at the end.
void set(HKEY k, std::wstring_view name, DWORD type, const std::string& data) {
  ASSERT_EQ(reg_set_value(k, name, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

// Uses two calls: a null buffer first to learn the size, then a second call to fill the string.
// The final resize trims to the size the second call reports. type may be null when the caller
// does not want it.
std::string get(HKEY k, std::wstring_view name, DWORD* type = nullptr) {
  DWORD size = 0;
  EXPECT_EQ(reg_query_value(k, name, type, nullptr, &size), ERROR_SUCCESS);
  std::string data(size, '\0');
  EXPECT_EQ(reg_query_value(k, name, type, data.data(), &size), ERROR_SUCCESS);
  data.resize(size);
  return data;
}

// Enumerates by rising index until ERROR_NO_MORE_ITEMS. Any other error is recorded and ends the
// loop, so a broken store cannot make it spin forever. length goes in as the buffer size and comes
// back as the name length, so no terminator is needed to build the string.
std::vector<std::wstring> subkeys(HKEY k) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    const LSTATUS status = reg_enum_key(k, i, name, &length);
    if (status == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(status, ERROR_SUCCESS);
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

// Uses a 16384-character buffer for each name. Type and data are passed as null because only names
// are wanted.
std::vector<std::wstring> value_names(HKEY k) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    std::wstring name(16384, L'\0');
    DWORD length = 16384;
    const LSTATUS status = reg_enum_value(k, i, name.data(), &length, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(status, ERROR_SUCCESS);
    if (status != ERROR_SUCCESS) break;
    names.push_back(name.substr(0, length));
  }
  return names;
}

// Every test gets its own temporary_store. Tests inspect its folders through paths() and root().
class RegistryStore : public ::testing::Test {
 protected:
  temporary_store store_;
};

// The first create reports REG_CREATED_NEW_KEY. The same path with other casing and a trailing
// backslash then reports REG_OPENED_EXISTING_KEY.
TEST_F(RegistryStore, KeysAreFoundIgnoringCaseKeepTheirCaseAndListInAStableOrder) {
  DWORD disposition = 0;
  HKEY h{};
  ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, L"Software\\Vendor\\Product", 0, KEY_READ, &h,
                           &disposition),
            ERROR_SUCCESS);
  reg_close_key(h);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VENDOR\\product\\", 0, KEY_READ, &h,
                           &disposition),
            ERROR_SUCCESS);
  reg_close_key(h);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  const key vendor = create(HKEY_LOCAL_MACHINE, L"software\\vendor");
  // Each handle closes as soon as it is made; the keys remain.
  for (const wchar_t* name : {L"b", L"Zeta", L"_x", L"A", L"\u00c9t\u00e9"}) create(vendor, name);
  const std::vector<std::wstring> expected = {L"_x",      L"A",    L"b",
                                              L"Product", L"Zeta", L"\u00c9t\u00e9"};
  EXPECT_EQ(subkeys(vendor), expected);
  // "SOFTWARE" reaches the key first created as "Software", and the listing shows "Vendor" as
  // first spelled.
  EXPECT_EQ(subkeys(create(HKEY_LOCAL_MACHINE, L"SOFTWARE")), std::vector<std::wstring>{L"Vendor"});
}

// A leading backslash, a doubled backslash or a lone backslash each leave an empty part. A
// 256-character part is refused with a different code; the next test shows that 255 characters are
// accepted.
TEST_F(RegistryStore, PathsWithEmptyPartsAreRefused) {
  key k;
  for (const wchar_t* path : {L"\\Software", L"a\\\\b", L"\\"}) {
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, path, KEY_READ, k), ERROR_BAD_PATHNAME) << path;
  }
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, std::wstring(256, L'k'), KEY_READ, k),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, L"missing", KEY_READ, k), ERROR_FILE_NOT_FOUND);
}

// These names mimic folder navigation, dot-prefixed store files, separators, escapes, control
// characters and an embedded NUL. The two long wide names share their first 254 characters, so
// they would collide if folder names were cut by length alone.
TEST_F(RegistryStore, NoKeyNameReachesOutsideItsParentFolder) {
  const std::wstring long_wide(255, L'\u4e2d');
  const std::vector<std::wstring> names = {L"..",
                                           L".",
                                           L".values",
                                           L".lock",
                                           L"a/b",
                                           L"/etc",
                                           L"%2e%2e",
                                           L"~",
                                           L"tab\there",
                                           std::wstring(L"nul\0inside", 10),
                                           long_wide,
                                           long_wide.substr(1) + L"x",
                                           std::wstring(255, L'/'),
                                           L"\U0001F600"};
  // Each child handle closes at the end of its loop pass, after its value is written.
  const key parent = create(HKEY_LOCAL_MACHINE, L"T");
  for (const std::wstring& name : names) {
    const key child = create(parent, name);
    set(child, L"n", REG_SZ, sz(name));
  }
  // The comparison uses sets, so only membership is checked here, not order.
  const std::vector<std::wstring> listed = subkeys(parent);
  EXPECT_EQ(std::set<std::wstring>(listed.begin(), listed.end()),
            std::set<std::wstring>(names.begin(), names.end()));
  for (const std::wstring& name : names) {
    key child;
    ASSERT_EQ(open(parent, name, KEY_READ, child), ERROR_SUCCESS);
    EXPECT_EQ(get(child, L"n"), sz(name));
  }
  // One folder per key, all of them directly inside the parent's folder.
  std::size_t folders = 0;
  // The parent created as "T" is looked for in a folder named "t". Entries starting with '.' are
  // skipped as store files, such as the parent's .values.
  for (const auto& entry : fs::directory_iterator(store_.paths().machine + "/HKLM/t")) {
    if (entry.path().filename().string().front() == '.') continue;
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    ++folders;
  }
  // Fourteen names should give exactly fourteen folders: no name split into nested folders or
  // escaped the parent.
  EXPECT_EQ(folders, names.size());
}

TEST_F(RegistryStore, NamesWithoutAStoredFormAreRefusedAndTheKeyStaysReadable) {
  // lone casts a code point straight to one wchar_t without encoding it, so surrogate halves
  // arrive unpaired.
  const auto lone = [](char32_t c) { return std::wstring(1, static_cast<wchar_t>(c)); };
  // Each of these either has no UTF-16 form or would meet another name in
  // the value file.
  const std::vector<std::wstring> names = {
      lone(0xD800),
      lone(0xDC00),
      L"a" + lone(0xDBFF) + L"b",
      lone(0x110000),
      std::wstring(254, L'k') + lone(0xDFFF),  // shortened folder name
  };
  // "kept" is written first so the end of the test can show that the refused calls left it
  // untouched.
  const key k = create(HKEY_CURRENT_USER, L"Names");
  set(k, L"kept", REG_BINARY, "1");
  for (const std::wstring& name : names) {
    SCOPED_TRACE(name.size());
    // Each bad name is tried as a value name, as a key name and as the last part of a longer path.
    // Every attempt must be refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(reg_set_value(k, name, REG_BINARY, "x", 1), ERROR_INVALID_PARAMETER);
    HKEY h{};
    EXPECT_EQ(reg_create_key(k, name, 0, KEY_ALL_ACCESS, &h), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(reg_create_key(k, L"ok\\" + name, 0, KEY_ALL_ACCESS, &h), ERROR_INVALID_PARAMETER);
  }
  // NUL is kept in key names but would vanish from every value listing.
  EXPECT_EQ(reg_set_value(k, std::wstring(L"a\0b", 3), REG_BINARY, "x", 1),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(value_names(k), std::vector<std::wstring>{L"kept"});
  // No key appears at all, not even the "ok" prefix of the refused paths, so a refused create
  // leaves no partial path behind.
  EXPECT_TRUE(subkeys(k).empty());
  set(k, L"\U0001F600", REG_BINARY, "2");  // a pair in UTF-16 is fine
  // The earlier value is intact and the paired-surrogate name reads back.
  EXPECT_EQ(get(k, L"kept"), "1");
  EXPECT_EQ(get(k, L"\U0001F600"), "2");
}

// The 210-character common prefix makes the kept part of each long folder name identical.
TEST_F(RegistryStore, ShortenedKeyNamesListInTheOrderOfTheirWholeNames) {
  // The names share the part of their folder names that is kept, so only
  // the whole names order them.
  const std::wstring common(210, L'n');
  std::vector<std::wstring> names = {L"A", common, L"Z"};
  for (wchar_t c = L'a'; c <= L'h'; ++c) names.push_back(common + c);
  names.push_back(common + L"D-upper");
  const key parent = create(HKEY_LOCAL_MACHINE, L"Order");
  for (const std::wstring& name : names) create(parent, name);
  // Sorting lowercased names puts A, common, common+a … common+d, common+D-upper, common+e …
  // common+h, then Z. The shorter common sorts before its extensions, and "d-upper" follows "d".
  // This is the same case-folded order checked for short names above.
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    return unicode::to_lower(a) < unicode::to_lower(b);
  });
  EXPECT_EQ(subkeys(parent), names);
}

// The cases cover an empty name (the key's default value), zero-length data, REG_SZ without a
// terminator, REG_SZ with an odd byte count, a one-byte REG_DWORD and a type number outside the
// named ones. All must come back exactly as given.
TEST_F(RegistryStore, ValuesOfEveryTypeComeBackByteExactInCreationOrder) {
  struct Case {
    std::wstring name;
    DWORD type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {L"", REG_SZ, sz(L"default")},
      {L"none", REG_NONE, {}},
      {L"sz", REG_SZ, sz(L"caf\u00e9 \U0001F600")},
      {L"sz without NUL", REG_SZ, unicode::wide_to_utf16le(L"ab")},
      {L"odd", REG_SZ, std::string("a\0b", 3)},
      {L"expand", REG_EXPAND_SZ, sz(L"%HOME%\\x")},
      {L"binary", REG_BINARY, std::string("\0\xff\x01\0", 4)},
      {L"dword", REG_DWORD, std::string("\x01\x00\x00\x00", 4)},
      {L"short dword", REG_DWORD, std::string("\x01", 1)},
      {L"big endian", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x00\x01", 4)},
      {L"link", REG_LINK, sz(L"\\Registry\\Machine")},
      {L"multi", REG_MULTI_SZ, unicode::wide_to_utf16le(std::wstring(L"a\0b\0\0", 5))},
      {L"resources", REG_RESOURCE_LIST, std::string(20, '\x07')},
      {L"descriptor", REG_FULL_RESOURCE_DESCRIPTOR, std::string(3, '\x09')},
      {L"requirements", REG_RESOURCE_REQUIREMENTS_LIST, std::string(5, '\x0a')},
      {L"qword", REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8)},
      {L"unknown type", 0x12345678, "x"},
  };
  {
    // The inner scope closes the writing handle before the backend is swapped.
    const key k = create(HKEY_CURRENT_USER, L"Values");
    for (const Case& c : cases) set(k, c.name, c.type, c.data);
  }
  // A second store on the same folders reads what the first wrote.
  registry_store::set_backend_ForTesting(registry_store::make_file_backend(store_.paths()));
  key k;
  // Lowercase "values" reaches the key created as "Values".
  ASSERT_EQ(open(HKEY_CURRENT_USER, L"values", KEY_READ, k), ERROR_SUCCESS);
  std::vector<std::wstring> order;
  for (const Case& c : cases) {
    DWORD type = 0;
    EXPECT_EQ(get(k, c.name, &type), c.data) << unicode::wide_to_utf8(c.name);
    EXPECT_EQ(type, c.type);
    order.push_back(c.name);
  }
  // Names list in the order they were set, not sorted: the empty default name comes first because
  // it was set first.
  EXPECT_EQ(value_names(k), order);
}

// Values set together cost one replace of the key's value file, also for
// a key they are born in, and none where the key holds them already.
TEST_F(RegistryStore, ValuesSetTogetherAreWrittenInOneReplaceOnlyWhenOneDiffers) {
  const key parent = create(HKEY_CURRENT_USER, L"Together");
  const std::string a = sz(L"first"), b = dword(1), b2 = dword(2), c = sz(L"third");
  // Reads a running counter of value-file replaces. Each step compares it before and after one
  // call.
  const auto writes = [] { return registry_store::value_files_written_ForTesting(); };
  // Step two names "A" against the stored "a" with the same data, so nothing is rewritten and the
  // first spelling stays. Step four keeps the same bytes but changes the type, and that counts as
  // a difference.
  const struct {
    const char* what;
    std::vector<reg_value> values;
    std::uint64_t replaces;
    std::vector<std::wstring> names;  // the key's values afterwards, in order
  } steps[] = {
      {"a new key is born holding them",
       {{L"a", REG_SZ, a.data(), 12}, {L"b", REG_DWORD, b.data(), 4}},
       1,
       {L"a", L"b"}},
      {"all held already",
       {{L"A", REG_SZ, a.data(), 12}, {L"b", REG_DWORD, b.data(), 4}},
       0,
       {L"a", L"b"}},
      {"one changed, one new",
       {{L"b", REG_DWORD, b2.data(), 4}, {L"c", REG_SZ, c.data(), 12}},
       1,
       {L"a", L"b", L"c"}},
      {"a changed type", {{L"b", REG_BINARY, b2.data(), 4}}, 1, {L"a", L"b", L"c"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t before = writes();
    // On the first step the call creates "Key" under parent, and its values arrive in that same
    // single replace.
    ASSERT_EQ(reg_set_key_values(parent, L"Key", 0, step.values), ERROR_SUCCESS);
    EXPECT_EQ(writes() - before, step.replaces);
    key k;
    ASSERT_EQ(open(parent, L"Key", KEY_READ, k), ERROR_SUCCESS);
    EXPECT_EQ(value_names(k), step.names);
  }
  key k;
  ASSERT_EQ(open(parent, L"Key", KEY_READ, k), ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(get(k, L"a"), a);
  // b now holds b2's bytes with the REG_BINARY type set by the last step.
  EXPECT_EQ(get(k, L"b", &type), b2);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(get(k, L"c"), c);

  // What the store cannot take is refused whole, before anything is written.
  key reader;
  // This handle may only query, which feeds the access-denied case below; there the empty path
  // means the handle's own key.
  ASSERT_EQ(open(parent, L"Key", KEY_QUERY_VALUE, reader), ERROR_SUCCESS);
  // "d" and "D" collide case-insensitively. A null data pointer comes with a nonzero size. A NUL
  // sits inside a name. The path has an empty part. The handle lacks the right to set values.
  const struct {
    const char* what;
    HKEY parent;
    std::wstring_view path;
    std::vector<reg_value> values;
    LSTATUS status;
  } refused[] = {
      {"a name twice",
       parent,
       L"Key",
       {{L"d", REG_SZ, c.data(), 12}, {L"D", REG_SZ, a.data(), 12}},
       ERROR_INVALID_PARAMETER},
      {"data missing",
       parent,
       L"Key",
       {{L"d", REG_SZ, c.data(), 12}, {L"e", REG_SZ, nullptr, 2}},
       ERROR_INVALID_PARAMETER},
      {"a NUL in a name",
       parent,
       L"Key",
       {{L"d", REG_SZ, c.data(), 12}, {std::wstring_view(L"e\0f", 3), REG_SZ, c.data(), 12}},
       ERROR_INVALID_PARAMETER},
      {"an empty part of the path",
       parent,
       L"Key\\\\New",
       {{L"d", REG_SZ, c.data(), 12}},
       ERROR_BAD_PATHNAME},
      {"a handle that may not set values",
       reader,
       L"",
       {{L"d", REG_SZ, c.data(), 12}},
       ERROR_ACCESS_DENIED},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    const std::uint64_t before = writes();
    // Every batch starts with a valid "d", yet the counter must not move: the batch is checked
    // whole before the first write.
    EXPECT_EQ(reg_set_key_values(r.parent, r.path, 0, r.values), r.status);
    EXPECT_EQ(writes() - before, 0u);
  }
  // No "d" was added by any refused batch.
  EXPECT_EQ(value_names(k), (std::vector<std::wstring>{L"a", L"b", L"c"}));
  // The path with the empty part did not create "New" along the way.
  EXPECT_FALSE(exists(parent, L"Key\\New"));
}

TEST_F(RegistryStore, QueriesFollowTheBufferRules) {
  const key k = create(HKEY_LOCAL_MACHINE, L"Q");
  set(k, L"Name", REG_BINARY, "12345678");
  // Four bytes is half of the eight-byte value, so the query reports ERROR_MORE_DATA, sets size to
  // the 8 needed and still fills in the type.
  DWORD type = 0, size = 4;
  char small[4];
  EXPECT_EQ(reg_query_value(k, L"NAME", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, REG_BINARY);
  // A buffer without a size pointer is refused. With all pointers null, the call only checks that
  // the name exists.
  EXPECT_EQ(reg_query_value(k, L"name", nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reg_query_value(k, L"name", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(reg_query_value(k, L"other", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // A null data pointer with a nonzero size is refused. So is a 16384-character value name.
  EXPECT_EQ(reg_set_value(k, L"x", REG_BINARY, nullptr, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reg_set_value(k, std::wstring(16384, L'v'), REG_BINARY, "", 0),
            ERROR_INVALID_PARAMETER);

  set(k, L"second", REG_DWORD, dword(2));
  set(k, L"NAME", REG_SZ, sz(L"replaced"));  // keeps its first spelling and place
  // Writing "NAME" replaced the data and type but kept the first spelling "Name" and its place
  // before "second".
  EXPECT_EQ(value_names(k), (std::vector<std::wstring>{L"Name", L"second"}));
  EXPECT_EQ(get(k, L"name", &type), sz(L"replaced"));
  EXPECT_EQ(type, REG_SZ);
  // Deletion matches names case-insensitively. Once the value is gone, a second delete is
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(reg_delete_value(k, L"NaMe"), ERROR_SUCCESS);
  EXPECT_EQ(reg_delete_value(k, L"name"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value_names(k), std::vector<std::wstring>{L"second"});

  wchar_t name[4];
  DWORD length = 4;
  create(k, L"four");
  // "four" is four characters and the buffer holds four, yet the call reports ERROR_MORE_DATA, so
  // room for a terminator is required. Index 1 is past the only sub-key.
  EXPECT_EQ(reg_enum_key(k, 0, name, &length), ERROR_MORE_DATA);
  length = 4;
  EXPECT_EQ(reg_enum_key(k, 1, name, &length), ERROR_NO_MORE_ITEMS);

  reg_key_info info;
  ASSERT_EQ(reg_query_info_key(k, &info), ERROR_SUCCESS);
  // The figures come from the one sub-key "four" (length 4) and the one value "second" (name
  // length 6, four DWORD bytes).
  EXPECT_EQ(info.sub_keys, 1u);
  EXPECT_EQ(info.max_sub_key_length, 4u);
  EXPECT_EQ(info.values, 1u);
  EXPECT_EQ(info.max_value_name_length, 6u);
  EXPECT_EQ(info.max_value_length, 4u);
}

TEST_F(RegistryStore, MultipleValuesComeFromOneStateOfTheKey) {
  const key k = create(HKEY_LOCAL_MACHINE, L"M");
  set(k, L"a", REG_BINARY, "xy");
  set(k, L"b", REG_DWORD, dword(5));
  // The entries are looked up case-insensitively ("B" finds "b"). The data needs 4 + 2 = 6 bytes,
  // so a size of 3 gives ERROR_MORE_DATA and sets size to 6.
  VALENTW entries[2] = {{L"B"}, {L"a"}};
  DWORD size = 3;
  char buffer[16];
  EXPECT_EQ(reg_query_multiple_values(k, entries, 2, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  // The second call reuses size, now 6. On success each ve_valueptr points into buffer at its own
  // data.
  ASSERT_EQ(reg_query_multiple_values(k, entries, 2, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(entries[0].ve_type, REG_DWORD);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(entries[0].ve_valueptr), entries[0].ve_valuelen),
      std::string("\x05\0\0\0", 4));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(entries[1].ve_valueptr), entries[1].ve_valuelen),
      "xy");
  // A single missing name fails the whole call.
  VALENTW missing[1] = {{L"c"}};
  EXPECT_EQ(reg_query_multiple_values(k, missing, 1, buffer, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStore, HandlesCarryTheirRights) {
  const key k = create(HKEY_LOCAL_MACHINE, L"R");
  key reader;
  // A handle opened with only KEY_QUERY_VALUE is denied setting values, enumerating sub-keys,
  // deletion and watching.
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, L"R", KEY_QUERY_VALUE, reader), ERROR_SUCCESS);
  EXPECT_EQ(reg_set_value(reader, L"v", REG_BINARY, "", 0), ERROR_ACCESS_DENIED);
  wchar_t name[8];
  DWORD length = 8;
  EXPECT_EQ(reg_enum_key(reader, 0, name, &length), ERROR_ACCESS_DENIED);
  EXPECT_EQ(reg_delete_opened_key(reader), ERROR_ACCESS_DENIED);
  std::unique_ptr<key_watch> watch;
  EXPECT_EQ(reg_notify_change_key(reader, false, REG_NOTIFY_CHANGE_NAME, &watch),
            ERROR_ACCESS_DENIED);

  HKEY closed{};
  ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"R", 0, KEY_READ, &closed), ERROR_SUCCESS);
  EXPECT_EQ(reg_close_key(closed), ERROR_SUCCESS);
  // A second close of the same handle fails, and so does any later use of it.
  EXPECT_EQ(reg_close_key(closed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(reg_query_value(closed, L"", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds. The next call is refused for its null info pointer rather
  // than for a bad handle, so the root remains usable.
  EXPECT_EQ(reg_close_key(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(reg_query_info_key(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryStore, DeletionRemovesWholeTreesAndLeavesHandlesDeleted) {
  const key tree = create(HKEY_LOCAL_MACHINE, L"D\\Tree");
  create(tree, L"a\\b\\c");
  set(tree, L"v", REG_DWORD, dword(1));
  // A plain delete refuses a key that still has sub-keys. The leaf "c" has none, so it can be
  // deleted.
  EXPECT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, L"D\\Tree", 0), ERROR_ACCESS_DENIED);  // sub-keys
  EXPECT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, L"D\\Tree\\a\\b\\c", 0), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, L"D\\Tree\\a\\b\\c"));

  // An empty sub-path clears the key's sub-keys and values but keeps the key itself.
  EXPECT_EQ(reg_delete_tree(tree, L""), ERROR_SUCCESS);  // contents only
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, L"D\\Tree"));
  EXPECT_TRUE(subkeys(tree).empty());
  EXPECT_TRUE(value_names(tree).empty());

  create(tree, L"x\\y");
  EXPECT_EQ(reg_delete_tree(HKEY_LOCAL_MACHINE, L"D\\Tree"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, L"D\\Tree"));
  // After the tree is deleted, the old handle returns ERROR_KEY_DELETED for reads, writes and
  // creating children.
  EXPECT_EQ(reg_query_value(tree, L"v", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(reg_set_value(tree, L"v", REG_BINARY, "", 0), ERROR_KEY_DELETED);
  HKEY child{};
  EXPECT_EQ(reg_create_key(tree, L"new", 0, KEY_READ, &child), ERROR_KEY_DELETED);

  // Recreating the same path makes a new key; the old handle stays deleted.
  const key again = create(HKEY_LOCAL_MACHINE, L"D\\Tree");  // a new key of the same name
  EXPECT_EQ(reg_query_value(tree, L"v", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(reg_delete_opened_key(again), ERROR_SUCCESS);
  EXPECT_EQ(reg_delete_opened_key(again), ERROR_KEY_DELETED);
  // A predefined root cannot be deleted through its handle.
  EXPECT_EQ(reg_delete_opened_key(HKEY_LOCAL_MACHINE), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryStore, ThirtyTwoBitViewOfSoftwareIsWow6432Node) {
  // Under HKLM, the 32-bit view redirects SOFTWARE to Software\WOW6432Node.
  create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Vendor"));
  // Neither the default view nor the 64-bit view sees the redirected key.
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor"));
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", KEY_WOW64_64KEY));
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", KEY_WOW64_32KEY));
  // A path that already names WOW6432Node is not redirected a second time.
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Vendor", KEY_WOW64_32KEY));
  key software;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, L"software", KEY_READ | KEY_WOW64_32KEY, software),
            ERROR_SUCCESS);
  // The view stays with the handle: relative opens from it need no flag to reach the 32-bit
  // Vendor.
  EXPECT_TRUE(exists(software, L"Vendor"));

  // SYSTEM under HKLM and Software under HKCU are not redirected.
  create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Other", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, L"SYSTEM\\Other"));
  create(HKEY_CURRENT_USER, L"Software\\Mine", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  EXPECT_TRUE(exists(HKEY_CURRENT_USER, L"Software\\Mine"));
  key k;
  // Asking for both view flags together is refused.
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_READ | KEY_WOW64_RES, k),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryStore, VolatileKeysLiveInTheVolatileFolderAndRefuseLastingChildren) {
  // A volatile key is created under a lasting SOFTWARE.
  const key flags = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mireth_Volatile", REG_OPTION_VOLATILE);
  set(flags, L"", REG_DWORD, dword(1));
  HKEY h{};
  // A lasting child is refused, both directly and when intermediate keys would be created under
  // the volatile one.
  EXPECT_EQ(reg_create_key(flags, L"lasting", 0, KEY_ALL_ACCESS, &h), ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(
      reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mireth_Volatile\\a\\b", 0, KEY_ALL_ACCESS, &h),
      ERROR_CHILD_MUST_BE_VOLATILE);
  create(flags, L"product", REG_OPTION_VOLATILE);
  // Opening an existing volatile key through create does not ask for its kind.
  create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mireth_Volatile\\Product");
  // Listing SOFTWARE shows the volatile key alongside lasting ones. Its files sit under the
  // volatile machine folder.
  EXPECT_EQ(subkeys(create(HKEY_LOCAL_MACHINE, L"SOFTWARE")),
            std::vector<std::wstring>{L"Mireth_Volatile"});
  EXPECT_FALSE(fs::is_empty(store_.paths().volatile_machine + "/HKLM"));

  // Another store spelling the same folders differently finds the same keys.
  {
    // The relative root ".//" only resolves to the same folders while the working directory is the
    // store's root. The working directory and the backend are both restored before leaving the
    // block.
    const std::string cwd = fs::current_path().string();
    fs::current_path(store_.root());
    auto paths = registry_store::store_paths::under(".//");
    const auto relative = registry_store::make_file_backend(paths);
    registry_store::set_backend_ForTesting(relative);
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mireth_Volatile\\product"));
    fs::current_path(cwd);
    registry_store::set_backend_ForTesting(store_.file_store());
  }

  // A reboot empties the volatile folder: the keys are gone, the name is free.
  fs::remove_all(store_.paths().volatile_machine);
  // With the volatile folder removed, the key is gone and no longer listed.
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mireth_Volatile"));
  EXPECT_TRUE(subkeys(create(HKEY_LOCAL_MACHINE, L"SOFTWARE")).empty());
  // The freed name can be reused for a lasting key, which accepts lasting children.
  const key lasting = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mireth_Volatile");
  EXPECT_EQ(reg_create_key(lasting, L"child", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  reg_close_key(h);

  // Deleting a lasting key takes its volatile children with it.
  create(HKEY_CURRENT_USER, L"P\\v\\w", REG_OPTION_VOLATILE);
  // Deleting the lasting "P" removes its volatile descendants "v" and "w" too, leaving the
  // volatile user hive folder empty.
  EXPECT_EQ(reg_delete_tree(HKEY_CURRENT_USER, L"P"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_empty(store_.paths().volatile_user + "/HKCU"));
}

TEST_F(RegistryStore, DamagedFilesGiveCleanErrors) {
  const key parent = create(HKEY_LOCAL_MACHINE, L"Bad");
  const key k = create(parent, L"Key");
  set(k, L"v", REG_SZ, sz(L"old"));
  // The folder path uses the lowercased names "bad/key". The key's values live in its .values
  // file.
  const std::string values = store_.paths().machine + "/HKLM/bad/key/.values";
  // Reads the whole file as raw bytes, to produce damaged copies of it.
  const std::string good = [&] {
    std::ifstream in(values, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The damaged forms are the first half of the file, unrelated text, and the file with one byte
  // at offset 6 replaced.
  for (const std::string& damaged : {good.substr(0, good.size() / 2), std::string("junk"),
                                     good.substr(0, 6) + "\x02" + good.substr(7)}) {
    // Truncates and rewrites the value file in place with each damaged form.
    std::ofstream(values, std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_EQ(reg_query_value(k, L"v", nullptr, nullptr, nullptr), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(reg_set_value(k, L"w", REG_BINARY, "", 0), ERROR_REGISTRY_CORRUPT);
    // The parent still lists the key, but its exact casing is not checked, only that it names the
    // same key.
    const std::vector<std::wstring> listed = subkeys(parent);  // still listed, by some spelling
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(registry_store::names_equal(listed[0], L"Key"));
  }
  // Clearing the key with an empty sub-path succeeds despite the damage, and after that the key
  // takes new values.
  EXPECT_EQ(reg_delete_tree(k, L""), ERROR_SUCCESS);
  EXPECT_TRUE(value_names(k).empty());
  set(k, L"v", REG_SZ, sz(L"new"));
  EXPECT_EQ(get(k, L"v"), sz(L"new"));
}

TEST_F(RegistryStore, WhatAnInterruptedWriterLeavesBehindIsIgnoredAndSwept) {
  const key k = create(HKEY_LOCAL_MACHINE, L"Crash");
  set(k, L"v", REG_SZ, sz(L"old"));
  const std::string dir = store_.paths().machine + "/HKLM/crash";
  // Plants the leftovers of a half-done value replace, a half-made key folder and a half-done
  // deletion.
  std::ofstream(dir + "/.values.new", std::ios::binary) << "half a file";
  fs::create_directories(dir + "/.newkey");
  fs::create_directories(dir + "/.deleting-1/sub");
  // Reads ignore the leftovers: the old value stays and no sub-key appears.
  EXPECT_EQ(get(k, L"v"), sz(L"old"));
  EXPECT_TRUE(subkeys(k).empty());
  set(k, L"v", REG_SZ, sz(L"new"));
  EXPECT_EQ(get(k, L"v"), sz(L"new"));
  create(k, L"gone");
  EXPECT_EQ(reg_delete_tree(k, L"gone"), ERROR_SUCCESS);
  // After a value write and a create-then-delete, only .values remains in the folder: every
  // leftover has been removed.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), ".values") << entry.path();
  }
}

TEST_F(RegistryStore, EmptyHivesCannotBeWritten) {
  key users;
  // HKEY_USERS opens and lists nothing. HKEY_CURRENT_CONFIG holds no "System".
  ASSERT_EQ(open(HKEY_USERS, L"", KEY_READ, users), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys(users).empty());
  key k;
  EXPECT_EQ(open(HKEY_CURRENT_CONFIG, L"System", KEY_READ, k), ERROR_FILE_NOT_FOUND);
  HKEY h{};
  // Neither creating keys nor setting values directly under HKEY_USERS is allowed.
  EXPECT_EQ(reg_create_key(HKEY_USERS, L"S-1-5-18", 0, KEY_ALL_ACCESS, &h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(reg_set_value(HKEY_USERS, L"v", REG_BINARY, "", 0), ERROR_ACCESS_DENIED);
}

// ---- change notification ----------------------------------------------------

std::unique_ptr<key_watch> watch(HKEY k, bool subtree,
                                 DWORD filter = REG_NOTIFY_CHANGE_NAME |
                                                REG_NOTIFY_CHANGE_LAST_SET) {
  // EXPECT keeps the test running if the call fails, in which case w may come back empty.
  std::unique_ptr<key_watch> w;
  EXPECT_EQ(reg_notify_change_key(k, subtree, filter, &w), ERROR_SUCCESS);
  return w;
}

TEST_F(RegistryStore, AChangeInASubtreeReachesTheWatcherOnce) {
  const key top = create(HKEY_LOCAL_MACHINE, L"W");
  const key deep = create(top, L"a\\b");
  const auto w = watch(top, true);
  set(deep, L"v", REG_SZ, sz(L"1"));
  // A change is reported once: an immediate second wait finds nothing pending.
  EXPECT_EQ(w->wait(patience), watch_result::changed);
  EXPECT_EQ(w->wait(milliseconds(0)), watch_result::timed_out);

  // A key made after the watch began is watched too, volatile ones included.
  const key later = create(deep, L"later");
  EXPECT_EQ(w->wait(patience), watch_result::changed);
  set(later, L"v", REG_BINARY, "x");
  EXPECT_EQ(w->wait(patience), watch_result::changed);
  const key fleeting = create(top, L"fleeting", REG_OPTION_VOLATILE);
  EXPECT_EQ(w->wait(patience), watch_result::changed);
  set(fleeting, L"v", REG_BINARY, "x");
  EXPECT_EQ(w->wait(patience), watch_result::changed);
  // Deleting a subtree is a single change, with nothing left pending afterwards.
  EXPECT_EQ(reg_delete_tree(top, L"a"), ERROR_SUCCESS);
  EXPECT_EQ(w->wait(patience), watch_result::changed);
  EXPECT_EQ(w->wait(milliseconds(0)), watch_result::timed_out);
}

TEST_F(RegistryStore, AValueSetInANewSubKeyIsNeverLost) {
  const key top = create(HKEY_LOCAL_MACHINE, L"W");
  // Only value writes count for this watch, not key creation.
  const auto w = watch(top, true, REG_NOTIFY_CHANGE_LAST_SET);
  // Made and written before the watcher looks: the creation alone is no
  // change for this filter, the value is.
  for (const DWORD options : {DWORD{0}, REG_OPTION_VOLATILE}) {
    // Each fresh key is two levels deep, so a new intermediate key is also made.
    const key fresh = create(top, options ? L"volatile\\deep" : L"lasting\\deep", options);
    set(fresh, L"v", REG_BINARY, "x");
    EXPECT_EQ(w->wait(patience), watch_result::changed) << options;
    EXPECT_EQ(w->wait(milliseconds(0)), watch_result::timed_out);
  }
  // Made and written while the watcher already waits.
  for (int i = 0; i < 50; ++i) {
    // The result starts at failed, so a waiter that never stored a result fails the check.
    std::atomic<watch_result> result{watch_result::failed};
    // The waiter may start before or after the writes; either ordering must yield changed.
    std::thread waiter([&] { result = w->wait(patience); });
    {
      const key fresh = create(top, L"k" + std::to_wstring(i));
      set(fresh, L"v", REG_BINARY, "x");
    }
    waiter.join();
    ASSERT_EQ(result.load(), watch_result::changed) << i;
    // Drains any further pending changes so the next round starts quiet.
    while (w->wait(milliseconds(0)) == watch_result::changed) {
    }
  }
}

TEST_F(RegistryStore, AWatchSeesOnlyWhatItsFilterAndDepthAsk) {
  const key top = create(HKEY_LOCAL_MACHINE, L"W");
  const key child = create(top, L"child");
  // shallow watches only top with the default filter. names watches the whole subtree, but only
  // for name changes.
  const auto shallow = watch(top, false);
  const auto names = watch(top, true, REG_NOTIFY_CHANGE_NAME);
  set(child, L"v", REG_BINARY, "x");
  // A value set in child is below shallow's depth and outside names' filter.
  EXPECT_EQ(shallow->wait(milliseconds(0)), watch_result::timed_out);
  EXPECT_EQ(names->wait(milliseconds(0)), watch_result::timed_out);
  set(top, L"v", REG_BINARY, "x");
  EXPECT_EQ(shallow->wait(patience), watch_result::changed);
  EXPECT_EQ(names->wait(milliseconds(0)), watch_result::timed_out);
  // A key created two levels down is a name change that only the subtree watch sees.
  create(child, L"grandchild");
  EXPECT_EQ(names->wait(patience), watch_result::changed);
  EXPECT_EQ(shallow->wait(milliseconds(0)), watch_result::timed_out);
}

TEST_F(RegistryStore, AWatchCanBeInterruptedAndEndsWithItsKey) {
  const key k = create(HKEY_LOCAL_MACHINE, L"W");
  const auto w = watch(k, true);
  // interrupt from another thread must end even an infinite wait.
  std::thread stopper([&] { w->interrupt(); });
  EXPECT_EQ(w->wait(key_watch::infinite), watch_result::interrupted);
  stopper.join();
  // Deleting the watched key wakes the watch once. After that, waits fail and status reports
  // ERROR_KEY_DELETED.
  EXPECT_EQ(reg_delete_opened_key(k), ERROR_SUCCESS);
  EXPECT_EQ(w->wait(patience), watch_result::changed);
  EXPECT_EQ(w->wait(milliseconds(0)), watch_result::failed);
  EXPECT_EQ(w->status(), ERROR_KEY_DELETED);
}

// ---- several writers ----------------------------------------------------------

TEST_F(RegistryStore, TwoProcessesWritingOneKeyLoseNothing) {
  constexpr int count = 60;
  const key k = create(HKEY_LOCAL_MACHINE, L"Shared");
  // Each process sets 60 names with its own prefix and reads back the size of each value at once.
  // Each result is folded into one flag.
  const auto write = [&](const char* who) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
      const std::wstring name = unicode::utf8_to_wide(who) + std::to_wstring(i);
      const std::string data = sz(name);
      ok &= reg_set_value(k, name, REG_SZ, data.data(), static_cast<DWORD>(data.size())) ==
            ERROR_SUCCESS;
      DWORD size = 0;
      ok &=
          reg_query_value(k, name, nullptr, nullptr, &size) == ERROR_SUCCESS && size == data.size();
    }
    return ok;
  };
  // The child inherits the open handle k. _exit ends it without running the parent's test teardown
  // or static destructors.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(write("child") ? 0 : 1);
  EXPECT_TRUE(write("parent"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::wstring> names = value_names(k);
  // 2 × 60 = 120 values means neither process's replace of the value file dropped the other's
  // names.
  EXPECT_EQ(names.size(), 2u * count);
  for (const std::wstring& name : names) EXPECT_EQ(get(k, name), sz(name));
}

TEST_F(RegistryStore, AWriterThatDiesMidWriteLeavesTheOldStateWhole) {
  const key k = create(HKEY_LOCAL_MACHINE, L"Crash");
  set(k, L"v", REG_SZ, sz(L"old"));
  // ASSERT inside the lambda returns from the lambda only. Any exit status other than 86,
  // including the 0 from a write that finished, fails the check.
  const auto die_while = [&](const std::function<void()>& write) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The count is set only in the child, so the parent's writes are unaffected.
      registry_store::crash_writes_after_ForTesting(20);
      write();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86);  // died in the write
  };
  die_while([&] { set(k, L"v", REG_SZ, sz(L"new and longer")); });
  // The interrupted write left the old value whole.
  EXPECT_EQ(get(k, L"v"), sz(L"old"));
  die_while([&] { create(k, L"half made"); });
  // The interrupted create left no listed key.
  EXPECT_TRUE(subkeys(k).empty());

  // The lock died with its holder; the next writers find everything usable.
  set(k, L"v", REG_SZ, sz(L"new"));
  // The parent can still write after the child dies holding the lock, and the key name left by the
  // failed create is free for reuse.
  EXPECT_EQ(get(k, L"v"), sz(L"new"));
  create(k, L"half made");
  EXPECT_EQ(subkeys(k), std::vector<std::wstring>{L"half made"});
}

TEST_F(RegistryStore, ThreadsSharingKeysAndHandlesStayConsistent) {
  // Every name carries its thread number, so threads share keys and the handle but never a name.
  // Odd rounds create volatile sub-keys.
  constexpr int threads = 4, rounds = 20;
  const key shared = create(HKEY_CURRENT_USER, L"Threads");
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::wstring mine = L"t" + std::to_wstring(t);
      for (int r = 0; r < rounds; ++r) {
        const std::wstring name = mine + L"-" + std::to_wstring(r);
        HKEY sub{};
        bool ok = reg_set_value(shared, name, REG_BINARY, "v", 1) == ERROR_SUCCESS &&
                  reg_create_key(shared, name, r % 2 ? REG_OPTION_VOLATILE : 0, KEY_ALL_ACCESS,
                                 &sub) == ERROR_SUCCESS;
        ok = ok && reg_set_value(sub, L"", REG_BINARY, "x", 1) == ERROR_SUCCESS;
        reg_close_key(sub);
        // Deleting the sub-key tree leaves the value of the same name in shared. So 4 × 20 = 80
        // values should remain and no sub-keys.
        ok = ok && reg_delete_tree(shared, name) == ERROR_SUCCESS;
        reg_key_info info;
        ok = ok && reg_query_info_key(shared, &info) == ERROR_SUCCESS;
        // Failures from every worker are gathered into one atomic flag and checked after all
        // threads join.
        if (!ok) failed = true;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(value_names(shared).size(), static_cast<std::size_t>(threads * rounds));
  EXPECT_TRUE(subkeys(shared).empty());
}

// ---- where the store lives ----------------------------------------------------

TEST(RegistryStorePaths, FollowTheEnvironment) {
  struct saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<saved> env;
  // Saves each variable, or its absence, so the loop at the end can restore it.
  for (const char* name : {"VRL_REGISTRY_ROOT", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
    const char* v = std::getenv(name);
    env.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  // Kept in an optional so a later emplace can replace the root.
  std::optional<platform::scoped_host_paths> store(
      std::in_place, platform::current_host_paths()->with_registry_root("/srv/reg"));
  // A registry root puts all four folders under it.
  auto paths = registry_store::store_paths::from_environment();
  EXPECT_EQ(paths.machine, "/srv/reg/machine");
  EXPECT_EQ(paths.user, "/srv/reg/user");
  EXPECT_EQ(paths.volatile_machine, "/srv/reg/volatile/machine");
  EXPECT_EQ(paths.volatile_user, "/srv/reg/volatile/user");
  {
    // Root that another user started with that user's environment takes
    // only the user's part of a store the environment moved.
    platform::environment_user user;
    user.identity = vrl::platform::fs_identity{1000, 1000, {}};
    user.folders = {"/srv/reg"};
    const platform::scoped_environment_user rule(user);
    const platform::scoped_host_paths prefix(
        platform::current_host_paths()->with_folder_prefix("/srv/prefix"));
    // With the environment user in effect, the machine folders move under the folder prefix, while
    // the user folders stay under the registry root.
    paths = registry_store::store_paths::from_environment();
    EXPECT_EQ(paths.machine, "/srv/prefix/var/lib/vrl/registry");
    EXPECT_EQ(paths.volatile_machine, "/srv/prefix/run/vrl/registry");
    EXPECT_EQ(paths.user, "/srv/reg/user");
    EXPECT_EQ(paths.volatile_user, "/srv/reg/volatile/user");
  }

  // An empty root makes the paths come from the standard defaults and the XDG variables.
  store.emplace(platform::current_host_paths()->with_registry_root(""));
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  paths = registry_store::store_paths::from_environment();
  EXPECT_EQ(paths.machine, "/var/lib/vrl/registry");
  EXPECT_EQ(paths.volatile_machine, "/run/vrl/registry");
  EXPECT_EQ(paths.user, "/data/vrl/registry");
  EXPECT_EQ(paths.volatile_user, "/run/user/7/vrl/registry");

  ::setenv("XDG_DATA_HOME", "relative", 1);  // ignored, as XDG asks
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("HOME", "/home/u", 1);
  paths = registry_store::store_paths::from_environment();
  EXPECT_EQ(paths.user, "/home/u/.local/share/vrl/registry");
  EXPECT_TRUE(paths.volatile_user.starts_with("/home/u/.local/share/vrl/registry/volatile-"));

  // Puts each saved variable back, or unsets it if it was absent.
  for (const saved& s : env) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace vrl::win
