/*
 * Checks that logging_base writes reach a CapturingLogger with their level and tag, that writes
 * below the logger's level format nothing, that a format with too few arguments becomes the
 * failure text, and that the empty logger takes nothing. Counted bumps a caller's counter whenever
 * fmt formats it.
 */
#include "core/log/logging_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/testing/capturing_logger.h"

namespace {
// Counts how often it is formatted.
struct Counted {
  // Points at the caller's counter; each format call adds one.
  int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace vrl::log {
namespace {

using testing::CapturingLogger;

TEST(LoggingBaseWrites, CarryTheirLevelAndTag) {
  auto logger = std::make_shared<CapturingLogger>();
  const logging_base base(logger, "nevo_thrw");
  // debug takes plain text without formatting, so its braces are kept as written.
  base.debug("plain {} text");
  base.debug(L"wide \u00e9");
  base.warning("w {} {}", 1, std::string("two"));
  base.error("e [{}]", L"wide");
  base.write_format(level::info, L"i {}", "narrow");
  const std::vector<CapturingLogger::record> expected = {
      {level::debug, "nevo_thrw", "plain {} text"}, {level::debug, "nevo_thrw", "wide \xC3\xA9"},
      {level::warning, "nevo_thrw", "w 1 two"},     {level::error, "nevo_thrw", "e [wide]"},
      {level::info, "nevo_thrw", "i narrow"},
  };
  EXPECT_EQ(logger->records(), expected);
}

TEST(LoggingBaseWrites, FormatNothingBelowTheLoggersLevel) {
  // Set to level::error, the logger takes the error write below but none of the debug, warning or
  // thread writes before it.
  auto logger = std::make_shared<CapturingLogger>(level::error);
  const logging_base base(logger, "nevo");
  int formatted = 0;
  base.debug("dropped");
  base.warning("{}", Counted{&formatted});
  base.write_format(level::thread, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(logger->records().empty());

  base.error("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(logger->texts(), std::vector<std::string>{"counted"});
}

TEST(LoggingBaseWrites, AFormatThatDoesNotFitIsWrittenAsTheFailureText) {
  auto logger = std::make_shared<CapturingLogger>();
  const logging_base base(logger, "nevo");
  // Two placeholders and one argument: the write still happens, as format_message's failure text.
  base.error("missing {} {}", 1);
  const auto texts = logger->texts();
  ASSERT_EQ(texts.size(), 1u);
  // rfind from position 0 returns 0 only when the text begins with this prefix.
  EXPECT_EQ(texts[0].rfind("Failed to format message 'missing {} {}' due to: ", 0), 0u);
}

TEST(LoggingBaseWrites, GoNowhereThroughTheEmptyLogger) {
  const logging_base base(logging_base::empty_logger::shared(), "nevo");
  int formatted = 0;
  base.error("{}", Counted{&formatted});
  base.debug("nothing");
  EXPECT_EQ(formatted, 0);
}

}  // namespace
}  // namespace vrl::log
