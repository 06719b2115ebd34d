/*
 * Exercises storage_manager against a temporary registry store and a fake notifier. Each test
 * either writes through the manager and inspects the raw registry form directly, or plants raw
 * forms and reads them back through the manager. The behaviour covered is the scrambled v2
 * encoding and debug text mode, rejection of damaged data, moving of legacy values at
 * construction, the key chosen for each kind of profile, refusal of bad application names, scope
 * deletions, cleaning of unknown networks and mapping of store failures to exception codes.
 * start() must precede any step that needs a running notifier.
 */
#include "netenv/storage/storage_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/registry/registry_hklm.h"
#include "netenv/monitor/testing/fake_notifier.h"
#include "netenv/storage/key_paths.h"
#include "netenv/storage/testing/network_fixtures.h"
#include "netenv/storage_exceptions.h"
#include "netenv/testing/trace_recorder.h"
#include "platform/registry.h"
#include "platform/testing/registry_testing.h"
#include "platform/unicode.h"

namespace vrl::nevo {
namespace {

using namespace vrl::nevo::testing;
namespace storage_errors = exceptions::nevo::storage;
using registry_store::operation;

// Root given to every manager the fixture makes; app_key and network_key build their paths on it.
const std::wstring kManagerRoot = L"SOFTWARE\\Acme\\Nevo\\Storage";

// A value exactly as the registry holds it: the type code and the undecoded bytes.
struct raw_value {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// Uses EXPECT rather than ASSERT, so a missing value records a failure and returns type 0 with no
// bytes, and the caller's comparisons still run and report.
raw_value read_raw(const std::wstring& key, const std::wstring& name) {
  raw_value out;
  EXPECT_TRUE(registry::read_value_hklm(key.c_str(), name.c_str(), out.data, &out.type))
      << "no value " << unicode::wide_to_utf8(key + L" " + name);
  return out;
}

// Plants bytes under a key without going through the manager. An ASSERT failure here returns only
// from this helper; the calling test goes on.
void write_raw(const std::wstring& key, const std::wstring& name, std::uint32_t type,
               const std::vector<std::uint8_t>& data) {
  ASSERT_TRUE(registry::write_value_hklm(key.c_str(), name.c_str(), data.data(),
                                         static_cast<std::uint32_t>(data.size()), type));
}

// A REG_SZ as the system stores it: UTF-16LE with its NUL.
std::vector<std::uint8_t> utf16z(const std::wstring& text) {
  // The appended pair of zero bytes is the UTF-16 terminator. For example, L"1" becomes {0x31,
  // 0x00, 0x00, 0x00}.
  std::string bytes = unicode::wide_to_utf16le(text);
  bytes.append(2, '\0');
  return {bytes.begin(), bytes.end()};
}

// Asks whether a key exists by passing a null value name; CleanStorageTest uses it to check
// network keys.
bool manager_key_exists(const std::wstring& key) {
  return registry::value_exists_hklm(key.c_str(), nullptr);
}

bool value_exists(const std::wstring& key, const std::wstring& name) {
  return registry::value_exists_hklm(key.c_str(), name.c_str());
}

// "b" is added before "a", yet the expected text puts "a" first, because a jsoncpp object keeps
// its members sorted by name when written.
Json::Value sample() {
  Json::Value v;
  v["b"].append(1);
  v["b"].append(2);
  v["a"] = "x";
  return v;
}

std::wstring app_key(const std::wstring& application) { return kManagerRoot + L"\\" + application; }
// The path of network test_guid(id) for one application, built by network_id_key_path under the
// manager root.
std::wstring network_key(const std::wstring& application, std::uint32_t id) {
  return network_id_key_path(kManagerRoot, test_guid(id), application);
}

// make() gives each test a fresh manager over the same root and notifier. Several tests call it
// twice to check what a new manager does with data left by the previous one.
class StorageManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<storage_manager> make() {
    // The last argument is the trace channel; the trace test passes recorder.channel() there.
    return std::make_unique<storage_manager>(kManagerRoot, notifier_, nullptr, nullptr);
  }
  // Starts the fake notifier. Tests that write network values, use the current network or expect
  // cleaning call this first.
  void start() { notifier_->start().unlock(); }

  // Isolates each test's registry, and also serves as the fault injector in the store-failure
  // test.
  registry_store::temporary_store store_;
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
};

// Checks the normal encoding: REG_BINARY in the v2 subkey. The golden bytes are 19 long, the same
// as the 19-character JSON text, so the scramble keeps the length.
TEST_F(StorageManagerTest, ValueIsStoredScrambledUnderV2AndReadsBack) {
  auto manager = make();
  manager->set_application_value(L"App", L"n", sample());
  const raw_value raw = read_raw(app_key(L"App") + L"\\v2", L"n");
  EXPECT_EQ(raw.type, win::REG_BINARY);
  // {"a":"x","b":[1,2]} XOR the built-in table.
  const std::vector<std::uint8_t> golden = {0x20, 0xe3, 0x56, 0xbc, 0x1e, 0xfa, 0x12,
                                            0x21, 0xd9, 0x6c, 0xd0, 0x53, 0xb6, 0x42,
                                            0xd7, 0x8c, 0x69, 0x9c, 0x4a};
  // Pins the exact stored bytes, so any change to the scramble or to the JSON writer's output
  // breaks this line.
  EXPECT_EQ(raw.data, golden);
  EXPECT_EQ(manager->get_application_value(L"App", L"n"), sample());
  // Nothing is left directly under the application key; the value exists only in its v2 subkey.
  EXPECT_FALSE(value_exists(app_key(L"App"), L"n"));
}

TEST_F(StorageManagerTest, DebugWordInAnyCaseWritesTextThatStaysReadableWithoutIt) {
  // The root's unnamed default value holds the debug word. While it matches, values are stored as
  // readable REG_SZ JSON text.
  write_raw(kManagerRoot, L"", win::REG_SZ, utf16z(L"QzVxKw"));
  {
    auto manager = make();
    EXPECT_TRUE(manager->debug_mode());
    manager->set_application_value(L"App", L"n", sample());
  }
  // The inner block has destroyed the first manager, so the value read here is exactly what it
  // wrote.
  const raw_value raw = read_raw(app_key(L"App") + L"\\v2", L"n");
  EXPECT_EQ(raw.type, win::REG_SZ);
  EXPECT_EQ(raw.data, utf16z(L"{\"a\":\"x\",\"b\":[1,2]}"));

  // The appended '!' makes the word no longer match, so the new manager runs in normal mode.
  write_raw(kManagerRoot, L"", win::REG_SZ, utf16z(L"qzvxkw!"));
  auto manager = make();
  EXPECT_FALSE(manager->debug_mode());
  // Plain text in v2 still reads back after debug mode is off, so reading does not depend on the
  // mode.
  EXPECT_EQ(manager->get_application_value(L"App", L"n"), sample());
}

// The JSON text "123" is 3 bytes, and its scrambled form is also 3 bytes.
TEST_F(StorageManagerTest, OddSizedTextInV2IsReadAsScrambledBytes) {
  auto manager = make();
  manager->set_application_value(L"App", L"n", Json::Value(123));
  const raw_value raw = read_raw(app_key(L"App") + L"\\v2", L"n");
  // Three bytes cannot be UTF-16 text. Even when typed REG_SZ, the reader treats them as scrambled
  // bytes and still recovers 123.
  write_raw(app_key(L"App") + L"\\v2", L"n", win::REG_SZ, raw.data);
  EXPECT_EQ(manager->get_application_value(L"App", L"n"), Json::Value(123));
}

// Every damaged form must raise value_corrupted (code 1358) rather than another error or a default
// value.
TEST_F(StorageManagerTest, DamagedValuesAreCorrupted) {
  struct damaged {
    const char* what;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // The surrogate cases hold text that cannot be decoded. The 1001-deep nesting must be refused by
  // the JSON reader. The odd-sized case is 3 bytes, which are unscrambled and then fail to parse.
  const std::vector<damaged> cases = {
      {"unpaired surrogate", win::REG_SZ, {0x00, 0xd8, 0x31, 0x00, 0x00, 0x00}},
      {"lone low surrogate", win::REG_SZ, {0x31, 0x00, 0x00, 0xdc, 0x00, 0x00}},
      {"text that is not JSON", win::REG_SZ, utf16z(L"{nope")},
      {"empty text", win::REG_SZ, utf16z(L"")},
      {"1001 nested arrays", win::REG_SZ,
       utf16z(std::wstring(1001, L'[') + std::wstring(1001, L']'))},
      {"odd-sized text of garbage", win::REG_SZ, {0x7b, 0x00, 0x7d}},
      {"binary that is not JSON", win::REG_BINARY, {0x01, 0x02, 0x03}},
      {"empty binary", win::REG_BINARY, {}},
  };
  auto manager = make();
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.what);
    // One manager reads every case, and each write replaces the previous one under the same name.
    write_raw(app_key(L"App") + L"\\v2", L"n", c.type, c.data);
    try {
      manager->get_application_value(L"App", L"n");
      ADD_FAILURE() << "no exception";
    } catch (const storage_errors::value_corrupted& e) {
      EXPECT_EQ(e.code(), 1358);
    }
  }
}

// Legacy values sit directly under scope keys. Construction moves the network, gateway and adapter
// ones into v2 as REG_BINARY, while the application-level one stays in place yet still reads.
TEST_F(StorageManagerTest, LegacyScopeValuesMoveToV2AtConstructionApplicationValuesStay) {
  start();
  auto profile = make_profile(1);
  notifier_->set_profile(profile);
  const std::wstring net = network_key(L"App", 1);
  const std::wstring gateway = app_key(L"App") + L"\\Gateways\\001122334455";
  const std::wstring adapter = adapter_id_key_path(kRoot, test_guid(9), L"App");
  for (const std::wstring& key : {net, gateway, adapter, app_key(L"App")})
    write_raw(key, L"old", win::REG_SZ, utf16z(L"{\"k\":5}"));
  // "{" cannot be parsed; the assertion after the block shows this value is left unmoved.
  write_raw(net, L"broken", win::REG_SZ, utf16z(L"{"));

  Json::Value five;
  five["k"] = 5;
  {
    auto manager = make();
    for (const std::wstring& key : {net, gateway, adapter}) {
      SCOPED_TRACE(unicode::wide_to_utf8(key));
      EXPECT_FALSE(value_exists(key, L"old"));
      EXPECT_EQ(read_raw(key + L"\\v2", L"old").type, win::REG_BINARY);
    }
    // The application-level legacy value is still at its old place after construction.
    EXPECT_TRUE(value_exists(app_key(L"App"), L"old"));
    EXPECT_EQ(manager->get_application_value(L"App", L"old"), five);
    EXPECT_EQ(manager->get_network_value(test_guid(1), L"App", L"old"), five);
    EXPECT_EQ(manager->get_adapter_value(test_guid(9), L"App", L"old"), five);
  }
  // A value that cannot be converted stays where it was and does not stop
  // the others.
  EXPECT_TRUE(value_exists(net, L"broken"));
}

// A v2 value of 1 and a legacy value of 2 share the name n. The new manager keeps 1 and leaves the
// legacy one where it was.
TEST_F(StorageManagerTest, LegacyValueDoesNotReplaceACurrentOne) {
  auto manager = make();
  const std::wstring adapter = adapter_id_key_path(kRoot, test_guid(9), L"App");
  manager->set_adapter_value(test_guid(9), L"App", L"n", Json::Value(1));
  write_raw(adapter, L"n", win::REG_SZ, utf16z(L"2"));
  manager = make();
  EXPECT_EQ(manager->get_adapter_value(test_guid(9), L"App", L"n"), Json::Value(1));
  EXPECT_TRUE(value_exists(adapter, L"n"));
}

// A missing value raises value_not_found (code 2). Deleting one is silent, including the
// current-network delete here, which runs on a notifier that was never started.
TEST_F(StorageManagerTest, MissingValueIsNotFoundAndDeletingItIsSilent) {
  auto manager = make();
  try {
    manager->get_adapter_value(test_guid(1), L"App", L"missing");
    ADD_FAILURE() << "no exception";
  } catch (const storage_errors::value_not_found& e) {
    EXPECT_EQ(e.code(), 2);
  }
  EXPECT_NO_THROW(manager->delete_adapter_value(test_guid(1), L"App", L"missing"));
  EXPECT_NO_THROW(manager->delete_network_value(test_guid(1), L"App", L"missing"));
  EXPECT_NO_THROW(manager->delete_current_network_value(L"App", L"missing", 2));
}

// One delete removes both the v2 value and the legacy value of the same name, so neither can
// reappear on a later read.
TEST_F(StorageManagerTest, DeleteRemovesCurrentAndLegacyForms) {
  auto manager = make();
  const std::wstring adapter = adapter_id_key_path(kRoot, test_guid(3), L"App");
  manager->set_adapter_value(test_guid(3), L"App", L"n", Json::Value(1));
  write_raw(adapter, L"n", win::REG_SZ, utf16z(L"2"));
  manager->delete_adapter_value(test_guid(3), L"App", L"n");
  EXPECT_FALSE(value_exists(adapter + L"\\v2", L"n"));
  EXPECT_FALSE(value_exists(adapter, L"n"));
  EXPECT_THROW(manager->get_adapter_value(test_guid(3), L"App", L"n"),
               storage_errors::value_not_found);
}

// The key depends on the profile kind. An identified profile uses Networks\<id>. An unidentified
// one uses Gateways\<router MAC> from its preferred route, with IPv4 taken before IPv6. Without a
// MAC but with a single connection, it uses Adapters\<adapter GUID>.
TEST_F(StorageManagerTest, KeyOfAProfileFollowsItsKind) {
  start();
  auto manager = make();
  const auto wifi = make_connection(21);
  const auto cable = make_connection(22);

  auto identified = make_profile(1);
  auto by_ipv6_mac = make_profile(2, kClassUnidentified);
  // Family 23 is the IPv6 route. A MAC is written as twelve upper-case hex digits with no
  // separators, for example aa bb cc dd ee 0f → AABBCCDDEE0F.
  route_through(*by_ipv6_mac, 23, wifi, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  auto ipv4_mac_first = make_profile(3, 7);  // an unknown kind counts as unidentified
  route_through(*ipv4_mac_first, 2, wifi, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f});
  route_through(*ipv4_mac_first, 23, wifi, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  // No router MAC is given, so the adapter key is used.
  auto one_adapter = make_profile(4, kClassUnidentified);
  route_through(*one_adapter, 2, wifi);  // router MAC unknown
  connect(*one_adapter, wifi);

  struct expected_key {
    std::shared_ptr<network_profile> profile;
    std::wstring key;
  };
  const std::vector<expected_key> cases = {
      {identified, network_key(L"App", 1)},
      {by_ipv6_mac, app_key(L"App") + L"\\Gateways\\001122334455"},
      {ipv4_mac_first, app_key(L"App") + L"\\Gateways\\AABBCCDDEE0F"},
      {one_adapter, app_key(L"App") + L"\\Adapters\\" + guid_key_name(test_guid(21))},
  };
  for (const expected_key& c : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(c.key));
    // The profile must be known to the notifier before the manager can map its id to a key.
    notifier_->set_profile(c.profile);
    manager->set_network_value(c.profile->network_id, L"App", L"n", Json::Value(7));
    EXPECT_EQ(read_raw(c.key + L"\\v2", L"n").type, win::REG_BINARY);
    EXPECT_EQ(manager->get_network_value(c.profile->network_id, L"App", L"n"), Json::Value(7));
  }

  // An identifying profile raises network_is_identifying (775). An unidentified profile with two
  // connections and no MAC raises not_enough_informations (232). An unknown id such as 77 raises
  // network_doesnt_exist (1168).
  auto identifying = make_profile(5, kClassIdentifying);
  auto two_adapters = make_profile(6, kClassUnidentified);
  connect(*two_adapters, wifi);
  connect(*two_adapters, cable);
  notifier_->set_profile(identifying);
  notifier_->set_profile(two_adapters);
  try {
    manager->set_network_value(test_guid(5), L"App", L"n", Json::Value(1));
    ADD_FAILURE() << "no exception";
  } catch (const storage_errors::network_is_identifying& e) {
    EXPECT_EQ(e.code(), 775);
  }
  try {
    manager->set_network_value(test_guid(6), L"App", L"n", Json::Value(1));
    ADD_FAILURE() << "no exception";
  } catch (const storage_errors::not_enough_informations& e) {
    EXPECT_EQ(e.code(), 232);
  }
  try {
    manager->set_network_value(test_guid(77), L"App", L"n", Json::Value(1));
    ADD_FAILURE() << "no exception";
  } catch (const storage_errors::network_doesnt_exist& e) {
    EXPECT_EQ(e.code(), 1168);
  }
}

// The notifier is never started. Reading by id still works from the stored value, but writes and
// the current-network read raise nevo_not_started (1062).
TEST_F(StorageManagerTest, StoppedNotifierReadsByIdButRefusesWritesAndCurrentNetwork) {
  write_raw(network_key(L"App", 1) + L"\\v2", L"n", win::REG_SZ, utf16z(L"3"));
  auto manager = make();
  EXPECT_EQ(manager->get_network_value(test_guid(1), L"App", L"n"), Json::Value(3));
  try {
    manager->set_network_value(test_guid(1), L"App", L"n", Json::Value(1));
    ADD_FAILURE() << "no exception";
  } catch (const storage_errors::nevo_not_started& e) {
    EXPECT_EQ(e.code(), 1062);
  }
  EXPECT_THROW(manager->get_current_network_value(L"App", L"n", 2),
               storage_errors::nevo_not_started);
  // Deleting by id also works without a started notifier.
  manager->delete_network_value(test_guid(1), L"App", L"n");
  EXPECT_FALSE(value_exists(network_key(L"App", 1) + L"\\v2", L"n"));
}

// Family 2 selects the notifier's preferred IPv4 profile and 23 the preferred IPv6 one, so writes
// through the current network land under networks 1 and 2.
TEST_F(StorageManagerTest, CurrentNetworkIsThePreferredProfileOfTheFamily) {
  start();
  auto v4 = make_profile(1);
  auto v6 = make_profile(2);
  notifier_->set_profile(v4);
  notifier_->set_profile(v6);
  notifier_->set_preferred_ipv4(v4);
  notifier_->set_preferred_ipv6(v6);
  auto manager = make();
  manager->set_current_network_value(L"App", L"n", Json::Value(4), 2);
  manager->set_current_network_value(L"App", L"n", Json::Value(6), 23);
  EXPECT_EQ(manager->get_network_value(test_guid(1), L"App", L"n"), Json::Value(4));
  EXPECT_EQ(manager->get_network_value(test_guid(2), L"App", L"n"), Json::Value(6));
  Json::Value out;
  // The overload that fills an out parameter reads the same value as get_network_value.
  manager->get_current_network_value(out, L"App", L"n", 23);
  EXPECT_EQ(out, Json::Value(6));
  // Family 0 matches no preferred profile, so it reports network_doesnt_exist.
  EXPECT_THROW(manager->get_current_network_value(L"App", L"n", 0),
               storage_errors::network_doesnt_exist);
  manager->delete_current_network_value(L"App", L"n", 2);
  EXPECT_THROW(manager->get_network_value(test_guid(1), L"App", L"n"),
               storage_errors::value_not_found);
}

// The bad names are empty, containing a backslash, climbing with "..", or with a leading, trailing
// or lone '/'. Every setter and getter raises general_error code 87 with the write or read
// message. Deletes return without effect.
TEST_F(StorageManagerTest, BadApplicationNamesAreRefusedAndTheRootStaysIntact) {
  auto manager = make();
  manager->set_application_value(L"Other", L"n", Json::Value(1));
  // "/x" once reached the sibling key "...\\Storage/x", "x/" its "x/v2".
  for (const std::wstring& bad :
       {std::wstring(), std::wstring(L"Other\\Networks"), std::wstring(L"\\"),
        std::wstring(L"A\\.."), std::wstring(L"/x"), std::wstring(L"x/"), std::wstring(L"/")}) {
    SCOPED_TRACE(unicode::wide_to_utf8(bad));
    // Runs one call and requires a general_error with code 87 and the given text.
    const auto refused = [](auto&& operation, const char* message) {
      try {
        operation();
        ADD_FAILURE() << "no exception";
      } catch (const storage_errors::general_error& e) {
        EXPECT_EQ(e.code(), 87);
        EXPECT_STREQ(e.what(), message);
      }
    };
    const char* write = storage_errors::general_error::kWriteFailed;
    const char* read = storage_errors::general_error::kReadFailed;
    refused([&] { manager->set_application_value(bad, L"n", 1); }, write);
    refused([&] { manager->get_application_value(bad, L"n"); }, read);
    refused([&] { manager->set_adapter_value(test_guid(1), bad, L"n", 1); }, write);
    refused([&] { manager->get_adapter_value(test_guid(1), bad, L"n"); }, read);
    refused([&] { manager->get_network_value(test_guid(1), bad, L"n"); }, read);
    refused([&] { manager->set_network_value(test_guid(1), bad, L"n", 1); }, write);
    refused([&] { manager->set_current_network_value(bad, L"n", 1, 2); }, write);
    refused([&] { manager->get_current_network_value(bad, L"n", 2); }, read);
    // The deletes have no expectation of their own; the key listings below prove they touched
    // nothing.
    manager->delete_application(bad);
    manager->delete_adapter_value(test_guid(1), bad, L"n");
    manager->delete_network_value(test_guid(1), bad, L"n");
    manager->delete_current_network_value(bad, L"n", 2);
    EXPECT_EQ(manager->get_application_value(L"Other", L"n"), Json::Value(1));
    std::vector<std::wstring> beside_root, in_root;
    // Only Storage may sit beside the root, and only Other may sit inside it, so no bad name
    // created or removed any key.
    ASSERT_TRUE(registry::enum_subkeys_hklm(L"SOFTWARE\\Acme\\Nevo", beside_root));
    EXPECT_EQ(beside_root, std::vector<std::wstring>{L"Storage"});
    ASSERT_TRUE(registry::enum_subkeys_hklm(kRoot.c_str(), in_root));
    EXPECT_EQ(in_root, std::vector<std::wstring>{L"Other"});
  }
}

// Keys under the root whose names hold a '/' (made by another program) are
// not applications: the scope deletions never join them to the root, which
// would reach keys beside it.
TEST_F(StorageManagerTest, KeysNamedWithASlashUnderTheRootLeaveTheKeysBesideItAlone) {
  // A sibling of the root whose name is the root's name plus "/x". Its network and adapter keys
  // must survive the scope deletions.
  const std::wstring beside = L"SOFTWARE\\Acme\\Nevo\\Storage/x";
  const std::wstring network = L"\\Networks\\" + guid_key_name(test_guid(1));
  const std::wstring adapter = L"\\Adapters\\" + guid_key_name(test_guid(1));
  for (const std::wstring& scope : {network, adapter}) {
    write_raw(beside + scope + L"\\v2", L"n", win::REG_SZ, utf16z(L"1"));
    // Plants a key literally named "/x" under the root, with the same scope keys below it.
    write_raw(kRoot + L"\\/x" + scope + L"\\v2", L"n", win::REG_SZ, utf16z(L"1"));
  }
  auto manager = make();
  manager->delete_network(test_guid(1));
  manager->delete_adapter(test_guid(1));
  EXPECT_TRUE(key_exists(beside + network));
  EXPECT_TRUE(key_exists(beside + adapter));
}

// delete_adapter and delete_network with id 1 empty that scope in both A and B, while id 2 stays.
// delete_application removes only A, and the root remains.
TEST_F(StorageManagerTest, ScopeDeletionsReachEveryApplication) {
  auto manager = make();
  for (const wchar_t* app : {L"A", L"B"}) {
    manager->set_adapter_value(test_guid(1), app, L"n", Json::Value(1));
    manager->set_adapter_value(test_guid(2), app, L"n", Json::Value(2));
    write_raw(network_key(app, 1) + L"\\v2", L"n", win::REG_SZ, utf16z(L"1"));
    write_raw(network_key(app, 2) + L"\\v2", L"n", win::REG_SZ, utf16z(L"2"));
  }
  manager->delete_adapter(test_guid(1));
  manager->delete_network(test_guid(1));
  for (const wchar_t* app : {L"A", L"B"}) {
    EXPECT_FALSE(key_exists(adapter_id_key_path(kRoot, test_guid(1), app)));
    EXPECT_FALSE(key_exists(network_key(app, 1)));
    EXPECT_TRUE(key_exists(adapter_id_key_path(kRoot, test_guid(2), app)));
    EXPECT_TRUE(key_exists(network_key(app, 2)));
  }
  manager->delete_application(L"A");
  EXPECT_FALSE(key_exists(app_key(L"A")));
  EXPECT_TRUE(key_exists(app_key(L"B")));
  EXPECT_TRUE(key_exists(kRoot));
}

// Removing a profile through the notifier deletes that network's key in every application, not
// only in the one that wrote it.
TEST_F(StorageManagerTest, RemovedNetworkLosesItsValuesInEveryApplication) {
  start();
  auto profile = make_profile(1);
  notifier_->set_profile(profile);
  auto manager = make();
  manager->set_network_value(test_guid(1), L"A", L"n", Json::Value(1));
  manager->set_network_value(test_guid(1), L"B", L"n", Json::Value(1));
  // fire hands the removal to the registered handlers, which include the manager registered at
  // make().
  notifier_->fire([&](adapter_network_change_handler& h) { h.on_network_removed(*profile); });
  EXPECT_FALSE(key_exists(network_key(L"A", 1)));
  EXPECT_FALSE(key_exists(network_key(L"B", 1)));
}

// SetUp plants DWORD values under network keys 1 and 2, a gateway key and an adapter key for A and
// B. expect_networks confirms that cleaning only ever removes network keys.
class CleanStorageTest : public StorageManagerTest {
 protected:
  void SetUp() override {
    for (const wchar_t* app : {L"A", L"B"}) {
      for (std::uint32_t id : {1u, 2u})
        write_raw(network_key(app, id), L"x", win::REG_DWORD, {1, 0, 0, 0});
      write_raw(app_key(app) + L"\\Gateways\\001122334455", L"x", win::REG_DWORD, {1, 0, 0, 0});
      write_raw(adapter_id_key_path(kRoot, test_guid(5), app), L"x", win::REG_DWORD, {1, 0, 0, 0});
    }
    // Known under another letter case: the store's names ignore case.
    const std::wstring lower = unicode::to_lower(guid_key_name(test_guid(0xabcdef)));
    // A network key spelled in lower case; it must count as known when profile 0xabcdef is known.
    write_raw(app_key(L"A") + L"\\Networks\\" + lower, L"x", win::REG_DWORD, {1, 0, 0, 0});
  }
  // `one`, `two` and `lower_case` are whether networks 1, 2 and 0xabcdef must still exist. Gateway
  // and adapter keys must exist in every case.
  void expect_networks(bool one, bool two, bool lower_case) {
    for (const wchar_t* app : {L"A", L"B"}) {
      EXPECT_EQ(manager_key_exists(network_key(app, 1)), one);
      EXPECT_EQ(manager_key_exists(network_key(app, 2)), two);
      EXPECT_TRUE(manager_key_exists(app_key(app) + L"\\Gateways\\001122334455"));
      EXPECT_TRUE(manager_key_exists(adapter_id_key_path(kManagerRoot, test_guid(5), app)));
    }
    EXPECT_EQ(manager_key_exists(network_key(L"A", 0xabcdef)), lower_case);
  }
};

// Profiles 1 (not connected) and 0xabcdef are known. Cleaning waits for start(), then drops only
// network 2.
TEST_F(CleanStorageTest, OnStartKeepsKnownNetworksInEveryApplicationAndDropsTheRest) {
  notifier_->set_profile(make_profile(1, kClassIdentified, {}));  // disconnected still counts
  notifier_->set_profile(make_profile(0xabcdef));
  auto manager = make();
  expect_networks(true, true, true);  // not started: nothing cleaned yet
  start();
  expect_networks(true, false, true);
}

// The notifier is already started, so construction cleans at once. Only 2 is known, so 1 and the
// lower-case key go.
TEST_F(CleanStorageTest, ConstructionOnAStartedNotifierCleans) {
  start();
  notifier_->set_profile(make_profile(2));
  auto manager = make();
  expect_networks(false, true, false);
}

// With no known profile nothing is dropped, even when on_started fires again.
TEST_F(CleanStorageTest, NoKnownNetworkKeepsEverything) {
  start();
  auto manager = make();
  notifier_->fire([](adapter_network_change_handler& h) { h.on_started(); });
  expect_networks(true, true, true);
}

// The first write creates the value before any fault is set. The refused set_value and read_values
// then surface as general_error with the store's code 5 and the matching message.
TEST_F(StorageManagerTest, StoreFailuresAreGeneralErrorsWithTheSystemCode) {
  auto manager = make();
  manager->set_application_value(L"App", L"n", Json::Value(1));
  store_.faults().refuse(operation::set_value, app_key(L"App") + L"\\v2");
  store_.faults().refuse(operation::read_values, app_key(L"App") + L"\\v2");
  try {
    manager->set_application_value(L"App", L"n", Json::Value(2));
    ADD_FAILURE() << "no exception";
  } catch (const storage_errors::general_error& e) {
    EXPECT_EQ(e.code(), 5);
    EXPECT_STREQ(e.what(), storage_errors::general_error::kWriteFailed);
  }
  try {
    manager->get_application_value(L"App", L"n");
    ADD_FAILURE() << "no exception";
  } catch (const storage_errors::general_error& e) {
    EXPECT_EQ(e.code(), 5);
    EXPECT_STREQ(e.what(), storage_errors::general_error::kReadFailed);
  }
}

// After the manager is released, an on_started event must not clean network 3, even though only
// profile 1 is known.
TEST_F(StorageManagerTest, ReleasingTheManagerEndsItsRegistration) {
  start();
  notifier_->set_profile(make_profile(1));
  write_raw(network_key(L"A", 2), L"x", win::REG_DWORD, {1, 0, 0, 0});
  // Constructing on a started notifier cleans once, which removes network 2; destroying the
  // manager must end its registration.
  make().reset();  // cleans once while constructed
  write_raw(network_key(L"A", 3), L"x", win::REG_DWORD, {1, 0, 0, 0});
  notifier_->fire([](adapter_network_change_handler& h) { h.on_started(); });
  EXPECT_TRUE(manager_key_exists(network_key(L"A", 3)));
}

}  // namespace
}  // namespace vrl::nevo

namespace vrl::nevo {
namespace {

// The manager wraps the given channel in a child channel. The count is one higher while the
// manager lives and drops back once it is destroyed.
TEST_F(StorageManagerTest, TracesGoThroughAChildChannelReleasedWithTheManager) {
  TraceRecorder recorder;
  start();
  notifier_->set_profile(make_profile(1));
  {
    storage_manager manager(kManagerRoot, notifier_, nullptr, recorder.channel());
    EXPECT_EQ(recorder.references(), 2u);
    manager.set_network_value(test_guid(1), L"App", L"n", sample());
    manager.get_network_value(test_guid(1), L"App", L"n");
    EXPECT_THROW(manager.get_network_value(test_guid(2), L"App", L"n"),
                 storage_errors::network_doesnt_exist);
  }
  EXPECT_EQ(recorder.references(), 1u);
  const auto entries = recorder.entries();
  const auto has = [&](std::uint32_t level, const std::string& text) {
    for (const auto& e : entries) {
      if (e.level != level) continue;
      for (const auto& t : e.texts)
        if (t == text) return true;
    }
    return false;
  };
  // Level 6 carries the JSON text of the value written; level 3 carries the GUID text of the id
  // that was not found.
  EXPECT_TRUE(has(6, "{\"a\":\"x\",\"b\":[1,2]}"));
  EXPECT_TRUE(has(3, guid_to_string(test_guid(2))));
}

}  // namespace
}  // namespace vrl::nevo
