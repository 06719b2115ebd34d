// Test helper: the default logger's text while the object lives, so a test
// can ask whether the engine logged a line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"

namespace vrl::testing {

class EngineLog {
 public:
  EngineLog() : logger_(log::detail::LogModuleInterface::get()->CreateLogger()) {
    logger_->SetStream(stream_.file(), log::level::debug);
    swap_.emplace(logger_);
  }

  std::string text() { return stream_.text(); }
  // True when one line holds both texts ("[error" and a message, say).
  bool has(std::string_view first, std::string_view second) {
    const std::string all = stream_.text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string_view line(all.data() + start, end - start);
      if (line.find(first) != std::string_view::npos && line.find(second) != std::string_view::npos)
        return true;
      start = end + 1;
    }
    return false;
  }

 private:
  MemoryStream stream_;
  std::shared_ptr<log::ILogger> logger_;
  std::optional<DefaultLoggerSwap> swap_;
};

}  // namespace vrl::testing
