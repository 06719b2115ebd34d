/*
 * Reads the system disk's serial in four independent ways through a platform::hardware_sources
 * object. Each way yields a reading, a code and a trimmed text, and these are copied into the
 * matching slots of DiskSerials. When the disk itself is not found, all four slots get that code
 * and stay empty. choose_majority_serial then votes over the four texts, and the decoders turn raw
 * sysfs text, IDENTIFY blocks and VPD pages into trimmed serials.
 */
#include "product/disk_serials.h"

#include <algorithm>
#include <vector>

#include "core/text/text.h"
#include "product/internal/ascii.h"

namespace vrl {
namespace {

using win::DWORD;

// Defaults to "not found", so an empty reading is explained even when no call set a code.
struct reading {
  DWORD result = win::ERROR_NOT_FOUND;
  std::string text;
};

// A text that is blank after trimming counts as not found rather than as a serial.
reading found_text(std::string_view text) {
  const std::string_view trimmed = internal::trim_ascii_space(text);
  if (trimmed.empty()) return {win::ERROR_NOT_FOUND, {}};
  return {win::ERROR_SUCCESS, std::string(trimmed)};
}

// The kernel's own record first (exact bytes), then udev's (which replaces
// blanks inside the serial with "_").
reading read_serial_sysfs(const platform::hardware_sources& sources,
                          const platform::block_disk& disk, const disk_serial_options& options) {
  // Keeps the first failure that is not merely a missing attribute. It replaces the result only
  // when no text was found, so a denied read is reported where it would otherwise read as "not
  // found".
  DWORD first_failure = win::ERROR_SUCCESS;
  const auto note = [&](DWORD rc) {
    if (first_failure == win::ERROR_SUCCESS && rc != win::ERROR_FILE_NOT_FOUND &&
        rc != win::ERROR_PATH_NOT_FOUND && rc != win::ERROR_NOT_FOUND)
      first_failure = rc;
  };
  std::string raw;
  // Stops at the first attribute that gives non-blank text. The VPD attribute is a binary page and
  // goes through the page parser; the others are cut at their first zero byte.
  for (const char* attribute : {"serial", "device/serial", "device/vpd_pg80"}) {
    const DWORD rc = sources.read_disk_attribute(disk, attribute, raw);
    note(rc);
    if (rc != win::ERROR_SUCCESS) continue;
    if (std::string_view(attribute) == "device/vpd_pg80") {
      raw = serial_from_vpd_page({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    } else {
      raw = std::string(internal::cut_at_zero(raw));
    }
    if (!internal::trim_ascii_space(raw).empty()) break;
    // Cleared so that the check after the loop sees no text when every attribute came back blank.
    raw.clear();
  }
  // udev is asked only when all three attributes gave nothing.
  if (internal::trim_ascii_space(raw).empty()) {
    const DWORD rc = sources.read_udev_property(disk, "ID_SERIAL_SHORT", raw);
    note(rc);
    if (rc != win::ERROR_SUCCESS) raw.clear();
  }
  // Applied to whichever source supplied the text, udev included, and only when the option is set.
  if (options.legacy_serial_text && !raw.empty()) raw = decode_legacy_serial(raw);
  reading result = found_text(raw);
  if (result.text.empty() && first_failure != win::ERROR_SUCCESS) result.result = first_failure;
  return result;
}

reading from_identify(DWORD rc, const platform::ata_identify_block& block) {
  if (rc != win::ERROR_SUCCESS) return {rc, {}};
  return found_text(serial_from_identify(block));
}

// Blanks count as 0, so " 4" decodes to the byte 0x04; -1 marks a character that is neither a
// digit nor a blank.
constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (internal::is_ascii_space(c)) return 0;
  return -1;
}

}  // namespace

DiskSerials read_disk_serials(const platform::hardware_sources& sources,
                              const disk_serial_options& options) {
  DiskSerials serials;
  platform::block_disk disk;
  // Any non-zero code means the disk was not found.
  if (const DWORD rc = sources.find_system_disk(disk)) {
    serials.results.fill(rc);
    return serials;
  }
  serials.disk = disk.name;

  std::array<reading, 4> readings;
  readings[0] = read_serial_sysfs(sources, disk, options);

  // The one zeroed block serves both IDENTIFY calls; it is parsed only when its own call succeeds,
  // so the second call never reads the first call's data.
  platform::ata_identify_block block{};
  DWORD rc = sources.ata_identify_hdio(disk, block);
  readings[1] = from_identify(rc, block);
  rc = sources.ata_identify_pass_through(disk, block);
  readings[2] = from_identify(rc, block);

  std::vector<std::uint8_t> page;
  rc = sources.scsi_inquiry_serial_page(disk, page);
  readings[3] = rc == win::ERROR_SUCCESS ? found_text(serial_from_vpd_page(page)) : reading{rc, {}};

  // Moved rather than copied, because the readings are not used afterwards.
  for (std::size_t i = 0; i < readings.size(); ++i) {
    serials.serials[i] = std::move(readings[i].text);
    serials.results[i] = readings[i].result;
  }
  return serials;
}

// Counts each non-empty text against all four, and only a strictly higher count replaces the best.
// Example: {"A", "B", "B", ""} gives "B", and {"A", "B", "", ""} gives "A".
std::string choose_majority_serial(const DiskSerials& serials) {
  const auto& texts = serials.serials;
  std::ptrdiff_t best_count = 0;
  const std::string* best = nullptr;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    const std::ptrdiff_t count = std::count(texts.begin(), texts.end(), text);
    if (count > best_count) {
      best_count = count;
      best = &text;
    }
  }
  if (best == nullptr) return {};
  return to_utf8(to_wide_utf8(*best));
}

// Example: "4241" gives the bytes "BA", which are swapped to "AB". An odd last digit is dropped by
// the loop bound, and a zero byte is allowed here and cut off later.
std::string decode_legacy_serial(std::string_view text) {
  std::string bytes;
  bool decoded = std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
  for (std::size_t i = 0; decoded && i + 1 < text.size(); i += 2) {
    const char byte = static_cast<char>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1]));
    if (byte != 0 && !internal::is_ascii_printable(byte)) decoded = false;
    bytes += byte;
  }
  // When the hex reading fails, a fully printable text is swapped as it stands; otherwise the
  // result is "".
  if (!decoded) {
    const bool printable = std::all_of(text.begin(), text.end(), internal::is_ascii_printable);
    bytes = printable ? std::string(text) : std::string();
  }
  std::string swapped;
  // A byte left over at an odd length has no partner and is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    swapped += bytes[i + 1];
    swapped += bytes[i];
  }
  swapped.resize(internal::cut_at_zero(swapped).size());
  const std::string_view trimmed = internal::trim_ascii_space(swapped);
  // A result made only of blanks trims to nothing, so the untrimmed text is returned instead.
  return trimmed.empty() ? swapped : std::string(trimmed);
}

std::string serial_from_identify(const platform::ata_identify_block& block) {
  std::string serial;
  // Bytes 20 to 39 hold words 10 to 19. Each word's pair is swapped, so block[20] = 'B' and
  // block[21] = 'A' give "AB".
  for (std::size_t i = 20; i < 40; i += 2) {
    serial += static_cast<char>(block[i + 1]);
    serial += static_cast<char>(block[i]);
  }
  return std::string(internal::trim_ascii_space(internal::cut_at_zero(serial)));
}

std::string serial_from_vpd_page(std::span<const std::uint8_t> page) {
  // Byte 1 is the page code. Bytes 2 and 3 hold the length, high byte first.
  if (page.size() < 4 || page[1] != 0x80) return {};
  const std::size_t length = static_cast<std::size_t>(page[2]) << 8 | page[3];
  // The end is clamped to the data present: a 10-byte page that claims 20 bytes yields 6
  // characters.
  const std::size_t end = std::min(page.size(), 4 + length);
  const std::string_view text(reinterpret_cast<const char*>(page.data()) + 4, end - 4);
  return std::string(internal::trim_ascii_space(internal::cut_at_zero(text)));
}

std::string_view hardware_source_status_text(win::DWORD result) noexcept {
  switch (result) {
    case win::ERROR_SUCCESS:
      return "read";
    case win::ERROR_ACCESS_DENIED:
      return "not available";
    case win::ERROR_NOT_SUPPORTED:
      return "not supported";
    case win::ERROR_NOT_FOUND:
    // The three missing-kind codes share one text, just as read_serial_sysfs treats all three as
    // "not found".
    case win::ERROR_FILE_NOT_FOUND:
    case win::ERROR_PATH_NOT_FOUND:
      return "not found";
    default:
      return "failed";
  }
}

}  // namespace vrl
