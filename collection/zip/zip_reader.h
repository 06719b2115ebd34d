// The reading half of the engine's zip library: lists the entries of an
// existing ZIP archive (names, attributes, times, sizes); entry data is never
// extracted. Its one user checks whether archives found on disk hold a given
// entry name.
//
// Archives are outside data. Classic and Zip64 end records and Zip64 extra
// fields are read; every offset and length is checked against the file and
// the central directory, so a damaged or hostile archive gives a zip result,
// never a read outside what was checked. Names are returned whole.
//
// A reader belongs to one thread at a time; readers share nothing. The last
// reader result is kept per thread, since several archives are checked by
// concurrent item threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vrl::support_fwk {

// Zip results the reader returns (the numbers of the writer's table).
inline constexpr std::uint32_t ZR_OK = 0;
inline constexpr std::uint32_t ZR_NOFILE = 0x200;   // "Couldn't create/open file"
inline constexpr std::uint32_t ZR_CORRUPT = 0x700;  // "Zipfile is corrupt or not a zipfile"
inline constexpr std::uint32_t ZR_READ = 0x800;     // "Error reading file"
inline constexpr std::uint32_t ZR_ARGS = 0x10000;   // "Caller: faulty arguments"

// One entry as get_zip_item describes it. Times are FILETIME ticks (100 ns
// since 1601-01-01 UTC).
struct ZipEntry {
  std::int64_t index = 0;  // for the request -1: the number of entries
  // The stored name made safe: no leading drive or separator, nothing up to
  // a "..": UTF-8 when the archive says so (flag bit 11) or when the bytes
  // are valid UTF-8, else code page 437.
  std::wstring name;
  std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_* bits
  std::uint64_t access_time = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t modification_time = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

class ZipReader;
struct ZipReaderDeleter {
  void operator()(ZipReader* reader) const noexcept;
};
// An open reader; dropping it releases the reader and closes its file.
using ZipReaderPtr = std::unique_ptr<ZipReader, ZipReaderDeleter>;

// Opens the archive at `path` (a regular file; FIFOs and devices are not
// opened) and reads its end record. None, with the last reader result
// ZR_NOFILE, when the file cannot be opened or is not a readable archive.
ZipReaderPtr open_zip(const std::wstring& path);

// Index -1: `entry` cleared, its index set to the entry count, ZR_OK.
// Index 0 to count - 1: the entry's description and ZR_OK; ZR_CORRUPT when
// the directory cannot be walked to it or its local header disagrees with
// the central one; ZR_READ when the local header cannot be read. Any other
// index: ZR_ARGS. `entry` is changed only on ZR_OK.
std::uint32_t get_zip_item(ZipReader& reader, std::int64_t index, ZipEntry& entry);

// Releases the reader and closes its file: ZR_OK, or ZR_ARGS for none.
std::uint32_t close_zip(ZipReaderPtr reader);

// The result of this thread's latest open_zip, get_zip_item or close_zip.
std::uint32_t last_zip_reader_result() noexcept;

}  // namespace vrl::support_fwk
