/*
 * Parses and holds the table that PrivateLogger XORs messages with, and scrambles each message
 * before passing it to the base Logger. The process-wide table is chosen once, either from
 * VRL_PRIVATE_LOG_TABLE or from the built-in default. The default constructor takes that table;
 * the other constructor takes any table. Both Write overrides check IsEnabled first, then scramble
 * the text and hand the result to Logger::Write. They swallow any exception, so nothing escapes
 * their noexcept.
 */
#include "core/log/private_logger.h"

#include <cstdlib>
#include <optional>

#include "core/random.h"
#include "core/text/base64.h"
#include "core/text/text.h"
#include "platform/gcc_restrict.h"

namespace vrl::log {

namespace {

constexpr scramble_table kDefaultTable = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x7B, 0xC4, 0x28,
                                          0x93, 0x6D, 0xB2, 0x41, 0xFE, 0x17, 0x8A, 0xD5};

}  // namespace

// Each byte comes from two digits, high nibble first, in either case: "0B" gives 0x0B. Any length
// other than 32, or any non-hex digit, yields nothing.
std::optional<scramble_table> parse_scramble_table(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  scramble_table table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    table[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return table;
}

namespace {

// The search resumes after the inserted text. A replacement that contains `from` (as "\n" to "\n"
// plus spaces does) is therefore not matched again, and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

const scramble_table& default_private_log_table() noexcept { return kDefaultTable; }

const scramble_table& private_log_table() {
  // A function-local static is initialised once, on the first call, even with concurrent callers.
  // A later change to the environment is not seen. A setting that does not parse falls back to the
  // default without any notice.
  static const scramble_table table =
      [] {
        const char* setting = std::getenv("VRL_PRIVATE_LOG_TABLE");
        return setting != nullptr ? parse_scramble_table(setting) : std::nullopt;
      }()
          .value_or(kDefaultTable);
  return table;
}

PrivateLogger::PrivateLogger() : PrivateLogger(private_log_table()) {}

PrivateLogger::PrivateLogger(const scramble_table& table, log_file_system& fs)
    : Logger(fs), table_(table) {}

std::string PrivateLogger::random_prefix() {
  const std::uint64_t letters = random::next_u64() % 5;
  std::string prefix;
  for (std::uint64_t i = 0; i < letters; ++i)
    prefix += static_cast<char>('a' + random::next_u64() % 25);
  prefix += ' ';
  return prefix;
}

std::string PrivateLogger::scramble_private_text(std::string_view utf8) const {
  // The table index counts from the start of the prefix, so the message's own bytes meet table
  // positions shifted by the prefix length. With prefix "ab ", the message's first byte is XORed
  // with table[3].
  std::string text = random_prefix();
  text += utf8;
  replace_all(text, "\r\n", "\n");
  // Runs after the CRLF step, so each line break in the result is one "\n" followed by 64 spaces.
  replace_all(text, "\n", "\n" + std::string(64, ' '));
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(static_cast<std::uint8_t>(text[i]) ^ table_[i % table_.size()]);
  // GCC 12 takes the inlined copy for an overlapping one (gcc_restrict.h).
  VRL_GCC12_RESTRICT_OFF
  return "~" + base64_encode(text);
  VRL_GCC12_RESTRICT_ON
}

void PrivateLogger::Write(level l, const source_record& source, const char* utf8,
                          std::size_t length) noexcept {
  try {
    if (!IsEnabled(l)) return;
    const std::string scrambled = scramble_private_text(
        utf8 != nullptr ? std::string_view(utf8, length) : std::string_view());
    Logger::Write(l, source, scrambled.data(), scrambled.size());
  } catch (...) {
  }
}

void PrivateLogger::WriteWithException(level l, const source_record& source,
                                       const std::exception& e, const char* utf8,
                                       std::size_t length) noexcept {
  try {
    if (!IsEnabled(l)) return;
    // Write here is this class's override, so both records are scrambled; each call checks the
    // level again.
    Write(l, source, utf8, length);
    const std::string description = DescribeException(e);
    Write(l, source, description.data(), description.size());
  } catch (...) {
  }
}

}  // namespace vrl::log
