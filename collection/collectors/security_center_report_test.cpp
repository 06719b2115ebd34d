/*
 * Tests the text report of security products. A FakeCenter installed through
 * set_security_center_ForTesting answers product lists, WMI instances and firewall profiles, and
 * windows() installs an OS record that decides which of those sources SecurityCenterReport asks.
 * Each test fills lists or classes, calls SecurityCenterReport or CollectSecurityCenter, and
 * compares the CRLF text of the three sections: Firewalls, Antiviruses and Antispywares. Many
 * tests also compare the order of sources recorded in asked. A failure inside one section is
 * expected to cut that section down to its header and log an error, while the other sections still
 * print.
 */
#include "collection/collectors/security_center_report.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collection/engine/job_table.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/health_package.h"
#include "core/process/os_version.h"
#include "core/testing/expect_error.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "platform/host_paths.h"

namespace vrl::support_fwk {
namespace {

using platform::wmi_object;
using platform::wmi_value;
using platform::wsc_product;
using platform::wsc_provider;
namespace osv = environment::os_version::detail;

// Products and WMI instances as a test sets them; the WMI namespaces asked
// are recorded.
class FakeCenter final : public platform::security_center {
 public:
  // Keyed by provider. A provider with no entry answers an empty list, which the report prints as
  // a blank line after its header.
  std::map<wsc_provider, std::vector<wsc_product>> lists;
  // Looked up by the exact class name asked, so matching is case-sensitive here, unlike property
  // lookup in wmi_object.
  std::map<std::wstring, std::vector<wmi_object>> classes;  // of root\SecurityCenter2
  // Returned as is by firewall_profile_types; the default 0 means no profile is current.
  std::uint32_t profiles = 0;
  // A bit mask: firewall_enabled is true when any bit of the asked profile is also set here.
  std::uint32_t enabledProfiles = 0;
  // Mutable so the const overrides can record each request. Lists are recorded as "list N" with
  // the provider's integer value, and WMI requests as "namespace class".
  mutable std::vector<std::wstring> asked;

  std::vector<wsc_product> products(wsc_provider provider) const override {
    // Recording comes before the lookup, so a request for a provider without a list still shows up
    // in asked.
    asked.push_back(L"list " + std::to_wstring(static_cast<int>(provider)));
    auto it = lists.find(provider);
    return it == lists.end() ? std::vector<wsc_product>{} : it->second;
  }
  std::vector<wmi_object> instances(std::wstring_view name_space,
                                    std::wstring_view class_name) const override {
    asked.push_back(std::wstring(name_space) + L" " + std::wstring(class_name));
    // The namespace was already recorded above, so the Windows XP case sees both requests in asked
    // even though each of them throws here.
    if (name_space != L"root\\SecurityCenter2")
      throw exceptions::error(platform::WBEM_E_INVALID_NAMESPACE, "wbem_locator->ConnectServer");
    auto it = classes.find(std::wstring(class_name));
    return it == classes.end() ? std::vector<wmi_object>{} : it->second;
  }
  std::uint32_t firewall_profile_types() const override { return profiles; }
  bool firewall_enabled(std::uint32_t profile) const override {
    return (enabledProfiles & profile) != 0;
  }
};

// The OS record of a Windows version, as the record the program reads.
std::shared_ptr<const osv::os_version_private> windows(std::uint32_t major, std::uint32_t minor,
                                                       std::uint32_t build,
                                                       std::uint16_t servicePack = 0) {
  // Callers vary only major, minor, build and service pack; the platform id, product type and
  // native platform are the same in every record.
  auto record = std::make_shared<osv::os_version_private>();
  record->version.major_version = major;
  record->version.minor_version = minor;
  record->version.build_number = build;
  record->version.platform_id = 2;
  record->version.service_pack_major = servicePack;
  record->version.product_type = 1;
  record->native_platform = environment::platform::x64;
  return record;
}

// Sets the two properties the productState path reads: the name as a string and the state as an
// int32.
wmi_object wmiProduct(const std::wstring& name, std::int32_t state) {
  wmi_object object;
  object.set(L"displayName", wmi_value::of(name)).set(L"productState", wmi_value::of(state));
  return object;
}

class SecurityCenterReportTest : public ::testing::Test {
 protected:
  // The center is installed for every test, while the OS record is set only by tests that need it.
  // The destructor clears both, so no test passes its source or record on to the next one.
  SecurityCenterReportTest() { platform::set_security_center_ForTesting(&center_); }
  ~SecurityCenterReportTest() override {
    platform::set_security_center_ForTesting(nullptr);
    osv::set_record_ForTesting(nullptr);
  }
  FakeCenter center_;
};

TEST_F(SecurityCenterReportTest, NoProductsGiveThreeHeadersWithEmptyLines) {
  // With no OS record set, the report takes the product lists. Each empty section still prints its
  // header and one blank line.
  EXPECT_EQ(SecurityCenterReport(), "Firewalls:\r\n\r\nAntiviruses:\r\n\r\nAntispywares:\r\n\r\n");
}

// The record the program runs with: firewalls and antivirus from the
// product list, antispyware from WMI.
TEST_F(SecurityCenterReportTest, TheLinuxRecordTakesListsAndAntispywareFromWmi) {
  // Tuples are name, guid, product state and signature status. Per the expected text, state 0
  // prints on and 1 prints off, and signature status 1 prints up_to_date while 0 prints
  // out_of_date.
  center_.lists[wsc_provider::firewall] = {{L"ufw", L"", 0, 1}, {L"nftables", L"", 1, 1}};
  // The wide name is expected back as its UTF-8 bytes, so the report converts the text to UTF-8.
  center_.lists[wsc_provider::antivirus] = {{L"Clam\u00C4V", L"{guid}", 0, 0}};
  // This list exists only to show that it is never read: asked has no antispyware list entry, and
  // its name does not appear in the output.
  center_.lists[wsc_provider::antispyware] = {{L"never asked", L"", 0, 1}};
  center_.classes[L"AntiSpywareProduct"] = {wmiProduct(L"Defender", 0x1000)};
  EXPECT_EQ(SecurityCenterReport(),
            "Firewalls:\r\nufw,,on,up_to_date\r\nnftables,,off,up_to_date\r\n"
            "Antiviruses:\r\nClam\xC3\x84V,{guid},on,out_of_date\r\n"
            "Antispywares:\r\nDefender,,on,up_to_date\r\n");
  // Firewall and antivirus come from the lists, while antispyware comes from WMI in
  // root\SecurityCenter2, in that order.
  EXPECT_EQ(center_.asked, (std::vector<std::wstring>{
                               L"list 1", L"list 4", L"root\\SecurityCenter2 AntiSpywareProduct"}));
}

TEST_F(SecurityCenterReportTest, ValuesOutsideTheKnownOnesFailOnlyTheirSection) {
  struct Case {
    const char* label;
    wsc_product product;
    const char* logged;
  };
  // Each case pairs a good firewall with one out-of-range value. The error message names the
  // failing conversion and the number.
  const Case cases[] = {
      {"product state 4", {L"x", L"", 4, 1}, "prod_state to_wstring 4"},
      {"signature status 2", {L"x", L"", 0, 2}, "signature_status to_wstring 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::EngineLog log;
    // "good" comes before the bad product, but it is missing from the output. So a section's lines
    // are written only after every entry in it converts.
    center_.lists[wsc_provider::firewall] = {{L"good", L"", 0, 1}, c.product};
    // A failed section prints its header with no blank line, while an empty section prints a blank
    // line.
    EXPECT_EQ(SecurityCenterReport(), "Firewalls:\r\nAntiviruses:\r\n\r\nAntispywares:\r\n\r\n");
    EXPECT_TRUE(log.has("[error", c.logged));
  }
}

// Windows 7 reads WMI with productState and adds the built-in firewall.
TEST_F(SecurityCenterReportTest, ProductStatesDecodeThroughTheWindows7Path) {
  // A Windows 7 record with service pack 1.
  osv::set_record_ForTesting(windows(6, 1, 7601, 1));
  // Expected results: 0x1000 prints on,up_to_date, 0x1010 prints on,out_of_date, and 0 prints
  // off,up_to_date.
  center_.classes[L"FirewallProduct"] = {wmiProduct(L"on current", 0x1000),
                                         wmiProduct(L"on outdated", 0x1010),
                                         wmiProduct(L"off current", 0)};
  // This object's state 0x061000 is expected to print on,up_to_date. Its displayName is then
  // replaced with an int32 and prints as "42", because the name is read as text.
  wmi_object numberName = wmiProduct(L"", 0x061000);
  numberName.set(L"displayName", wmi_value::of(42));
  wmi_object textState = wmiProduct(L"text state", 0);
  // A text state is parsed from its leading number after the blanks, so 266256 is read and the
  // trailing text is ignored.
  textState.set(L"productState", wmi_value::of(std::wstring(L" 266256 trailing")));  // 0x41010
  center_.classes[L"AntiVirusProduct"] = {numberName, textState};
  // Profiles 2 and 4 are current. With the mask 1|4, profile 4 is enabled, so the added "Windows
  // Firewall" line prints on.
  center_.profiles = 2 | 4;
  center_.enabledProfiles = 1 | 4;  // the domain profile is not current
  EXPECT_EQ(SecurityCenterReport(),
            "Firewalls:\r\non current,,on,up_to_date\r\non outdated,,on,out_of_date\r\n"
            "off current,,off,up_to_date\r\nWindows Firewall,,on,up_to_date\r\n"
            "Antiviruses:\r\n42,,on,up_to_date\r\ntext state,,on,out_of_date\r\n"
            "Antispywares:\r\n\r\n");
  // This path asks WMI only, once per class in section order, and never asks the product lists.
  EXPECT_EQ(center_.asked,
            (std::vector<std::wstring>{L"root\\SecurityCenter2 FirewallProduct",
                                       L"root\\SecurityCenter2 AntiVirusProduct",
                                       L"root\\SecurityCenter2 AntiSpywareProduct"}));

  // With no WMI products at all, the Windows Firewall line is still added. The mask 1 now misses
  // both current profiles 2 and 4, so the line prints off.
  center_.classes.clear();
  center_.enabledProfiles = 1;
  EXPECT_EQ(SecurityCenterReport(),
            "Firewalls:\r\nWindows Firewall,,off,up_to_date\r\n"
            "Antiviruses:\r\n\r\nAntispywares:\r\n\r\n");
}

TEST_F(SecurityCenterReportTest, OlderSystemsChooseTheirSources) {
  struct Case {
    const char* label;
    std::shared_ptr<const osv::os_version_private> record;
    std::vector<std::wstring> asked;
  };
  // Windows 8.1 and Windows 10 build 10586 read all three lists, antispyware included. XP reads
  // the older namespace and never asks for antispyware.
  const Case cases[] = {
      {"Windows 8.1: all three lists", windows(6, 3, 9600), {L"list 1", L"list 4", L"list 8"}},
      {"Windows 10 build 10586: all three lists",
       windows(10, 0, 10586),
       {L"list 1", L"list 4", L"list 8"}},
      {"Windows XP: the old namespace, no antispyware",
       windows(5, 1, 2600, 3),
       {L"root\\SecurityCenter FirewallProduct", L"root\\SecurityCenter AntiVirusProduct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    osv::set_record_ForTesting(c.record);
    // The same center serves every case, so asked is cleared before each run to compare only that
    // run's requests.
    center_.asked.clear();
    // The report text is ignored here; only the sources asked are compared.
    SecurityCenterReport();
    EXPECT_EQ(center_.asked, c.asked);
  }
}

// Vista before SP1 reads the older Security Center properties.
TEST_F(SecurityCenterReportTest, VistaWithoutServicePackReadsTheOlderProperties) {
  // Vista at build 6000 with no service pack.
  osv::set_record_ForTesting(windows(6, 0, 6000, 0));
  wmi_object firewall;
  // These objects carry the older properties and no productState. The expected output shows:
  // enabled true prints on, onAccessScanningEnabled false prints off, productUptoDate as the text
  // "1" or the int 1 reads as true, and a null_string name prints as an empty field.
  firewall.set(L"displayName", wmi_value::of(std::wstring(L"fw")))
      .set(L"enabled", wmi_value::of(true));
  wmi_object antivirus;
  antivirus.set(L"displayName", wmi_value::of(std::wstring(L"av")))
      .set(L"onAccessScanningEnabled", wmi_value::of(false))
      .set(L"productUptoDate", wmi_value::of(std::wstring(L"1")));
  wmi_object antispyware;
  antispyware.set(L"displayName", wmi_value{wmi_value::kind::null_string})
      .set(L"productEnabled", wmi_value::of(1))
      .set(L"productUptoDate", wmi_value::of(false));
  center_.classes = {{L"FirewallProduct", {firewall}},
                     {L"AntiVirusProduct", {antivirus}},
                     {L"AntiSpywareProduct", {antispyware}}};
  // The Windows Firewall line prints off because profiles is still 0, so no profile is current.
  EXPECT_EQ(SecurityCenterReport(),
            "Firewalls:\r\nfw,,on,up_to_date\r\nWindows Firewall,,off,up_to_date\r\n"
            "Antiviruses:\r\nav,,off,up_to_date\r\n"
            "Antispywares:\r\n,,on,out_of_date\r\n");
}

TEST(WmiPropertyTest, ValuesOfEveryTypeReadAsTextAndNumbers) {
  // kType and kRange are the error codes these cases expect for an unsupported type and for an
  // out-of-range number.
  constexpr int kMissing = platform::WBEM_E_NOT_FOUND;
  constexpr int kType = static_cast<int>(0x80020005);
  constexpr int kRange = static_cast<int>(0x8002000A);
  struct Case {
    const char* label;
    wmi_value value;
    std::wstring text;  // empty with textError
    int textError;      // 0: none
    std::int32_t number;
    int numberError;
    const char* numberMessage;
  };
  using K = wmi_value::kind;
  // Numbers are parsed from text like std::stol: leading blanks and a sign are allowed and
  // trailing text is dropped, so " \t-12ab" gives -12. 2147483648 is one past INT32_MAX and fails
  // with a range error. A boolean reads as the number 1 but not as text. A null_string reads as
  // empty text and as 0.
  const Case cases[] = {
      {"int32", wmi_value::of(-5), L"-5", 0, -5, 0, ""},
      {"decimal text", wmi_value::of(std::wstring(L"4096")), L"4096", 0, 4096, 0, ""},
      {"blanks, sign and trailing text", wmi_value::of(std::wstring(L" \t-12ab")), L" \t-12ab", 0,
       -12, 0, ""},
      {"smallest 32-bit value", wmi_value::of(std::wstring(L"-2147483648")), L"-2147483648", 0,
       INT32_MIN, 0, ""},
      {"no digits", wmi_value::of(std::wstring(L"on")), L"on", 0, 0, win::E_INVALIDARG,
       "invalid stol argument"},
      {"empty text", wmi_value::of(std::wstring()), L"", 0, 0, win::E_INVALIDARG,
       "invalid stol argument"},
      {"a sign alone", wmi_value::of(std::wstring(L"-")), L"-", 0, 0, win::E_INVALIDARG,
       "invalid stol argument"},
      {"beyond 32 bits", wmi_value::of(std::wstring(L"2147483648")), L"2147483648", 0, 0, kRange,
       "stol argument out of range"},
      {"far beyond 64 bits", wmi_value::of(std::wstring(L"123456789012345678901234567890")),
       L"123456789012345678901234567890", 0, 0, kRange, "stol argument out of range"},
      {"null string", wmi_value{K::null_string}, L"", 0, 0, 0, ""},
      {"boolean", wmi_value::of(true), L"", kType, 1, 0, ""},
      {"null", wmi_value{K::null}, L"", kType, 0, kType, "get_value_int unsupported type of prop"},
      {"other type", wmi_value{K::other}, L"", kType, 0, kType,
       "get_value_int unsupported type of prop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wmi_object object;
    object.set(L"p", c.value);
    // The text read uses "P" for the property set as "p", which shows that lookup ignores case.
    if (c.textError == 0)
      EXPECT_EQ(GetWmiString(object, L"P"), c.text);
    else
      testing::ExpectError([&] { GetWmiString(object, L"p"); }, c.textError,
                           "get_value_str unsupported type of prop");
    if (c.numberError == 0)
      EXPECT_EQ(GetWmiInt(object, L"p"), c.number);
    else
      testing::ExpectError([&] { GetWmiInt(object, L"p"); }, c.numberError, c.numberMessage);
  }
  // A missing property fails with kMissing, and the message names the property.
  testing::ExpectError([] { GetWmiInt(wmi_object(), L"productState"); }, kMissing,
                       "wsc obj.Get productState");
  testing::ExpectError([] { GetWmiString(wmi_object(), L"displayName"); }, kMissing,
                       "wsc obj.Get displayName");
}

// A property of the wrong type from WMI fails the section, not the job.
TEST_F(SecurityCenterReportTest, AnUnreadableWmiPropertyFailsOnlyItsSection) {
  // No OS record is set, so antispyware comes from WMI. Its productState is of the other kind,
  // which GetWmiInt cannot read.
  wmi_object bad = wmiProduct(L"bad", 0);
  bad.set(L"productState", wmi_value{wmi_value::kind::other});
  center_.classes[L"AntiSpywareProduct"] = {bad};
  center_.lists[wsc_provider::antivirus] = {{L"av", L"", 1, 1}};
  testing::EngineLog log;
  // The antivirus section still prints, with state 1 shown as off, while the antispyware section
  // is left with just its header.
  EXPECT_EQ(SecurityCenterReport(),
            "Firewalls:\r\n\r\nAntiviruses:\r\nav,,off,up_to_date\r\nAntispywares:\r\n");
  EXPECT_TRUE(log.has("[error", "get_value_int unsupported type of prop"));
}

// The job stores the file like the other reports, and through the Linux
// stand-in: ufw on, nftables off, ClamAV on with an old database.
TEST(SecurityCenterJobTest, TheJobStoresTheStandInsReportAndLeavesNoTemporaryFile) {
  testing::TempFolder system;
  // Host paths are prefixed with the temporary folder, so linux_security_center reads ufw.conf,
  // clamd and the database below it.
  const platform::scoped_host_paths prefix(
      platform::current_host_paths()->with_folder_prefix(system.native()));
  system.write("etc/ufw/ufw.conf", "ENABLED=yes\n");
  system.write("usr/sbin/clamd", "");
  // The build time 1000000 is the header's last field, padded with spaces to 512 bytes.
  std::string header = "ClamAV-VDB:date:1:2:3:md5:dsig:builder:1000000";
  header.resize(512, ' ');
  system.write("var/lib/clamav/daily.cvd", header);
  const std::map<std::wstring, platform::unit_state> units = {
      {L"ufw.service", platform::unit_state::active},
      {L"nftables.service", platform::unit_state::inactive},
      {L"clamav-daemon.service", platform::unit_state::active}};
  platform::linux_security_center center(
      [&](std::wstring_view unit) {
        auto it = units.find(std::wstring(unit));
        return it == units.end() ? platform::unit_state::absent : it->second;
      },
      [] { return std::time_t{1000000} + platform::clamav_database_max_age + 1; });
  // This is a plain TEST, so it installs the center itself and removes it after the job runs.
  platform::set_security_center_ForTesting(&center);

  testing::HealthPackage package;
  RunCustomJob(package.run().run(),
               XmlNode::parseString(L"<item action=\"custom\" job=\"securityCenter\"/>"), nullptr);
  platform::set_security_center_ForTesting(nullptr);
  EXPECT_EQ(package.closeAndRead(),
            (testing::PackageEntries{{"health/securitycenter.txt",
                                      "Firewalls:\r\nufw,,on,up_to_date\r\n"
                                      "nftables,,off,up_to_date\r\n"
                                      "Antiviruses:\r\nClamAV,,on,out_of_date\r\n"
                                      "Antispywares:\r\n\r\n"}}));
  // Nothing may remain in the work area once the entry has been stored in the package.
  EXPECT_TRUE(package.workContent().empty());
}

TEST_F(SecurityCenterReportTest, AFailedSectionStillLeavesTheFileAndAFailedStoreIsLogged) {
  // State 4 fails the firewall section, yet the file is still written, with that section reduced
  // to its header.
  center_.lists[wsc_provider::firewall] = {{L"x", L"", 4, 1}};
  {
    testing::HealthPackage package;
    CollectSecurityCenter();
    EXPECT_EQ(package.entry(package.closeAndRead(), "health/securitycenter.txt"),
              "Firewalls:\r\nAntiviruses:\r\n\r\nAntispywares:\r\n\r\n");
  }
  testing::EngineLog log;
  {
    // A run rooted at a folder that does not exist makes the store fail. CollectSecurityCenter is
    // expected to log the failure rather than throw.
    const testing::TestRun nowhere(L"/nonexistent/folder");
    CollectSecurityCenter();
  }
  EXPECT_TRUE(log.has("[error", "Failed to store securitycenter.txt"));
}

}  // namespace
}  // namespace vrl::support_fwk
