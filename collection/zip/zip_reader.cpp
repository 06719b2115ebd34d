/*
 * Lists the entries of a zip archive without extracting them. open_zip opens the file, and
 * ZipReader::open scans its tail backwards for an end record, which try_end_record accepts only if
 * it, and any Zip64 records it leads to, describes a directory that fits the file; that fixes the
 * directory's bounds and the archive's shift. get_zip_item walks central headers forward from a
 * cursor, rewinding to go back, and describe checks each entry's local header before filling a
 * ZipEntry. Every public call stores its result per thread.
 */
#include "collection/zip/zip_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/zip/internal/little_endian.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {

namespace {

using internal::load_le16;
using internal::load_le32;
using internal::load_le64;

// Per thread, so a reader used on another thread never overwrites the result this thread reads
// back.
thread_local std::uint32_t t_last_result = ZR_OK;

std::uint32_t finish(std::uint32_t result) {
  t_last_result = result;
  return result;
}

constexpr std::uint32_t sig_local = 0x04034B50;
constexpr std::uint32_t sig_central = 0x02014B50;
constexpr std::uint32_t sig_end = 0x06054B50;
constexpr std::uint32_t sig_end64 = 0x06064B50;
constexpr std::uint32_t sig_locator64 = 0x07064B50;
constexpr std::size_t end_size = 22;
constexpr std::size_t end64_size = 56;
constexpr std::size_t locator64_size = 20;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;
// The end record sits within the last 22 bytes plus the largest comment.
constexpr std::uint64_t end_search = 0xFFFF + end_size;

// Extra-block tags and flag bits: the Zip64 block, the extended timestamp block, bit 3 (CRC and
// sizes in a data descriptor after the data) and bit 11 (UTF-8 name).
constexpr std::uint16_t tag_zip64 = 0x0001;
constexpr std::uint16_t tag_timestamp = 0x5455;  // "UT"
constexpr std::uint16_t flag_descriptor = 0x0008;
constexpr std::uint16_t flag_utf8 = 0x0800;

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  // b is compared with the room left after a, so nothing wraps: a = 10, b = 5, limit = 12 gives 5
  // <= 2, false.
  return a <= limit && b <= limit - a;
}

bool read_exact(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  return platform::read_at(fd, offset, buffer, size) == static_cast<std::ptrdiff_t>(size);
}

// The data of the first extra block with `tag`, walked by each block's full
// 16-bit size; a block that runs past the field ends the walk.
std::optional<std::string_view> find_extra(std::string_view field, std::uint16_t tag) {
  std::size_t at = 0;
  while (field.size() - at >= 4) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(field.data() + at);
    const std::uint16_t size = load_le16(p + 2);
    if (size > field.size() - at - 4) break;
    if (load_le16(p) == tag) return field.substr(at + 4, size);
    at += 4 + std::size_t{size};
  }
  return std::nullopt;
}

// Replaces each saturated field by the next 64-bit (or, for the disk, 32-bit)
// value of the Zip64 block, in the format's order. False when the block is
// missing or too short.
bool apply_zip64(std::string_view extra, std::uint64_t* const* fields, std::size_t count,
                 std::uint32_t* disk) {
  std::optional<std::string_view> block;
  std::size_t at = 0;
  // The block is looked up only when a field is saturated, so an entry with none needs no Zip64
  // block; each call hands out the next `size` bytes, or null when too few remain.
  const auto next = [&](std::size_t size) -> const std::uint8_t* {
    if (!block) block = find_extra(extra, tag_zip64);
    if (!block || block->size() - at < size) return nullptr;
    const auto* p = reinterpret_cast<const std::uint8_t*>(block->data() + at);
    at += size;
    return p;
  };
  for (std::size_t i = 0; i < count; ++i) {
    // Only fields equal to 0xFFFFFFFF take a value, in array order: with compressed and offset
    // saturated, compressed gets block bytes 0 to 7 and the offset bytes 8 to 15.
    if (*fields[i] != 0xFFFFFFFF) continue;
    const std::uint8_t* p = next(8);
    if (p == nullptr) return false;
    *fields[i] = load_le64(p);
  }
  if (disk != nullptr && *disk == 0xFFFF) {
    const std::uint8_t* p = next(4);
    if (p == nullptr) return false;
    *disk = load_le32(p);
  }
  return true;
}

std::uint64_t filetime_from_unix(std::int64_t seconds) {
  // A second is 10,000,000 ticks; adding the epoch offset counts from 1601, and a time before that
  // clamps to 0.
  const std::int64_t ticks = seconds * 10'000'000 + win::FILETIME_UNIX_EPOCH;
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

// DOS date and time are local time; an impossible value gives 0.
std::uint64_t filetime_from_dos(std::uint16_t date, std::uint16_t time) {
  std::tm tm{};
  // DOS time keeps halved seconds in bits 0 to 4, minutes in 5 to 10 and hours from 11, so 0x6342
  // is 12:26:04; the date keeps the day in bits 0 to 4, the month in 5 to 8 and years since 1980
  // from bit 9, hence 80 added for tm's years since 1900.
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_hour = time >> 11;
  tm.tm_mday = date & 0x1F;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_year = (date >> 9) + 80;
  tm.tm_isdst = -1;
  // Only out-of-range fields are refused; a day past the month's end is normalized by mktime into
  // the next month.
  if (tm.tm_sec > 59 || tm.tm_min > 59 || tm.tm_hour > 23 || tm.tm_mday == 0 || tm.tm_mon < 0 ||
      tm.tm_mon > 11)
    return 0;
  const std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : filetime_from_unix(t);
}

std::wstring decode_name(std::string_view raw, std::uint16_t flags) {
  if ((flags & flag_utf8) != 0 || unicode::is_valid_utf8(raw)) return unicode::utf8_to_wide(raw);
  return unicode::cp437_to_wide(raw);
}

// No leading drive or separator, nothing up to a "..": the name cannot point
// outside wherever it would be unpacked.
std::wstring make_safe(std::wstring name) {
  static constexpr std::wstring_view climbs[] = {L"\\..\\", L"\\../", L"/../", L"/..\\"};
  // Repeats until a pass changes nothing, since one removal can expose another: "C:/a/../b" loses
  // "C:", then "/", then everything through "/../", leaving "b".
  for (bool changed = true; changed;) {
    changed = false;
    if (name.size() >= 2 && name[1] == L':') {
      name.erase(0, 2);
      changed = true;
    }
    if (!name.empty() && (name[0] == L'\\' || name[0] == L'/')) {
      name.erase(0, 1);
      changed = true;
    }
    for (const std::wstring_view climb : climbs) {
      if (const auto at = name.find(climb); at != std::wstring::npos) {
        name.erase(0, at + climb.size());
        changed = true;
        break;
      }
    }
  }
  return name;
}

std::uint32_t windows_attributes(std::uint16_t version_made_by, std::uint32_t external) {
  // The high byte of version made by names the host system; for the hosts listed, external holds
  // DOS attributes in its low bits, of which five are kept.
  switch (version_made_by >> 8) {
    case 0:
    case 7:
    case 11:
    case 14:  // FAT, Macintosh, NTFS, VFAT
      return external & (win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN |
                         win::FILE_ATTRIBUTE_SYSTEM | win::FILE_ATTRIBUTE_DIRECTORY |
                         win::FILE_ATTRIBUTE_ARCHIVE);
    default: {  // a Unix mode in the high half
      std::uint32_t attributes = win::FILE_ATTRIBUTE_ARCHIVE;
      // The Unix mode sits 16 bits up, so 0x40000000 is the directory type bit and 0x00800000 the
      // owner's write bit; without owner write the entry is read-only.
      if ((external & 0x40000000) != 0) attributes |= win::FILE_ATTRIBUTE_DIRECTORY;
      if ((external & 0x00800000) == 0) attributes |= win::FILE_ATTRIBUTE_READONLY;
      return attributes;
    }
  }
}

struct central_header {
  std::uint64_t position = 0;  // in the file
  std::uint64_t next = 0;      // position of the following header
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t local_offset = 0;  // as stored, before the shift
  std::uint32_t external = 0;
  std::string name;
};

}  // namespace

// One open archive with a cursor into its central directory; current_index_ and current_ move
// together, and cached_ keeps the last entry described so asking again reads nothing.
class ZipReader {
 public:
  explicit ZipReader(files::file_handle file) : file_(std::move(file)) {}

  bool open();
  std::uint32_t item(std::int64_t index, ZipEntry& entry);

 private:
  bool try_end_record(std::uint64_t position, const std::uint8_t* record);
  bool read_central(std::uint64_t position, central_header& out) const;
  bool rewind();
  std::uint32_t describe(const central_header& header, ZipEntry& entry) const;

  files::file_handle file_;
  std::uint64_t file_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t directory_start_ = 0;  // in the file
  std::uint64_t directory_end_ = 0;
  std::uint64_t shift_ = 0;  // bytes before the archive (a self-extractor's stub)
  std::uint64_t current_index_ = 0;
  central_header current_;
  bool lost_ = false;  // current_ is not the header of current_index_
  std::optional<ZipEntry> cached_;
};

bool ZipReader::open() {
  struct stat info {};
  if (::fstat(file_.fd(), &info) != 0) return false;
  file_size_ = static_cast<std::uint64_t>(info.st_size);
  if (file_size_ < end_size) return false;
  // At most the last 0xFFFF + 22 bytes are read, enough to reach an end record behind the longest
  // comment; a smaller file is read whole.
  const std::uint64_t tail_start = file_size_ - std::min(file_size_, end_search);
  std::vector<std::uint8_t> tail(file_size_ - tail_start);
  if (!read_exact(file_.fd(), tail_start, tail.data(), tail.size())) return false;
  // The highest signature that leads to a sound directory wins: the same
  // bytes may also occur in a comment.
  for (std::size_t at = tail.size() - end_size + 1; at-- > 0;) {
    // Candidates run from the last offset where 22 bytes fit toward the front: a 100-byte file
    // tries 78 down to 0.
    if (load_le32(tail.data() + at) == sig_end && try_end_record(tail_start + at, tail.data() + at))
      return rewind();
  }
  return false;
}

bool ZipReader::try_end_record(std::uint64_t position, const std::uint8_t* record) {
  std::uint64_t disk = load_le16(record + 4);
  std::uint64_t directory_disk = load_le16(record + 6);
  std::uint64_t entries_here = load_le16(record + 8);
  std::uint64_t entries = load_le16(record + 10);
  std::uint64_t size = load_le32(record + 12);
  std::uint64_t offset = load_le32(record + 16);
  std::uint64_t end = position;  // where the directory's own end records start

  std::uint8_t locator[locator64_size];
  if (position >= locator64_size &&
      read_exact(file_.fd(), position - locator64_size, locator, sizeof locator) &&
      load_le32(locator) == sig_locator64) {
    const std::uint64_t locator_position = position - locator64_size;
    // Locator bytes 4 to 7 name the disk holding the Zip64 end record and bytes 16 to 19 the disk
    // count; anything but one disk refuses this candidate.
    if (load_le32(locator + 4) != 0 || load_le32(locator + 16) > 1) return false;
    // Where the locator says, or right before it when the archive was
    // shifted by bytes in front of it.
    const std::uint64_t stated = load_le64(locator + 8);
    bool found = false;
    for (const std::uint64_t at :
         {stated, locator_position - std::min<std::uint64_t>(locator_position, end64_size)}) {
      std::uint8_t end64[end64_size];
      // The record's size field counts the bytes after its first 12, so it must be at least 44,
      // and the whole record must end at or before the locator.
      if (!fits(at, end64_size, locator_position) ||
          !read_exact(file_.fd(), at, end64, sizeof end64) || load_le32(end64) != sig_end64 ||
          load_le64(end64 + 4) < end64_size - 12 ||
          !fits(at + 12, load_le64(end64 + 4), locator_position))
        continue;
      disk = load_le32(end64 + 16);
      directory_disk = load_le32(end64 + 20);
      entries_here = load_le64(end64 + 24);
      entries = load_le64(end64 + 32);
      size = load_le64(end64 + 40);
      offset = load_le64(end64 + 48);
      end = at;
      found = true;
      break;
    }
    if (!found) return false;
  }

  // A split archive, or a record whose two entry counts disagree, is refused.
  if (disk != 0 || directory_disk != 0 || entries_here != entries) return false;
  if (!fits(offset, size, end)) return false;
  // Each central header takes at least 46 bytes, so a larger count cannot fit in the stated size.
  if (entries > size / central_size) return false;
  // The directory is taken to end where its end records start, and any gap is bytes in front of
  // the archive: stated at 5000 with size 300 but ending at 6300, the shift is 1000 and the
  // directory starts at 6000.
  shift_ = end - (offset + size);
  directory_start_ = offset + shift_;
  directory_end_ = end;
  count_ = entries;
  return true;
}

bool ZipReader::read_central(std::uint64_t position, central_header& out) const {
  std::uint8_t fixed[central_size];
  // Both the fixed 46 bytes and the name, extra and comment must lie before directory_end_, so a
  // walk never steps into the end records; the comment is skipped by counting it into next.
  if (!fits(position, central_size, directory_end_) ||
      !read_exact(file_.fd(), position, fixed, sizeof fixed) || load_le32(fixed) != sig_central)
    return false;
  const std::uint16_t name_length = load_le16(fixed + 28);
  const std::uint16_t extra_length = load_le16(fixed + 30);
  const std::uint16_t comment_length = load_le16(fixed + 32);
  const std::uint64_t variable = std::uint64_t{name_length} + extra_length + comment_length;
  if (!fits(position + central_size, variable, directory_end_)) return false;
  std::string bytes(std::size_t{name_length} + extra_length, '\0');
  if (!read_exact(file_.fd(), position + central_size, bytes.data(), bytes.size())) return false;

  central_header h;
  h.position = position;
  h.next = position + central_size + variable;
  h.version_made_by = load_le16(fixed + 4);
  h.flags = load_le16(fixed + 8);
  h.method = load_le16(fixed + 10);
  h.time = load_le16(fixed + 12);
  h.date = load_le16(fixed + 14);
  h.crc = load_le32(fixed + 16);
  h.compressed = load_le32(fixed + 20);
  h.uncompressed = load_le32(fixed + 24);
  std::uint32_t disk = load_le16(fixed + 34);
  h.external = load_le32(fixed + 38);
  h.local_offset = load_le32(fixed + 42);
  std::uint64_t* const fields[] = {&h.uncompressed, &h.compressed, &h.local_offset};
  if (!apply_zip64(std::string_view(bytes).substr(name_length), fields, 3, &disk)) return false;
  bytes.resize(name_length);
  h.name = std::move(bytes);
  out = std::move(h);
  return true;
}

bool ZipReader::rewind() {
  current_index_ = 0;
  // A file changed under the reader leaves no header to walk from.
  lost_ = count_ != 0 && !read_central(directory_start_, current_);
  return !lost_;
}

std::uint32_t ZipReader::describe(const central_header& h, ZipEntry& entry) const {
  // The local header, its name, extra field and data all lie before the
  // central directory.
  if (!fits(h.local_offset, shift_, directory_start_)) return ZR_CORRUPT;
  const std::uint64_t local = h.local_offset + shift_;
  if (!fits(local, local_size, directory_start_)) return ZR_CORRUPT;
  std::uint8_t fixed[local_size];
  if (!read_exact(file_.fd(), local, fixed, sizeof fixed)) return ZR_READ;
  const std::uint16_t method = load_le16(fixed + 8);
  const std::uint16_t name_length = load_le16(fixed + 26);
  const std::uint16_t extra_length = load_le16(fixed + 28);
  // Only stored (0) and deflated (8) entries pass, and the local header must agree with the
  // central one on method and name length.
  if (load_le32(fixed) != sig_local || method != h.method || (method != 0 && method != 8) ||
      name_length != h.name.size())
    return ZR_CORRUPT;
  const std::uint64_t extra_at = local + local_size + name_length;
  if (!fits(extra_at, extra_length, directory_start_)) return ZR_READ;
  std::string extra(extra_length, '\0');
  if (!read_exact(file_.fd(), extra_at, extra.data(), extra.size())) return ZR_READ;
  if (!fits(extra_at + extra_length, h.compressed, directory_start_)) return ZR_CORRUPT;
  // Without a data descriptor flag in either header, the local CRC and sizes, after the local
  // Zip64 block (uncompressed, then compressed) is applied, must match the central ones.
  if (((h.flags | load_le16(fixed + 6)) & flag_descriptor) == 0) {
    std::uint64_t compressed = load_le32(fixed + 18);
    std::uint64_t uncompressed = load_le32(fixed + 22);
    std::uint64_t* const fields[] = {&uncompressed, &compressed};
    if (load_le32(fixed + 14) != h.crc || !apply_zip64(extra, fields, 2, nullptr) ||
        compressed != h.compressed || uncompressed != h.uncompressed)
      return ZR_CORRUPT;
  }

  ZipEntry e;
  e.name = make_safe(decode_name(h.name, h.flags));
  e.attributes = windows_attributes(h.version_made_by, h.external);
  // The DOS time fills all three times; a timestamp block in the local extra field then replaces
  // those it carries.
  e.modification_time = e.access_time = e.creation_time = filetime_from_dos(h.date, h.time);
  if (const auto stamp = find_extra(extra, tag_timestamp); stamp && !stamp->empty()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(stamp->data());
    const std::uint8_t present = p[0];
    std::size_t at = 1;
    // The block's first byte flags which times follow, in the order modification, access,
    // creation, each 4 bytes of signed Unix seconds; with flags 5, modification comes from bytes 1
    // to 4 and creation from 5 to 8. Too few bytes end the walk, keeping the DOS time.
    const std::pair<std::uint8_t, std::uint64_t*> slots[] = {
        {1, &e.modification_time}, {2, &e.access_time}, {4, &e.creation_time}};
    for (const auto& [bit, time] : slots) {
      if ((present & bit) == 0) continue;
      if (stamp->size() - at < 4) break;
      *time = filetime_from_unix(static_cast<std::int32_t>(load_le32(p + at)));
      at += 4;
    }
  }
  e.compressed_size = h.compressed;
  e.uncompressed_size = h.uncompressed;
  entry = std::move(e);
  return ZR_OK;
}

std::uint32_t ZipReader::item(std::int64_t index, ZipEntry& entry) {
  if (index == -1) {
    entry = ZipEntry{};
    entry.index = static_cast<std::int64_t>(count_);
    return ZR_OK;
  }
  if (index < 0 || static_cast<std::uint64_t>(index) >= count_) return ZR_ARGS;
  if (cached_ && cached_->index == index) {
    entry = *cached_;
    return ZR_OK;
  }
  const auto wanted = static_cast<std::uint64_t>(index);
  // Going back, or from a lost cursor, starts over at header 0: with the cursor at 5, index 3
  // rewinds and walks 3 headers.
  if ((lost_ || wanted < current_index_) && !rewind()) return ZR_CORRUPT;
  while (current_index_ < wanted) {
    central_header next;
    if (!read_central(current_.next, next)) {
      // Rewinding keeps current_ and current_index_ paired for the next call, though this one
      // fails.
      rewind();
      return ZR_CORRUPT;
    }
    current_ = std::move(next);
    ++current_index_;
  }
  ZipEntry described;
  if (const std::uint32_t result = describe(current_, described); result != ZR_OK) return result;
  described.index = index;
  cached_ = described;
  entry = std::move(described);
  return ZR_OK;
}

void ZipReaderDeleter::operator()(ZipReader* reader) const noexcept { delete reader; }

ZipReaderPtr open_zip(const std::wstring& path) {
  // Open failures arrive as exceptions and, like a file that is no archive, end as ZR_NOFILE with
  // no reader.
  try {
    ZipReaderPtr reader(new ZipReader(files::open_file(path)));
    if (reader->open()) {
      finish(ZR_OK);
      return reader;
    }
  } catch (const exceptions::error&) {
  }
  finish(ZR_NOFILE);
  return nullptr;
}

std::uint32_t get_zip_item(ZipReader& reader, std::int64_t index, ZipEntry& entry) {
  return finish(reader.item(index, entry));
}

// The reader is destroyed, closing its file, as the parameter leaves scope.
std::uint32_t close_zip(ZipReaderPtr reader) { return finish(reader ? ZR_OK : ZR_ARGS); }

std::uint32_t last_zip_reader_result() noexcept { return t_last_result; }

}  // namespace vrl::support_fwk
