/*
 * Tests log_stream records, the formatting helpers and the default logger. Most tests write into a
 * StreamLogger, whose in-memory stream takes info and above and whose fixed event stamp gives
 * every record the same prefix, so whole outputs can be compared as strings. The last tests reach
 * the real module to create loggers and to replace the default while other threads write through
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/log/log.h"
#include "core/log/logger.h"
#include "core/log/private_logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"

namespace vrl::log {
namespace {

constexpr source_record kStreamSource = make_source("caddiwex");

// A logger whose stream sink takes "info" and above.
struct StreamLogger {
  StreamLogger() : logger(std::make_shared<Logger>()) {
    // The fixed stamp makes the time and ids in each prefix the same every run.
    logger->SetEventStampForTesting(&testing::stamp_example);
    logger->SetStream(stream.file(), level::info);
  }
  testing::MemoryStream stream;
  std::shared_ptr<Logger> logger;
};

std::string record(std::string_view message) {
  // Each record line is the fixed prefix, then the message and a newline.
  return std::string(testing::kExamplePrefix) + std::string(message) + "\n";
}

TEST(LogStream, CollectsItsTextIntoOneRecordWrittenWhenItEnds) {
  StreamLogger sink;
  {
    log_stream s(sink.logger, level::info, kStreamSource);
    s << "narrow " << std::string("string ") << std::wstring(L"wide\u00fc ") << L"pointer " << 42
      << ' ' << 2.5;
    // Nothing is written while the stream is alive; the record appears when it goes out of scope.
    EXPECT_EQ(sink.stream.text(), "");
  }
  // A stream made by the logger is a temporary, so it writes at the end of this statement.
  sink.logger->MakeStream(level::warning, kStreamSource) << "made by the logger";
  // Even with no text, the stream writes a record with an empty message.
  sink.logger->MakeStream(level::info, kStreamSource);  // an empty record
  EXPECT_EQ(sink.stream.text(),
            record("narrow string wide\u00fc pointer 42 2.5") +
                "[2024-05-01 10:20:30.456] [warning] [caddiwex   ] [ 1234: 5678] [000000:   0] "
                "made by the logger\n" +
                record(""));
}

TEST(LogStream, DisabledStreamsIgnoreEverything) {
  StreamLogger sink;
  // Debug is below the sink's info level, so this stream is disabled and ignores text, exception
  // and detail.
  log_stream debug(sink.logger, level::debug, kStreamSource);
  EXPECT_FALSE(debug.enabled());
  const std::runtime_error e("x");
  debug << "ignored" << 1;
  debug.attach(e).set_detail("ignored");
  log_stream without_logger(nullptr, level::fatal, kStreamSource);
  EXPECT_FALSE(without_logger.enabled());
  Logger unshared;
  // A Logger not owned by a shared_ptr cannot make a stream: MakeStream throws std::bad_weak_ptr.
  EXPECT_THROW(unshared.MakeStream(level::info, kStreamSource), std::bad_weak_ptr);
  EXPECT_EQ(sink.stream.text(), "");
}

TEST(LogStream, AnAttachedExceptionOrADetailFollowsTheText) {
  StreamLogger sink;
  // 78 is the prefix width: 26 for the time, 10 for the level, 14 each for tag, ids and the last
  // bracket. Continuation lines start under the message.
  const std::string indent(78, ' ');
  const exceptions::error e(5, "Access denied");
  // With an exception and no text, the record is the exception line and its code line. In the next
  // statement the detail "unused" is dropped because an exception is attached.
  log_stream(sink.logger, level::info, kStreamSource).attach(e);
  (log_stream(sink.logger, level::info, kStreamSource) << "copy failed")
      .attach(e)
      .set_detail("unused");
  (log_stream(sink.logger, level::info, kStreamSource) << "text").set_detail("detail");
  log_stream(sink.logger, level::info, kStreamSource).set_detail("detail alone");
  EXPECT_EQ(sink.stream.text(), record("Exception: Access denied") + indent +
                                    "Code: 0x00000005 (5)\n" + record("copy failed") + indent +
                                    "Exception: Access denied\n" + indent +
                                    "Code: 0x00000005 (5)\n" + record("text") + indent +
                                    "detail\n" + record("detail alone"));
}

TEST(FormatMessage, ABadFormatBecomesTheFailureTextInsteadOfThrowing) {
  EXPECT_EQ(format_message("{} of {}", 3, std::string("5")), "3 of 5");
  // A missing argument or a bad specifier does not throw; the failure text becomes the message.
  EXPECT_EQ(format_message("{} and {}", std::string("x")),
            "Failed to format message '{} and {}' due to: argument not found");
  EXPECT_EQ(format_message("{:d}", std::string("x")),
            "Failed to format message '{:d}' due to: invalid type specifier");
  EXPECT_EQ(format_to_string(L"{} files in {}", 3, std::wstring(L"d\u00fcr")),
            L"3 files in d\u00fcr");
  EXPECT_EQ(format_to_string(L"{} and {}", 3),
            L"Failed to format message '{} and {}' due to: argument not found");
}

TEST(DefaultLogger, HelpersWriteThroughItOnlyWhenTheLevelIsTaken) {
  StreamLogger sink;
  // The swap makes the sink the process default for this test only, so the helpers without a
  // logger argument write into it.
  testing::DefaultLoggerSwap swap(sink.logger);
  EXPECT_EQ(get_default_logger(), sink.logger);
  write_formatted(kStreamSource, "Caddiwex {}", std::string("1.2.3.4"));
  write_formatted(kStreamSource, L"wide {}", std::wstring(L"\u00fc"));
  write_formatted(level::debug, kStreamSource, "not taken {}", 1);
  log_stream(level::info, kStreamSource) << "through the default";
  log_stream(level::debug, kStreamSource) << "not taken";
  log_exception(kStreamSource, exceptions::error(5, "Access denied"));
  EXPECT_EQ(sink.stream.text(),
            record("Caddiwex 1.2.3.4") + record("wide \u00fc") + record("through the default") +
                "[2024-05-01 10:20:30.456] [error  ] [caddiwex   ] [ 1234: 5678] [000000:   0] "
                "Exception: Access denied\n" +
                std::string(78, ' ') + "Code: 0x00000005 (5)\n");
  // The sink logger is given only a stream, and the default logger reports an empty file path.
  EXPECT_EQ(GetLogFilePath(), L"");
}

TEST(DefaultLogger, ModuleMakesLoggersAndPrivateLoggers) {
  const auto module = detail::LogModuleInterface::get();
  ASSERT_NE(module, nullptr);
  const auto plain = module->CreateLogger();
  const auto hidden = module->CreatePrivateLogger();
  EXPECT_NE(dynamic_cast<Logger*>(plain.get()), nullptr);
  EXPECT_NE(dynamic_cast<PrivateLogger*>(hidden.get()), nullptr);
  // CreateLogger returns a new logger each time, not the default.
  EXPECT_NE(plain, module->GetDefaultLogger());
  EXPECT_EQ(plain->GetFileLevel(), level::info);
  EXPECT_EQ(GetLogFilePath(), module->GetDefaultLogger()->GetFilePath());
}

TEST(DefaultLogger, CanBeReplacedWhileOtherThreadsWriteThroughIt) {
  const auto module = detail::LogModuleInterface::get();
  ASSERT_NE(module, nullptr);
  const auto original = module->GetDefaultLogger();
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  // The latch counts the main thread too, so all readers start writing just as the replacements
  // begin.
  std::latch start(kReaders + 1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      while (!done.load()) {
        log_stream(level::error, kStreamSource) << "racing";
        // SetDefaultLogger swaps the pointer under the module's lock, so readers never see a null
        // default.
        EXPECT_NE(get_default_logger(), nullptr);
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 200; ++i) {
    auto replacement = std::make_shared<Logger>();
    // Replacements turn debug output off, so the error records from the readers are not sent
    // there.
    replacement->SetDebugOutputLevel(level_off);
    module->SetDefaultLogger(std::move(replacement));
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  // Restores the original default so later tests and process exit use it.
  module->SetDefaultLogger(original);
}

}  // namespace
}  // namespace vrl::log
