#include "app/email_address.h"

#include <gtest/gtest.h>

#include <string>

namespace vrl {
namespace {

TEST(IsValidEmail, AcceptsTheWizardsLanguageExactly) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"user@example.com", true},
      {"first.last@example.co.uk", true},
      {"a_b-c+d@x-y.org", true},
      {"USER@EXAMPLE.COM", true},
      {"a@b.c.com", true},  // one single-letter segment before the ending
      {"a@bc.d.com", true},
      {"a@b.|.com", true},  // '|' sits inside the letter class as written
      {"a@b.info", true},
      {"a@b.x1.com", true},    // a letter then digits fits the middle segments
      {"a@b.cd.ef.gh", true},  // endings of two to four letters repeat
      {"", false},
      {"user", false},
      {"@example.com", false},
      {"user@", false},
      {"user@example", false},        // no ending
      {"user@example.c", false},      // ending too short
      {"user@example.comma", false},  // ending too long
      {"user@example.c0m", false},    // digit in the ending
      {".user@example.com", false},
      {"user.@example.com", false},
      {"us..er@example.com", false},
      {"us+-er@example.com", false},
      {"us er@example.com", false},
      {"user@@example.com", false},
      {"a@b@example.com", false},
      {"user@.example.com", false},
      {"user@example..com", false},
      {"user@example.com.", false},
      {"user@-.com", true},       // the label class takes '-' anywhere
      {"user@a.b.c.com", false},  // two single letters in a row
      {"user@ex_ample.com", false},
      {"us\xc3\xa9r@example.com", false},  // UTF-8 letters are outside the classes
      {"user@example.com\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidEmail(c.text), c.valid) << c.text;
}

// Inputs that made the backtracking match take seconds or longer; they must
// come back at once with the same answer.
TEST(IsValidEmail, HostileInputIsDecidedInOneScan) {
  std::string dotted = "x@";
  for (int i = 0; i < 16; ++i) dotted += "aaa.b";
  dotted += "!";

  std::string long_valid(100000, 'a');
  long_valid += "@";
  for (int i = 0; i < 20000; ++i) long_valid += "a-";
  long_valid += "a.com";

  std::string long_local;
  for (int i = 0; i < 50000; ++i) long_local += "a.";
  long_local += "@x.com";

  struct Case {
    const char* name;
    const std::string& text;
    bool valid;
  };
  const Case cases[] = {
      {"dotted domain ending in a stray byte", dotted, false},
      {"long address", long_valid, true},
      {"long local part ending in a separator", long_local, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidEmail(c.text), c.valid) << c.name;
}

}  // namespace
}  // namespace vrl
