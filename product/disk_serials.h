// The serial number of the system disk, read in four independent ways, and
// the majority vote between them that names the disk in the hardware
// identifiers.
//
// Linux sources of the four readings, in order:
//   "DiskSN1" the serial the kernel or udev keeps for the disk (sysfs
//             "serial", "device/serial", "device/vpd_pg80", else udev's
//             ID_SERIAL_SHORT);
//   "DiskSN2" ATA IDENTIFY DEVICE through HDIO_GET_IDENTITY;
//   "DiskSN3" ATA IDENTIFY DEVICE through SG_IO and ATA PASS-THROUGH;
//   "DiskSN4" SCSI INQUIRY of the unit serial number page (0x80).
// NVMe disks have no ATA identify: DiskSN2 and DiskSN3 then say
// ERROR_NOT_SUPPORTED and the others still count. Virtual disks often have
// no serial at all; every reading may be empty, and that is not an error.
//
// Texts are the disks' own bytes (ASCII in practice), kept as narrow strings.
// Nothing here throws for device or data faults; only std::bad_alloc passes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/hardware_sources.h"
#include "platform/win32.h"

namespace vrl {

struct DiskSerials {
  win::DWORD status = 0;  // always 0 after reading
  // "DiskSN1" to "DiskSN4"; each empty when its way failed or found nothing.
  std::array<std::string, 4> serials;
  // Why each text is empty: 0 when it was read, else a Win32 code
  // (ERROR_ACCESS_DENIED without root, ERROR_NOT_SUPPORTED where the disk has
  // no such query, ERROR_NOT_FOUND when it answered without a serial).
  std::array<win::DWORD, 4> results{};
  std::string disk;  // kernel name of the system disk; empty when not found
};

inline constexpr std::array<std::string_view, 4> kDiskSerialNames = {"DiskSN1", "DiskSN2",
                                                                     "DiskSN3", "DiskSN4"};

struct disk_serial_options {
  // Decode "DiskSN1" with decode_legacy_serial, as the storage query of
  // systems up to version 6.1 reported it. The OS-version record answers as
  // a newer system on Linux, so this is only set by tests of that path.
  bool legacy_serial_text = false;
};

DiskSerials read_disk_serials(const platform::hardware_sources& sources,
                              const disk_serial_options& options = {});

// "DiskMajoritySN": the non-empty serial that most of the four texts equal;
// the first one among equals wins; empty when all are empty. Passed through
// wide text and back, so bytes that are not UTF-8 become U+FFFD.
std::string choose_majority_serial(const DiskSerials& serials);

// A serial of older storage queries: pairs of hexadecimal digits (white space
// counts as 0) giving bytes, then the bytes swapped in pairs and trimmed. A
// text that is not such hexadecimal, or decodes to an unprintable byte, is
// taken as it stands when it is all printable (then swapped likewise), else
// it gives "". A zero byte ends the result. A result made only of white space
// is kept as it is.
std::string decode_legacy_serial(std::string_view text);

// The serial of an IDENTIFY DEVICE block: words 10 to 19 with the bytes of
// each word swapped, cut at the first zero and trimmed.
std::string serial_from_identify(const platform::ata_identify_block& block);

// The serial of a unit serial number page (0x80) as INQUIRY and sysfs
// "vpd_pg80" return it: the page's bytes after its 4-byte header, bounded by
// the page length and the data present, cut at the first zero and trimmed.
// Empty for any other page or a short header.
std::string serial_from_vpd_page(std::span<const std::uint8_t> page);

// "read", "not available" (needs root), "not supported", "not found" or
// "failed": how a reading or the SMBIOS table ended, for reports.
std::string_view hardware_source_status_text(win::DWORD result) noexcept;

}  // namespace vrl
