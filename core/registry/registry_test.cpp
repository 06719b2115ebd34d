/*
 * Tests for the throwing layer: throw_on_error, key, value_key, key_path and the free helpers
 * beside them. Fixture tests seed a temporary store through raw reg_* calls, so setup does not
 * depend on the code under test. They then use the store's fault hooks to refuse calls, throw
 * bad_alloc, or rewrite a value before each read. The tests check exception types, codes and
 * messages, handle ownership, and how reads behave when data changes between the size query and
 * the fetch.
 */
#include "core/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "platform/last_error.h"
#include "platform/shortages.h"
#include "platform/testing/registry_testing.h"
#include "platform/unicode.h"

namespace vrl::registry {
namespace {

using namespace win;
using exceptions::bad_type_queried;
using exceptions::deleted_key;
using exceptions::insufficient_permissions;
using exceptions::key_not_exists;
using exceptions::registry_error;
using registry_store::operation;

std::string utf16_sz(std::wstring_view text) { return unicode::wide_to_utf16le(text); }

class RegistryKey : public ::testing::Test {
 protected:
  // Seeds through reg_create_key and reg_set_value directly, keeping setup independent of key.
  void put(std::wstring_view path, std::wstring_view name, DWORD type, const std::string& data) {
    HKEY h{};
    ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    EXPECT_EQ(reg_set_value(h, name, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    reg_close_key(h);
  }

  // Runs `f` before every read of the values of the key at `path`.
  template <typename F>
  void before_reads_of(std::wstring path, F f) {
    // The path is matched with names_equal, the store's own comparison of key names.
    store_.faults().set_hook([path = std::move(path), f](const registry_store::call& c) {
      if (c.op == operation::read_values && registry_store::names_equal(c.path, path)) f();
      return ERROR_SUCCESS;
    });
  }

  registry_store::temporary_store store_;
};

// Checks the code and message of an E; an exception of another type escapes, and gtest reports it
// as a failure.
template <typename E>
void expect_throw(const std::function<void()>& f, int code, const char* message) {
  try {
    f();
    ADD_FAILURE() << "nothing thrown, expected " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(ThrowOnError, GivesEachStatusItsException) {
  // For 2, 5 and 1018 the caller's message is dropped for a fixed one, while any other status
  // keeps the message it was given.
  EXPECT_NO_THROW(throw_on_error(ERROR_SUCCESS, "unused"));
  expect_throw<key_not_exists>([] { throw_on_error(2, "dropped"); }, 2,
                               "Cannot open registry key, it does not exists");
  expect_throw<insufficient_permissions>(
      [] { throw_on_error(5, "dropped"); }, 5,
      "Dont have sufficient permissions to execute registry operation");
  expect_throw<deleted_key>(
      [] { throw_on_error(1018, "dropped"); }, 1018,
      "Attempt to execute operation on opened key which is scheduled for deletion");
  expect_throw<registry_error>([] { throw_on_error(234, "Cannot enumerate subkeys"); }, 234,
                               "Cannot enumerate subkeys");
  try {
    throw_on_error(5, "x");
  } catch (const vrl::exceptions::error& e) {
    // dynamic_cast to a value makes a copy; the raise address must survive that copy.
    const auto copy = dynamic_cast<const insufficient_permissions&>(e);
    EXPECT_EQ(copy.raise_address(), e.raise_address());
  }
}

TEST_F(RegistryKey, GetDwordReadsOnlyFourByteDwords) {
  put(L"K", L"one", REG_DWORD, std::string("\x01\x02\x03\x04", 4));
  put(L"K", L"qword", REG_QWORD, std::string(8, '\x01'));
  put(L"K", L"text", REG_SZ, utf16_sz(L"ab"));
  put(L"K", L"short", REG_DWORD, std::string("\x07\x00", 2));
  const key k(HKEY_LOCAL_MACHINE, L"K");
  // The upper-case name still finds "one", and the bytes 01 02 03 04 read little-endian give
  // 0x04030201.
  EXPECT_EQ(k.get_dword(L"ONE"), 0x04030201u);
  expect_throw<key_not_exists>([&] { k.get_dword(L"missing"); }, 2,
                               "Cannot open registry key, it does not exists");
  // A missing key and a missing value both surface as key_not_exists with code 2.
  expect_throw<key_not_exists>([&] { key(HKEY_LOCAL_MACHINE, L"nokey").get_dword(L"x"); }, 2,
                               "Cannot open registry key, it does not exists");
  // A REG_QWORD gives registry_error 234, while the REG_SZ below gives bad_type_queried with code
  // -1.
  expect_throw<registry_error>([&] { k.get_dword(L"qword"); }, 234, "Cannot query registry value");
  try {
    k.get_dword(L"text");
    ADD_FAILURE();
  } catch (const bad_type_queried& e) {
    EXPECT_EQ(e.expected(), REG_DWORD);
    EXPECT_EQ(e.found(), REG_SZ);
    EXPECT_EQ(e.code(), -1);
  }
  // Two bytes are no number: refused rather than read with two bytes unset.
  expect_throw<registry_error>([&] { k.get_dword(L"short"); }, 13, "Cannot query registry value");
  std::uint32_t out = 99;
  // The free form answers false and leaves the seeded 99 in place.
  EXPECT_FALSE(read_dword_value(out, k, L"short"));
  EXPECT_EQ(out, 99u);
}

TEST_F(RegistryKey, GetStringTrimsNulsAndExpandsOnlyExpandStrings) {
  ::setenv("VRL_REGISTRY_TEST_DIR", "/opt/x", 1);
  put(L"S", L"expand", REG_EXPAND_SZ,
      utf16_sz(std::wstring(L"%VRL_REGISTRY_TEST_DIR%\\bin\0", 28)));
  put(L"S", L"plain", REG_SZ, utf16_sz(std::wstring(L"%VRL_REGISTRY_TEST_DIR%\\bin\0", 28)));
  put(L"S", L"nuls", REG_SZ, utf16_sz(std::wstring(L"a\0b\0\0", 5)));
  put(L"S", L"link", REG_LINK, utf16_sz(L"\\Registry\\Machine"));
  put(L"S", L"odd", REG_SZ, std::string("a\0b", 3));
  put(L"S", L"long", REG_SZ, utf16_sz(std::wstring(300, L'\u00e9') + L'\0'));
  put(L"S", L"binary", REG_BINARY, "ab");
  // A folder whose name is not UTF-8, as the path codec spells it.
  const std::wstring folder = unicode::path_to_wide("/opt/Vorel\xE9");
  put(L"S", L"folder", REG_SZ, unicode::wide_path_to_utf16le(folder + L'\0'));
  const key k(HKEY_LOCAL_MACHINE, L"S");
  EXPECT_EQ(k.get_string(L"folder"), folder);
  EXPECT_EQ(k.get_string(L"expand"), L"/opt/x\\bin");
  EXPECT_EQ(k.get_string(L"plain"), L"%VRL_REGISTRY_TEST_DIR%\\bin");
  // Only trailing NULs are trimmed here, so the inner NUL of "a\0b\0\0" stays.
  EXPECT_EQ(k.get_string(L"nuls"), std::wstring(L"a\0b", 3));
  // REG_LINK data is read as a string too.
  EXPECT_EQ(k.get_string(L"link"), L"\\Registry\\Machine");
  // The three bytes give one UTF-16 unit 'a', and the stray odd byte is dropped rather than
  // refused.
  EXPECT_EQ(k.get_string(L"odd"), L"a");
  // 300 two-byte characters plus a NUL are 602 bytes.
  EXPECT_EQ(k.get_string(L"long"), std::wstring(300, L'\u00e9'));
  try {
    k.get_string(L"binary");
    ADD_FAILURE();
  } catch (const bad_type_queried& e) {
    EXPECT_EQ(e.expected(), REG_SZ);
    EXPECT_EQ(e.found(), REG_BINARY);
  }
  std::wstring out = L"untouched";
  EXPECT_FALSE(read_string_value(out, k, L"missing"));
  EXPECT_EQ(out, L"untouched");
  EXPECT_TRUE(read_string_value(out, k, L"plain"));
}

TEST(SplitMultiString, FollowsTheTerminatorRules) {
  struct Case {
    std::wstring chars;
    std::vector<std::wstring> strings;
  };
  // Each row fixes the result for one terminator layout. The row "a\0\0b\0\0" shows that an empty
  // string inside the list is kept, not taken as the end.
  const Case cases[] = {
      {std::wstring(L"a\0", 2), {}},
      {std::wstring(L"a\0\0", 3), {L"a"}},
      {std::wstring(L"\0\0", 2), {L""}},
      {std::wstring(L"a\0b\0", 4), {L"a", L"b"}},
      {std::wstring(L"a\0\0b\0\0", 6), {L"a", L"", L"b"}},
      {std::wstring(L"ab\0cd\0\0", 7), {L"ab", L"cd"}},
      {L"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_multi_string(c.chars.data(), c.chars.size()), c.strings);
  }
}

TEST_F(RegistryKey, MultiStringsAndBinariesKeepTheirTypes) {
  put(L"M", L"multi", REG_MULTI_SZ, utf16_sz(std::wstring(L"one\0two\0\0", 9)));
  put(L"M", L"bytes", REG_BINARY, std::string(200, '\x5a'));
  const key k(HKEY_LOCAL_MACHINE, L"M");
  EXPECT_EQ(k.get_multi_string(L"multi"), (std::vector<std::wstring>{L"one", L"two"}));
  EXPECT_EQ(k.get_binary(L"bytes"), std::vector<std::uint8_t>(200, 0x5a));
  // Type checks hold in both directions between REG_MULTI_SZ and REG_BINARY.
  EXPECT_THROW(k.get_binary(L"multi"), bad_type_queried);
  EXPECT_THROW(k.get_multi_string(L"bytes"), bad_type_queried);
}

TEST_F(RegistryKey, ExistsOpensWithQueryRightsAndTheViewOnly) {
  HKEY h{};
  ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", 0,
                           KEY_ALL_ACCESS | KEY_WOW64_32KEY, &h),
            ERROR_SUCCESS);
  reg_close_key(h);
  // Cleared after the raw create, so the single open counted below is the one exists() makes.
  store_.faults().clear();
  const key in32(
      key_path(HKEY_LOCAL_MACHINE, KEY_SET_VALUE | KEY_WOW64_32KEY, 0, L"SOFTWARE\\Vendor"));
  EXPECT_TRUE(in32.exists());
  const auto opens = store_.faults().calls(operation::open);
  ASSERT_EQ(opens.size(), 1u);
  // exists() asks only for KEY_QUERY_VALUE, dropping the requested KEY_SET_VALUE but keeping the
  // 32-bit view, which redirects the path under WOW6432Node.
  EXPECT_EQ(opens[0].rights, KEY_QUERY_VALUE);
  EXPECT_EQ(opens[0].path, L"SOFTWARE\\WOW6432Node\\Vendor");
  // The 64-bit view does not see the key created in the 32-bit view.
  EXPECT_FALSE(key(key_path(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, 0, L"SOFTWARE\\Vendor")).exists());

  store_.faults().refuse(operation::open, L"SOFTWARE\\WOW6432Node\\Vendor");
  EXPECT_FALSE(in32.exists());
  // value_exists with an empty name fails on the refused open, just as exists() does.
  EXPECT_FALSE(value_exists(in32, L""));
}

// A store that has no memory for a look answers it with 8 and notes memory
// that ran short: nothing escapes a registry call. exists and value_exists,
// which cannot say "no" then, throw registry_error 8; read_string_value
// answers false.
TEST_F(RegistryKey, ALookTheStoreHasNoMemoryForAnswers8AndTellsNothing) {
  put(L"Present", L"v", REG_SZ, utf16_sz(std::wstring(L"x\0", 2)));
  const auto fail = [this](operation failing) {
    store_.faults().set_hook([failing](const registry_store::call& c) -> LSTATUS {
      if (c.op == failing) throw std::bad_alloc();
      return ERROR_SUCCESS;
    });
  };
  const key present(HKEY_LOCAL_MACHINE, L"Present");
  // Counts the shortages noted while this scope lives.
  const platform::shortage_scope met;
  std::wstring text;

  fail(operation::open);
  HKEY h{};
  EXPECT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"Present", 0, KEY_READ, &h), ERROR_NOT_ENOUGH_MEMORY);
  expect_throw<registry_error>([&] { (void)present.exists(); }, ERROR_NOT_ENOUGH_MEMORY,
                               "Cannot look for registry key or value");
  expect_throw<registry_error>([&] { (void)value_exists(present, L"v"); }, ERROR_NOT_ENOUGH_MEMORY,
                               "Cannot look for registry key or value");
  EXPECT_FALSE(read_string_value(text, present, L"v"));
  // Four looks ran after fail(open): the raw open, exists, value_exists and read_string_value,
  // each noting one shortage.
  EXPECT_EQ(met.counts()[platform::shortage::memory], 4u);

  fail(operation::read_values);
  // exists() only opens the key, so failing value reads does not touch it.
  EXPECT_TRUE(present.exists());
  ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"Present", 0, KEY_READ, &h), ERROR_SUCCESS);
  EXPECT_EQ(reg_query_value(h, L"v", nullptr, nullptr, nullptr), ERROR_NOT_ENOUGH_MEMORY);
  expect_throw<registry_error>([&] { (void)value_exists(present, L"v"); }, ERROR_NOT_ENOUGH_MEMORY,
                               "Cannot look for registry key or value");
  // A borrowed handle skips the open and reaches the failing read directly.
  expect_throw<registry_error>([&] { (void)value_exists(key(key_handle(h, false)), L"v"); },
                               ERROR_NOT_ENOUGH_MEMORY, "Cannot look for registry key or value");
  // Closing succeeds, so the borrowed key left h open.
  EXPECT_EQ(reg_close_key(h), ERROR_SUCCESS);

  store_.faults().clear();
  EXPECT_TRUE(value_exists(present, L"v"));
  EXPECT_TRUE(read_string_value(text, present, L"v"));
  EXPECT_EQ(text, L"x");
}

TEST_F(RegistryKey, CreateThatIsDeniedTriesOnceMoreWithBackupRestore) {
  int attempts = 0;
  store_.faults().set_hook([&](const registry_store::call& c) -> LSTATUS {
    if (c.op != operation::create) return ERROR_SUCCESS;
    return ++attempts == 1 ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
  });
  // key::create throws the retry's status, not the first denial.
  expect_throw<registry_error>([] { key::create(key_path(L"Denied")); }, ERROR_REGISTRY_IO_FAILED,
                               "Cannot create registry key");
  const auto creates = store_.faults().calls(operation::create);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].options & REG_OPTION_BACKUP_RESTORE, 0u);
  EXPECT_EQ(creates[1].options & REG_OPTION_BACKUP_RESTORE, REG_OPTION_BACKUP_RESTORE);
  // The retry adds backup-restore and asks for KEY_CREATE_SUB_KEY.
  EXPECT_EQ(creates[1].rights & KEY_CREATE_SUB_KEY, KEY_CREATE_SUB_KEY);

  store_.faults().clear();
  // The first create raises attempts to 2 and is denied; the retry raises it to 3 and passes.
  attempts = 1;  // the retry succeeds
  store_.faults().set_hook([&](const registry_store::call& c) -> LSTATUS {
    return c.op == operation::create && ++attempts == 2 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  });
  EXPECT_NE(key::create(key_path(L"Granted")).get(), HKEY{});
}

TEST_F(RegistryKey, AValueThatGrowsOnEveryReadFailsAfterSixQueries) {
  put(L"Grow", L"v", REG_BINARY, std::string(100, 'x'));
  HKEY writer{};
  ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"Grow", 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
  int reads = 0;
  before_reads_of(L"Grow", [&] {
    // The value grows by ten bytes before every read, 210, 220 and so on, so no fetch ever fits
    // the size last seen.
    const std::string bigger(200 + 10 * ++reads, 'y');
    reg_set_value(writer, L"v", REG_BINARY, bigger.data(), static_cast<DWORD>(bigger.size()));
  });
  expect_throw<registry_error>([] { key(HKEY_LOCAL_MACHINE, L"Grow").get_binary(L"v"); }, -1,
                               "Cannot query registry data due to value changed too often");
  EXPECT_EQ(reads, 6);

  reads = 0;  // the values read in one call are bounded the same way
  HKEY reader{};
  ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"Grow", 0, KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
  before_reads_of(L"Grow", [&] {
    const std::string bigger(5000 + 100 * ++reads, 'z');
    reg_set_value(writer, L"v", REG_BINARY, bigger.data(), static_cast<DWORD>(bigger.size()));
  });
  // query_multiple_values fetches several values in one call and gives up after the same six
  // reads.
  EXPECT_THROW(query_multiple_values(key_handle(reader, true), {VALENTW{L"v"}}), registry_error);
  EXPECT_EQ(reads, 6);
  reg_close_key(writer);
}

TEST_F(RegistryKey, AValueThatShrankBetweenTheQueriesHasNoStaleBytes) {
  put(L"Shrink", L"v", REG_BINARY, std::string(300, 'a'));
  HKEY writer{};
  ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"Shrink", 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
  int reads = 0;
  before_reads_of(L"Shrink", [&] {
    // The second read sees three bytes after a first read sized for 300.
    if (++reads == 2) reg_set_value(writer, L"v", REG_BINARY, "xyz", 3);
  });
  const std::vector<std::uint8_t> expected = {'x', 'y', 'z'};
  // The result is cut to the three bytes actually returned, with nothing left over from the larger
  // buffer.
  EXPECT_EQ(key(HKEY_LOCAL_MACHINE, L"Shrink").get_binary(L"v"), expected);
  reg_close_key(writer);
}

TEST_F(RegistryKey, ABorrowedHandleIsNeverClosed) {
  HKEY h{};
  ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, L"B", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  {
    const key borrowed(key_handle(h, false));
    EXPECT_TRUE(borrowed.exists());
  }
  reg_key_info info;
  // Still valid after the borrowing key is gone.
  EXPECT_EQ(reg_query_info_key(h, &info), ERROR_SUCCESS);
  { const key owner(key_handle(h, true)); }
  // The owning key closed h when its scope ended.
  EXPECT_EQ(reg_query_info_key(h, &info), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryKey, EnumerationsListInOrderAndSkipNamesWithNul) {
  for (const wchar_t* sub : {L"E\\b", L"E\\a"}) put(sub, L"", REG_SZ, utf16_sz(L"x"));
  // The sub-key name holds an embedded NUL; ten characters in all.
  put(std::wstring(L"E\\with\0nul", 10), L"", REG_SZ, utf16_sz(L"x"));
  put(L"E", L"second", REG_DWORD, std::string(4, '\0'));
  {
    // The store refuses a value name holding NUL, which a listing could not show.
    HKEY h{};
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"E", 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
    EXPECT_EQ(reg_set_value(h, std::wstring(L"n\0ul", 4), REG_BINARY, "", 0),
              ERROR_INVALID_PARAMETER);
    reg_close_key(h);
  }
  put(L"E", L"", REG_SZ, utf16_sz(L"default"));
  const key k(HKEY_LOCAL_MACHINE, L"E");
  // Sub-keys come back sorted, and the name holding a NUL is left out.
  EXPECT_EQ(k.enum_subkeys(), (std::vector<std::wstring>{L"a", L"b"}));
  const std::vector<std::pair<std::wstring, std::uint32_t>> values = {{L"second", REG_DWORD},
                                                                      {L"", REG_SZ}};
  EXPECT_EQ(k.enum_values(), values);
  store_.faults().refuse(operation::open, L"E");
  // The key was built from a path, and the refusal that follows still makes the listing throw, so
  // each listing opens the path at call time.
  EXPECT_THROW(k.enum_subkeys(), insufficient_permissions);
}

TEST_F(RegistryKey, EnumValuesCountsAgainWhenValuesVanish) {
  for (const wchar_t* name : {L"a", L"b", L"c"}) put(L"V", name, REG_BINARY, "x");
  HKEY writer{};
  ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"V", 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
  int reads = 0;
  before_reads_of(L"V", [&] {
    if (++reads == 3) reg_delete_value(writer, L"c");  // between the count and the last name
  });
  const std::vector<std::pair<std::wstring, std::uint32_t>> values = {{L"a", REG_BINARY},
                                                                      {L"b", REG_BINARY}};
  // Despite "c" vanishing mid-listing, only the two values left are returned.
  EXPECT_EQ(key(HKEY_LOCAL_MACHINE, L"V").enum_values(), values);
  // More than the four reads a steady listing of three values would make, so the count was taken
  // again.
  EXPECT_GT(reads, 4);
  reg_close_key(writer);
}

TEST_F(RegistryKey, WritingAndDeleting) {
  const key deep(key_path(HKEY_LOCAL_MACHINE, 0, 0, L"W\\x\\y"));
  // Writing through a path key creates W, W\x and W\x\y as needed.
  deep.set_dword(L"n", 7);  // creates the keys
  EXPECT_EQ(deep.get_dword(L"n"), 7u);
  put(L"W\\x\\y\\z", L"v", REG_SZ, utf16_sz(L"1"));
  deep.delete_tree();
  // delete_tree empties the key but keeps the key itself.
  EXPECT_TRUE(deep.exists());
  EXPECT_TRUE(deep.enum_subkeys().empty());
  EXPECT_TRUE(deep.enum_values().empty());

  // A key far below the 254 characters of the old kernel name buffer.
  const std::wstring part(200, L'p');
  const std::wstring long_path = L"W\\" + part + L"\\" + part + L"\\" + part;
  put(long_path, L"v", REG_SZ, utf16_sz(L"1"));
  put(long_path + L"\\child", L"v", REG_SZ, utf16_sz(L"1"));
  const key far(HKEY_LOCAL_MACHINE, long_path);
  // delete_key takes the child with it, while the parent one level up stays.
  far.delete_key();
  EXPECT_FALSE(far.exists());
  EXPECT_TRUE(key(HKEY_LOCAL_MACHINE, L"W\\" + part + L"\\" + part).exists());

  // A key that cannot be deleted keeps everything it had.
  put(L"W\\keep\\child", L"v", REG_SZ, utf16_sz(L"1"));
  store_.faults().refuse(operation::delete_key, L"W\\keep");
  EXPECT_THROW(key(HKEY_LOCAL_MACHINE, L"W\\keep").delete_key(), insufficient_permissions);
  EXPECT_EQ(key(HKEY_LOCAL_MACHINE, L"W\\keep").enum_subkeys(),
            std::vector<std::wstring>{L"child"});

  // The handle form deletes its own key; the handle is deleted afterwards.
  HKEY h{};
  ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"W\\x", 0, KEY_READ, &h), ERROR_SUCCESS);
  const key by_handle(key_handle(h, true));
  by_handle.delete_key();
  EXPECT_FALSE(key(HKEY_LOCAL_MACHINE, L"W\\x").exists());
  // The open handle now refers to a deleted key, so later reads raise deleted_key (1018).
  EXPECT_THROW(by_handle.get_dword(L"n"), deleted_key);
}

TEST_F(RegistryKey, OpenKeyWritesWithoutTheView) {
  // The 32-bit view is dropped here, so the key lands at the plain SOFTWARE\P path.
  const key_handle h = open_key(key_path(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, 0, L"SOFTWARE\\P"));
  EXPECT_TRUE(h.owned());
  EXPECT_TRUE(key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\P").exists());
  EXPECT_EQ(reg_set_value(h.get(), L"v", REG_BINARY, "", 0), ERROR_SUCCESS);
  // The handle has set rights but not query rights.
  EXPECT_EQ(reg_query_value(h.get(), L"v", nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryKey, ValueKeysReadAndWriteThroughTheirBorrowedHandle) {
  HKEY h{};
  ASSERT_EQ(reg_create_key(HKEY_LOCAL_MACHINE, L"VK", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  {
    const value_key number(h, L"Number");
    // value_key writes through the borrowed h, which stays open after its scope.
    number.set_dword(42);
    const value_key text(h, L"Text");
    std::wstring out = L"untouched";
    EXPECT_FALSE(text.read_string(out));
    EXPECT_EQ(out, L"untouched");
  }
  // The lower-case name finds "Number".
  EXPECT_EQ(key(key_handle(h, false)).get_dword(L"number"), 42u);
  put(L"VK", L"Text", REG_SZ, utf16_sz(L"hello"));
  EXPECT_EQ(value_key(h, L"Text").get_string(), L"hello");
  reg_close_key(h);
}

TEST(KeyPath, KeepsPathsOf255CharactersInItsArenaAndCopiesIntoItsOwn) {
  const key_path fits(HKEY_LOCAL_MACHINE, 0, 0, std::wstring(255, L'a'));
  // 255 characters plus a NUL fill 256 wide characters of the arena.
  EXPECT_EQ(fits.arena_used(), 256 * sizeof(wchar_t));
  const key_path copy(fits);
  EXPECT_EQ(copy.path_view(), fits.path_view());
  // The copy holds the path in its own arena, of the same size.
  EXPECT_EQ(copy.arena_used(), 256 * sizeof(wchar_t));
  const key_path larger(HKEY_LOCAL_MACHINE, 0, 0, std::wstring(300, L'b'));
  // 300 characters do not fit the arena, so the path goes to the heap and the arena stays unused.
  EXPECT_EQ(larger.arena_used(), 0u);  // from the heap
  key_path assigned(L"short");
  assigned = larger;
  EXPECT_EQ(assigned.path_view(), larger.path_view());
  key k(assigned);
  k.close();
  // close() leaves the key holding a key_path with an empty path.
  EXPECT_TRUE(std::get<key_path>(k.value()).path.empty());
}

}  // namespace
}  // namespace vrl::registry
