// A logger for texts that must not be readable at a glance in the log file
// or on the debug output (personal data): every message is scrambled before
// the ordinary logger handles it, while the record's prefix (time, level,
// tag, ids) stays readable.
//
// The scrambling XORs the text with a 16-byte table and encodes it with
// base64 behind a "~". It only hides text from casual reading and protects
// nothing: anyone with the table (the program's default is below, and the
// table is a setting) reads every record back. Never log secrets through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/logger.h"

namespace vrl::log {

using scramble_table = std::array<std::uint8_t, 16>;

// The program's table: the environment variable VRL_PRIVATE_LOG_TABLE (32
// hexadecimal digits) when it is set and valid, else the built-in default.
// Read once per process.
const scramble_table& private_log_table();
const scramble_table& default_private_log_table() noexcept;
// 32 hexadecimal digits; none for anything else.
std::optional<scramble_table> parse_scramble_table(std::string_view hex);

class PrivateLogger : public Logger {
 public:
  PrivateLogger();
  explicit PrivateLogger(const scramble_table& table,
                         log_file_system& fs = native_log_file_system());

  // The wide forms are Logger's: they convert and call these through the
  // interface. With an exception, two records are written: the text, then
  // the exception's description, each scrambled.
  using Logger::Write;
  using Logger::WriteWithException;
  void WriteWithException(level l, const source_record& source, const std::exception& e,
                          const char* utf8, std::size_t length) noexcept override;
  void Write(level l, const source_record& source, const char* utf8,
             std::size_t length) noexcept override;

  // "~" + base64 of (random_prefix() + text, line breaks indented by 64
  // spaces) XOR the table.
  std::string scramble_private_text(std::string_view utf8) const;
  // One to five characters: up to four letters "a" to "y", then a space.
  static std::string random_prefix();

 private:
  scramble_table table_;
};

}  // namespace vrl::log
