// The last update time from dpkg's log, in UTC for the test.
#include "collection/collectors/update_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "core/registry/registry.h"
#include "platform/testing/hardware_test_support.h"

namespace vrl::systools {
namespace {

// Pins TZ to UTC so mktime's local-time reading yields the fixed epoch values below; the former TZ
// is restored afterwards.
class UpdateTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset TZ leaves saved_ empty, so TearDown unsets TZ instead of setting it to an empty
    // value.
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(UpdateTime, ParsesDecimalFields) {
  const struct {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"2024-08-09 08:09:08", 1723190948},  // leading zeros are no octal
      {"2023-12-31  23:59:59", 1704067199},
      {"1970-01-01 00:00:00", 0},
      {"1969-12-31 23:59:59", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLastUpdateTime(c.text), c.seconds) << c.text;
  for (const char* bad : {"2024-01-15 10:23", "", "2024/01/15 10:23:45", "x"}) {
    EXPECT_THROW(ParseLastUpdateTime(bad), exceptions::error) << bad;
  }
}

TEST_F(UpdateTime, LastInstalledLineOfTheLogThenTheRotatedOne) {
  platform::testing::fake_root root;
  root.write("var/log/dpkg.log.1", "2024-01-01 10:00:00 status installed old:amd64 1\n");
  root.write("var/log/dpkg.log",
             "2024-02-01 09:08:00 status installed a:amd64 1\n"
             "2024-02-01 09:09:00 status half-configured b:amd64 2\n"
             "2024-02-01 09:08:00 startup packages configure\n");
  // The half-configured and startup lines lack the marker, so the installed line's 2024-02-01
  // 09:08:00 UTC counts: 1706778480.
  EXPECT_EQ(GetLastWindowsUpdateTime(root.path()), 1706778480);

  root.write("var/log/dpkg.log", "2024-02-01 09:09:00 status unpacked b:amd64 2\n");
  // The current log has no installed line, so the rotated log's 2024-01-01 10:00:00 UTC is used:
  // 1704103200.
  EXPECT_EQ(GetLastWindowsUpdateTime(root.path()), 1704103200);

  // With neither log holding the line, the error mirrors a missing registry key.
  root.remove("var/log/dpkg.log.1");
  try {
    GetLastWindowsUpdateTime(root.path());
    ADD_FAILURE();
  } catch (const registry::exceptions::key_not_exists& e) {
    EXPECT_EQ(e.code(), 2);
  }
  // The found line has only five time fields, so parsing throws instead of falling back to another
  // log.
  root.write("var/log/dpkg.log", "2024-02-01 09:09 status installed b:amd64 2\n");
  EXPECT_THROW(GetLastWindowsUpdateTime(root.path()), exceptions::error);
}

}  // namespace
}  // namespace vrl::systools
