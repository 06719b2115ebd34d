/*
 * Parses the text forms Linux gives for block devices and reads partition tables: device numbers
 * from sysfs, mount lines from mountinfo with their octal escapes undone, and the boot mark of one
 * partition from raw disk bytes. partition_bootable reads only through the caller's disk_reader.
 * It reads the first sector, then, for a protective MBR, the GPT header and one entry, decoding
 * multi-byte fields with le32 and le64.
 */
#include "platform/block_volumes.h"

#include <algorithm>
#include <array>

namespace vrl::platform {
namespace {

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape is a backslash and exactly three octal digits, the first at most 3, so its value
    // fits a byte: \040 gives 0*64 + 4*8 + 0 = 32, a blank. A backslash not followed so is kept as
    // it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Bytes 01 02 00 00 give 0x201, that is 513; le64 puts the second four bytes above the first.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) {
  return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// C12A7328-F81F-11D2-BA4B-00A0C93EC93B as GPT stores it (the first three
// fields little-endian).
constexpr std::array<std::uint8_t, 16> efi_system_partition = {
    0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// Bit 2 of a GPT entry's attribute field, which is read at offset 48.
constexpr std::uint64_t legacy_bios_bootable = std::uint64_t{1} << 2;
// GPT allows larger entries; none of the standard fields lies past 128
// bytes, and a header asking for more than this is taken as broken.
constexpr std::uint32_t max_entry_size = 4096;

}  // namespace

bool parse_device_number(std::string_view text, unsigned& major, unsigned& minor) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t colon = text.find(':');
  // An empty major or minor is refused. A second colon leaves a non-digit in the minor, so it is
  // refused too. "8:1\n" gives 8 and 1.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  unsigned long values[2] = {};
  const std::string_view parts[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      values[i] = values[i] * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so a value above 4294967295 is refused before it can grow
      // further.
      if (values[i] > 0xFFFFFFFFul) return false;
    }
  }
  major = static_cast<unsigned>(values[0]);
  minor = static_cast<unsigned>(values[1]);
  return true;
}

std::vector<mount_entry> parse_mountinfo(std::string_view text) {
  std::vector<mount_entry> mounts;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const std::size_t space = line.find(' ');
      // Runs of blanks give no empty fields.
      if (space != 0) fields.push_back(line.substr(0, space));
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    // id parent major:minor root mount-point options [optional...] - type source ...
    if (fields.size() < 5) continue;
    mount_entry entry;
    if (!parse_device_number(fields[2], entry.major, entry.minor)) continue;
    entry.mount_point = unescape_mount_field(fields[4]);
    // The separator is looked for only after the mount options. With none, dash is the end, and
    // type and source stay empty while the entry is still kept.
    const auto dash = std::find(fields.begin() + 5, fields.end(), std::string_view("-"));
    if (fields.end() - dash >= 2) entry.type = unescape_mount_field(*(dash + 1));
    if (fields.end() - dash >= 3) entry.source = unescape_mount_field(*(dash + 2));
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

win::DWORD partition_bootable(const disk_reader& read, std::uint32_t sector_size, unsigned number,
                              bool& bootable) {
  bootable = false;
  // Sector sizes outside 512 to 65536 are taken as no known table.
  if (sector_size < 512 || sector_size > 65536) return win::ERROR_NOT_FOUND;
  std::vector<std::uint8_t> mbr(512);
  if (!read(0, mbr.size(), mbr.data())) return win::ERROR_READ_FAULT;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return win::ERROR_NOT_FOUND;
  bool protective = false;
  // An entry of type 0xEE among the four primary ones makes the MBR protective, and the GPT header
  // is then read from the second sector.
  for (int i = 0; i < 4; ++i) protective = protective || mbr[446 + 16 * i + 4] == 0xEE;
  if (!protective) {
    // Only the four primary entries carry a boot flag.
    if (number < 1 || number > 4) return 0;
    const std::uint8_t* entry = &mbr[446 + 16 * (number - 1)];
    bootable = entry[0] == 0x80 && entry[4] != 0;
    return 0;
  }
  std::vector<std::uint8_t> header(92);
  if (!read(sector_size, header.size(), header.data())) return win::ERROR_READ_FAULT;
  if (std::string_view(reinterpret_cast<const char*>(header.data()), 8) != "EFI PART")
    return win::ERROR_NOT_FOUND;
  const std::uint64_t entries_lba = le64(&header[72]);
  const std::uint32_t count = le32(&header[80]);
  const std::uint32_t entry_size = le32(&header[84]);
  if (entry_size < 128 || entry_size > max_entry_size) return win::ERROR_NOT_FOUND;
  // A number past the header's entry count is simply not bootable, not an error.
  if (number < 1 || number > count) return 0;
  // Checked so that no offset wraps.
  if (entries_lba > UINT64_MAX / sector_size) return win::ERROR_NOT_FOUND;
  const std::uint64_t offset = entries_lba * sector_size;
  const std::uint64_t within = std::uint64_t{number - 1} * entry_size;
  // Example: entries at LBA 2, 512-byte sectors, entry size 128 and number 3 give 1024 + 256 =
  // 1280.
  if (within > UINT64_MAX - offset) return win::ERROR_NOT_FOUND;
  std::vector<std::uint8_t> entry(entry_size);
  if (!read(offset + within, entry.size(), entry.data())) return win::ERROR_READ_FAULT;
  // The entry's first 16 bytes are its type GUID.
  bootable = std::equal(efi_system_partition.begin(), efi_system_partition.end(), entry.begin()) ||
             (le64(&entry[48]) & legacy_bios_bootable) != 0;
  return 0;
}

}  // namespace vrl::platform
