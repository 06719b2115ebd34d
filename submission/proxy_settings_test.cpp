/*
 * Checks that ProxyType values format as their integer, in narrow and wide formatting, inside an
 * error's message and with width padding.
 */
#include "submission/proxy_settings.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"

namespace vrl::net {
namespace {

TEST(ProxyType, PrintsAsItsIntegerInWideAndNarrowFormats) {
  const exceptions::error e(1630, L"Unsupported proxy type '{}'.", ProxySettings::socks5);
  EXPECT_STREQ(e.what(), "Unsupported proxy type '4'.");
  EXPECT_EQ(e.code(), 1630);
  EXPECT_EQ(vrl::wformat(L"{:>3}", ProxySettings::https), L"  5");
  EXPECT_EQ(vrl::format("{}", ProxySettings::http), "2");
}

}  // namespace
}  // namespace vrl::net
