#include "core/log/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"

namespace vrl::log {
namespace {

using testing::kExamplePrefix;
using testing::read_file;

constexpr source_record kSource = make_source("caddiwex");
using testing::example_line;
using testing::kMark;

void write(ILogger& logger, level l, std::string_view text) {
  logger.Write(l, kSource, text.data(), text.size());
}


using testing::MemoryStream;

class LoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Logger> make_logger() {
    auto logger = std::make_shared<Logger>();
    logger->SetEventStampForTesting(&testing::stamp_example);
    return logger;
  }
  std::string log_path() const { return dir_.native("Caddiwex.log"); }
  void open(ILogger& logger, std::int64_t limit = Logger::kDefaultMaxFileSize) {
    logger.OpenFile(dir_.path("Caddiwex.log").c_str(), limit, level::info);
  }

  testing::TempFolder dir_;
  testing::DebugOutputCapture debug_;
};

TEST_F(LoggerTest, EventsBeforeTheFileOpensKeepTheLast1024InOrder) {
  auto logger = make_logger();
  for (int i = 1; i <= 1500; ++i) write(*logger, level::info, "event " + std::to_string(i));
  open(*logger);
  EXPECT_EQ(read_file(log_path()), kMark);  // opening alone writes nothing

  write(*logger, level::info, "after open");
  std::string expected = kMark;
  for (int i = 1500 - 1024 + 1; i <= 1500; ++i) expected += example_line("event " + std::to_string(i));
  expected += example_line("after open");
  EXPECT_EQ(read_file(log_path()), expected);
}

TEST_F(LoggerTest, DefaultThresholdsSendErrorsToTheDebugOutputAndInfoToTheFile) {
  auto logger = make_logger();
  EXPECT_FALSE(logger->IsEnabled(level::debug));
  EXPECT_FALSE(logger->IsEnabled(level::block));
  EXPECT_TRUE(logger->IsEnabled(level::info));  // the file threshold counts without a file
  EXPECT_EQ(logger->GetFileLevel(), level::info);
  EXPECT_EQ(logger->GetFilePath(), L"");

  write(*logger, level::debug, "debug");
  write(*logger, level::info, "info");
  write(*logger, level::error, "error");
  EXPECT_EQ(debug_.texts(), (std::vector<std::string>{
                                "[2024-05-01 10:20:30.456] [error  ] [caddiwex   ] [ 1234: 5678] "
                                "[000000:   0] error\n"}));

  open(*logger);
  write(*logger, level::info, "multi\r\nline");
  const std::string indent(78, ' ');
  EXPECT_EQ(read_file(log_path()),
            kMark + example_line("info") +
                "[2024-05-01 10:20:30.456] [error  ] [caddiwex   ] [ 1234: 5678] [000000:   0] "
                "error\r\n" +
                std::string(kExamplePrefix) + "multi\r\n" + indent + "line\r\n");
  EXPECT_EQ(logger->GetFilePath(), dir_.path("Caddiwex.log"));
}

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
  EXPECT_EQ(records.front(), (std::vector<std::wstring>{L"2024-05-01 10:20:30.456", L"info",
                                                        L"caddiwex", L"1234", L"5678",
                                                        L"event 16"}));
  EXPECT_EQ(records.back()[5], L"event 25");
}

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
    EXPECT_NO_THROW(setters[i](level_off)) << "setter " << i;
  }
  EXPECT_EQ(logger->GetFileLevel(), level_off);
}

TEST_F(LoggerTest, OpenFileRefusesBadArgumentsWithOneDebugTextAndNoFile) {
  auto logger = make_logger();
  logger->OpenFile(dir_.path("a.log").c_str(), 100, level_off);
  logger->OpenFile(dir_.path("b.log").c_str(), -1, level::info);
  logger->OpenFile(nullptr, 100, level::info);
  const std::string refusal = "Code: 0x00000057 (87)\n";
  EXPECT_EQ(debug_.texts(), std::vector<std::string>(3, refusal));
  EXPECT_TRUE(testing::names_in(dir_).empty());
  EXPECT_EQ(logger->GetFilePath(), L"");
  EXPECT_EQ(logger->GetFileLevel(), level::info);
}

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

struct lonely_nested : std::runtime_error, std::nested_exception {
  lonely_nested() : std::runtime_error("nothing nested") {}  // made outside a handler
};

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
  logger->WriteWithException(level::info, kSource, e, "", 0);
  logger->WriteWithException(level::info, kSource, e, L"Copy failed", 11);
  try {
    throw 42;
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error("odd"));
    } catch (const std::exception& odd) {
      logger->WriteWithException(level::info, kSource, odd, "", 0);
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

TEST_F(LoggerTest, WriterThreadTakesEveryEventAndDrainsBeforeTheLoggerGoes) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  {
    auto logger = make_logger();
    open(*logger);
    logger->StartWriterThread();
    logger->StartWriterThread();  // a second start changes nothing
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i)
          write(*logger, level::info, "thread " + std::to_string(t) + " event " + std::to_string(i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::string content = read_file(log_path());
  ASSERT_EQ(content.rfind(kMark, 0), 0u);
  std::size_t lines = 0;
  for (std::size_t at = content.find(kExamplePrefix); at != std::string::npos;
       at = content.find(kExamplePrefix, at + 1))
    ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(LoggerTest, ConcurrentWritersAndRotationsLeaveOnlyWholeLines) {
  auto logger = make_logger();
  open(*logger, 4000);
  logger->SetMemoryLevel(level::info, 50);
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 300; ++i) write(*logger, level::info, "a line of some length " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(logger->GetRecentRecords().size(), 50u);
  for (const std::string& name : {log_path(), log_path() + ".old"}) {
    const std::string content = read_file(name);
    ASSERT_EQ(content.rfind(kMark, 0), 0u) << name;
    std::string_view rest(content);
    rest.remove_prefix(kMark.size());
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      ASSERT_NE(end, std::string_view::npos) << name;
      EXPECT_EQ(rest.substr(0, kExamplePrefix.size()), kExamplePrefix);
      rest.remove_prefix(end + 2);
    }
  }
  EXPECT_EQ(testing::names_in(dir_), (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
}

}  // namespace
}  // namespace vrl::log
