/*
 * Tests the port check against loopback sockets it opens itself, and the statistics file against a
 * fixture product's registry values and setup data. Every WriteProductRegistryInfo call rewrites
 * the same file, which starts with leftover text, so each check sees only what that call wrote.
 * Values are read back through the profile reader, with absent keys as nullopt.
 */
#include "collection/product_reports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/temp_folder.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "platform/win32.h"
#include "testing/installed_product.h"

namespace vrl::support_fwk {
namespace {

// A loopback TCP socket bound to a free port; listening or not.
class LoopbackPort {
 public:
  // The address has port 0, so bind takes a free loopback port and getsockname reads back which
  // one it was.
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
    if (listening) EXPECT_EQ(::listen(fd_, 4), 0);
  }
  // The port is freed only when the object goes, so no other socket can take it during the test.
  ~LoopbackPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::optional<std::wstring> value(const std::wstring& file, const wchar_t* section,
                                  const std::wstring& key) {
  return platform::read_profile_value(section, key, file);
}

TEST(CheckLocalPorts, ClosedPortsAreRefusedWithTheirCodeAndAListeningOneAnswers) {
  testing::TempFolder folder;
  const std::wstring file = folder.write("stats.txt", "");
  // Three refusing ports show that each failure gets its own "connect-<port>" key, all with 10061.
  const LoopbackPort closed[] = {LoopbackPort(false), LoopbackPort(false), LoopbackPort(false)};
  const LoopbackPort open(true);
  for (const LoopbackPort& port : closed) {
    EXPECT_FALSE(CheckLocalPorts(file, port.port()));
    EXPECT_EQ(value(file, L"Errors", L"connect-" + std::to_wstring(port.port())), L"10061");
  }
  EXPECT_TRUE(CheckLocalPorts(file, open.port()));
  EXPECT_EQ(value(file, L"Errors", L"connect-" + std::to_wstring(open.port())), std::nullopt);
}

class StatisticsFileTest : public ::testing::Test {
 protected:
  // The installer variant supplies the product key and the setup data that the report reads.
  StatisticsFileTest() : product_(testing::product_variant::installer) {
    // The leftover text shows that the report empties the file before writing.
    file_ = folder_.write("stats.txt", "left over");
  }

  void setVersion(const std::wstring& version, std::uint32_t setupVersion) {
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
  EXPECT_EQ(value(file_, L"Main", L"Version"), L"23.4.8012.7");
  EXPECT_EQ(value(file_, L"Main", L"GUID"), L"4a1c6e0b-2f3d-4e5a-9b8c-7d6e5f4a3b2c");
  EXPECT_EQ(value(file_, L"Main", L"Edition"), L"1");
  EXPECT_EQ(value(file_, L"Errors", L"RegistryBase"), std::nullopt);
  EXPECT_EQ(value(file_, L"Errors", L"Version"), std::nullopt);
  // Whatever this machine has on the product's ports: each is "1", or "0"
  // with the connect step's code.
  for (const std::uint16_t port : kProductServicePorts) {
    const auto open = value(file_, L"Ports", L"Port-" + std::to_wstring(port));
    // The answer depends on what listens on this machine, so either is accepted as long as it
    // agrees with the error entry.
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
  // The cases run in order on one fixture, so each arrange builds on what the case before left:
  // the deleted key is created again, empty.
  const Case cases[] = {
      {"no product key",
       [&] {
         // Without the key only the open fails, with code 2; the version is ".0" from empty text
         // and 0.
         product_.delete_key(win::HKEY_LOCAL_MACHINE, product_.product_key(), win::KEY_WOW64_32KEY);
       },
       {{L"RegistryBase", L"2"}},
       L".0"},
      {"no values",
       [&] {
         // An empty key lets the open succeed, but both value reads fail with 2, which again gives
         // ".0".
         product_.create_key(win::HKEY_LOCAL_MACHINE, product_.product_key(), false,
                             win::KEY_WOW64_32KEY);
       },
       {{L"Version", L"2"}, {L"SetupVersion", L"2"}},
       L".0"},
      {"a version number of the wrong type",
       [&] {
         setVersion(L"1.2", 3);
         // Rewriting SetupVersion as text fails the type check with the mismatch code 1629, so the
         // number part falls back to 0: "1.2.0".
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
    // In the last case "23.4.8012.123456.4294967295" is cut to 19 characters, leaving
    // "23.4.8012.123456.42".
    EXPECT_EQ(value(file_, L"Main", L"Version"), c.version);
  }
}

TEST_F(StatisticsFileTest, AnUnknownEditionIsWrittenAsAllOnes) {
  std::string ini = testing::InstalledProduct::usable_setup_ini();
  // 11 is the length of "Edition=1\r\n", so exactly that line is removed.
  ini.erase(ini.find("Edition=1\r\n"), 11);
  product_.write_file(product_.setup_ini(), ini);
  // The registry backup copy is changed too, so neither copy the test writes still holds an
  // edition.
  product_.set_binary(win::HKEY_LOCAL_MACHINE, product_.product_key(), L"SetupIniBackup", ini);
  testing::InstalledProduct::reset_caches();
  EXPECT_EQ(WriteProductRegistryInfo(file_), 0u);
  // The edition is cast to a 32-bit unsigned number before formatting, so a value with all bits
  // set prints as 4294967295.
  EXPECT_EQ(value(file_, L"Main", L"Edition"), L"4294967295");
}

}  // namespace
}  // namespace vrl::support_fwk
