// Test helper: runs a callable and checks that it throws
// vrl::exceptions::error with the given code and message (an empty message:
// none at all).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/exceptions.h"

namespace vrl::testing {

template <typename F>
void ExpectError(F&& f, int code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception; expected code " << code << " \"" << message << "\"";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    if (message.empty())
      EXPECT_FALSE(e.has_message()) << e.what();
    else
      EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace vrl::testing
