// Test helper: while it lives, the default logger is one that writes every
// level to memory; taken() reads the records back as
// "<level> <tag> <text>[ | <further line>]..." lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/log/logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"

namespace vrl::tasklib::testing {

class LogRecorder {
 public:
  // stream_ is declared first, then logger_, then swap_, so the stream exists when make_logger
  // uses it and the logger exists when the swap installs it.
  LogRecorder() : logger_(make_logger(stream_)), swap_(logger_) {}
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // Lines starting with '[' are new records; any other line is appended to the last record after "
  // | " with its leading spaces removed, and lines before the first record are dropped.
  std::vector<std::string> taken() {
    std::vector<std::string> records;
    const std::string text = stream_.text();
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line[0] == '[') {
        // [time] [level  ] [tag        ] [ pid: tid] [context] text
        const auto field = [&](int n) {
          std::size_t open = 0;
          // field(n) takes the text between the (n+1)-th '[' and the next ']' with trailing
          // padding trimmed, so field(1) is the level and field(2) the tag.
          for (int i = 0; i <= n; ++i) open = line.find('[', i == 0 ? 0 : open + 1);
          const std::size_t close = line.find(']', open);
          std::string f = line.substr(open + 1, close - open - 1);
          while (!f.empty() && f.back() == ' ') f.pop_back();
          return f;
        };
        std::size_t message = 0;
        // The message text starts after the fifth "] ", past the time, level, tag, pid/tid and
        // context fields.
        for (int i = 0; i < 5; ++i) message = line.find("] ", message) + 2;
        records.push_back(field(1) + " " + field(2) + " " + line.substr(message));
      } else if (!records.empty()) {
        records.back() += " | " + line.substr(line.find_first_not_of(' '));
      }
    }
    return records;
  }

 private:
  static std::shared_ptr<log::Logger> make_logger(vrl::testing::MemoryStream& stream) {
    auto logger = std::make_shared<log::Logger>();
    // Debug output is switched off, so records reach only the memory stream, which takes every
    // level from debug up.
    logger->SetDebugOutputLevel(log::level_off);
    logger->SetStream(stream.file(), log::level::debug);
    return logger;
  }

  vrl::testing::MemoryStream stream_;
  std::shared_ptr<log::Logger> logger_;
  vrl::testing::DefaultLoggerSwap swap_;
};

}  // namespace vrl::tasklib::testing
