/*
 * Checks guid_to_string and mac_to_string against fixed texts, and checks that guid_less is a
 * strict order that agrees with a hand-written ascending list and with sorting.
 */
#include "netenv/id_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vrl::nevo {
namespace {

// Every field has distinct mixed digits, so a swapped or misformatted field would show up in the
// text.
constexpr win::GUID kCarrier = {
    0x9C7565A2, 0x47C2, 0x4869, {0xB3, 0x88, 0x8C, 0x7F, 0x9A, 0xD8, 0xE5, 0x77}};

TEST(IdText, GoldenTexts) {
  EXPECT_EQ(guid_to_string(win::GUID{}), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(guid_to_string(kCarrier), "{9C7565A2-47C2-4869-B388-8C7F9AD8E577}");
  // All-ones fields must print as plain FFs, with no sign and no extra width.
  EXPECT_EQ(guid_to_string({0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}}),
            "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");
  const std::uint8_t six[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(mac_to_string(ip::macaddr_lite(six, 6)), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(mac_to_string(ip::macaddr_lite()), "");
}

TEST(IdText, GuidLessOrdersFieldByFieldAsUnsigned) {
  // Ascending; each differs from the one before in one later field or an
  // unsigned high bit.
  const std::vector<win::GUID> ascending = {
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {0, 0, 0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {0, 0, 1, {}},
      {0, 0, 0x8000, {}},
      {0, 1, 0, {}},
      {0, 0x8000, 0, {}},
      {1, 0, 0, {}},
      {0x80000000, 0, 0, {}},
      {0xFFFFFFFF, 0, 0, {}},
  };
  // Checks irreflexivity and, for every pair i < j, that the order holds one way and not the
  // other.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_FALSE(guid_less(ascending[i], ascending[i])) << i;
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_TRUE(guid_less(ascending[i], ascending[j])) << i << " < " << j;
      EXPECT_FALSE(guid_less(ascending[j], ascending[i])) << j << " < " << i;
    }
  }
  // Sorting the reversed list with guid_less_t must reproduce the ascending list.
  std::vector<win::GUID> shuffled(ascending.rbegin(), ascending.rend());
  std::sort(shuffled.begin(), shuffled.end(), guid_less_t{});
  EXPECT_EQ(shuffled, ascending);
}

}  // namespace
}  // namespace vrl::nevo
