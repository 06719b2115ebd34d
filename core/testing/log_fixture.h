// Test helpers for the logging tests: a private temporary folder, whole-file
// reads, debug-output capture and a fixed event stamp.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log_event.h"
#include "platform/debug_output.h"

namespace vrl::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/vrl_log_test_XXXXXX";
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::wstring wfile(std::string_view name) const {
    const std::string narrow = file(name);
    return std::wstring(narrow.begin(), narrow.end());  // test names are ASCII
  }
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      result.push_back(entry.path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Records every text sent to the debug output while it lives.
class DebugOutputCapture {
 public:
  DebugOutputCapture() {
    platform::set_debug_output_capture([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.emplace_back(text);
    });
  }
  ~DebugOutputCapture() { platform::set_debug_output_capture({}); }
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// 2024-05-01 10:20:30.456 UTC.
inline constexpr std::uint64_t kExampleFiletime = 133590324304560000;

// Every event at the example time, from process 1234, thread 5678.
inline void stamp_example(log::log_event& event) {
  event.time = kExampleFiletime;
  event.process_id = 1234;
  event.thread_id = 5678;
}

inline constexpr std::string_view kExamplePrefix =
    "[2024-05-01 10:20:30.456] [info   ] [caddiwex   ] [ 1234: 5678] [000000:   0] ";

}  // namespace vrl::testing
