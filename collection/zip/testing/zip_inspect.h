// Test helper: reads back an archive held in memory, record by record, the
// way the zip format defines it (classic and Zip64 end records, Zip64
// extra fields), and inflates entry data with zlib. Malformed input throws
// std::runtime_error; tests feed it only archives they wrote.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrl::testing {

// Reads `bytes` bytes at `at` as a little-endian unsigned number, the last byte most significant:
// 50 4B 03 04 read with 4 gives 0x04034B50. A read past the end throws instead of leaving the
// string.
inline std::uint64_t le(const std::string& b, std::size_t at, int bytes) {
  if (at + bytes > b.size()) throw std::runtime_error("read past the end");
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// One central directory header; the 32-bit fields keep the stored values, the 64-bit ones hold
// them after the Zip64 block replaced any that were 0xFFFFFFFF.
struct ZipCentral {
  std::size_t at = 0;  // where the header starts
  std::uint16_t madeBy = 0, needed = 0, flags = 0, method = 0;
  std::uint32_t dosDateTime = 0, crc = 0;
  std::uint32_t compressed32 = 0, uncompressed32 = 0, offset32 = 0;
  std::uint64_t compressed = 0, uncompressed = 0, offset = 0;  // Zip64 values applied
  std::uint16_t internal = 0;
  std::uint32_t external = 0;
  std::string name, extra;
};

// The entries in directory order plus the raw classic end-record fields, so a test can check both
// those and, when zip64End is set, the Zip64 values that took over.
struct ZipView {
  std::vector<ZipCentral> entries;
  bool zip64End = false;
  std::uint64_t directoryOffset = 0, directorySize = 0;
  std::uint16_t classicCount = 0;
  std::uint32_t classicSize = 0, classicOffset = 0;
};

// The extra block with `tag` inside an extra field; empty when absent.
inline std::string ExtraBlock(const std::string& extra, std::uint16_t tag) {
  // Each block is a 2-byte tag and a 2-byte size, then the data; the walk stops once fewer than 4
  // bytes remain, and substr clips a block that runs past the field.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto t = le(extra, at, 2);
    const auto n = le(extra, at + 2, 2);
    if (t == tag) return extra.substr(at + 4, n);
    at += 4 + n;
  }
  return {};
}

inline ZipView ReadZip(const std::string& b) {
  ZipView v;
  if (b.size() < 22) throw std::runtime_error("too short");
  const std::size_t end = b.size() - 22;  // our archives carry no comment
  if (le(b, end, 4) != 0x06054B50) throw std::runtime_error("no end record");
  v.classicCount = static_cast<std::uint16_t>(le(b, end + 10, 2));
  v.classicSize = static_cast<std::uint32_t>(le(b, end + 12, 4));
  v.classicOffset = static_cast<std::uint32_t>(le(b, end + 16, 4));
  std::uint64_t count = v.classicCount;
  v.directorySize = v.classicSize;
  v.directoryOffset = v.classicOffset;
  // A Zip64 locator fills the 20 bytes right before the classic record; its bytes 8 to 15 give the
  // Zip64 end record's offset, which must lie exactly 56 bytes before the locator. That record's
  // count, size and offset then replace the classic ones.
  if (end >= 20 && le(b, end - 20, 4) == 0x07064B50) {
    v.zip64End = true;
    const std::size_t z = le(b, end - 20 + 8, 8);
    if (le(b, z, 4) != 0x06064B50 || z + 56 != end - 20) throw std::runtime_error("zip64 end");
    count = le(b, z + 32, 8);
    v.directorySize = le(b, z + 40, 8);
    v.directoryOffset = le(b, z + 48, 8);
  }
  std::size_t at = v.directoryOffset;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (le(b, at, 4) != 0x02014B50) throw std::runtime_error("central signature");
    ZipCentral e;
    e.at = at;
    e.madeBy = le(b, at + 4, 2);
    e.needed = le(b, at + 6, 2);
    e.flags = le(b, at + 8, 2);
    e.method = le(b, at + 10, 2);
    e.dosDateTime = le(b, at + 12, 4);
    e.crc = le(b, at + 16, 4);
    e.compressed = e.compressed32 = le(b, at + 20, 4);
    e.uncompressed = e.uncompressed32 = le(b, at + 24, 4);
    const std::size_t n = le(b, at + 28, 2), x = le(b, at + 30, 2), c = le(b, at + 32, 2);
    e.internal = le(b, at + 36, 2);
    e.external = le(b, at + 38, 4);
    e.offset = e.offset32 = le(b, at + 42, 4);
    e.name = b.substr(at + 46, n);
    e.extra = b.substr(at + 46 + n, x);
    const std::string z = ExtraBlock(e.extra, 1);
    std::size_t zat = 0;
    // The Zip64 block holds only the saturated values, in the order uncompressed, compressed,
    // offset; zat moves 8 per value, so with only the offset saturated it comes from bytes 0 to 7.
    // A missing block gives an empty string, and le throws.
    if (e.uncompressed32 == 0xFFFFFFFF) e.uncompressed = le(z, (zat += 8) - 8, 8);
    if (e.compressed32 == 0xFFFFFFFF) e.compressed = le(z, (zat += 8) - 8, 8);
    if (e.offset32 == 0xFFFFFFFF) e.offset = le(z, (zat += 8) - 8, 8);
    v.entries.push_back(e);
    at += 46 + n + x + c;
  }
  if (at != v.directoryOffset + v.directorySize) throw std::runtime_error("directory size");
  return v;
}

// The local header of an entry, from its signature to the end of its extra
// field.
inline std::string LocalHeader(const std::string& b, const ZipCentral& e) {
  if (le(b, e.offset, 4) != 0x04034B50) throw std::runtime_error("local signature");
  const std::size_t n = le(b, e.offset + 26, 2), x = le(b, e.offset + 28, 2);
  return b.substr(e.offset, 30 + n + x);
}

inline std::string Inflate(const std::string& raw) {
  z_stream z{};
  // Negative window bits make zlib read raw deflate data with no zlib header or trailer, as zip
  // entries store it.
  inflateInit2(&z, -15);
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  int rc = Z_OK;
  // Each pass gives inflate the whole 64 KiB buffer again and keeps what it wrote; any result but
  // Z_OK ends the loop, including Z_BUF_ERROR when the input runs out early.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  // Bytes left after the end of the stream also make it bad.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) throw std::runtime_error("bad deflate stream");
  return out;
}

// The entry's data, inflated when deflated; its CRC-32 is checked.
inline std::string EntryData(const std::string& b, const ZipCentral& e) {
  const std::string header = LocalHeader(b, e);
  const std::string raw = b.substr(e.offset + header.size(), e.compressed);
  // Method 8 is deflate; any other method is taken as stored bytes.
  std::string data = e.method == 8 ? Inflate(raw) : raw;
  if (data.size() != e.uncompressed) throw std::runtime_error("size of " + e.name);
  if (crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()) != e.crc)
    throw std::runtime_error("crc of " + e.name);
  return data;
}

}  // namespace vrl::testing
