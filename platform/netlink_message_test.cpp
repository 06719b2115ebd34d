/*
 * Round-trips a built request through the readers, then feeds each walker hand-made bytes that cut
 * headers or undercount or overrun lengths, checking how many whole records come out and whether
 * malformed() is set. Also covers error_code's sign handling and the channel and country taken
 * from 802.11 elements.
 */
#include "platform/netlink_message.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace vrl::platform::netlink {
namespace {

using byte_vector = std::vector<std::uint8_t>;

// Little-endian hosts only, as the kernels we run on.
byte_vector attr(std::uint16_t type, const byte_vector& payload) {
  // Two length bytes then two type bytes, low byte first, followed by the payload padded to 4, as
  // message_builder::add lays them out.
  byte_vector out = {static_cast<std::uint8_t>(4 + payload.size()),
                     static_cast<std::uint8_t>((4 + payload.size()) >> 8),
                     static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)};
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(align(out.size()), 0);
  return out;
}

byte_vector cat(std::initializer_list<byte_vector> parts) {
  byte_vector out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NetlinkMessage, BuiltMessageReadsBackWithNestedAttributes) {
  ifinfomsg info{};
  info.ifi_index = 7;
  message_builder builder(RTM_NEWLINK, NLM_F_CREATE);
  // The name is passed with its NUL, 6 bytes, and string() stops there.
  builder.header(info).add(IFLA_IFNAME, "veth0", 6).add_value<std::uint32_t>(IFLA_MTU, 1500);
  const std::size_t nest = builder.begin_nested(IFLA_LINKINFO);
  builder.add(IFLA_INFO_KIND, "veth", 5);
  builder.end_nested(nest);
  const byte_vector data = builder.finish(42);
  // Every piece is padded when appended, so the total is a multiple of 4.
  ASSERT_EQ(data.size() % 4, 0u);

  message_reader messages(data);
  message m;
  ASSERT_TRUE(messages.next(m));
  EXPECT_EQ(m.type, RTM_NEWLINK);
  EXPECT_EQ(m.flags, NLM_F_CREATE);
  EXPECT_EQ(m.sequence, 42u);
  EXPECT_EQ(read_struct<ifinfomsg>(m.payload)->ifi_index, 7);
  bool malformed = true;
  const auto table = index_attributes(after_struct<ifinfomsg>(m.payload), IFLA_MAX, &malformed);
  EXPECT_FALSE(malformed);
  EXPECT_EQ(table[IFLA_IFNAME]->string(), "veth0");
  EXPECT_EQ(table[IFLA_MTU]->u32(), 1500u);
  EXPECT_FALSE(table[IFLA_MTU]->u16());  // the size must match exactly
  ASSERT_TRUE(table[IFLA_LINKINFO]);
  EXPECT_TRUE(table[IFLA_LINKINFO]->nested_flag);
  // The type read back has NLA_F_NESTED stripped, while nested_flag keeps it.
  EXPECT_EQ(table[IFLA_LINKINFO]->type, IFLA_LINKINFO);
  const auto inner = index_attributes(table[IFLA_LINKINFO]->payload, IFLA_INFO_MAX);
  EXPECT_EQ(inner[IFLA_INFO_KIND]->string(), "veth");
  EXPECT_FALSE(table[IFLA_ADDRESS]);
  EXPECT_FALSE(messages.next(m));
  EXPECT_FALSE(messages.malformed());
}

TEST(NetlinkMessage, AttributeWalkStopsAtEveryLengthThatDoesNotFit) {
  const byte_vector good = attr(1, {1, 2, 3, 4});
  struct Case {
    const char* name;
    byte_vector data;
    int whole;  // attributes read before the stop
    bool malformed;
  };
  // "length past the end" claims 12 bytes where 8 exist; "last one without padding" is a 5-byte
  // attribute that would need 8 once padded, yet it reads whole; "maximal length" claims 65535
  // bytes of a 4-byte buffer.
  const Case cases[] = {
      {"empty", {}, 0, false},
      {"header cut", {8, 0}, 0, true},
      {"length below the header", {3, 0, 1, 0}, 0, true},
      {"length past the end", {12, 0, 1, 0, 9, 9, 9, 9}, 0, true},
      {"zero length after a good one", cat({good, {0, 0, 1, 0}}), 1, true},
      {"last one without padding", cat({good, {5, 0, 2, 0, 9}}), 2, false},
      {"maximal length", {0xFF, 0xFF, 1, 0}, 0, true},
  };
  for (const auto& c : cases) {
    attribute_reader reader(c.data);
    attribute a;
    int whole = 0;
    while (reader.next(a)) {
      ++whole;
      // Every payload lies inside the input.
      EXPECT_GE(a.payload.data(), c.data.data()) << c.name;
      EXPECT_LE(a.payload.data() + a.payload.size(), c.data.data() + c.data.size()) << c.name;
    }
    EXPECT_EQ(whole, c.whole) << c.name;
    EXPECT_EQ(reader.malformed(), c.malformed) << c.name;
  }
}

TEST(NetlinkMessage, MessageWalkStopsAtLengthsThatDoNotFit) {
  message_builder one(NLMSG_DONE, 0);
  const byte_vector done = one.finish(1);
  // Overwrites nlmsg_len, the first four bytes of the 16-byte NLMSG_DONE message built above.
  auto with_length = [&](std::uint32_t length) {
    byte_vector out = done;
    std::memcpy(out.data(), &length, 4);
    return out;
  };
  struct Case {
    const char* name;
    byte_vector data;
    int whole;
    bool malformed;
  };
  // 8 is under the 16-byte header and 17 is one past the data; "garbage after one" leaves three
  // bytes, too few for another header.
  const Case cases[] = {
      {"two messages", cat({done, done}), 2, false},
      {"header cut", byte_vector(done.begin(), done.begin() + 10), 0, true},
      {"length below the header", with_length(8), 0, true},
      {"length past the end", with_length(17), 0, true},
      {"huge length", with_length(0xFFFFFFFF), 0, true},
      {"garbage after one", cat({done, {1, 2, 3}}), 1, true},
  };
  for (const auto& c : cases) {
    message_reader reader(c.data);
    message m;
    int whole = 0;
    while (reader.next(m)) ++whole;
    EXPECT_EQ(whole, c.whole) << c.name;
    EXPECT_EQ(reader.malformed(), c.malformed) << c.name;
  }
}

TEST(NetlinkMessage, ErrorCodeIsPositiveAndNeedsItsField) {
  const int minus_enodev = -ENODEV;
  byte_vector payload(sizeof(nlmsgerr), 0);
  std::memcpy(payload.data(), &minus_enodev, sizeof(int));
  EXPECT_EQ(error_code(payload), ENODEV);
  // Four zero bytes are the acknowledgement, 0; three bytes cannot hold the int and give nothing.
  EXPECT_EQ(error_code(byte_vector(4, 0)), 0);
  EXPECT_FALSE(error_code(byte_vector(3, 0)));
  const int lowest = std::numeric_limits<int>::min();
  std::memcpy(payload.data(), &lowest, sizeof(int));
  // INT_MIN has no positive negation, so only the sign is checked.
  EXPECT_GT(*error_code(payload), 0);
}

TEST(NetlinkMessage, HeadersTooShortForTheirStructGiveNothing) {
  const byte_vector three(3, 0);
  EXPECT_FALSE(read_struct<ifinfomsg>(three));
  EXPECT_TRUE(after_struct<ifinfomsg>(three).empty());
  // A payload exactly the header's size reads, and nothing follows it.
  const byte_vector exact(sizeof(ifaddrmsg), 0);
  EXPECT_TRUE(read_struct<ifaddrmsg>(exact));
  EXPECT_TRUE(after_struct<ifaddrmsg>(exact).empty());
}

TEST(WifiElements, ChannelAndCountryFromWellFormedAndBrokenElements) {
  struct Case {
    const char* name;
    byte_vector elements;
    int channel;
    const char* country;
  };
  // In the second case the SSID element (id 0) is passed over, DS gives 11 and the three-byte
  // Country body gives its first two letters; "one byte left over" ends because fewer than two
  // bytes remain, without being malformed.
  const Case cases[] = {
      {"none", {}, 0, ""},
      {"ssid, DS and Country", {0, 2, 'a', 'b', 3, 1, 11, 7, 3, 'D', 'E', ' '}, 11, "DE"},
      {"empty DS body", {3, 0, 7, 2, 'F', 'R'}, 0, "FR"},
      {"one-byte Country", {7, 1, 'D', 3, 1, 6}, 6, ""},
      {"first element overruns", {3, 5, 1, 7, 2}, 0, ""},
      {"overrun after a good DS", {3, 1, 36, 7, 4, 'U', 'S'}, 36, ""},
      {"length exactly the rest", {7, 2, 'N', 'L'}, 0, "NL"},
      {"one byte left over", {3, 1, 1, 7}, 1, ""},
      {"two Country elements append", {7, 2, 'A', 'T', 7, 2, 'C', 'H'}, 0, "ATCH"},
      {"last DS wins", {3, 1, 1, 3, 1, 13}, 13, ""},
  };
  for (const auto& c : cases) {
    const auto got = read_channel_and_country(c.elements);
    EXPECT_EQ(got.channel, c.channel) << c.name;
    EXPECT_EQ(got.country, c.country) << c.name;
  }
}

}  // namespace
}  // namespace vrl::platform::netlink
