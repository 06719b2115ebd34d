/*
 * Tests linux_security_center, which answers the Security Center interface from files below a
 * prefixed host tree and from a query for unit states. Firewalls come from ufw.conf and the ufw,
 * firewalld and nftables units. Antivirus comes from the ClamAV programs and their database
 * headers. WMI-shaped instances are built from the same products plus the dpkg status file. The
 * fixture roots host paths at a temporary folder and reads units_ through a lambda with a fixed
 * clock, so each case rewrites files and units and then builds a fresh source. Further tests cover
 * header parsing, wmi_object lookup, unit states read from a systemd manager over a bus address,
 * and swapping the process-wide source.
 */
#include "collection/collectors/security_center.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/testing/expect_error.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "platform/host_paths.h"
#include "testing/systemd_standin.h"

namespace vrl::platform {
namespace {

// A fixed clock for source(); database ages are built as kNow minus whole days.
constexpr std::time_t kNow = 1'800'000'000;
constexpr std::time_t kDay = 24 * 60 * 60;

// A 512-byte database header built at `built`.
std::string clamav_header(std::time_t built) {
  // The build time is appended as the last colon-separated field, which is the only field the
  // parser reads.
  std::string header =
      "ClamAV-VDB:13 Jan 2027 09-00 +0000:27000:2000000:90:"
      "0123456789abcdef0123456789abcdef:signature:builder:" +
      std::to_string(built);
  header.resize(512, ' ');
  return header;
}

// A system tree below $VRL_FOLDER_PREFIX and a table of unit states.
class SecurityCenterTest : public ::testing::Test {
 protected:
  // prefix_ is built from root_.native(), so root_ must be declared before prefix_; members are
  // initialized in declaration order.
  SecurityCenterTest()
      : prefix_(platform::current_host_paths()->with_folder_prefix(root_.native())) {}

  void write(const std::string& path, const std::string& content) { root_.write(path, content); }
  // The lambda reads units_ through this on each call, so changes to units_ made after the source
  // is built are still seen.
  linux_security_center source() {
    return linux_security_center(
        [this](std::wstring_view unit) {
          auto it = units_.find(std::wstring(unit));
          return it == units_.end() ? unit_state::absent : it->second;
        },
        [] { return kNow; });
  }

  vrl::testing::TempFolder root_;
  platform::scoped_host_paths prefix_;
  std::map<std::wstring, unit_state> units_;
};

TEST_F(SecurityCenterTest, FirewallsFollowTheirConfigurationAndUnits) {
  struct Case {
    const char* label;
    const char* ufw_conf;  // null: no file
    std::map<std::wstring, unit_state> units;
    std::vector<wsc_product> expected;
  };
  // ufw is listed whenever ufw.conf exists. It is on only when the last ENABLED assignment is
  // exactly yes, after quotes, blanks and CR are stripped, and ufw.service is active; otherwise it
  // is off.
  const wsc_product ufw_on{L"ufw", L"", wsc_state_on, wsc_signature_up_to_date};
  const wsc_product ufw_off{L"ufw", L"", wsc_state_off, wsc_signature_up_to_date};
  // A unit that exists but is inactive is still listed, as off. With no ufw.conf, ufw is not
  // listed at all.
  const Case cases[] = {
      {"nothing installed", nullptr, {}, {}},
      {"ufw enabled and active",
       "# comment\nENABLED=yes\n",
       {{L"ufw.service", unit_state::active}},
       {ufw_on}},
      {"quoted value, last assignment wins",
       "ENABLED=no\n  ENABLED=\"yes\"  \r\n",
       {{L"ufw.service", unit_state::active}},
       {ufw_on}},
      {"ufw enabled but its unit inactive",
       "ENABLED=yes\n",
       {{L"ufw.service", unit_state::inactive}},
       {ufw_off}},
      {"ufw active but disabled",
       "ENABLED=no\n",
       {{L"ufw.service", unit_state::active}},
       {ufw_off}},
      {"ufw configured without a unit", "ENABLED=yes\n", {}, {ufw_off}},
      {"an ENABLED prefix is no assignment",
       "ENABLED=yesterday\n",
       {{L"ufw.service", unit_state::active}},
       {ufw_off}},
      {"firewalld active, nftables installed",
       nullptr,
       {{L"firewalld.service", unit_state::active}, {L"nftables.service", unit_state::inactive}},
       {{L"firewalld", L"", wsc_state_on, wsc_signature_up_to_date},
        {L"nftables", L"", wsc_state_off, wsc_signature_up_to_date}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // etc is removed first so a ufw.conf from an earlier case cannot leak into this one.
    std::filesystem::remove_all(root_.native("etc"));
    if (c.ufw_conf != nullptr) write("etc/ufw/ufw.conf", c.ufw_conf);
    units_ = c.units;
    EXPECT_EQ(source().products(wsc_provider::firewall), c.expected);
  }
}

TEST_F(SecurityCenterTest, ClamAvStateAndDatabaseAge) {
  struct Case {
    const char* label;
    const char* program;  // null: none installed
    unit_state daemon;
    std::map<std::string, std::string> databases;
    std::vector<wsc_product> expected;
  };
  // ClamAV is listed only when a scanner or daemon program exists; a database alone lists nothing.
  // It is on only while clamav-daemon is active. The signatures stay up_to_date up to and
  // including 7 days of age; 8 days, a missing database or an unreadable header all give
  // out_of_date. When both daily.cvd and daily.cld exist, the newer build time is used.
  const Case cases[] = {
      {"not installed", nullptr, unit_state::active, {{"daily.cvd", clamav_header(kNow)}}, {}},
      {"scanner only, fresh database",
       "usr/bin/clamscan",
       unit_state::absent,
       {{"daily.cvd", clamav_header(kNow - kDay)}},
       {{L"ClamAV", L"", wsc_state_off, wsc_signature_up_to_date}}},
      {"daemon active, database exactly seven days old",
       "usr/sbin/clamd",
       unit_state::active,
       {{"daily.cvd", clamav_header(kNow - 7 * kDay)}},
       {{L"ClamAV", L"", wsc_state_on, wsc_signature_up_to_date}}},
      {"daemon active, database eight days old",
       "usr/sbin/clamd",
       unit_state::active,
       {{"daily.cvd", clamav_header(kNow - 8 * kDay)}},
       {{L"ClamAV", L"", wsc_state_on, wsc_signature_out_of_date}}},
      {"the newer of the updated and the full database counts",
       "usr/sbin/clamd",
       unit_state::inactive,
       {{"daily.cvd", clamav_header(kNow - 30 * kDay)}, {"daily.cld", clamav_header(kNow - kDay)}},
       {{L"ClamAV", L"", wsc_state_off, wsc_signature_up_to_date}}},
      {"no database",
       "usr/bin/clamscan",
       unit_state::active,
       {},
       {{L"ClamAV", L"", wsc_state_on, wsc_signature_out_of_date}}},
      {"a database that is no database",
       "usr/bin/clamscan",
       unit_state::inactive,
       {{"daily.cvd", "not a header"}},
       {{L"ClamAV", L"", wsc_state_off, wsc_signature_out_of_date}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both trees are cleared so programs and databases from an earlier case are not counted.
    std::filesystem::remove_all(root_.native("usr"));
    std::filesystem::remove_all(root_.native("var"));
    if (c.program != nullptr) write(c.program, "#!/bin/sh\n");
    for (const auto& [name, content] : c.databases) write("var/lib/clamav/" + name, content);
    units_ = {{L"clamav-daemon.service", c.daemon}};
    EXPECT_EQ(source().products(wsc_provider::antivirus), c.expected);
    // The antispyware list is empty in every case.
    EXPECT_TRUE(source().products(wsc_provider::antispyware).empty());
  }
}

TEST(ClamAvDatabaseTest, BuildTimeIsTheHeadersLastField) {
  struct Case {
    std::string header;
    std::time_t expected;
  };
  // The result is the digits of the last field, with trailing spaces or NULs allowed. An empty
  // field, non-digits, a value too large, a missing field, wrong leading bytes or empty input each
  // give 0.
  const Case cases[] = {
      {clamav_header(1'700'000'000), 1'700'000'000},
      {"ClamAV-VDB:date:1:2:3:md5:dsig:builder:42", 42},
      {"ClamAV-VDB:date:1:2:3:md5:dsig:builder:42" + std::string(200, '\0'), 42},
      {"ClamAV-VDB:date:1:2:3:md5:dsig:builder:", 0},
      {"ClamAV-VDB:date:1:2:3:md5:dsig:builder:12x", 0},
      {"ClamAV-VDB:date:1:2:3:md5:dsig:builder:99999999999999999999999", 0},
      {"ClamAV-VDB:", 0},
      {"PK\x03\x04 an archive", 0},
      {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clamav_database_build_time(c.header), c.expected) << c.header.substr(0, 60);
}

TEST_F(SecurityCenterTest, WmiAnswersTheSameProductsInSecurityCenter2) {
  write("etc/ufw/ufw.conf", "ENABLED=yes\n");
  write("usr/bin/clamscan", "");
  write("var/lib/clamav/daily.cvd", clamav_header(kNow - 10 * kDay));
  // The first clamav record is deinstalled. The version is expected to come from the later
  // installed record, and nftables has no record, so its version is empty.
  write("var/lib/dpkg/status",
        "Package: clamav\nStatus: deinstall ok config-files\nVersion: 0.1\n\n"
        "Package: ufw\nStatus: install ok installed\nVersion: 0.36.2-1\n\n"
        "Package: clamav\nStatus: install ok installed\nVersion: 1.0.7+dfsg-1\n");
  units_ = {{L"ufw.service", unit_state::active},
            {L"nftables.service", unit_state::inactive},
            {L"clamav-daemon.service", unit_state::active}};
  const linux_security_center center = source();

  struct Expected {
    std::wstring name;
    std::int32_t state;
    std::wstring version;
    std::wstring program;
  };
  // Each object must carry all five properties, with productState as an int32, the program path
  // below root_, and no instanceGuid.
  auto check = [&](std::wstring_view name_space, std::wstring_view class_name,
                   const std::vector<Expected>& expected) {
    SCOPED_TRACE(to_utf8(class_name));
    const std::vector<wmi_object> objects = center.instances(name_space, class_name);
    ASSERT_EQ(objects.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The name is read as "DISPLAYNAME", which shows that property lookup ignores case.
      const wmi_value* name = objects[i].get(L"DISPLAYNAME");
      const wmi_value* state = objects[i].get(L"productState");
      const wmi_value* version = objects[i].get(L"versionNumber");
      const wmi_value* program = objects[i].get(L"pathToSignedProductExe");
      const wmi_value* company = objects[i].get(L"companyName");
      ASSERT_TRUE(name && state && version && program && company);
      EXPECT_EQ(name->text, expected[i].name);
      EXPECT_EQ(state->type, wmi_value::kind::int32);
      EXPECT_EQ(state->number, expected[i].state);
      EXPECT_EQ(version->text, expected[i].version);
      EXPECT_EQ(program->text, root_.path(to_utf8(expected[i].program)));
      EXPECT_EQ(company->type, wmi_value::kind::string);
      EXPECT_EQ(objects[i].get(L"instanceGuid"), nullptr);
    }
  };
  // Expected states: ufw, active and enabled, gives 0x11000; nftables, inactive, gives 0x10000;
  // ClamAV on with a ten-day-old database gives 0x41010.
  check(L"root\\SecurityCenter2", L"FirewallProduct",
        {{L"ufw", 0x11000, L"0.36.2-1", L"usr/sbin/ufw"},
         {L"nftables", 0x10000, L"", L"usr/sbin/nft"}});
  check(L"\\\\.\\ROOT\\securitycenter2", L"antivirusproduct",
        {{L"ClamAV", 0x41010, L"1.0.7+dfsg-1", L"usr/bin/clamscan"}});
  check(L"root\\SecurityCenter2", L"AntiSpywareProduct", {});

  // Only SecurityCenter2 is answered; the older namespace and cimv2 fail as invalid namespaces,
  // and an unknown class fails as an invalid class.
  vrl::testing::ExpectError([&] { center.instances(L"root\\SecurityCenter", L"FirewallProduct"); },
                            WBEM_E_INVALID_NAMESPACE, "wbem_locator->ConnectServer");
  vrl::testing::ExpectError([&] { center.instances(L"\\\\.\\root\\cimv2", L"FirewallProduct"); },
                            WBEM_E_INVALID_NAMESPACE, "wbem_locator->ConnectServer");
  vrl::testing::ExpectError([&] { center.instances(L"root\\SecurityCenter2", L"Win32_Process"); },
                            WBEM_E_INVALID_CLASS, "wbem_service->CreateInstanceEnum");
}

TEST_F(SecurityCenterTest, FirewallPolicyIsEnabledWhileAFirewallIsOn) {
  const linux_security_center center = source();
  // Only profile type 2 is reported, and it is enabled only while a firewall unit is active.
  EXPECT_EQ(center.firewall_profile_types(), 2u);
  EXPECT_FALSE(center.firewall_enabled(2));
  // The same center answers differently after units_ changes, because the query lambda reads the
  // fixture's map on each call.
  units_ = {{L"nftables.service", unit_state::inactive}};
  EXPECT_FALSE(center.firewall_enabled(2));
  units_ = {{L"nftables.service", unit_state::active}};
  EXPECT_TRUE(center.firewall_enabled(2));
  EXPECT_FALSE(center.firewall_enabled(1)) << "not a current profile";
}

TEST(WmiObjectTest, PropertiesAreFoundIgnoringCaseAndReplacedByName) {
  wmi_object object;
  // The second set replaces the first, because names match regardless of case; a name never set
  // gives nullptr.
  object.set(L"productState", wmi_value::of(1)).set(L"PRODUCTSTATE", wmi_value::of(true));
  ASSERT_NE(object.get(L"productstate"), nullptr);
  EXPECT_EQ(object.get(L"productstate")->type, wmi_value::kind::boolean);
  EXPECT_EQ(object.get(L"displayName"), nullptr);
}

// The service manager's answers on a stand-in of systemd's manager.
TEST(SystemdUnitStatesTest, UnitsAreActiveInactiveOrAbsent) {
  // The test is skipped, with the reason given, when the SystemdStandIn manager cannot run here.
  if (const std::string why = vrl::testing::SystemdStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  vrl::testing::SystemdStandIn::Options options;
  // ufw.service is given no active_state and is expected to read as active. A failed unit, or a
  // unit known only from a unit file, reads as inactive, and an unknown unit reads as absent.
  options.units = {{.name = "ufw.service", .description = "Uncomplicated firewall"},
                   {.name = "nftables.service", .active_state = "inactive"},
                   {.name = "clamav-daemon.service", .active_state = "failed"}};
  options.files = {{"/lib/systemd/system/firewalld.service", "disabled"}};
  vrl::testing::SystemdStandIn manager(options);
  const unit_state_query units = systemd_unit_states(manager.address());
  EXPECT_EQ(units(L"ufw.service"), unit_state::active);
  EXPECT_EQ(units(L"nftables.service"), unit_state::inactive);
  EXPECT_EQ(units(L"clamav-daemon.service"), unit_state::inactive);
  EXPECT_EQ(units(L"firewalld.service"), unit_state::inactive);
  EXPECT_EQ(units(L"missing.service"), unit_state::absent);

  // When the manager's bus name is not claimed, or the bus address does not exist, every unit
  // reads as absent rather than the query throwing.
  vrl::testing::SystemdStandIn noManager({.claim_name = false});
  EXPECT_EQ(systemd_unit_states(noManager.address())(L"ufw.service"), unit_state::absent);
  EXPECT_EQ(systemd_unit_states("unix:path=/nonexistent/bus")(L"ufw.service"), unit_state::absent);
}

class FakeCenter final : public security_center {
 public:
  // Every list has one product named "fake", which shows which source answered.
  std::vector<wsc_product> products(wsc_provider) const override { return {{L"fake"}}; }
  std::vector<wmi_object> instances(std::wstring_view, std::wstring_view) const override {
    return {};
  }
  std::uint32_t firewall_profile_types() const override { return 0; }
  bool firewall_enabled(std::uint32_t) const override { return false; }
};

TEST(SecurityCenterSourceTest, ATestReplacesTheProcessSourceAndRestoresIt) {
  // The real source is taken first so the test can check that passing nullptr restores the same
  // object.
  security_center& real = get_security_center();
  FakeCenter fake;
  set_security_center_ForTesting(&fake);
  EXPECT_EQ(&get_security_center(), &fake);
  EXPECT_EQ(get_security_center().products(wsc_provider::firewall)[0].name, L"fake");
  set_security_center_ForTesting(nullptr);
  EXPECT_EQ(&get_security_center(), &real);
}

}  // namespace
}  // namespace vrl::platform
