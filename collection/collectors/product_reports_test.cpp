/*
 * Tests the product reports against real loopback sockets, a test installation of the product
 * (registry key and setup.ini), a scripted security center and a test run with an open package.
 * The statistics tests read the profile file back value by value through value(). The job tests
 * close the archives before reading the package entries, so that what the jobs added is flushed to
 * the zip first.
 */
#include "collection/collectors/product_reports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/collectors/security_center.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/package_entries.h"
#include "collection/testing/plan_fixture.h"
#include "collection/testing/test_run.h"
#include "core/exceptions.h"
#include "core/testing/temp_folder.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "testing/installed_product.h"

namespace vrl::support_fwk {
namespace {

namespace fs = std::filesystem;

// A loopback TCP socket bound to a free port; listening or not.
class LoopbackPort {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, then reads the chosen port back
  // with getsockname.
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // A bound socket that does not listen keeps the port taken and refusing.
    if (listening) {
      // A backlog of 4 lets the kernel complete the probe's handshake without anyone calling
      // accept.
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~LoopbackPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Returns nullopt when the section or key is absent, which tells a missing key apart from an empty
// value.
std::optional<std::wstring> value(const std::wstring& file, const wchar_t* section,
                                  const std::wstring& key) {
  return platform::read_profile_value(section, key, file);
}

TEST(CheckLocalPorts, ClosedPortsAreRefusedWithTheirCodeAndAListeningOneAnswers) {
  testing::TempFolder folder;
  const std::wstring file = folder.write("stats.txt", "");
  // Three bound sockets that do not listen give three distinct refusing ports, each expected to
  // record 10061 under its own connect key.
  const LoopbackPort closed[] = {LoopbackPort(false), LoopbackPort(false), LoopbackPort(false)};
  const LoopbackPort open(true);
  for (const LoopbackPort& port : closed) {
    EXPECT_FALSE(CheckLocalPorts(file, port.port()));
    EXPECT_EQ(value(file, L"Errors", L"connect-" + std::to_wstring(port.port())), L"10061");
  }
  EXPECT_TRUE(CheckLocalPorts(file, open.port()));
  // A successful probe writes no connect error for its port.
  EXPECT_EQ(value(file, L"Errors", L"connect-" + std::to_wstring(open.port())), std::nullopt);
}

class StatisticsFileTest : public ::testing::Test {
 protected:
  StatisticsFileTest() : product_(testing::product_variant::installer) {
    // "left over" content shows that WriteProductRegistryInfo starts from an empty file.
    file_ = folder_.write("stats.txt", "left over");
  }

  void setVersion(const std::wstring& version, std::uint32_t setupVersion) {
    // Values go into the 32-bit registry view, the same view that readRegistryVersion opens.
    product_.set_string(win::HKEY_LOCAL_MACHINE, product_.product_key(), L"Version", version,
                        win::KEY_WOW64_32KEY);
    product_.set_dword(win::HKEY_LOCAL_MACHINE, product_.product_key(), L"SetupVersion",
                       setupVersion, win::KEY_WOW64_32KEY);
  }

  testing::InstalledProduct product_;
  testing::TempFolder folder_;
  std::wstring file_;
};

TEST_F(StatisticsFileTest, WritesTheProductsVersionIdentityAndPorts) {
  setVersion(L"23.4.8012", 7);
  EXPECT_EQ(WriteProductRegistryInfo(file_), 0u);
  // "23.4.8012" and setup version 7 join to "23.4.8012.7", well under the 19-character cut.
  EXPECT_EQ(value(file_, L"Main", L"Version"), L"23.4.8012.7");
  // GUID and edition are the installed product's setup values, read through SetupInfo.
  EXPECT_EQ(value(file_, L"Main", L"GUID"), L"4a1c6e0b-2f3d-4e5a-9b8c-7d6e5f4a3b2c");
  EXPECT_EQ(value(file_, L"Main", L"Edition"), L"1");
  EXPECT_EQ(value(file_, L"Errors", L"RegistryBase"), std::nullopt);
  EXPECT_EQ(value(file_, L"Errors", L"Version"), std::nullopt);
  // Whatever this machine has on the product's ports: each is "1", or "0"
  // with the connect step's code.
  for (const std::uint16_t port : kProductServicePorts) {
    const auto open = value(file_, L"Ports", L"Port-" + std::to_wstring(port));
    // The ports are real and machine-dependent, so only the pairing is checked: a "0" always has a
    // connect error, a "1" never does.
    ASSERT_TRUE(open == L"1" || open == L"0") << port;
    EXPECT_EQ(value(file_, L"Errors", L"connect-" + std::to_wstring(port)).has_value(),
              open == L"0");
  }
}

TEST_F(StatisticsFileTest, MissingValuesBecomeErrorsAndEmptyParts) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::pair<std::wstring, std::wstring>> errors;
    std::wstring version;
  };
  // The cases run in order on one fixture, each changing the registry as the previous case left
  // it; the file is emptied on every call.
  const Case cases[] = {
      {"no product key",
       [&] {
         // With the key deleted, opening fails with code 2, and both version parts keep their
         // defaults, giving ".0".
         product_.delete_key(win::HKEY_LOCAL_MACHINE, product_.product_key(), win::KEY_WOW64_32KEY);
       },
       {{L"RegistryBase", L"2"}},
       L".0"},
      {"no values",
       [&] {
         // The key exists again but holds no values, so each value read records code 2 under its
         // own name.
         product_.create_key(win::HKEY_LOCAL_MACHINE, product_.product_key(), false,
                             win::KEY_WOW64_32KEY);
       },
       {{L"Version", L"2"}, {L"SetupVersion", L"2"}},
       L".0"},
      {"a version number of the wrong type",
       [&] {
         setVersion(L"1.2", 3);
         // SetupVersion is overwritten as a string, so the type check gives 1629 and the setup
         // version stays 0: "1.2" + ".0".
         product_.set_string(win::HKEY_LOCAL_MACHINE, product_.product_key(), L"SetupVersion", L"3",
                             win::KEY_WOW64_32KEY);
       },
       {{L"SetupVersion", L"1629"}},
       L"1.2.0"},
      {"a version cut to 19 characters",
       [&] { setVersion(L"23.4.8012.123456", 4294967295u); },
       {},
       L"23.4.8012.123456.42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(WriteProductRegistryInfo(file_), 0u);
    for (const auto& [key, code] : c.errors) EXPECT_EQ(value(file_, L"Errors", key), code) << key;
    EXPECT_EQ(value(file_, L"Main", L"Version"), c.version);
  }
}

TEST_F(StatisticsFileTest, AnUnknownEditionIsWrittenAsAllOnes) {
  std::string ini = testing::InstalledProduct::usable_setup_ini();
  // Removes the 11-character "Edition=1\r\n" line from the setup.ini text.
  ini.erase(ini.find("Edition=1\r\n"), 11);
  product_.write_file(product_.setup_ini(), ini);
  // The backup copy in the registry gets the same text, and the caches are reset below, so
  // SetupInfo cannot pick up the old edition.
  product_.set_binary(win::HKEY_LOCAL_MACHINE, product_.product_key(), L"SetupIniBackup", ini);
  testing::InstalledProduct::reset_caches();
  EXPECT_EQ(WriteProductRegistryInfo(file_), 0u);
  // The edition falls back to -1, which the unsigned cast writes as 4294967295.
  EXPECT_EQ(value(file_, L"Main", L"Edition"), L"4294967295");
}

// A security-center source that answers the namespaces it is given.
class FakeSecurityCenter : public platform::security_center {
 public:
  std::map<std::wstring, std::map<std::wstring, std::vector<platform::wmi_object>>> spaces;

  std::vector<platform::wsc_product> products(platform::wsc_provider) const override { return {}; }
  // An unknown namespace or class throws the matching WBEM error, which exercises the skip path in
  // WriteSecurityCenterProducts.
  std::vector<platform::wmi_object> instances(std::wstring_view name_space,
                                              std::wstring_view class_name) const override {
    const auto space = spaces.find(std::wstring(name_space));
    if (space == spaces.end())
      throw exceptions::error(platform::WBEM_E_INVALID_NAMESPACE, "wbem_locator->ConnectServer");
    const auto objects = space->second.find(std::wstring(class_name));
    if (objects == space->second.end())
      throw exceptions::error(platform::WBEM_E_INVALID_CLASS, "wbem_service->CreateInstanceEnum");
    return objects->second;
  }
  std::uint32_t firewall_profile_types() const override { return 2; }
  bool firewall_enabled(std::uint32_t) const override { return true; }
};

platform::wmi_object product(const std::wstring& name, const std::wstring& version,
                             const std::wstring& company) {
  platform::wmi_object object;
  object.set(L"displayName", platform::wmi_value::of(name));
  object.set(L"versionNumber", platform::wmi_value::of(version));
  object.set(L"companyName", platform::wmi_value::of(company));
  // Every object names an executable; ReadFileVersionStrings finds no version resource in it, so
  // an empty company stays empty.
  object.set(L"pathToSignedProductExe", platform::wmi_value::of(std::wstring(L"/usr/bin/true")));
  return object;
}

TEST(SecurityCenterProducts, ListsWhatEachNamespaceAnswersSkippingTheVendorsAndDefender) {
  const std::wstring kOld = L"\\\\.\\root\\SecurityCenter";
  const std::wstring kNew = L"\\\\.\\root\\SecurityCenter2";
  struct Case {
    const char* what;
    bool oldNamespace;  // answers "root\SecurityCenter" too
    std::map<std::wstring, std::wstring> sections;
    std::wstring av, as, fw;
  };
  const Case cases[] = {
      {"the stand-in's one namespace",
       false,
       {{L"AV-1", L"ClamAV|1.0.3|"}, {L"FW-1", L"ufw|0.36|"}},
       L"1",
       L"0",
       L"1"},
      {"a product in both namespaces is listed twice",
       true,
       {{L"AV-1", L"ClamAV|1.0.3|"},
        {L"AV-2", L"ClamAV|1.0.3|"},
        {L"FW-1", L"ufw|0.36|"},
        {L"FW-2", L"ufw|0.36|"}},
       L"2",
       L"0",
       L"2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSecurityCenter source;
    auto& current = source.spaces[kNew];
    // Of these four, only ClamAV is listed: "Vorel" and "WINDOWS DEFENDER" match the prefixes in
    // any case, and the last has no name.
    current[L"AntiVirusProduct"] = {
        product(L"ClamAV", L"1.0.3", L""), product(L"Vorel Antivirus", L"23.4", L"Vorel Software"),
        product(L"WINDOWS DEFENDER", L"4.18", L"Microsoft"), product(L"", L"1", L"Nobody")};
    current[L"FirewallProduct"] = {product(L"ufw", L"0.36", L"")};
    // No antispyware class: skipped like an unreachable namespace.
    if (c.oldNamespace) source.spaces[kOld] = current;

    testing::TempFolder folder;
    const std::wstring file = folder.write("stats.txt", "");
    WriteSecurityCenterProducts(file, source);
    // Sections beyond the expected ones are probed too, so an extra or misnumbered section fails
    // the test.
    for (const wchar_t* section : {L"AV-1", L"AV-2", L"AV-3", L"AS-1", L"FW-1", L"FW-2", L"FW-3"}) {
      const auto expected = c.sections.find(section);
      const auto name = value(file, section, L"Product");
      if (expected == c.sections.end()) {
        EXPECT_EQ(name, std::nullopt) << unicode::wide_to_utf8(section);
        continue;
      }
      // Missing values show as "-" and empty ones as nothing, so "ClamAV|1.0.3|" asserts a company
      // that is present but empty.
      EXPECT_EQ(name.value_or(L"-") + L"|" + value(file, section, L"Version").value_or(L"-") +
                    L"|" + value(file, section, L"Company").value_or(L"-"),
                expected->second)
          << unicode::wide_to_utf8(section);
    }
    EXPECT_EQ(value(file, L"Main", L"AV"), c.av);
    EXPECT_EQ(value(file, L"Main", L"AS"), c.as);
    EXPECT_EQ(value(file, L"Main", L"FW"), c.fw);
  }
}

TEST(Microupdates, EachEntryIsALineWithItsTimeWhereItHasOne) {
  struct Case {
    std::wstring entry;
    std::string line;
  };
  const Case cases[] = {
      {L"engine=1700000000", "engine=1700000000 : 11/14/23 22:13:20"},
      {L"epoch=0", "epoch=0 : 01/01/70 00:00:00"},
      {L"plain entry", "plain entry"},
      {L"nan=12ab", "nan=12ab"},
      {L"empty=", "empty="},
      {L"negative=-5", "negative=-5"},
      {L"two=1=2", "two=1=2"},
      {L"huge=99999999999999999999999", "huge=99999999999999999999999"},
      // The last second a FILETIME holds, and the one after it.
      {L"last=910692730085", "last=910692730085 : 09/14/28 02:48:05"},
      {L"beyond=910692730086", "beyond=910692730086"},
      {L"\u00fcber=0",
       "\xC3\xBC"
       "ber=0 : 01/01/70 00:00:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MicroupdatesText({c.entry}), c.line + "\r\n") << unicode::wide_to_utf8(c.entry);
  // Several entries each get their own CR LF line, in order.
  EXPECT_EQ(MicroupdatesText({L"a", L"b=0"}), "a\r\nb=0 : 01/01/70 00:00:00\r\n");
  EXPECT_EQ(MicroupdatesText({}), "");
}

// The installed product and an open package in a run of the test's own,
// read back after.
class ProductJobsTest : public ::testing::Test {
 protected:
  ProductJobsTest() : product_(testing::product_variant::installer) {
    // Archive names are forgotten first so that names from earlier tests do not affect this run's
    // package.
    ForgetArchiveNamesForTesting();
    run_.emplace(folder_.mkdir("work"));
    run_->OpenPackage(folder_.path("package.zip"));
  }
  ~ProductJobsTest() override { CloseAllArchives(); }

  testing::PackageEntries closeAndRead() {
    // The archives must be closed before reading, so that the package file on disk is complete.
    CloseAllArchives();
    return testing::read_package_entries(folder_.native("package.zip"),
                                         folder_.native("entries.txt"));
  }

  void setMicroupdates(win::DWORD type, const std::wstring& entries) {
    win::HKEY key{};
    ASSERT_EQ(win::reg_create_key(win::HKEY_LOCAL_MACHINE, product_.product_key(), 0,
                                  win::KEY_ALL_ACCESS, &key),
              0);
    // The value is stored as raw UTF-16LE bytes with the given type, which lets a test give it the
    // wrong type.
    const std::string bytes = unicode::wide_to_utf16le(entries);
    ASSERT_EQ(win::reg_set_value(key, L"MicroUpdates", type, bytes.data(),
                                 static_cast<win::DWORD>(bytes.size())),
              0);
    win::reg_close_key(key);
  }

  testing::InstalledProduct product_;
  testing::TempFolder folder_;
  std::optional<testing::TestRun> run_;
};

TEST_F(ProductJobsTest, MicroupdatesOfTheProductKeyGoIntoThePackage) {
  // The length of 16 keeps the embedded NULs: two entries, each with its terminator, and the final
  // empty terminator.
  setMicroupdates(win::REG_MULTI_SZ, std::wstring(L"engine=0\0rules\0\0", 16));
  GetVorelMicroupdates();
  EXPECT_EQ(closeAndRead(),
            (testing::PackageEntries{
                {"av-microupdates.txt", "engine=0 : 01/01/70 00:00:00\r\nrules\r\n"}}));
  // The work folder stays empty, so the text went into the package only.
  EXPECT_TRUE(fs::is_empty(folder_.native("work")));
}

TEST_F(ProductJobsTest, MicroupdatesOfAnotherTypeOrNoneAddNothing) {
  GetVorelMicroupdates();  // no value
  // A REG_SZ value makes the multi-string read fail, so the job adds nothing, just as when there
  // is no value at all.
  setMicroupdates(win::REG_SZ, std::wstring(L"engine=0\0", 9));
  GetVorelMicroupdates();
  EXPECT_TRUE(closeAndRead().empty());
}

TEST_F(ProductJobsTest, ProductInfoNamesTheEditionOrCallsItInvalid) {
  struct Case {
    const char* edition;  // the setup.ini line; empty: none
    std::wstring text;
  };
  const Case cases[] = {{"Edition=1\r\n", L"Vorel Basic"}, {"", L"Invalid"}};
  for (const Case& c : cases) {
    std::string ini = testing::InstalledProduct::usable_setup_ini();
    // An empty replacement removes the Edition line, which leaves the edition at -1.
    ini.replace(ini.find("Edition=1\r\n"), 11, c.edition);
    product_.write_file(product_.setup_ini(), ini);
    product_.set_binary(win::HKEY_LOCAL_MACHINE, product_.product_key(), L"SetupIniBackup", ini);
    // Cleared caches make CollectProductInfo load the rewritten setup data.
    testing::InstalledProduct::reset_caches();
    cFolder parent;
    EXPECT_EQ(CollectProductInfo(&parent), 0u);
    EXPECT_EQ(parent.Status(), 0);
    ASSERT_EQ(parent.Children().size(), 1u);
    const cNode& folder = *parent.Children()[0];
    EXPECT_EQ(folder.ShortDesc(), L"Vorel info");
    ASSERT_EQ(folder.Children().size(), 1u);
    // The tree's text form is searched for the leaf's short description and data, rather than its
    // node fields being walked.
    const std::wstring tree = testing::tree_text(folder);
    EXPECT_NE(tree.find(L"SHORTDESC=\"Edition\""), std::wstring::npos);
    EXPECT_NE(tree.find(L"DATA=\"" + c.text + L"\""), std::wstring::npos)
        << unicode::wide_to_utf8(tree);
  }
}

}  // namespace
}  // namespace vrl::support_fwk
