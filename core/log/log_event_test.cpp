/*
 * Checks how an event becomes a line and how its message is built. The exact prefix of a stamped
 * example event is compared, multi-line messages must split into 78-space indented lines with
 * empty ones dropped, and columns must pad but never truncate. It also covers the FILETIME
 * calendar bounds and the level names. The per-thread context is tested both when passed in
 * directly and when read through a pthread key published in process storage.
 */
#include "core/log/log_event.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/process/process_storage.h"
#include "core/testing/log_fixture.h"

namespace vrl::log {
namespace {

using testing::kExampleFiletime;
using testing::kExamplePrefix;

// Builds an info event tagged "caddiwex" whose time and ids come from the fixture, so its prefix
// equals kExamplePrefix.
log_event example_event(std::string message, level l = level::info,
                        source_record source = make_source("caddiwex")) {
  log_event event;
  event.lvl = l;
  event.source = source;
  event.message = std::move(message);
  testing::stamp_example(event);
  return event;
}

TEST(LogLine, ExampleRecordHasTheExactPrefixAndEndsWithTheTerminator) {
  EXPECT_EQ(format_log_line(example_event("Caddiwex 1.0.0.0"), "\r\n"),
            std::string(kExamplePrefix) + "Caddiwex 1.0.0.0\r\n");
  EXPECT_EQ(format_log_line(example_event("x"), "\n"), std::string(kExamplePrefix) + "x\n");
}

// Each case first goes through format_event_message with no context, so CR LF folding and line
// splitting are tested together.
TEST(LogLine, MessagesAreSplitIntoIndentedLinesWithoutEmptyOnes) {
  const std::string indent(78, ' ');
  struct Case {
    const char* text;
    std::string expected_after_prefix;
  } cases[] = {
      {"first\r\nsecond", "first\r\n" + indent + "second\r\n"},
      {"\n\nfirst\n\n\nsecond\n", "first\r\n" + indent + "second\r\n"},
      // An empty message (or line feeds only) still ends its line.
      {"", "\r\n"},
      {"\n\n", "\r\n"},
      {"a\rb", "a\rb\r\n"},
  };
  for (const Case& c : cases) {
    const std::string message = format_event_message("caddiwex", c.text, "");
    EXPECT_EQ(format_log_line(example_event(message), "\r\n"),
              std::string(kExamplePrefix) + c.expected_after_prefix)
        << c.text;
  }
}

TEST(LogLine, ColumnsPadButNeverCut) {
  // Eleven characters fill the tag column exactly; a level above 8 prints as
  // seven spaces.
  EXPECT_EQ(
      format_log_line(example_event("m", static_cast<level>(9), make_source("support_fwk")), "\n"),
      "[2024-05-01 10:20:30.456] [       ] [support_fwk] [ 1234: 5678] [000000:   0] m\n");
  // Wider ids widen the prefix.
  log_event wide = example_event("m", level::warning);
  // Seven- and six-digit ids exceed the five-digit fields and push the rest of the prefix to the
  // right.
  wide.process_id = 4194304;
  wide.thread_id = 123456;
  EXPECT_EQ(format_log_line(wide, "\n"),
            "[2024-05-01 10:20:30.456] [warning] [caddiwex   ] [4194304:123456] [000000:   0] m\n");
  // A tag without terminator stops at its twelve bytes.
  source_record full{};
  // Copies twelve bytes without a NUL, so source_tag must stop at the array's end.
  std::memcpy(full.tag, "abcdefghijklm", 12);
  EXPECT_EQ(source_tag(full), "abcdefghijkl");
}

TEST(LogLine, TimeOutsideTheCalendarGivesNoLine) {
  log_event event = example_event("m");
  // The first refused value; the one just below it still formats, as the last check shows.
  event.time = std::uint64_t{1} << 63;
  EXPECT_EQ(format_log_line(event, "\r\n"), "");
  EXPECT_EQ(format_time(event.time), "FTimeToSysTime fail");
  EXPECT_EQ(format_time(0), "1601-01-01 00:00:00.000");
  EXPECT_EQ(format_time((std::uint64_t{1} << 63) - 1), "30828-09-14 02:48:05.477");
}

TEST(LogLine, LevelNamesAndUnsignedLookup) {
  const char* names[] = {"debug",   "block",  "info",  "fnction", "notice",
                         "warning", "thread", "error", "fatal"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(level_name(static_cast<level>(i)), names[i]);
  EXPECT_EQ(level_name(static_cast<level>(9)), "");
  // A negative value gets the empty name, just as a value above 8 does.
  EXPECT_EQ(level_name(static_cast<level>(-1)), "");
}

TEST(LogContext, PrefixesTheMessageAndDropsATrailingOwnTag) {
  struct Case {
    const char* context;
    const char* tag;
    const char* expected;
  } cases[] = {
      {"", "caddiwex", "text"},          {"job:caddiwex", "caddiwex", "{job} text"},
      {"a:b:c", "b", "{a:b:c} text"},    {":caddiwex", "caddiwex", "{} text"},
      {"job", "caddiwex", "{job} text"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_event_message(c.tag, "text", c.context), c.expected) << c.context;
}

TEST(LogContext, ComesFromTheSlotPublishedInProcessStorage) {
  // Before anything is published there is no context.
  EXPECT_EQ(current_log_context(), "");

  // The first call to current_log_context found nothing and cached nothing, so the key published
  // below is still picked up.
  pthread_key_t key = 0;
  ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
  // Key 0 is read as "no slot", so a second key is created when the first is 0.
  if (key == 0) {
    ASSERT_EQ(pthread_key_create(&key, nullptr), 0);  // 0 means "none"
  }
  // Static so the storage entry keeps pointing at live memory after the test returns.
  static unsigned long published = 0;
  published = key;
  storage::insert_entry_ForTesting("vrl::log::context::TlsIndex", "unsigned long", &published);

  std::string seen_on_worker;
  // The worker sets its slot, formats, and clears the slot again, so no other thread sees this
  // context.
  std::thread worker([&] {
    static const char context[] = "job:caddiwex";
    pthread_setspecific(key, context);
    seen_on_worker = format_event_message("caddiwex", "text");
    pthread_setspecific(key, nullptr);
  });
  worker.join();
  EXPECT_EQ(seen_on_worker, "{job} text");
  // This thread set none.
  EXPECT_EQ(format_event_message("caddiwex", "text"), "text");
}

}  // namespace
}  // namespace vrl::log
