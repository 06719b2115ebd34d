/*
 * Checks the key-path helpers against fixed expectations: joining a path and a name keeps exactly
 * one separator between them, and the scope paths write GUIDs as braced upper-case text and MAC
 * addresses as upper-case hex.
 */
#include "netenv/storage/key_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.h"

namespace vrl::nevo {
namespace {

TEST(KeyPathsTest, AppendKeyPathLeavesExactlyOneSeparator) {
  struct join {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* joined;
  };
  for (const join& c : {
           // Each case gives path, name and expected join: a trailing separator on the path or a
           // leading one on the name is dropped, '/' is kept as given, and an empty name still
           // gains a backslash.
           join{L"A", L"B", L"A\\B"},
           join{L"A\\", L"B", L"A\\B"},
           join{L"A", L"\\B", L"A\\B"},
           join{L"A\\", L"\\B", L"A\\B"},
           join{L"A/", L"B", L"A/B"},
           join{L"A/", L"/B", L"A/B"},
           join{L"A\\", L"\\\\B", L"A\\\\B"},  // only one leading separator is dropped
           join{L"A", L"", L"A\\"},
       }) {
    SCOPED_TRACE(unicode::wide_to_utf8(std::wstring(c.path) + L" + " + c.name));
    EXPECT_EQ(append_key_path(c.path, c.name), c.joined);
  }
}

TEST(KeyPathsTest, ScopeKeysUseUpperCaseIdsAndHexMacs) {
  // Only Data1 and the last Data4 byte are set, so the expected text shows where each lands; every
  // other field prints as zeros.
  win::GUID id{};
  id.Data1 = 0x1a2b3c4d;
  id.Data4[7] = 0xef;
  EXPECT_EQ(network_id_key_path(L"R", id, L"App"),
            L"R\\App\\Networks\\{1A2B3C4D-0000-0000-0000-0000000000EF}");
  EXPECT_EQ(adapter_id_key_path(L"R\\", id, L"App"),
            L"R\\App\\Adapters\\{1A2B3C4D-0000-0000-0000-0000000000EF}");
  EXPECT_EQ(network_name_key_path(L"R", L"{x}", L"App"), L"R\\App\\Networks\\{x}");
  const std::uint8_t mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(mac_key_name(ip::macaddr_lite(mac, sizeof mac)), L"001A2B3C4D5E");
  EXPECT_EQ(mac_key_name(ip::macaddr_lite()), L"");
}

}  // namespace
}  // namespace vrl::nevo
