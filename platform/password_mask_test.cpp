#include "platform/password_mask.h"

#include <gtest/gtest.h>

namespace vrl::platform {
namespace {

// Settings are written by hand, in any shape: the password goes however
// the value is malformed, and everything else of it stays to be read.
TEST(ValueWithoutPassword, HidesThePasswordOfASettingInAnyShape) {
  const std::pair<const char*, const char*> cases[] = {
      {"ann:S3cret@host.test:8443", "ann:***@host.test:8443"},
      {"https://ann:S3cret@host.test:8443/V1", "https://ann:***@host.test:8443/V1"},
      {"ann:S3cret@[fd00::1]:8443", "ann:***@[fd00::1]:8443"},
      {"ann:S3cret#1@host.test", "ann:***@host.test"},
      {"ann:S3c@ret@host.test", "ann:***@host.test"},
      {"ann:S3c/ret@host.test:1/V1", "ann:***@host.test:1/V1"},
      {"https://ann:S3c/ret?x@host.test", "https://ann:***@host.test"},
      {"ann:S3cret@", "ann:***@"},
      {"https://ann:S3cret@/V1", "https://ann:***@/V1"},
      // Without a password.
      {"ann:@host.test", "ann:@host.test"},
      {"ann@host.test", "ann@host.test"},
      {"host.test:8443", "host.test:8443"},
      {"[fd00::1]:8443", "[fd00::1]:8443"},
      {"https://host.test:8443/V1", "https://host.test:8443/V1"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(value_without_password(value), shown) << value;
}

}  // namespace
}  // namespace vrl::platform
