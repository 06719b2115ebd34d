/*
 * Tests the ".reg" export against a temporary registry store and the files beneath its root. The
 * fixture's put creates a key and sets one value, text_of runs write_reg_key directly (without the
 * header), and target names out.reg in the store's root. The cases cover a byte-exact file
 * compared with a golden copy, key lines for bare keys, the 32-bit view and a whole hive, keys
 * whose rights are refused, keys that must fail without touching the target, and files that cannot
 * be written.
 */
#include "core/registry/registry_export.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "core/testing/source_dir.h"
#include "platform/testing/registry_testing.h"
#include "platform/unicode.h"

namespace vrl::registry {
namespace {

namespace fs = std::filesystem;
using namespace win;
using registry_store::operation;

// REG_SZ data is stored as UTF-16LE bytes. Callers build a std::wstring with an explicit length so
// that embedded and trailing NULs are kept.
std::string sz(std::wstring_view text) { return unicode::wide_to_utf16le(text); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RegistryExport : public ::testing::Test {
 protected:
  void put(HKEY hive, std::wstring_view path, std::wstring_view name, DWORD type,
           const std::string& data) {
    HKEY h{};
    // ASSERT inside a void helper returns only from put, not from the test.
    ASSERT_EQ(reg_create_key(hive, path, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    EXPECT_EQ(reg_set_value(h, name, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    reg_close_key(h);
  }

  // The export of `requests` as text after the header, or the exception's text.
  std::wstring text_of(const std::vector<export_request>& requests) {
    std::wstring text;
    for (const export_request& r : requests) write_reg_key(text, r);
    return text;
  }

  std::wstring target() const { return unicode::utf8_to_wide(store_.root() + "/out.reg"); }

  registry_store::temporary_store store_;
};

TEST_F(RegistryExport, WritesEveryValueTypeWithEscapesAndNestedKeysByteExact) {
  const HKEY cu = HKEY_CURRENT_USER;
  const wchar_t* key = L"Software\\Export";
  // The 18 units include the terminating NUL, which the export removes.
  put(cu, key, L"", REG_SZ, sz(std::wstring(L"Default \"q\" \\ end\0", 18)));
  // All three trailing NULs are removed, the line feed is written as CR LF and the CR stays; the
  // name's quote and backslash are escaped.
  put(cu, key, L"na\"me\\x", REG_SZ, sz(std::wstring(L"line1\nline2\rend\0\0\0", 18)));
  put(cu, key, L"none", REG_NONE, "");
  put(cu, key, L"expand", REG_EXPAND_SZ, sz(std::wstring(L"%A%\0", 4)));
  put(cu, key, L"binary", REG_BINARY, std::string("\x00\xff\x10", 3));
  put(cu, key, L"empty", REG_BINARY, "");
  put(cu, key, L"dword", REG_DWORD, std::string("\x01\0\0\0", 4));
  put(cu, key, L"big", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\x01", 4));
  // REG_MULTI_SZ stays raw and is written as "hex(7):" with its NULs as bytes.
  put(cu, key, L"multi", REG_MULTI_SZ, sz(std::wstring(L"a\0\0", 3)));
  put(cu, key, L"res", REG_RESOURCE_LIST, "\x01\x02");
  put(cu, key, L"req", REG_RESOURCE_REQUIREMENTS_LIST, "\xab");
  put(cu, key, L"qword", REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8));
  // The value's emoji needs a UTF-16 surrogate pair.
  put(cu, key, L"\u00e9", REG_SZ, sz(L"\u00fc\u20ac\U0001F600"));
  put(cu, L"Software\\Export\\Child", L"v", REG_SZ, sz(std::wstring(L"1\0", 2)));
  HKEY h{};
  ASSERT_EQ(reg_create_key(cu, L"Software\\Export\\Child\\Grand", 0, KEY_READ, &h), ERROR_SUCCESS);
  reg_close_key(h);
  ASSERT_EQ(reg_create_key(cu, L"Software\\Export\\another", 0, KEY_READ, &h), ERROR_SUCCESS);
  reg_close_key(h);

  // The second request exports HKEY_LOCAL_MACHINE's own line and values without descending.
  const export_request requests[] = {{cu, 0, 0, key, true}, {HKEY_LOCAL_MACHINE, 0, 0, L"", false}};
  export_to_reg_file(target(), requests, 2);
  const std::string golden =
      read_file(vrl::testing::source_dir() / "core/testdata/registry_export.reg");
  ASSERT_FALSE(golden.empty());
  // The whole file is compared, including the byte-order mark.
  EXPECT_EQ(read_file(store_.root() + "/out.reg"), golden);
}

TEST_F(RegistryExport, AKeyWithoutValuesIsItsLineAndAnEmptyLine) {
  put(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bare\\Sub", L"v", REG_SZ, sz(L"x"));
  // The key has a sub-key but no values; without `recursive` only its line and an empty line are
  // written.
  EXPECT_EQ(text_of({{HKEY_LOCAL_MACHINE, 0, 0, L"SOFTWARE\\Bare", false}}),
            L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bare]\r\n\r\n");
  // The 32-bit view reads below WOW6432Node but writes the path as asked.
  put(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Bare", L"w", REG_DWORD, std::string(4, '\0'));
  // KEY_WOW64_32KEY travels in the request's access.
  EXPECT_EQ(text_of({{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, 0, L"SOFTWARE\\Bare", false}}),
            L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bare]\r\n\"w\"=hex(4):00,00,00,00\r\n\r\n");
}

TEST_F(RegistryExport, AHiveExportedWholeNamesItsKeysWithoutALeadingBackslash) {
  put(HKEY_CLASSES_ROOT, L".txt", L"", REG_SZ, sz(L"txtfile"));
  // The child of a hive root is named ".txt", not "\.txt".
  EXPECT_EQ(text_of({{HKEY_CLASSES_ROOT, 0, 0, L"", true}}),
            L"[HKEY_CLASSES_ROOT]\r\n\r\n[HKEY_CLASSES_ROOT\\.txt]\r\n@=\"txtfile\"\r\n\r\n");
}

TEST_F(RegistryExport, RefusedValuesOrSubKeysAreLeftOutAndTheExportGoesOn) {
  put(HKEY_LOCAL_MACHINE, L"P\\Closed\\Inner", L"v", REG_SZ, sz(L"x"));
  put(HKEY_LOCAL_MACHINE, L"P\\Closed", L"v", REG_SZ, sz(L"x"));
  put(HKEY_LOCAL_MACHINE, L"P\\Open", L"v", REG_SZ, sz(L"y"));
  // Refused as the system refuses them: when the key is opened for it.
  store_.faults().set_hook([](const registry_store::call& c) -> LSTATUS {
    if (c.op != operation::open) return ERROR_SUCCESS;
    if (c.path == L"P\\Closed" && (c.rights & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    if (c.path == L"P\\Open" && (c.rights & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  });
  EXPECT_EQ(text_of({{HKEY_LOCAL_MACHINE, 0, 0, L"P", true}}),
            L"[HKEY_LOCAL_MACHINE\\P]\r\n\r\n"
            L"[HKEY_LOCAL_MACHINE\\P\\Closed]\r\n\"v\"=\"x\"\r\n\r\n"
            L"[HKEY_LOCAL_MACHINE\\P\\Open]\r\n\r\n");
}

TEST_F(RegistryExport, AFailingKeyLeavesTheTargetUntouched) {
  put(HKEY_LOCAL_MACHINE, L"Link", L"l", REG_LINK, sz(L"\\Registry\\Machine\\X"));
  // A type above REG_QWORD has no prefix.
  put(HKEY_LOCAL_MACHINE, L"Odd", L"t", 0x40, "x");
  put(HKEY_LOCAL_MACHINE, L"Denied", L"v", REG_SZ, sz(L"x"));
  // An I/O failure is not a permissions error, so it is not skipped and ends the export.
  store_.faults().refuse(operation::read_values, L"Denied", ERROR_REGISTRY_IO_FAILED);
  struct Case {
    export_request request;
    const char* message;
  };
  const Case cases[] = {
      {{HKEY_LOCAL_MACHINE, 0, 0, L"Link", false}, "Cannot convert"},
      {{HKEY_LOCAL_MACHINE, 0, 0, L"Odd", false}, "Cannot convert"},
      {{HKEY_LOCAL_MACHINE, 0, 0, L"Missing", false},
       "Cannot open registry key, it does not exists"},
      {{HKEY{0x80000004u}, 0, 0, L"X", false}, "Unknown hive"},
      {{HKEY_LOCAL_MACHINE, 0, 0, L"Denied", false},
       "Cannot query key info to enumerate key value names"},
  };
  std::ofstream(store_.root() + "/out.reg") << "before";
  for (const Case& c : cases) {
    try {
      export_to_reg_file(target(), &c.request, 1);
      // Reached only when the export did not throw.
      ADD_FAILURE() << c.message;
    } catch (const exceptions::registry_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The earlier content must survive every failing case.
    EXPECT_EQ(read_file(store_.root() + "/out.reg"), "before");
  }
}

TEST_F(RegistryExport, AFileThatCannotBeWrittenWholeIsReportedAndRemoved) {
  // 4000 bytes written as hex exceed the 1000-byte limit set below.
  put(HKEY_LOCAL_MACHINE, L"Big", L"v", REG_BINARY, std::string(4000, 'b'));
  const export_request request(HKEY_LOCAL_MACHINE, 0, 0, L"Big", false);
  const auto expect_error = [&](const std::wstring& path, int code) {
    try {
      export_to_reg_file(path, &request, 1);
      ADD_FAILURE() << "no error for " << unicode::wide_to_utf8(path);
    } catch (const vrl::exceptions::error& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_NE(std::string(e.what()).find(unicode::wide_to_utf8(path)), std::string::npos);
    }
  };
  expect_error(unicode::utf8_to_wide(store_.root() + "/missing/out.reg"), ERROR_FILE_NOT_FOUND);
  fs::create_directory(store_.root() + "/folder");
  // Opening a directory for writing fails at open, and its errno maps to ERROR_DIRECTORY.
  expect_error(unicode::utf8_to_wide(store_.root() + "/folder"), ERROR_DIRECTORY);

  std::ofstream(store_.root() + "/elsewhere") << "keep";
  fs::create_symlink(store_.root() + "/elsewhere", store_.root() + "/link.reg");
  // O_NOFOLLOW makes open refuse the link, so the file it points to is never truncated.
  expect_error(unicode::utf8_to_wide(store_.root() + "/link.reg"), ERROR_CANT_RESOLVE_FILENAME);
  EXPECT_EQ(read_file(store_.root() + "/elsewhere"), "keep");

  // A write cut short by the file-size limit leaves no partial export.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that passing the limit makes write fail with an error instead of ending
  // the process.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  expect_error(target(), ERROR_FILE_TOO_LARGE);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // The partly written file must be removed.
  EXPECT_FALSE(fs::exists(store_.root() + "/out.reg"));

  export_to_reg_file(target(), &request, 1);
  const std::wstring header = L"Windows Registry Editor Version 5.00\r\n\r\n";
  // The expected size is 2 bytes of byte-order mark plus 2 bytes per UTF-16 unit of header and key
  // text; all of it is in the BMP, so there is one unit per character.
  EXPECT_EQ(fs::file_size(store_.root() + "/out.reg"),
            2 + 2 * (header.size() + text_of({request}).size()));
}

}  // namespace
}  // namespace vrl::registry
