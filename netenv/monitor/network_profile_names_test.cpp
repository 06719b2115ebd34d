/*
 * Tests the generic texts and name matching, the ranking behind the display name, signature
 * reading from a temporary registry store, and parsing of ProfileGuid text. Each test builds its
 * objects against a TraceRecorder channel, so trace levels and texts can be checked directly.
 */
#include "netenv/monitor/network_profile_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/registry/registry_hklm.h"
#include "netenv/testing/trace_recorder.h"
#include "platform/network_class_names.h"
#include "platform/testing/registry_testing.h"
#include "platform/unicode.h"

namespace vrl::nevo {
namespace {

using testing::TraceRecorder;

// Builds a connection whose adapter GUID differs only in Data1. The display-name cases show that
// this value, not the order of the initializer list, decides which connection counts as first.
std::shared_ptr<nevo_connection> connection(std::uint32_t guid_tail, std::wstring dns_suffix,
                                            std::string ssid, std::wstring friendly_name) {
  auto c = std::make_shared<nevo_connection>();
  c->adapter.guid.Data1 = guid_tail;
  c->adapter.dns_suffix = std::move(dns_suffix);
  c->adapter.ssid = std::move(ssid);
  c->adapter.friendly_name = std::move(friendly_name);
  return c;
}

TEST(NetworkProfileNames, TheTextsAreTheSharedEnglishOnesAndTheMissingLibraryIsTracedOnce) {
  TraceRecorder recorder;
  network_profile_names names(nullptr, recorder.channel());
  EXPECT_EQ(names.identifying_text(), platform::nlm::kIdentifyingNetworkName);
  EXPECT_EQ(names.network_text(), platform::nlm::kIdentifiedNetworkName);
  EXPECT_EQ(names.unidentified_text(), platform::nlm::kUnidentifiedNetworkName);
  // The constructor leaves exactly one level-2 record, carrying the library name.
  EXPECT_EQ(recorder.entries(), (std::vector<TraceRecorder::entry>{{2, {"netprofmsvc.dll"}}}));
  EXPECT_EQ(recorder.references(), 2u);
}

// In the cases, kinds 1, 2 and 3 select the identifying, identified and unidentified texts, while
// 0 and 4 are unknown kinds and always give false.
TEST(NetworkProfileNames, GenericNames) {
  TraceRecorder recorder;
  const network_profile_names names(nullptr, recorder.channel());
  struct Case {
    std::uint32_t kind;
    std::wstring name;
    bool generic;
  } const cases[] = {
      {2, L"Network 3", true},
      {2, L"Network  12", true},
      {2, L"Network", true},
      {2, L"Network ", true},
      {2, L"Network 3a", false},
      {2, L"Networks", false},
      {2, L"network 3", false},
      {2, L"Netw", false},
      {2, L"", false},
      {1, L"Network 3", false},
      {1, L"Identifying...", true},
      {1, L"Identifying... 2", true},
      {3, L"Unidentified network 7", true},
      {3, L"Unidentified network\t7", false},
      {0, L"Network", false},
      {4, L"Network", false},
  };
  for (const auto& c : cases) {
    network_profile profile;
    profile.kind = c.kind;
    profile.network_friendly_name = c.name;
    EXPECT_EQ(names.is_generic_name(profile), c.generic)
        << "class " << c.kind << " \"" << unicode::wide_to_utf8(c.name) << "\"";
  }
}

// Each case puts its connections into a profile named "Network 2", so the "no connections" case
// expects that name back unchanged.
TEST(NetworkProfileNames, DisplayNameRanks) {
  TraceRecorder recorder;
  const network_profile_names names(nullptr, recorder.channel());
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<nevo_connection>> connections;
    std::wstring expected;
  } const cases[] = {
      {"no connections", {}, L"Network 2"},
      {"ssid beats the wired adapter's name",
       {connection(1, L"", "", L"eth0"), connection(2, L"", "Home", L"wlan0")},
       L"Home"},
      {"dns suffix beats the ssid",
       {connection(1, L"corp.example", "", L"eth0"), connection(2, L"", "Home", L"wlan0")},
       L"corp.example"},
      {"a later dns suffix beats an earlier ssid",
       {connection(1, L"", "Home", L"wlan0"), connection(2, L"lab.example", "", L"eth0")},
       L"lab.example"},
      {"first of a rank in adapter order",
       {connection(2, L"", "Second", L""), connection(1, L"", "First", L"")},
       L"First"},
      {"adapter name last",
       {connection(1, L"", "", L"eth0"), connection(2, L"", "", L"eth1")},
       L"eth0"},
      {"an ssid that is not UTF-8",
       {connection(1, L"", std::string("Caf\xe9", 4), L"")},
       L"Caf\uFFFD"},
      {"an empty adapter name", {connection(1, L"", "", L"")}, L""},
  };
  for (const auto& c : cases) {
    network_profile profile;
    profile.network_friendly_name = L"Network 2";
    profile.kind = 2;
    // Connections are inserted into the profile's container. In "first of a rank in adapter
    // order", the connection with Data1 1 wins although it is listed second.
    for (const auto& conn : c.connections) profile.connections.insert(conn);
    EXPECT_EQ(names.make_display_name(profile), c.expected) << c.what;
  }
}

constexpr wchar_t kGuidA[] = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
constexpr wchar_t kGuidB[] = L"{11111111-2222-3333-4444-555555555555}";

class NetworkSignatures : public ::testing::Test {
 protected:
  // A null profile_guid or mac leaves that value out of the sub-key. When both are null, an
  // unrelated "Other" value is written so that the sub-key still exists and is enumerated.
  void add(const wchar_t* key, const std::wstring& sub_key, const std::wstring* profile_guid,
           const std::vector<std::uint8_t>* mac) {
    const std::wstring path = std::wstring(key) + L"\\" + sub_key;
    if (profile_guid) {
      // The GUID text is written as UTF-16LE followed by two zero bytes, the terminator a REG_SZ
      // value carries.
      std::string bytes = unicode::wide_to_utf16le(*profile_guid);
      bytes.append(2, '\0');
      ASSERT_TRUE(registry::write_value_hklm(path.c_str(), L"ProfileGuid", bytes.data(),
                                             static_cast<std::uint32_t>(bytes.size()), win::REG_SZ,
                                             win::KEY_WOW64_64KEY));
    }
    if (mac) {
      ASSERT_TRUE(registry::write_value_hklm(path.c_str(), L"DefaultGatewayMac", mac->data(),
                                             static_cast<std::uint32_t>(mac->size()),
                                             win::REG_BINARY, win::KEY_WOW64_64KEY));
    }
    if (!profile_guid && !mac) {
      ASSERT_TRUE(registry::write_value_hklm(path.c_str(), L"Other", "x", 1, win::REG_BINARY,
                                             win::KEY_WOW64_64KEY));
    }
  }

  static win::GUID guid(const wchar_t* text) { return parse_profile_guid(text); }

  // Holds the temporary registry store for the fixture's lifetime, so each test starts from empty
  // signature keys.
  registry_store::temporary_store store_;
  TraceRecorder recorder_;
};

TEST_F(NetworkSignatures, ReadsGatewayAddressesFromBothKeys) {
  const std::wstring a = kGuidA, b = kGuidB, malformed = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FZ}";
  const std::vector<std::uint8_t> six{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const std::vector<std::uint8_t> forty(40, 0x11);
  const std::vector<std::uint8_t> other{0x02, 0, 0, 0, 0, 0x07};
  // Expected results from this layout: Managed A (six bytes) is later overwritten by Unmanaged
  // "Long", which also carries GUID A but 40 bytes and so gives length 0. Unmanaged B replaces
  // Managed B's address. "Bad" ends up under the zero GUID.
  add(kManagedSignaturesKey, L"A", &a, &six);
  add(kManagedSignaturesKey, L"B", &b, &six);
  add(kManagedSignaturesKey, L"Bad", &malformed, &six);
  add(kManagedSignaturesKey, L"NoGuid", nullptr, &six);
  add(kManagedSignaturesKey, L"NoMac", nullptr, nullptr);
  add(kUnmanagedSignaturesKey, L"B", &b, &other);
  add(kUnmanagedSignaturesKey, L"Long", &a, &forty);

  network_signatures signatures(nullptr, recorder_.channel());
  EXPECT_EQ(signatures.gateway_mac(guid(kGuidB)).size(), 0u) << "nothing before a refresh";
  signatures.refresh();
  struct Case {
    const char* what;
    win::GUID id;
    ip::macaddr_lite expected;
  } const cases[] = {
      {"40 bytes give length 0; Unmanaged read last", guid(kGuidA), {}},
      {"Unmanaged overwrites Managed", guid(kGuidB), {other.data(), other.size()}},
      {"a malformed ProfileGuid under the zero GUID", win::GUID{}, {six.data(), six.size()}},
      {"unknown", guid(L"{99999999-2222-3333-4444-555555555555}"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(signatures.gateway_mac(c.id), c.expected) << c.what;

  std::size_t unreadable = 0;
  for (const auto& e : recorder_.entries()) unreadable += e.level == 3;
  // "NoGuid" and "NoMac" both lack a ProfileGuid, because add() got nullptr for it in both, so
  // each yields one level-3 record. No sub-key reaches the level-3 MAC check.
  EXPECT_EQ(unreadable, 2u) << "one record per sub-key without a ProfileGuid";
}

TEST_F(NetworkSignatures, SixBytesGiveTheirAddressAndARefreshForgetsADeletedKey) {
  const std::wstring a = kGuidA;
  const std::vector<std::uint8_t> six{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  add(kManagedSignaturesKey, L"A", &a, &six);
  network_signatures signatures(nullptr, recorder_.channel());
  signatures.refresh();
  ASSERT_EQ(signatures.gateway_mac(guid(kGuidA)).size(), 6u);
  EXPECT_EQ(mac_to_string(signatures.gateway_mac(guid(kGuidA))), "00-1A-2B-3C-4D-5E");

  // Deleting the whole Managed key makes its enumeration fail. The next refresh then drops GUID A
  // and leaves a level-2 record whose texts include the key path.
  ASSERT_EQ(registry::delete_key_tree(win::HKEY_LOCAL_MACHINE, kManagedSignaturesKey), true);
  signatures.refresh();
  EXPECT_EQ(signatures.gateway_mac(guid(kGuidA)).size(), 0u);
  std::vector<std::string> unreadable_keys;
  for (const auto& e : recorder_.entries())
    if (e.level == 2) unreadable_keys.insert(unreadable_keys.end(), e.texts.begin(), e.texts.end());
  EXPECT_NE(std::find(unreadable_keys.begin(), unreadable_keys.end(),
                      unicode::wide_to_utf8(kManagedSignaturesKey)),
            unreadable_keys.end());
}

// Only a braced, hyphenated GUID of exact length parses, in either letter case. A missing brace, a
// trailing blank, a non-hex digit, a "0x" or sign inside a field, or a blank instead of a hyphen
// all give the zero GUID.
TEST(ProfileGuidText, OnlyABracedGuidOfExactlyItsLength) {
  struct Case {
    std::wstring text;
    bool parsed;
  } const cases[] = {
      {kGuidA, true},
      {L"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", true},
      {L"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false},
      {L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9} ", false},
      {L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FZ}", false},
      {L"{0x1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", false},
      {L"{0A1B2C3D-+E5F-6071-8293-A4B5C6D7E8F9}", false},
      {L"{0A1B2C3D 4E5F-6071-8293-A4B5C6D7E8F9}", false},
      {L"", false},
  };
  const win::GUID expected{
      0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_profile_guid(c.text), c.parsed ? expected : win::GUID{})
        << unicode::wide_to_utf8(c.text);
}

}  // namespace
}  // namespace vrl::nevo
