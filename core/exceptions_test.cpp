/*
 * Tests the exception classes and the notice reporters. The constructor tests check codes, UTF-8
 * conversion of wide text, formatting, and that copies keep message, code and raise address. The
 * Notices fixture installs capture_hook, which copies each notice into g_notices under g_mutex, so
 * each reporter's arguments can be compared, and it restores the previous hook afterwards. The
 * last test resets to the default hook and captures the debug output that hook writes.
 */
#include "core/exceptions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/debug_output.h"

namespace vrl::exceptions {
namespace {

TEST(Error, CodeOnlyHasDefaultText) {
  const error e(5);
  EXPECT_EQ(e.code(), 5);
  // No message was given, so what() falls back to std::exception's text and has_message is false.
  EXPECT_STREQ(e.what(), std::exception().what());
  EXPECT_FALSE(e.has_message());
}

TEST(Error, MessagesAndCodes) {
  EXPECT_EQ(error("plain").code(), -1);
  EXPECT_STREQ(error("plain").what(), "plain");
  // The wide character comes back as its two-byte UTF-8 form.
  EXPECT_STREQ(error(L"wide \u00e9").what(), "wide \xC3\xA9");
  EXPECT_EQ(error(3, L"x").code(), 3);
  EXPECT_STREQ(error(4, std::string("owned")).what(), "owned");
}

TEST(Error, FormattedConstructors) {
  const error wide(2, L"Unable to open the service '{}'!", std::wstring(L"sp\u00e9cial"));
  // The literal is split because a hex escape takes every following hex digit, and the c of "cial"
  // would otherwise join it.
  EXPECT_STREQ(wide.what(),
               "Unable to open the service 'sp\xC3\xA9"
               "cial'!");
  EXPECT_EQ(wide.code(), 2);

  const error narrow(3, "Unable to enumerate directory '{}'!", std::wstring(L"/tmp/\u00e9"));
  EXPECT_STREQ(narrow.what(), "Unable to enumerate directory '/tmp/\xC3\xA9'!");

  // The width of 10 includes the 0x prefix, so 0x1234 is padded to eight digits.
  const error hex(4390, "The reparse tag is not recognized ({:#010x})!", 0x1234u);
  EXPECT_STREQ(hex.what(), "The reparse tag is not recognized (0x00001234)!");

  const wchar_t* name = L"n";
  EXPECT_STREQ(error(87, "pid: {} {} {}", 42, name, -1).what(), "pid: 42 n -1");
}

TEST(Error, CopyKeepsEverythingAndRaiseAddressIsInCaller) {
  const error original(7, "seven");
  const error copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_STREQ(copy.what(), "seven");
  EXPECT_EQ(copy.code(), 7);
  EXPECT_EQ(copy.raise_address(), original.raise_address());
  // The noinline constructor records its return address, a point inside this test, which is never
  // zero.
  EXPECT_NE(original.raise_address(), 0u);
}

TEST(Fatal, Constructors) {
  EXPECT_EQ(fatal("broken").code(), -1);
  EXPECT_STREQ(fatal(0xC0000005, "Singleton already destroyed").what(),
               "Singleton already destroyed");
  EXPECT_EQ(fatal(0x1, L"w").code(), 1);
  try {
    throw fatal("x");
  } catch (const detail::base& b) {
    EXPECT_STREQ(b.what(), "x");
  }
}

// Copies of a notice's fields, kept after the notice itself is gone. null_message tells a null
// message apart from an empty one.
struct captured {
  std::uint32_t code;
  bool null_message;
  std::string message;
  bool has_value;
  std::uintptr_t value;
  std::string exception_text;
};
// Guards g_notices because the hook runs on whichever thread reports.
std::mutex g_mutex;
std::vector<captured> g_notices;

void capture_hook(const notice& n) {
  captured c{n.code,
             n.message == nullptr,
             n.message ? std::string(n.message, n.length) : std::string(),
             n.has_value,
             n.value,
             {}};
  if (n.exception) {
    try {
      std::rethrow_exception(n.exception);
    } catch (const std::exception& e) {
      c.exception_text = e.what();
    } catch (...) {
      c.exception_text = "?";
    }
  }
  // The lock covers only the push, after the exception text has been read.
  std::lock_guard lock(g_mutex);
  g_notices.push_back(c);
}

class Notices : public ::testing::Test {
 protected:
  void SetUp() override {
    g_notices.clear();
    previous_ = set_notice_hook(capture_hook);
  }
  // Restoring the previous hook keeps capture_hook from receiving later tests' notices.
  void TearDown() override { set_notice_hook(previous_); }
  notice_hook previous_ = nullptr;
};

TEST_F(Notices, EachReporterCarriesItsCodeAndArguments) {
  report_fatal(nullptr);
  report_fatal("lock held too long");
  report_fatal_with_value("wait failed", 6);
  report_seh_exception(std::make_exception_ptr(error(1, "inner")));
  main::impl::report_atexit_failure(std::make_exception_ptr(std::runtime_error("boom")));

  // There is one entry per report call, in call order.
  ASSERT_EQ(g_notices.size(), 5u);
  EXPECT_EQ(g_notices[0].code, notice_code_message);
  EXPECT_TRUE(g_notices[0].null_message);
  EXPECT_EQ(g_notices[1].message, "lock held too long");
  EXPECT_FALSE(g_notices[1].has_value);
  EXPECT_TRUE(g_notices[2].has_value);
  EXPECT_EQ(g_notices[2].value, 6u);
  EXPECT_EQ(g_notices[3].code, notice_code_exception);
  EXPECT_EQ(g_notices[3].exception_text, "inner");
  EXPECT_EQ(g_notices[4].code, notice_code_message);
  EXPECT_EQ(g_notices[4].message, "Atexit action throws exception!");
  // The length that report_atexit_failure stores covers the whole text.
  EXPECT_EQ(g_notices[4].message.size(), 31u);
  EXPECT_EQ(g_notices[4].exception_text, "boom");
}

TEST(DefaultNoticeHook, WritesOneLineToDebugOutput) {
  // Static so the lambda below can use it without a capture.
  static std::string seen;
  seen.clear();
  platform::set_debug_output_capture([](std::string_view t) { seen += t; });
  set_notice_hook(nullptr);
  report_fatal_with_value("stalled", 0x10);
  // An int is not a std::exception, and this notice has no message. The line therefore has no
  // colon part and ends with the placeholder.
  report_seh_exception(std::make_exception_ptr(42));
  platform::set_debug_output_capture({});
  EXPECT_EQ(seen,
            "vrl notice 0x60aa0004: stalled (0x10)\n"
            "vrl notice 0x60aa0006 [unknown exception]\n");
}

}  // namespace
}  // namespace vrl::exceptions
