/*
 * Tests the address value, its text form and both parsers, using the C library's inet_pton and
 * inet_ntop as an independent reference for expected bytes. Table tests give each input with its
 * expected result; parser outputs are filled with a marker first to prove that a failure writes
 * nothing. A sampled round trip checks that every printed text parses back to its bytes, and that
 * inet_ntop's text does too. The socket tests hand converted addresses to a real UDP socket,
 * skipping where the host has no IPv6.
 */
#include "netenv/ip_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "netenv/id_text.h"

namespace ip {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Test input built with the C library's parser, an independent reader.
addr v6(const char* text) {
  addr a;
  a.family = addr::kIPv6;
  // A bad literal in a test table fails the test here rather than giving zero bytes.
  EXPECT_EQ(inet_pton(AF_INET6, text, a.address), 1) << text;
  return a;
}

addr v4(std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3) {
  addr a;
  a.family = addr::kIPv4;
  a.address[0] = a0;
  a.address[1] = a1;
  a.address[2] = a2;
  a.address[3] = a3;
  return a;
}

// All 16 bytes are copied, so comparisons also see bytes past an IPv4 value.
Bytes16 bytes_of(const addr& a) {
  Bytes16 b;
  std::memcpy(b.data(), a.address, 16);
  return b;
}

TEST(IpAddrText, FollowsTheLibrarysForm) {
  addr other_family;
  other_family.family = 7;
  // A nonzero byte shows that an unknown family prints as empty whatever its bytes hold.
  other_family.address[0] = 1;
  const struct {
    addr value;
    const char* text;
  } cases[] = {
      {addr{}, ""},
      {other_family, ""},
      {v4(0, 0, 0, 0), "0.0.0.0"},
      {v4(192, 168, 0, 1), "192.168.0.1"},
      {v4(255, 255, 255, 255), "255.255.255.255"},
      {v6("::"), "::"},
      {v6("::1"), "::1"},
      {v6("fe80::1"), "fe80::1"},
      {v6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},
      {v6("::ffff:c000:201"), "::ffff:192.0.2.1"},
      {v6("::ffff:0.0.0.0"), "::ffff:0.0.0.0"},
      {v6("::c000:201"), "::c000:201"},
      {v6("1:2:3:4:5:6:7:0"), "1:2:3:4:5:6:7::"},
      {v6("1:0:2:3:4:5:6:7"), "1::2:3:4:5:6:7"},
      {v6("0:0:1:0:0:1:0:0"), "::1:0:0:1:0:0"},
      {v6("1:2:3:4:5:6:7:8"), "1:2:3:4:5:6:7:8"},
      {v6("abcd:a00:f:10:0:0:0:ffff"), "abcd:a00:f:10::ffff"},
      {v6("0:ffff::"), "0:ffff::"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_string(), c.text) << c.text;
}

TEST(IpAddrCompare, OrdersByFamilyNumberThenBytes) {
  // zero_a and zero_b are family 0 and differ in one byte, yet compare equal.
  addr zero_a, zero_b;
  zero_b.address[5] = 9;
  addr seven_a, seven_b;
  seven_a.family = seven_b.family = 7;
  seven_b.address[0] = 1;
  addr v4_tail = v4(1, 2, 3, 4);
  // Byte 10 lies outside an IPv4 value, so v4_tail must still equal 1.2.3.4.
  v4_tail.address[10] = 0xEE;  // beyond an IPv4 value
  const struct {
    addr a, b;
    int sign;
  } cases[] = {
      {v4(1, 2, 3, 4), v6("::1"), -1},
      {v6("::1"), v4(1, 2, 3, 4), 1},
      {zero_a, zero_b, 0},
      {seven_a, seven_b, 0},
      {zero_a, v4(0, 0, 0, 0), -1},
      {v4(1, 2, 3, 4), v4(1, 2, 3, 5), -1},
      {v4(1, 2, 3, 0x80), v4(1, 2, 3, 0x7F), 1},
      {v4(1, 2, 3, 4), v4_tail, 0},
      {v6("::1"), v6("::2"), -1},
      {v6("8000::"), v6("7fff::"), 1},
      {v6("fe80::1"), v6("fe80::1"), 0},
  };
  for (const auto& c : cases) {
    const int r = c.a.compare(c.b);
    // Reduces the result to its sign so cases can state -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.to_string() << " vs " << c.b.to_string();
    // Different families must give the exact difference, e.g. 2 - 23 = -21; same families with
    // unequal bytes exactly -1 or 1.
    if (c.a.family != c.b.family) {
      EXPECT_EQ(r, c.a.family - c.b.family);
    } else if (c.sign != 0) {
      EXPECT_EQ(r, c.sign);
    }
  }
}

// A marker fill that a failed parse must leave in every byte.
constexpr std::uint8_t kUntouched = 0xAA;

TEST(ParseIpv4Net, ReadsTheGrammarAndLeavesOutputAloneOnFailure) {
  const struct {
    std::string text;
    int result;
    std::array<std::uint8_t, 4> bytes;
  } cases[] = {
      {"1.2.3.4", 32, {1, 2, 3, 4}},
      {" \t\v\f\r1.2.3.4", 32, {1, 2, 3, 4}},
      {"\n1.2.3.4", -1, {}},
      {"1.2.3.4/24", 24, {1, 2, 3, 4}},
      {"1.2.3.4/33", -1, {}},
      {"1.2.3.4/24x", -1, {}},
      {"1.2.3.4/", 32, {1, 2, 3, 4}},
      {"1.2.3.4/x", 32, {1, 2, 3, 4}},
      {"1.2.3.4 and more", 32, {1, 2, 3, 4}},
      {"1.2.3.4.", 32, {1, 2, 3, 4}},
      {"1.2.3.4.x", 32, {1, 2, 3, 4}},
      {"1.2.3", -1, {}},
      {"1.2.3.", -1, {}},
      {"1.2.3x", -1, {}},
      {"256.1.1.1", -1, {}},
      {"1.2.3.4.5", -1, {}},
      {"", -1, {}},
      {"   ", -1, {}},
      {"/8", -1, {}},
      {"x1.2.3.4", -1, {}},
      {"::1", -1, {}},
      {"10/8", 8, {10, 0, 0, 0}},
      {"10./8", 8, {10, 0, 0, 0}},
      {"10.1/16", 16, {10, 1, 0, 0}},
      {"10/16", -1, {}},
      {"10.1.2/24", 24, {10, 1, 2, 0}},
      {"1.2.3.4/0", 0, {1, 2, 3, 4}},
      {"001.002.003.004", 32, {1, 2, 3, 4}},
      {"99999999999999999999.1.1.1", -1, {}},
      {"1.2.3.4/99999999999999999999", -1, {}},
      {std::string("1.2.3.4\0/8", 10), 32, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 4> out;
    out.fill(kUntouched);
    EXPECT_EQ(parse_ipv4_net(c.text, out.data()), c.result) << '"' << c.text << '"';
    if (c.result == -1) {
      EXPECT_EQ(out, (std::array<std::uint8_t, 4>{kUntouched, kUntouched, kUntouched, kUntouched}))
          << c.text;
    } else {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(ParseIpv6Net, ReadsTheGrammarAndLeavesOutputAloneOnFailure) {
  const struct {
    std::string text;
    int result;
    const char* address;  // the expected bytes, as text for inet_pton
  } cases[] = {
      {"::", 128, "::"},
      {"::1", 128, "::1"},
      {"  ::1", 128, "::1"},
      {"fe80::1/64", 64, "fe80::1"},
      {"1:2:3:4:5:6:7:8", 128, "1:2:3:4:5:6:7:8"},
      {"ABCD::Ef", 128, "abcd::ef"},
      {"1::", 128, "1::"},
      {"1:2:3:4:5:6:7::", 128, "1:2:3:4:5:6:7:0"},
      {"::1:2:3:4:5:6:7", 128, "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8:9", -1, nullptr},
      {"1:2:3:4:5:6:7:8:9:a", -1, nullptr},
      {"1:2:3:4:5:6:7:8::", -1, nullptr},
      {"1:2:3:4:5:6::7:8", -1, nullptr},
      {"1::2::3", -1, nullptr},
      {":::1", -1, nullptr},
      {":1::2", -1, nullptr},
      {":", -1, nullptr},
      {"1:2:", -1, nullptr},
      {"12345::", -1, nullptr},
      {"1:2:3", -1, nullptr},
      {"", -1, nullptr},
      {"   ", -1, nullptr},
      {"g::", -1, nullptr},
      {"1.2.3.4", -1, nullptr},
      {"::ffff:1.2.3.4", 128, "::ffff:1.2.3.4"},
      {"::ffff:1.2.3.4/96", 96, "::ffff:1.2.3.4"},
      {"::1.2", 128, "::102:0"},
      {"::1..3", 128, "::100:300"},
      {"::01.2.3.4", 128, "::1"},
      {"::1.2.3.4.5", 128, "::1"},
      {"::1.2.3.", 128, "::1"},
      {"::256.1.1.1", 128, "::256"},
      {"1:2:3:4:5:6:7:1.2.3.4", 128, "1:2:3:4:5:6:7:1"},
      {"fe80::1%12", 128, "fe80::1"},
      {"::1/0", 0, "::1"},
      {"::1/128", 128, "::1"},
      {"::1/129", 128, "::1"},
      {"::1/064", 128, "::1"},
      {"::1/", 128, "::1"},
      {"::1/64 ", 128, "::1"},
      {"::/99999999999999999999", 128, "::"},
      {std::string("::1\0:2", 6), 128, "::1"},
  };
  for (const auto& c : cases) {
    Bytes16 out;
    out.fill(kUntouched);
    EXPECT_EQ(parse_ipv6_net(c.text, out.data()), c.result) << '"' << c.text << '"';
    if (c.result == -1) {
      Bytes16 untouched;
      untouched.fill(kUntouched);
      EXPECT_EQ(out, untouched) << c.text;
    } else {
      EXPECT_EQ(out, bytes_of(v6(c.address))) << c.text;
    }
  }
}

TEST(ParseIpNet, ReadOnlyTheGivenText) {
  // The text is a view into a longer buffer: nothing beyond it counts.
  const std::string buffer = "1.2.3.4/24";
  std::uint8_t out4[4];
  // substr(0, 5) is "1.2.3", which fails even though the buffer goes on to ".4/24".
  EXPECT_EQ(parse_ipv4_net(std::string_view(buffer).substr(0, 5), out4), -1);  // "1.2.3"
  EXPECT_EQ(parse_ipv4_net(std::string_view(buffer).substr(0, 7), out4), 32);
  const std::string v6buffer = "fe80::1/64";
  std::uint8_t out16[16];
  EXPECT_EQ(parse_ipv6_net(std::string_view(v6buffer).substr(0, 7), out16), 128);
  // "fe8" alone is one group without "::" and fails.
  EXPECT_EQ(parse_ipv6_net(std::string_view(v6buffer).substr(0, 3), out16), -1);
}

TEST(IpAddrFromString, TriesIpv4ThenIpv6) {
  // The prefix is read but not kept in the value.
  EXPECT_EQ(addr::from_string("1.2.3.4/8"), v4(1, 2, 3, 4));
  EXPECT_EQ(addr::from_string("fe80::1/64"), v6("fe80::1"));
  const addr none = addr::from_string("not an address");
  EXPECT_EQ(none.family, addr::kNone);
  // A text neither parser accepts leaves family 0 and every byte zero.
  EXPECT_EQ(bytes_of(none), Bytes16{});
}

// Random addresses and every pattern of zero groups, plus mapped ones.
std::vector<addr> sample_addresses() {
  std::vector<addr> samples;
  std::mt19937 random(20261213);
  for (int i = 0; i < 2000; ++i) {
    addr a;
    a.family = addr::kIPv6;
    for (auto& b : a.address) b = static_cast<std::uint8_t>(random());
    samples.push_back(a);
  }
  // Each of the 256 masks zeroes the groups whose bits are set, so every arrangement of zero runs
  // is printed; value + g keeps nonzero groups distinct.
  for (unsigned zeros = 0; zeros < 256; ++zeros) {
    for (const std::uint16_t value : {1, 0xFFFF, 0x0A00, 0x1234}) {
      addr a;
      a.family = addr::kIPv6;
      for (int g = 0; g < 8; ++g) {
        const std::uint16_t group = (zeros >> g & 1) ? 0 : static_cast<std::uint16_t>(value + g);
        a.address[2 * g] = static_cast<std::uint8_t>(group >> 8);
        a.address[2 * g + 1] = static_cast<std::uint8_t>(group);
      }
      samples.push_back(a);
    }
  }
  for (int i = 0; i < 200; ++i) {
    addr a = v6("::ffff:0.0.0.0");
    for (int b = 12; b < 16; ++b)
      a.address[b] = static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : random());
    samples.push_back(a);
  }
  return samples;
}

TEST(IpAddrText, EveryTextReadsBackToTheSameBytes) {
  for (const addr& a : sample_addresses()) {
    const std::string text = a.to_string();
    Bytes16 parsed{};
    // Each text must parse back as a full address with prefix 128 and the same bytes.
    ASSERT_EQ(parse_ipv6_net(text, parsed.data()), 128) << text;
    EXPECT_EQ(parsed, bytes_of(a)) << text;

    char c_text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.address, c_text, sizeof(c_text)), nullptr);
    Bytes16 from_c{};
    // The parser must also read inet_ntop's text, whose compression can differ from this
    // library's.
    ASSERT_EQ(parse_ipv6_net(c_text, from_c.data()), 128) << c_text;
    EXPECT_EQ(from_c, bytes_of(a)) << c_text;
  }
  std::mt19937 random(4);
  for (int i = 0; i < 2000; ++i) {
    const addr a = v4(static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                      static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()));
    // IPv4 round trips go through from_string, which tries the IPv4 parser first.
    EXPECT_EQ(addr::from_string(a.to_string()), a) << a.to_string();
  }
}

TEST(IpAddrSockaddr, TranslatesTheIpv6FamilyAtTheBoundary) {
  sockaddr_in6 out;
  // Filling with 0x5A shows which fields the conversion sets.
  std::memset(&out, 0x5A, sizeof(out));
  v4(127, 0, 0, 1).to_sockaddr_in6(out);
  EXPECT_EQ(out.sin6_family, AF_INET6);
  EXPECT_EQ(out.sin6_port, 0);
  EXPECT_EQ(out.sin6_flowinfo, 0u);
  EXPECT_EQ(out.sin6_scope_id, 0u);
  EXPECT_EQ(addr::from_sockaddr(reinterpret_cast<sockaddr*>(&out), sizeof(out)),
            v6("::ffff:127.0.0.1"));

  std::memset(&out, 0x5A, sizeof(out));
  addr{}.to_sockaddr_in6(out);
  EXPECT_EQ(out.sin6_family, 0);
  // For family 0 only the family is written; the port keeps the fill.
  EXPECT_EQ(out.sin6_port, 0x5A5A);  // left as it was

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  in.sin_addr.s_addr = htonl(0x0A000001);
  const auto* sa = reinterpret_cast<const sockaddr*>(&in);
  EXPECT_EQ(addr::from_sockaddr(sa, sizeof(in)), v4(10, 0, 0, 1));
  // One byte short of a sockaddr_in gives family 0.
  EXPECT_EQ(addr::from_sockaddr(sa, sizeof(in) - 1).family, addr::kNone);
  EXPECT_EQ(addr::from_sockaddr(nullptr, sizeof(in)).family, addr::kNone);
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  EXPECT_EQ(addr::from_sockaddr(&unix_address, sizeof(unix_address)).family, addr::kNone);
  // A sockaddr_in6 passed with an IPv4 length is too short for its family.
  sockaddr_in6 short_v6{};
  short_v6.sin6_family = AF_INET6;
  EXPECT_EQ(addr::from_sockaddr(reinterpret_cast<sockaddr*>(&short_v6), sizeof(sockaddr_in)).family,
            addr::kNone);
}

TEST(IpAddrSockaddr, ARealUdpSocketConnectsToTheConvertedAddress) {
  // Both an IPv6 address and an IPv4 one, the latter going in as ::ffff:127.0.0.1.
  for (const addr& target : {v6("::1"), v4(127, 0, 0, 1)}) {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    // Hosts without IPv6 sockets skip the test rather than fail it.
    if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here: " << std::strerror(errno);
    sockaddr_in6 to;
    target.to_sockaddr_in6(to);
    to.sin6_port = htons(9);  // connecting a UDP socket sends nothing
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // A host without IPv6 loopback refuses the connect with one of these errors and skips.
    if (rc != 0 && (errno == EADDRNOTAVAIL || errno == ENETUNREACH)) {
      close(fd);
      GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(errno);
    }
    ASSERT_EQ(rc, 0) << target.to_string() << ": " << std::strerror(errno);
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    // Over loopback the test expects the local address to be the target itself, so getsockname
    // must report the converted bytes.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const addr seen = addr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), length);
    EXPECT_EQ(seen.family, addr::kIPv6);
    sockaddr_in6 expected;
    target.to_sockaddr_in6(expected);
    EXPECT_EQ(std::memcmp(seen.address, &expected.sin6_addr, 16), 0) << seen.to_string();
    close(fd);
  }
}

TEST(MacAddrLite, ClampsItsLengthAndComparesWithinIt) {
  std::uint8_t long_input[40];
  for (int i = 0; i < 40; ++i) long_input[i] = static_cast<std::uint8_t>(i);
  // 40 input bytes are clamped to 32.
  const macaddr_lite clamped(long_input, sizeof(long_input));
  EXPECT_EQ(clamped.length, 32);
  // The text expected is 32 * 3 - 1 characters long, so it covers only the clamped 32 bytes.
  EXPECT_EQ(vrl::nevo::mac_to_string(clamped).size(), 32u * 3 - 1);

  macaddr_lite by_hand;
  // A length above capacity set without the constructor is read as 32 by size().
  by_hand.length = 200;  // set from outside without the constructor
  EXPECT_EQ(by_hand.size(), 32u);
  EXPECT_EQ(vrl::nevo::mac_to_string(by_hand).size(), 32u * 3 - 1);

  const std::uint8_t six[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  macaddr_lite a(six, 6), b(six, 6);
  // A byte beyond the length must not affect equality.
  b.address[10] = 0xFF;  // beyond the length
  EXPECT_EQ(a, b);
  // Same leading bytes but a shorter length are unequal.
  EXPECT_FALSE(a == macaddr_lite(six, 5));
  b.address[5] = 0;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(macaddr_lite(nullptr, 6).length, 0);
}

TEST(IpAddrPrefix, MasksFollowThePrefixOfTheFamily) {
  struct Case {
    std::uint8_t prefix;
    std::uint16_t family;
    const char* mask;
  } const cases[] = {
      {24, addr::kIPv4, "255.255.255.0"},
      {32, addr::kIPv4, "255.255.255.255"},
      {0, addr::kIPv4, "0.0.0.0"},
      {13, addr::kIPv4, "255.248.0.0"},
      {0, addr::kNone, "0.0.0.0"},  // any family but IPv6 is IPv4
      {48, addr::kIPv6, "ffff:ffff:ffff::"},
      {128, addr::kIPv6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {0, addr::kIPv6, "::"},
      {200, addr::kIPv4, "255.255.255.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addr::netmask_for_prefix(c.prefix, c.family).to_string(), c.mask)
        << int{c.prefix} << "/" << c.family;
  }
}

TEST(IpAddrPrefix, BroadcastSetsEveryBitOutsideThePrefix) {
  struct Case {
    const char* address;
    std::uint8_t prefix;
    const char* broadcast;
  } const cases[] = {
      {"192.168.1.20", 24, "192.168.1.255"},
      {"192.168.1.20", 32, "192.168.1.20"},
      {"10.1.2.3", 0, "255.255.255.255"},
      {"fd00::1", 120, "fd00::ff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addr::broadcast_for_prefix(addr::from_string(c.address), c.prefix).to_string(),
              c.broadcast)
        << c.address << "/" << int{c.prefix};
  }
}

}  // namespace
}  // namespace ip
