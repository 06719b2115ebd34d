/*
 * Tests drive a Logger through its public ILogger calls and check what reaches each sink: the file
 * read back from a temporary folder, a stdio stream, the captured debug output, the in-memory
 * records and standard error. Each logger comes from make_logger, which fixes the event stamp so
 * that whole lines compare exactly. Helpers write numbered lines from several threads at once and
 * then check that every line arrived once and in its thread's order. Cookie streams run code
 * inside the stream sink: one makes an allocation fail on the writer thread, one writes back into
 * the logger. Several tests overflow the 1024-event queue on purpose.
 */
#include "core/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"
#include "platform/testing/allocation_failures.h"

namespace vrl::log {
namespace {

using testing::kExamplePrefix;
using testing::read_file;

// Every test line carries this source, which shows as its padded tag in formatted lines and as the
// third field of a memory record.
constexpr source_record kLoggerSource = make_source("caddiwex");
using testing::example_line;
using testing::kMark;

// Goes through the UTF-8 overload, so the text needs no terminating zero; the view's length is
// passed as it is.
void write(ILogger& logger, level l, std::string_view text) {
  logger.Write(l, kLoggerSource, text.data(), text.size());
}

using testing::MemoryStream;

// A limit of 2^40 bytes keeps CheckRotation's size check passing, so a file never rotates in the
// tests that use it.
constexpr std::int64_t kNoRotation = std::int64_t{1} << 40;

// Starts `threads` threads at once, each writing "t<thread> <n>" for n from
// 0 to each - 1.
void write_from_threads(ILogger& logger, int threads, int each) {
  // The latch releases all writers together, so their writes overlap rather than running one
  // thread after another.
  std::latch start(threads);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // Captures t by value, because the loop variable changes before the thread runs.
    writers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < each; ++i)
        write(logger, level::info, "t" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
}

// Every line written by write_from_threads is there once, each thread's in
// its order, and nothing else.
void expect_every_line_in_thread_order(const std::vector<std::string>& messages, int threads,
                                       int each) {
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  std::size_t stray = 0;
  std::size_t misplaced = 0;
  for (const std::string& message : messages) {
    int t = -1;
    int i = -1;
    if (std::sscanf(message.c_str(), "t%d %d", &t, &i) != 2 || t < 0 || t >= threads) {
      // Only the first three stray lines are reported, so a badly broken file does not flood the
      // output; all of them are still counted.
      if (++stray <= 3) ADD_FAILURE() << "unexpected line: " << message;
      continue;
    }
    int& expected = next[static_cast<std::size_t>(t)];
    if (i != expected) ++misplaced;
    expected = std::max(expected, i + 1);
  }
  EXPECT_EQ(stray, 0u);
  EXPECT_EQ(misplaced, 0u) << "lines out of their thread's order or missing";
  // The count check catches duplicates, which the order check alone lets through, since a repeated
  // index never lowers next.
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(threads * each));
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(next[static_cast<std::size_t>(t)], each) << "thread " << t;
}

// The example messages of a stream's or the debug output's lines.
std::vector<std::string> messages_of_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    // Only a line that starts with the example prefix and ends in a newline yields its message.
    // Any other line is kept, marked as bad, so a comparison with the expected messages fails and
    // shows it.
    if (line.rfind(kExamplePrefix, 0) == 0 && line.ends_with('\n'))
      messages.push_back(
          line.substr(kExamplePrefix.size(), line.size() - kExamplePrefix.size() - 1));
    else
      messages.push_back("<bad line> " + line);
  }
  return messages;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  // Each piece keeps its newline. A final piece without one is still returned, and
  // messages_of_lines then marks it as bad.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  // The stamp is replaced before any write, as SetEventStampForTesting requires. Every line then
  // has the same time and ids.
  std::shared_ptr<Logger> make_logger() {
    auto logger = std::make_shared<Logger>();
    logger->SetEventStampForTesting(&testing::stamp_example);
    return logger;
  }
  std::string log_path() const { return dir_.native("Caddiwex.log"); }
  // The logger gets the wide path; log_path gives the native form of the same path for reading the
  // file back.
  void open(ILogger& logger, std::int64_t limit = Logger::kDefaultMaxFileSize) {
    logger.OpenFile(dir_.path("Caddiwex.log").c_str(), limit, level::info);
  }

  testing::TempFolder dir_;
  testing::DebugOutputCapture debug_;
};

// Without a writer thread, a full queue drops its oldest events. Of 1500 writes, 1500 - 1024 + 1 =
// 477 through 1500 stay.
TEST_F(LoggerTest, EventsBeforeTheFileOpensKeepTheLast1024InOrder) {
  auto logger = make_logger();
  for (int i = 1; i <= 1500; ++i) write(*logger, level::info, "event " + std::to_string(i));
  // OpenFile only opens the file; with no writer thread, the queue is drained by the next write.
  open(*logger);
  EXPECT_EQ(read_file(log_path()), kMark);  // opening alone writes nothing

  // This write drains the 1024 queued events to the file first, and only then writes its own line.
  write(*logger, level::info, "after open");
  std::string expected = kMark;
  for (int i = 1500 - 1024 + 1; i <= 1500; ++i)
    expected += example_line("event " + std::to_string(i));
  expected += example_line("after open");
  EXPECT_EQ(read_file(log_path()), expected);
}

TEST_F(LoggerTest, DefaultThresholdsSendErrorsToTheDebugOutputAndInfoToTheFile) {
  auto logger = make_logger();
  EXPECT_FALSE(logger->IsEnabled(level::debug));
  EXPECT_FALSE(logger->IsEnabled(level::block));
  // IsEnabled accepts a level that passes any sink's threshold, and the file's threshold counts
  // even before a file is open.
  EXPECT_TRUE(logger->IsEnabled(level::info));  // the file threshold counts without a file
  EXPECT_EQ(logger->GetFileLevel(), level::info);
  EXPECT_EQ(logger->GetFilePath(), L"");

  // Only "error" passes the default debug threshold. "debug" passes no sink and is dropped; "info"
  // and "error" wait in the queue for the file.
  write(*logger, level::debug, "debug");
  write(*logger, level::info, "info");
  write(*logger, level::error, "error");
  EXPECT_EQ(debug_.texts(), (std::vector<std::string>{
                                "[2024-05-01 10:20:30.456] [error  ] [caddiwex   ] [ 1234: 5678] "
                                "[000000:   0] error\n"}));

  // The first write after opening sends the queued "info" and "error" ahead of its own line.
  open(*logger);
  write(*logger, level::info, "multi\r\nline");
  // A line break in a message continues on a new line indented by 78 spaces, as the expected text
  // shows.
  const std::string indent(78, ' ');
  EXPECT_EQ(read_file(log_path()),
            kMark + example_line("info") +
                "[2024-05-01 10:20:30.456] [error  ] [caddiwex   ] [ 1234: 5678] [000000:   0] "
                "error\r\n" +
                std::string(kExamplePrefix) + "multi\r\n" + indent + "line\r\n");
  EXPECT_EQ(logger->GetFilePath(), dir_.path("Caddiwex.log"));
}

// dispatch stores into memory only while a file is open. Events 1 to 5 wait in the queue and reach
// the records when the first write after opening drains them. Of events 1 to 25, the maximum of 10
// keeps 16 to 25.
TEST_F(LoggerTest, MemoryRecordsAreKeptOnlyWithAFileAndUpToTheMaximum) {
  auto logger = make_logger();
  EXPECT_TRUE(logger->GetRecentRecords().empty());
  logger->SetMemoryLevel(level::debug, 10);
  for (int i = 1; i <= 5; ++i) write(*logger, level::info, "event " + std::to_string(i));
  EXPECT_TRUE(logger->GetRecentRecords().empty());

  open(*logger);
  for (int i = 6; i <= 25; ++i) write(*logger, level::info, "event " + std::to_string(i));
  const auto records = logger->GetRecentRecords();
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records.front(),
            (std::vector<std::wstring>{L"2024-05-01 10:20:30.456", L"info", L"caddiwex", L"1234",
                                       L"5678", L"event 16"}));
  EXPECT_EQ(records.back()[5], L"event 25");
}

// check_threshold compares the value as unsigned, so -1 becomes a large number and fails like 10
// does. The setter throws before it changes anything.
TEST_F(LoggerTest, ThresholdsOutsideZeroToNineAreRefusedAndLeaveTheSetting) {
  auto logger = make_logger();
  MemoryStream stream;
  const std::vector<std::function<void(level)>> setters = {
      [&](level l) { logger->SetMemoryLevel(l, 5); },
      [&](level l) { logger->SetDebugOutputLevel(l); },
      [&](level l) { logger->SetFileLevel(l); },
      [&](level l) { logger->SetFlushLevel(l); },
      [&](level l) { logger->SetStream(stream.file(), l); },
  };
  for (std::size_t i = 0; i < setters.size(); ++i) {
    for (int bad : {-1, 10}) {
      try {
        setters[i](static_cast<level>(bad));
        ADD_FAILURE() << "setter " << i << " accepted " << bad;
      } catch (const exceptions::error& e) {
        EXPECT_EQ(e.code(), 87);
      }
    }
    // level_off lies inside the accepted range, so each setter takes it.
    EXPECT_NO_THROW(setters[i](level_off)) << "setter " << i;
  }
  // This shows that the earlier refused calls did not change the file threshold.
  EXPECT_EQ(logger->GetFileLevel(), level_off);
}

// Each refusal is a code-only exception, so its description has no message part. The debug output
// gets it on each call, while standard error is told only the first time, through failure_told_.
TEST_F(LoggerTest, OpenFileRefusesBadArgumentsWithOneDebugTextAndNoFile) {
  auto logger = make_logger();
  // OpenFile allows thresholds up to 8 only, one less than the setters, so level_off is refused
  // here.
  logger->OpenFile(dir_.path("a.log").c_str(), 100, level_off);
  logger->OpenFile(dir_.path("b.log").c_str(), -1, level::info);
  logger->OpenFile(nullptr, 100, level::info);
  const std::string refusal = "Code: 0x00000057 (87)\n";
  EXPECT_EQ(debug_.texts(), std::vector<std::string>(3, refusal));
  EXPECT_TRUE(testing::names_in(dir_).empty());
  EXPECT_EQ(logger->GetFilePath(), L"");
  // SetFileLevel runs only after the file opened, so refused calls leave the threshold at its
  // default.
  EXPECT_EQ(logger->GetFileLevel(), level::info);
}

// With the stream threshold at level_off, fatal falls below it. Levels 9 and 12 pass, and their
// lines show an empty level name.
TEST_F(LoggerTest, StreamTakesLevelsFromItsThresholdAndANinePrintsWithoutName) {
  auto logger = make_logger();
  MemoryStream stream;
  logger->SetStream(stream.file(), level_off);
  write(*logger, level::fatal, "fatal");
  write(*logger, static_cast<level>(9), "nine");
  write(*logger, static_cast<level>(12), "twelve");
  EXPECT_EQ(stream.text(),
            "[2024-05-01 10:20:30.456] [       ] [caddiwex   ] [ 1234: 5678] [000000:   0] nine\n"
            "[2024-05-01 10:20:30.456] [       ] [caddiwex   ] [ 1234: 5678] [000000:   0] "
            "twelve\n");
}

// A record whose line cannot be formatted (memory that ran short) still ends
// its line in each sink, so that the next record starts a line of its own.
TEST_F(LoggerTest, ALineThatFailsToFormatStillEndsSoTheNextStartsItsOwn) {
  // The debug threshold (error) leaves info lines to the stream and the file only. The two
  // formatting failures therefore hit exactly "lost" in each of those sinks.
  auto logger = make_logger();
  open(*logger, kNoRotation);
  MemoryStream stream;
  logger->SetStream(stream.file(), level::info);
  // A failed formatting still puts a line in each sink, as the expected text below shows.
  fail_log_line_formatting_ForTesting(2);  // the stream's line, then the file's
  write(*logger, level::info, "lost");
  write(*logger, level::info, "next");
  fail_log_line_formatting_ForTesting(0);
  EXPECT_EQ(stream.text(), "event formatting failed\n" + std::string(kExamplePrefix) + "next\n");
  EXPECT_EQ(read_file(log_path()),
            kMark + "event formatting failed\r\n" + testing::example_line("next"));
}

// A stream whose line "arm" refuses the next allocation of at least
// `bytes` on the thread that writes it; it counts the lines it took.
class ArmingStream {
 public:
  // fopencookie sends each write to write_line. Making the stream unbuffered keeps every line
  // whole in a single call.
  explicit ArmingStream(std::size_t bytes) : bytes_(bytes) {
    cookie_io_functions_t io{};
    io.write = &ArmingStream::write_line;
    file_ = fopencookie(this, "w", io);
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~ArmingStream() { std::fclose(file_); }
  ArmingStream(const ArmingStream&) = delete;
  ArmingStream& operator=(const ArmingStream&) = delete;
  std::FILE* file() const { return file_; }
  // Waits (at most 20 s) until it took `count` lines.
  bool wait_for_lines(int count) {
    std::unique_lock lock(mutex_);
    return taken_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_ >= count; });
  }

 private:
  // Runs on the thread that serves the stream sink, so the armed failure hits that thread's next
  // large allocation.
  static ssize_t write_line(void* cookie, const char* data, std::size_t size) {
    auto* self = static_cast<ArmingStream*>(cookie);
    // Only the line "arm" arms the failure.
    if (std::string_view(data, size).ends_with(" arm\n"))
      vrl::testing::RefusedAllocation::arm(self->bytes_);
    {
      const std::lock_guard lock(self->mutex_);
      ++self->lines_;
    }
    self->taken_.notify_all();
    return static_cast<ssize_t>(size);
  }
  const std::size_t bytes_;
  std::FILE* file_;
  std::mutex mutex_;
  std::condition_variable taken_;
  int lines_ = 0;
};

// The writer thread keeps the events that come before the file opens; one
// it cannot keep for want of memory (a block of its list, 512 bytes) is lost,
// never the thread or the process, and the file says once it opens that
// lines are missing from it.
TEST_F(LoggerTest, AnEventTheWriterThreadCannotKeepForTheFileIsToldAsMissing) {
  // The writer thread sends "arm" to the stream and then keeps it in held_. That keep can need a
  // new block of the deque, and the armed failure then refuses it. held_lost_ counts the event,
  // and release_held reports it once the file opens.
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  constexpr int kEarly = 200;
  ArmingStream stream(512);
  testing::StandardErrorCapture standard_error;
  {
    auto logger = make_logger();
    logger->SetStream(stream.file(), level::info);
    logger->StartWriterThread();
    // With the writer thread running and no file open, every line goes through the queue to held_.
    write(*logger, level::info, "arm");
    for (int i = 1; i <= kEarly; ++i) write(*logger, level::info, "early " + std::to_string(i));
    // All held by the writer thread before the file opens.
    ASSERT_TRUE(stream.wait_for_lines(kEarly + 1));
    // OpenFile signals the writer thread, which then releases what it held. "late" follows, and
    // the logger's destructor drains whatever is left.
    open(*logger, kNoRotation);
    write(*logger, level::info, "late");
  }
  // Leaving the scope destroyed the logger, which joined the writer thread, so the file is
  // complete when it is read.
  std::vector<std::string> in_file = testing::messages_in_log(read_file(log_path()));
  ASSERT_FALSE(in_file.empty());
  EXPECT_EQ(in_file.back(), "late");
  in_file.pop_back();
  // In order, one missing.
  EXPECT_EQ(in_file.size(), static_cast<std::size_t>(kEarly));
  // Which of the 201 early events was lost is not fixed, so the loop skips "arm" when it appears.
  // It only checks that the early numbers rise.
  int previous = -1;
  for (const std::string& message : in_file) {
    int n = 0;
    // The test does not fix which event was lost, so "arm" may or may not be in the file.
    if (message == "arm") continue;
    ASSERT_EQ(std::sscanf(message.c_str(), "early %d", &n), 1) << message;
    EXPECT_GT(n, previous);
    previous = n;
  }
  // TellFailure builds this text from the path and the out-of-memory code that code_of gives for a
  // bad_alloc.
  EXPECT_EQ(standard_error.text(),
            "The log \"" + log_path() +
                "\" cannot be written: Not enough memory resources are available to process this "
                "command. Lines of this run are missing from it.\n");
}

// A nested_exception built outside a handler captures an empty pointer, so DescribeException adds
// nothing for it.
struct lonely_nested : std::runtime_error, std::nested_exception {
  lonely_nested() : std::runtime_error("nothing nested") {}  // made outside a handler
};

// Each case throws for real, so e has its full dynamic type when DescribeException inspects it. A
// code of -1 means no code, which is why the middle exception shows only its message. A negative
// code prints as the hex of its 32 bits, so -5 becomes fffffffb.
TEST_F(LoggerTest, DescribeExceptionCoversCodesMessagesAndNesting) {
  auto logger = make_logger();
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  } cases[] = {
      {"code and message", [] { throw exceptions::error(5, "Access denied"); },
       "Exception: Access denied\nCode: 0x00000005 (5)"},
      {"no code", [] { throw exceptions::error("no code"); }, "Exception: no code"},
      {"code only", [] { throw exceptions::error(5); }, "Code: 0x00000005 (5)"},
      {"negative code", [] { throw exceptions::fatal(-5, "broken"); },
       "Exception: broken\nCode: 0xfffffffb (-5)"},
      {"standard", [] { throw std::runtime_error("plain"); }, "Exception: plain"},
      {"nested twice",
       [] {
         try {
           try {
             throw exceptions::error(2, "innermost");
           } catch (...) {
             std::throw_with_nested(exceptions::error(-1, "middle"));
           }
         } catch (...) {
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       "Exception: outer\nException: middle\nException: innermost\nCode: 0x00000002 (2)"},
      {"empty nested pointer", [] { throw lonely_nested(); }, "Exception: nothing nested"},
      {"nested non-standard",
       [] {
         try {
           throw 42;
         } catch (...) {
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       "Exception: outer\nException: (not a std::exception)"},
  };
  // A case that throws nothing is reported as a failure rather than passing silently.
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.name << " raised nothing";
    } catch (const std::exception& e) {
      EXPECT_EQ(logger->DescribeException(e), c.expected) << c.name;
    }
  }
}

TEST_F(LoggerTest, WriteWithExceptionPutsTheDescriptionAfterTheText) {
  auto logger = make_logger();
  MemoryStream stream;
  logger->SetStream(stream.file(), level::info);
  const exceptions::error e(5, "Access denied");
  // With empty text the description stands alone, with no leading line break.
  logger->WriteWithException(level::info, kLoggerSource, e, "", 0);
  // The wide overload converts the 11 characters to UTF-8 and then goes the same way as a narrow
  // text. The description follows on an indented line.
  logger->WriteWithException(level::info, kLoggerSource, e, L"Copy failed", 11);
  try {
    throw 42;
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error("odd"));
    } catch (const std::exception& odd) {
      logger->WriteWithException(level::info, kLoggerSource, odd, "", 0);
    }
  }
  const std::string indent(78, ' ');
  const std::string prefix(kExamplePrefix);
  EXPECT_EQ(stream.text(), prefix + "Exception: Access denied\n" + indent +
                               "Code: 0x00000005 (5)\n" + prefix + "Copy failed\n" + indent +
                               "Exception: Access denied\n" + indent + "Code: 0x00000005 (5)\n" +
                               prefix + "Exception: odd\n" + indent +
                               "Exception: (not a std::exception)\n");
}

// Destroying the logger stops the writer thread only after it drained the queue, so all 1000 lines
// are counted once the scope ends.
TEST_F(LoggerTest, WriterThreadTakesEveryEventAndDrainsBeforeTheLoggerGoes) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  {
    auto logger = make_logger();
    open(*logger);
    logger->StartWriterThread();
    // writer_ is already set, so StartWriterThread returns before it creates a second thread.
    logger->StartWriterThread();  // a second start changes nothing
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i)
          write(*logger, level::info,
                "thread " + std::to_string(t) + " event " + std::to_string(i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  // The file is counted by prefix, so a line that was cut off or never written shows as a wrong
  // total.
  const std::string content = read_file(log_path());
  ASSERT_EQ(content.rfind(kMark, 0), 0u);
  std::size_t lines = 0;
  for (std::size_t at = content.find(kExamplePrefix); at != std::string::npos;
       at = content.find(kExamplePrefix, at + 1))
    ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));
}

// With a file open, a full queue makes writers wait up to kRoomWait rather than drop a line. A
// writer whose wait ran out writes its line itself.
TEST_F(LoggerTest, WithAWriterThreadAndAFileOpenNoLineIsLostAndEachThreadKeepsItsOrder) {
  // Both overflow the queue of 1024 many times over.
  for (const int threads : {1, 8}) {
    // Each round gets its own folder, so the second round does not read the first one's lines.
    testing::TempFolder dir;
    {
      auto logger = make_logger();
      logger->OpenFile(dir.path("Caddiwex.log").c_str(), kNoRotation, level::info);
      logger->StartWriterThread();
      write_from_threads(*logger, threads, 5000);
    }
    SCOPED_TRACE(threads);
    expect_every_line_in_thread_order(
        testing::messages_in_log(read_file(dir.native("Caddiwex.log"))), threads, 5000);
  }
}

// Without a writer thread, 5000 early writes leave 3977 to 5000 in the queue.
TEST_F(LoggerTest, LinesQueuedBeforeTheFileOpensReachItFirstInOrderWhileThreadsWrite) {
  auto logger = make_logger();
  // After opening, whichever thread writes first drains all 1024 under drain_lock_ before its own
  // line. The early lines therefore come first in the file.
  for (int i = 1; i <= 5000; ++i) write(*logger, level::info, "early " + std::to_string(i));
  open(*logger, kNoRotation);
  write_from_threads(*logger, 8, 500);

  const std::vector<std::string> messages = testing::messages_in_log(read_file(log_path()));
  // At least 1024 messages, so that the slice below stays inside the vector.
  ASSERT_GE(messages.size(), 1024u);
  std::vector<std::string> expected_early;
  // 5000 - 1024 + 1 = 3977 is the first kept line.
  for (int i = 5000 - 1024 + 1; i <= 5000; ++i)
    expected_early.push_back("early " + std::to_string(i));
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 1024), expected_early);
  expect_every_line_in_thread_order(
      std::vector<std::string>(messages.begin() + 1024, messages.end()), 8, 500);
}

// The immediate sinks must get all 3000 early lines in both orders of start. With the writer
// thread started first it serves them and keeps up to the queue's capacity in held_. Started
// later, the writing threads sent them to the immediate sinks themselves and queued them for the
// stored sinks only.
TEST_F(LoggerTest, AroundTheWriterThreadEachLineReachesEachSinkOnceAndTheFileGetsTheQueuedOnes) {
  constexpr int kEarly = 3000;  // overflows the queue before the file opens
  for (const bool writer_first : {true, false}) {
    SCOPED_TRACE(writer_first ? "writer started first" : "writer started after the writes");
    testing::TempFolder dir;
    MemoryStream stream;
    // The fixture's capture collects across rounds, so only the texts added in this round are
    // compared.
    const std::size_t debug_before = debug_.texts().size();
    {
      auto logger = make_logger();
      logger->SetStream(stream.file(), level::info);
      logger->SetDebugOutputLevel(level::info);
      if (writer_first) logger->StartWriterThread();
      for (int i = 1; i <= kEarly; ++i) write(*logger, level::info, "early " + std::to_string(i));
      if (!writer_first) logger->StartWriterThread();
      logger->OpenFile(dir.path("Caddiwex.log").c_str(), kNoRotation, level::info);
      write(*logger, level::info, "late");
    }
    std::vector<std::string> everything;
    for (int i = 1; i <= kEarly; ++i) everything.push_back("early " + std::to_string(i));
    everything.push_back("late");
    EXPECT_EQ(messages_of_lines(split_lines(stream.text())), everything);
    const std::vector<std::string> debug = debug_.texts();
    EXPECT_EQ(messages_of_lines(std::vector<std::string>(
                  debug.begin() + static_cast<std::ptrdiff_t>(debug_before), debug.end())),
              everything);

    // The file holds the most recent early lines (at least the queue's
    // worth), rising, then the late one.
    const std::vector<std::string> in_file =
        testing::messages_in_log(read_file(dir.native("Caddiwex.log")));
    // The 1024 most recent early lines at least, plus "late".
    ASSERT_GE(in_file.size(), 1025u);
    EXPECT_EQ(in_file.back(), "late");
    EXPECT_EQ(in_file[in_file.size() - 2], "early " + std::to_string(kEarly));
    int previous = 0;
    for (std::size_t k = 0; k + 1 < in_file.size(); ++k) {
      int n = 0;
      ASSERT_EQ(std::sscanf(in_file[k].c_str(), "early %d", &n), 1) << in_file[k];
      ASSERT_GT(n, previous) << "at line " << k;
      previous = n;
    }
  }
}

// A stream that writes "echo <message>" back into the logger for every
// line of write_from_threads it takes, as a sink that logs would.
class EchoStream {
 public:
  // Unbuffered, a line written back from inside write_line reaches the logger at once. It does not
  // sit in the buffer of the stream being written.
  EchoStream() {
    cookie_io_functions_t io{};
    io.write = &EchoStream::write_line;
    file_ = fopencookie(this, "w", io);
    // Each line reaches write_line alone, also when it writes again.
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~EchoStream() { std::fclose(file_); }
  EchoStream(const EchoStream&) = delete;
  EchoStream& operator=(const EchoStream&) = delete;

  // REQUIRES: the stream is not in use yet.
  void echo_to(ILogger& logger) { logger_ = &logger; }
  std::FILE* file() const { return file_; }
  std::size_t echoed() const { return echoed_.load(); }

 private:
  // Runs on the writer thread while it drains. A write from here finds t_draining set, so it
  // neither waits for room nor drains again.
  static ssize_t write_line(void* cookie, const char* data, std::size_t size) {
    auto* self = static_cast<EchoStream*>(cookie);
    const std::string_view line(data, size);
    // Only lines from write_from_threads start with "t". An "echo t…" line does not, so an echo is
    // never echoed again.
    if (self->logger_ != nullptr && line.starts_with(kExamplePrefix) &&
        line.substr(kExamplePrefix.size()).starts_with("t")) {
      std::string_view message = line.substr(kExamplePrefix.size());
      message.remove_suffix(message.ends_with('\n') ? 1 : 0);
      write(*self->logger_, level::info, "echo " + std::string(message));
      ++self->echoed_;
    }
    return static_cast<ssize_t>(size);
  }

  ILogger* logger_ = nullptr;
  std::FILE* file_;
  std::atomic<std::size_t> echoed_{0};
};

// The echoing stream is also what keeps the queue full: the writer thread's own writes then find
// no room and must go out of turn rather than wait on themselves.
TEST_F(LoggerTest, TheWriterThreadsOwnLinesNeitherWaitForItNorGetLostWhenTheQueueIsFull) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::size_t echoed = 0;
  EchoStream echo;  // outlives the logger and its writer thread
  {
    auto logger = make_logger();
    echo.echo_to(*logger);
    logger->SetStream(echo.file(), level::info);
    open(*logger, kNoRotation);
    logger->StartWriterThread();
    write_from_threads(*logger, kThreads, kEach);
    // Lines still queued now reach the file without an echo.
    logger->SetStream(nullptr, level::info);
    // The count is read after the stream was detached. An echo already running may still add a
    // line, which is why the file is checked for at least this many echoes.
    echoed = echo.echoed();
  }
  EXPECT_GT(echoed, 0u);
  std::vector<std::string> written;
  std::size_t echoes = 0;
  for (std::string& message : testing::messages_in_log(read_file(log_path()))) {
    if (message.starts_with("echo ")) {
      ++echoes;
      EXPECT_TRUE(message.substr(5).starts_with("t")) << message;
    } else {
      written.push_back(std::move(message));
    }
  }
  // At least as many echoes as were counted; the per-thread check below ignores them.
  EXPECT_GE(echoes, echoed);
  expect_every_line_in_thread_order(written, kThreads, kEach);
}

// A 4000-byte limit rotates the log many times while four threads write. Rotation and reopening
// happen under file_lock_, so no line is split across files.
TEST_F(LoggerTest, ConcurrentWritersAndRotationsLeaveOnlyWholeLines) {
  auto logger = make_logger();
  // Memory records are capped at 50 here, so GetRecentRecords must return exactly that many.
  open(*logger, 4000);
  logger->SetMemoryLevel(level::info, 50);
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 300; ++i)
        write(*logger, level::info, "a line of some length " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(logger->GetRecentRecords().size(), 50u);
  // Both files must start with the mark and hold only whole lines, each beginning with the example
  // prefix and ending in CR LF.
  for (const std::string& name : {log_path(), log_path() + ".old"}) {
    const std::string content = read_file(name);
    ASSERT_EQ(content.rfind(kMark, 0), 0u) << name;
    std::string_view rest(content);
    rest.remove_prefix(kMark.size());
    // A piece with no CR LF left is a cut line, and the assertion stops the test there.
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      ASSERT_NE(end, std::string_view::npos) << name;
      EXPECT_EQ(rest.substr(0, kExamplePrefix.size()), kExamplePrefix);
      rest.remove_prefix(end + 2);
    }
  }
  EXPECT_EQ(testing::names_in(dir_),
            (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
}

// The whole content of the file open at `fd`.
std::string content_of(int fd) {
  // pread reads from an offset, so the content is read without using or moving the descriptor's
  // own position.
  std::string content;
  char buffer[4096];
  // The loop stops at end of file, or at the first failed read with what it had.
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// Another process exchanges the log's name with an earlier log of the same
// user's after each line (a user may, in their own work folder, with the
// logs of root's runs there): the logger follows the name each time, and
// hands out each file it wrote once, the one it writes now apart from the
// earlier ones, however often the name came back to it.
TEST_F(LoggerTest, ALogExchangedWithAnEarlierOneAfterEachLineIsHandedOutOnce) {
  // Each exchange leaves the log's name on the other file. The next write then finds its file no
  // longer in place and reopens the name, so the two files alternate under it.
  const std::string earlier = log_path() + ".old";
  std::ofstream(earlier, std::ios::binary) << kMark << "an earlier run's line\r\n";
  auto logger = make_logger();
  // kNoRotation keeps the size limit from causing any rotation, so every reopening comes from the
  // exchange.
  open(*logger, kNoRotation);
  constexpr int kLines = 10;
  // reopen_log_path removes an earlier entry that is the same file as the new one, so the two
  // files swap between file_ and earlier_files_ and never pile up.
  for (int i = 0; i < kLines; ++i) {
    write(*logger, level::info, "line " + std::to_string(i));
    // The named point: right after the line went to the file.
    ASSERT_EQ(::renameat2(AT_FDCWD, log_path().c_str(), AT_FDCWD, earlier.c_str(), RENAME_EXCHANGE),
              0);
  }
  write(*logger, level::info, "last");
  // After eleven reopenings only one earlier file remains, because each file appears once.
  std::vector<platform::unique_fd> files = logger->DuplicateEarlierFiles();
  EXPECT_EQ(files.size(), 1u);
  files.push_back(logger->DuplicateFile());
  std::set<std::pair<dev_t, ino_t>> distinct;
  std::string all;
  for (const platform::unique_fd& file : files) {
    struct stat st {};
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    distinct.emplace(st.st_dev, st.st_ino);
    all += content_of(file.get());
  }
  // A duplicated device and inode pair would mean the same file was handed out twice, and its
  // lines read twice.
  EXPECT_EQ(distinct.size(), files.size()) << "a file is handed out twice";
  // Every line of the run once, and the earlier run's line.
  for (int i = 0; i < kLines; ++i) {
    const std::string line = std::string(kExamplePrefix) + "line " + std::to_string(i) + "\r\n";
    const std::size_t at = all.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(all.find(line, at + 1), std::string::npos) << line;
  }
  EXPECT_NE(all.find("an earlier run's line"), std::string::npos);
}

}  // namespace
}  // namespace vrl::log
