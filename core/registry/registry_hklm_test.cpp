/*
 * Tests for the HKLM helpers. Each test fills the fixture's temporary store through
 * write_value_hklm, then checks both the boolean answer and the last error a helper leaves. The
 * store's fault hooks refuse an operation on a path or run code before each store call, which lets
 * the tests reach partial results, retries and values that change mid-read.
 */
#include "core/registry/registry_hklm.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/last_error.h"
#include "platform/testing/registry_testing.h"
#include "platform/unicode.h"

namespace vrl::registry {
namespace {

using namespace win;
using registry_store::operation;

// Encodes the wide text as UTF-16LE bytes, the form the string values below are stored in.
std::string hklm_sz(std::wstring_view text) { return unicode::wide_to_utf16le(text); }

class HklmHelpers : public ::testing::Test {
 protected:
  // Setup goes through write_value_hklm itself, so every test also checks that a plain write
  // reports success with last error 0. The ASSERT only returns from put, not from the test.
  void put(const wchar_t* path, const wchar_t* name, DWORD type, const std::string& data) {
    ASSERT_TRUE(
        write_value_hklm(path, name, data.data(), static_cast<std::uint32_t>(data.size()), type));
    EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
  }

  // faults() on this store refuses operations by kind and path, or installs a hook that sees each
  // call before it runs.
  registry_store::temporary_store store_;
};

TEST_F(HklmHelpers, ValueExistsTellsMissingFromRefused) {
  put(L"Present", L"v", REG_SZ, hklm_sz(L"x"));
  struct Case {
    const wchar_t* sub_key;
    const wchar_t* name;
    bool result;
    DWORD error;
  };
  // The empty sub-key is the hive root, which always exists. "Missing" must leave last error 0,
  // while the refused open on a key that does not even exist must report 5.
  const Case cases[] = {
      {L"Present", L"v", true, 0},
      {L"Present", nullptr, true, 0},
      {L"Present", L"w", false, 0},
      {L"Missing", L"v", false, 0},
      {L"Missing", nullptr, false, 0},
      {L"", nullptr, true, 0},
      {L"Refused", L"v", false, ERROR_ACCESS_DENIED},
  };
  store_.faults().refuse(operation::open, L"Refused");
  for (const Case& c : cases) {
    // Seeding a non-zero error proves that each helper writes 0 itself rather than leaving the old
    // status behind.
    set_last_error(12345);
    EXPECT_EQ(value_exists_hklm(c.sub_key, c.name), c.result) << c.sub_key;
    EXPECT_EQ(get_last_error(), c.error) << c.sub_key;
  }
}

TEST_F(HklmHelpers, ReadDwordTakesOnlyFourByteDwords) {
  // The test expects these four bytes, read little-endian, to give 42.
  put(L"D", L"good", REG_DWORD, std::string("\x2a\0\0\0", 4));
  put(L"D", L"binary", REG_BINARY, std::string("\x2a\0\0\0", 4));
  put(L"D", L"wide", REG_DWORD, std::string(8, '\0'));
  put(L"D", L"narrow", REG_DWORD, std::string(2, '\0'));
  std::uint32_t value = 7;
  EXPECT_TRUE(read_dword_hklm(L"D", L"good", value));
  EXPECT_EQ(value, 42u);
  for (const wchar_t* name : {L"binary", L"wide", L"narrow"}) {
    value = 7;
    EXPECT_FALSE(read_dword_hklm(L"D", name, value));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_DATA) << name;
    // Every refused read leaves the output at its seeded 7.
    EXPECT_EQ(value, 7u);
  }
  EXPECT_FALSE(read_dword_hklm(L"D", L"missing", value));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(HklmHelpers, ReadStringCutsAtTheFirstNulAndExpands) {
  ::setenv("VRL_HKLM_TEST", "value", 1);
  put(L"S", L"nul", REG_SZ, hklm_sz(std::wstring(L"a\0b", 3)));
  put(L"S", L"odd", REG_SZ, std::string("abc", 3));
  // Eighteen characters: the thirteen-letter variable name between two percent signs, the two
  // angle brackets, and a trailing NUL.
  put(L"S", L"expand", REG_EXPAND_SZ, hklm_sz(std::wstring(L"<%VRL_HKLM_TEST%>\0", 18)));
  put(L"S", L"dword", REG_DWORD, std::string(4, '\0'));
  // The expected text comes from the same path codec that wrote the value, so the comparison holds
  // whatever the codec makes of the byte.
  const std::wstring folder = unicode::path_to_wide("/opt/Vorel\xE9");
  put(L"S", L"folder", REG_SZ, unicode::wide_path_to_utf16le(folder + L'\0'));
  std::wstring text = L"untouched";
  EXPECT_TRUE(read_string_hklm(L"S", L"folder", text));
  EXPECT_EQ(text, folder);
  EXPECT_TRUE(read_string_hklm(L"S", L"nul", text));
  // Unlike key::get_string, which keeps inner NULs, this helper stops at the first NUL.
  EXPECT_EQ(text, L"a");
  EXPECT_TRUE(read_string_hklm(L"S", L"expand", text, KEY_WOW64_64KEY));
  EXPECT_EQ(text, L"<value>");
  for (const wchar_t* name : {L"odd", L"dword"}) {
    text = L"untouched";
    // "odd" holds three bytes, which is not a whole number of UTF-16 units.
    EXPECT_FALSE(read_string_hklm(L"S", name, text));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_DATA);
    EXPECT_EQ(text, L"untouched");
  }
}

TEST_F(HklmHelpers, ReadValueGivesRawBytesAndStopsAGrowingValue) {
  put(L"R", L"big", REG_BINARY, std::string(1000, 'q'));
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  EXPECT_TRUE(read_value_hklm(L"R", L"big", data, &type));
  EXPECT_EQ(data, std::vector<std::uint8_t>(1000, 'q'));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_FALSE(read_value_hklm(L"R", L"missing", data, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  // The key opened but the value was missing, and the 1000 bytes read before are gone.
  EXPECT_TRUE(data.empty());

  HKEY writer{};
  ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, L"R", 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
  int reads = 0;
  store_.faults().set_hook([&](const registry_store::call& c) {
    if (c.op == operation::read_values) {
      // Each read grows the value by ten more bytes before the helper can fetch it, so its size
      // query never matches the data.
      const std::string bigger(1000 + 10 * ++reads, 'g');
      reg_set_value(writer, L"big", REG_BINARY, bigger.data(), static_cast<DWORD>(bigger.size()));
    }
    return ERROR_SUCCESS;
  });
  EXPECT_FALSE(read_value_hklm(L"R", L"big", data, &type));
  EXPECT_EQ(get_last_error(), ERROR_MORE_DATA);
  // Six reads and ERROR_MORE_DATA, where key::get_binary reports -1 for the same growth.
  EXPECT_EQ(reads, 6);
  EXPECT_TRUE(data.empty());
  reg_close_key(writer);
}

TEST_F(HklmHelpers, WriteValueCreatesKeysAndWritesOnTheHiveItself) {
  EXPECT_TRUE(write_value_hklm(L"New\\Key", L"empty", nullptr, 0, REG_BINARY));
  std::vector<std::uint8_t> data = {1};
  EXPECT_TRUE(read_value_hklm(L"New\\Key", L"empty", data, nullptr));
  // The seeded {1} is replaced by the empty value.
  EXPECT_TRUE(data.empty());
  EXPECT_FALSE(write_value_hklm(L"New\\Key", L"bad", nullptr, 1, REG_BINARY));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);

  const std::uint64_t qword = 5;
  EXPECT_TRUE(write_value_hklm(L"", L"AtTheRoot", &qword, 8, REG_QWORD));
  // A null sub-key reaches the same root as "", and the lower-case name finds "AtTheRoot", so
  // names are matched without regard to case.
  EXPECT_TRUE(read_value_hklm(nullptr, L"attheroot", data, nullptr));
  EXPECT_EQ(data.size(), 8u);

  int creates = 0;
  store_.faults().set_hook([&](const registry_store::call& c) -> LSTATUS {
    if (c.op != operation::create) return ERROR_SUCCESS;
    // The first create is denied and the retry fails differently.
    return ++creates == 1 ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
  });
  EXPECT_FALSE(write_value_hklm(L"Denied", L"v", "x", 1, REG_BINARY));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);  // the retry's own status is not reported
  EXPECT_EQ(creates, 2);
  // The retry runs with REG_OPTION_BACKUP_RESTORE. Unlike key::create, which throws the retry's
  // status, this helper reports the first one.
  EXPECT_EQ(store_.faults().calls(operation::create).back().options, REG_OPTION_BACKUP_RESTORE);
}

TEST_F(HklmHelpers, DeleteKeyTreeGoesDepthFirstAndStopsAtTheFirstRefusal) {
  for (const wchar_t* path : {L"T\\a\\deep", L"T\\b", L"T\\c\\x", L"T\\c\\y"}) {
    put(path, L"v", REG_SZ, hklm_sz(L"1"));
  }
  store_.faults().refuse(operation::delete_key, L"T\\c\\y");
  EXPECT_FALSE(delete_key_tree(HKEY_LOCAL_MACHINE, L"T"));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  std::vector<std::wstring> left;
  EXPECT_TRUE(enum_subkeys_hklm(L"T", left));
  // a, b and c\x were gone before c\y was refused. Only the refused branch survives, showing the
  // depth-first walk and its stop.
  EXPECT_EQ(left, std::vector<std::wstring>{L"c"});
  EXPECT_TRUE(enum_subkeys_hklm(L"T\\c", left));
  EXPECT_EQ(left, std::vector<std::wstring>{L"y"});

  store_.faults().clear();
  EXPECT_TRUE(delete_key_tree(HKEY_LOCAL_MACHINE, L"T"));
  EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
  EXPECT_FALSE(value_exists_hklm(L"T", nullptr));

  // A null and an empty sub-key both mean the hive itself, which delete_key_tree refuses.
  for (const wchar_t* sub : {static_cast<const wchar_t*>(nullptr), L""}) {
    EXPECT_FALSE(delete_key_tree(HKEY_LOCAL_MACHINE, sub));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(delete_key_tree(HKEY{}, L"T"));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(delete_key_tree(HKEY_LOCAL_MACHINE, L"Missing"));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(HklmHelpers, EnumerationsReplaceTheirOutputAndKeepPartialLists) {
  for (const wchar_t* path : {L"E\\two", L"E\\one", L"Top"})
    put(path, L"v", REG_DWORD, std::string(4, '\0'));
  put(L"E", L"x", REG_BINARY, "");
  std::vector<std::wstring> names = {L"stale"};
  EXPECT_TRUE(enum_subkeys_hklm(L"", names));
  // E\two was written before E\one, yet sub-keys list in name order.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"E", L"Top"}));
  EXPECT_TRUE(enum_subkeys_hklm(L"E", names, KEY_WOW64_64KEY));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"one", L"two"}));
  std::vector<std::pair<std::wstring, std::uint32_t>> values;
  EXPECT_TRUE(enum_values_hklm(L"E", values));
  EXPECT_EQ(values, (std::vector<std::pair<std::wstring, std::uint32_t>>{{L"x", REG_BINARY}}));

  names = {L"stale"};
  EXPECT_FALSE(enum_subkeys_hklm(L"Missing", names));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  // A key that cannot be opened leaves the old list untouched.
  EXPECT_EQ(names, std::vector<std::wstring>{L"stale"});

  int listings = 0;
  store_.faults().set_hook([&](const registry_store::call& c) -> LSTATUS {
    // The first listing call yielded "one", and failing the second keeps that partial list.
    return c.op == operation::list_subkeys && ++listings == 2 ? ERROR_REGISTRY_IO_FAILED
                                                              : ERROR_SUCCESS;
  });
  EXPECT_FALSE(enum_subkeys_hklm(L"E", names));
  EXPECT_EQ(get_last_error(), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(names, std::vector<std::wstring>{L"one"});
}

}  // namespace
}  // namespace vrl::registry
