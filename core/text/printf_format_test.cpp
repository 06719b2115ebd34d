/*
 * Tests the printf formatter by comparing it with the C library's snprintf on conversions both
 * support, and by exact expected strings for the Windows size prefixes, wide arguments and refused
 * formats.
 */
#include "core/text/printf_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#include "core/exceptions.h"

namespace vrl {
namespace {

template <typename... Args>
std::string ours(const char* f, Args... args) {
  // Starting from a non-empty string shows that the result replaces the target rather than adding
  // to it.
  std::string out = "stale";
  sprintf_to_string(out, f, args...);
  return out;
}

template <typename... Args>
std::string libc(const char* f, Args... args) {
  // Large enough for every format used here, so the reference output is never cut short.
  char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"  // the formats are the test's own
  std::snprintf(buf, sizeof buf, f, args...);
#pragma GCC diagnostic pop
  return buf;
}

// Prints the macro's arguments on failure so the failing format is visible.
#define SAME_AS_SNPRINTF(...) EXPECT_EQ(ours(__VA_ARGS__), libc(__VA_ARGS__)) << #__VA_ARGS__

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

TEST(Printf, AgreesWithSnprintfOnPortableConversions) {
  SAME_AS_SNPRINTF("0x%08x (%d)", -1, -1);
  SAME_AS_SNPRINTF("%d|%i|%u|%o|%x|%X", 42, -7, 3u, 8u, 255u, 255u);
  SAME_AS_SNPRINTF("[%5d][%-5d][%05d][%+d][% d]", 12, 12, 12, 12, 12);
  SAME_AS_SNPRINTF("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
  // 70000 and 300 exceed short and char, checking that the values are cut to the named size as
  // snprintf does.
  SAME_AS_SNPRINTF("%hd %hu %hhd %hhu", 70000, 70000u, 300, 300u);
  SAME_AS_SNPRINTF("%zu %zd %td %jd", static_cast<size_t>(1) << 40, static_cast<ssize_t>(-5),
                   static_cast<ptrdiff_t>(-9), static_cast<intmax_t>(INT64_MIN));
  SAME_AS_SNPRINTF("%f %.2f %e %G %a", 1.5, 3.14159, 12345.678, 0.0001, 1.0);
  SAME_AS_SNPRINTF("%Lf", 2.5L);
  SAME_AS_SNPRINTF("%*.*f|%-*d|%.*s", 10, 3, 2.71828, 6, 7, 3, "abcdef");
  // A negative "*" width must behave as left-justify with width 6.
  SAME_AS_SNPRINTF("%*d", -6, 5);
  // A negative "*" precision counts as none, so 5 prints without zero padding.
  SAME_AS_SNPRINTF("%.*d", -1, 5);
  SAME_AS_SNPRINTF("%c%c %s %10s %-4s|", 'A', 65, "str", "right", "l");
  SAME_AS_SNPRINTF("%#x %#o %p", 255u, 8u, reinterpret_cast<void*>(0x1234));
  SAME_AS_SNPRINTF("100%% sure %%d");
  EXPECT_EQ(ours("%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST(Printf, WindowsSizePrefixes) {
  EXPECT_EQ(ours("%I64u %I64x", static_cast<uint64_t>(1) << 40, 0xFFFFFFFFFFull),
            "1099511627776 ffffffffff");
  EXPECT_EQ(ours("%llx", 0x1122334455667788ull), "1122334455667788");
  EXPECT_EQ(ours("%I32d %I32u", -3, 4u), "-3 4");
  EXPECT_EQ(ours("%Iu %Id", static_cast<size_t>(1) << 33, static_cast<ptrdiff_t>(-1)),
            "8589934592 -1");
}

TEST(Printf, WideArgumentsPrintAsUtf8) {
  EXPECT_EQ(ours("%ls|%S|%ws", L"\u00e9", L"\u00e9", L"x\u00e9"), "\xC3\xA9|\xC3\xA9|x\xC3\xA9");
  EXPECT_EQ(ours("%lc|%C|%c", static_cast<wint_t>(0xE9), static_cast<wint_t>(0x20AC), 65),
            "\xC3\xA9|\xE2\x82\xAC|A");
  EXPECT_EQ(
      ours("%ls|%S", static_cast<const wchar_t*>(nullptr), static_cast<const wchar_t*>(nullptr)),
      "(null)|(null)");
  // Width pads the UTF-8 result; the precision keeps two wide characters, not two bytes.
  EXPECT_EQ(ours("[%6ls][%.2ls]", L"ab", L"\u00e9\u00e9\u00e9"), "[    ab][\xC3\xA9\xC3\xA9]");
  EXPECT_EQ(ours("%hs %hS", "narrow", "too"), "narrow too");
}

TEST(Printf, EmptyFormatAndRefusals) {
  EXPECT_EQ(ours(""), "");
  int count = 0;
  // "%n" is refused before anything is written through the pointer, so `count` stays 0.
  EXPECT_THROW(ours("abc%n", &count), exceptions::error);
  EXPECT_EQ(count, 0);
  EXPECT_THROW(ours("%Z", nullptr), exceptions::error);
  EXPECT_THROW(ours("%y", 1), exceptions::error);
  EXPECT_THROW(ours("trailing %"), exceptions::error);
  // "w" is accepted only with character and string conversions, so on "d" it is refused.
  EXPECT_THROW(ours("%wd", 1), exceptions::error);
  // All refusals carry code 87; "%q" stands for any unknown conversion letter.
  try {
    ours("%q", 1);
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 87);
  }
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace vrl
