#include "collection/zip/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>

#include "collection/zip/deflate_compressor.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/random.h"
#include "core/text/format.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;

constexpr std::uint16_t kVersionMadeBy = 0x0B17;
constexpr std::uint16_t kVersionClassic = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;

constexpr std::uint16_t kFlagDescriptor = 0x0008;  // sizes follow the data
constexpr std::uint16_t kFlagMaximum = 0x0002;     // deflated at level 8
constexpr std::uint16_t kFlagUtf8 = 0x0800;        // the name is UTF-8

constexpr std::uint64_t k32 = 0xFFFFFFFF;  // at and above: only Zip64 holds it
constexpr std::uint64_t kCountLimit = 0xFFFF;
constexpr std::size_t kNameLimit = 0xFFFF;
constexpr std::size_t kLocalFixed = 30;
constexpr std::size_t kLocalTimes = 17;
constexpr std::size_t kLocalZip64 = 20;
constexpr std::size_t kCentralTimes = 9;

constexpr std::size_t kCopyPiece = 16 * 1024;
// The central directory is gathered into pieces of this size before it is
// written, so that 65,536 entries are not 65,536 writes.
constexpr std::size_t kDirectoryPiece = 256 * 1024;

constexpr std::uint32_t kAttributeMask = 0x37;  // read-only, hidden, system, directory, archive
constexpr std::uint32_t kModeFile = 0x8100;
constexpr std::uint32_t kModeWritable = 0x0080;
constexpr std::uint32_t kModeExecutable = 0x0040;

void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}
std::uint32_t clamp32(std::uint64_t v) {
  return v >= k32 ? 0xFFFFFFFF : static_cast<std::uint32_t>(v);
}

// Unix seconds of a FILETIME, signed, of which the zip field keeps 32 bits.
std::uint32_t unix_seconds(std::uint64_t filetime) {
  constexpr std::int64_t epoch = 116444736000000000;
  return static_cast<std::uint32_t>((static_cast<std::int64_t>(filetime) - epoch) / 10'000'000);
}

class FileOutput final : public ZipOutput {
 public:
  explicit FileOutput(files::file_handle file) : file_(std::move(file)) {}
  std::ptrdiff_t WriteAt(std::uint64_t offset, const void* data, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::pwrite(file_.fd(), data, size, static_cast<off_t>(offset));
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  bool Truncate(std::uint64_t size) override {
    return ::ftruncate(file_.fd(), static_cast<off_t>(size)) == 0;
  }
  bool Close() override { return file_.close() == 0; }

 private:
  files::file_handle file_;
};

}  // namespace

std::unique_ptr<ZipOutput> MakeZipFileOutput(files::file_handle file) {
  return std::make_unique<FileOutput>(std::move(file));
}

// ---- Entry values -------------------------------------------------------------

std::uint32_t DosDateTime(std::uint64_t filetime) noexcept {
  constexpr std::uint32_t kFirst = (0u << 9 | 1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  constexpr std::uint32_t kLast = (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
  const std::time_t seconds = static_cast<std::time_t>(filetime / 10'000'000) - 11'644'473'600;
  std::tm tm{};
  if (::gmtime_r(&seconds, &tm) == nullptr) return seconds < 0 ? kFirst : kLast;
  const long year = tm.tm_year + 1900L;
  if (year < 1980) return kFirst;
  if (year > 2107) return kLast;
  const std::uint32_t date = static_cast<std::uint32_t>(year - 1980) << 9 |
                             static_cast<std::uint32_t>(tm.tm_mon + 1) << 5 |
                             static_cast<std::uint32_t>(tm.tm_mday);
  const std::uint32_t time = static_cast<std::uint32_t>(tm.tm_hour) << 11 |
                             static_cast<std::uint32_t>(tm.tm_min) << 5 |
                             static_cast<std::uint32_t>(tm.tm_sec / 2);
  return date << 16 | time;
}

bool IsStoredName(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view suffix = name.substr(dot);
  static constexpr std::string_view kStored[] = {".Z",   ".zip", ".zoo", ".arc",
                                                 ".lzh", ".arj", ".gz",  ".tgz"};
  for (const std::string_view s : kStored) {
    if (s.size() == suffix.size() &&
        std::equal(s.begin(), s.end(), suffix.begin(),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      return true;
    }
  }
  return false;
}

bool IsContainedName(std::string_view name) noexcept {
  for (;;) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

bool IsExecutableFile(int fd, std::uint64_t size) noexcept {
  // The header offset H is read at 60, so a program has at least 64 bytes.
  if (size < 64) return false;
  std::uint8_t head[64];
  if (platform::read_at(fd, 0, head, sizeof head) != static_cast<std::ptrdiff_t>(sizeof head))
    return false;
  if (head[0] != 'M' || head[1] != 'Z') return false;
  const std::uint64_t h = std::uint64_t{head[60]} | std::uint64_t{head[61]} << 8 |
                          std::uint64_t{head[62]} << 16 | std::uint64_t{head[63]} << 24;
  if (h + 52 >= size) return false;
  std::uint8_t sig[4];
  if (platform::read_at(fd, h, sig, sizeof sig) != 4) return false;
  const std::uint32_t s = std::uint32_t{sig[0]} | std::uint32_t{sig[1]} << 8 |
                          std::uint32_t{sig[2]} << 16 | std::uint32_t{sig[3]} << 24;
  return s == 0x00004550 || s == 0x0000454E || s == 0x0000454C || s == 0x00005A4D;
}

// ---- The writer ---------------------------------------------------------------

namespace {

// Compressed bytes an entry keeps in memory before it spills. A worker holds
// at most one finished entry while it waits for the archive, so this bounds
// the memory of the waiting ones; most files are far below it.
constexpr std::uint64_t kMemoryBound = 1 << 20;
// Spilled data goes into the archive in pieces of this size.
constexpr std::size_t kSpillPiece = 256 * 1024;
// Bytes of the start of a source kept for the program test, which reads the
// header offset at 60 and the signature at that offset (usually below 256).
constexpr std::size_t kHeadKept = 512;

}  // namespace

// What the local header and the central directory record of one entry hold.
struct internal::ZipEntryRecord {
  std::string name;
  bool zip64 = false;
  std::uint16_t flags = 0;  // the central ones, and the local ones after the data
  std::uint16_t method = kMethodDeflated;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint32_t dosDateTime = 0;
  std::uint32_t crc = 0;
  std::uint16_t internalAttributes = 0;
  std::uint32_t externalAttributes = 0;
  std::uint64_t offset = 0;
  std::uint32_t modified = 0;
  std::uint32_t accessed = 0;
  std::uint32_t created = 0;

  std::uint16_t versionNeeded() const { return zip64 ? kVersionZip64 : kVersionClassic; }

  // The most a local header of this name takes.
  std::size_t localHeaderRoom() const {
    return kLocalFixed + name.size() + kLocalTimes + kLocalZip64;
  }

  std::string LocalHeader(std::uint16_t local_flags) const {
    std::string h;
    h.reserve(localHeaderRoom());
    put32(h, kLocalSignature);
    put16(h, versionNeeded());
    put16(h, local_flags);
    put16(h, method);
    put32(h, dosDateTime);
    put32(h, crc);
    put32(h, zip64 ? 0xFFFFFFFF : compressedSize);
    put32(h, zip64 ? 0xFFFFFFFF : uncompressedSize);
    put16(h, name.size());
    put16(h, kLocalTimes + (zip64 ? kLocalZip64 : 0));
    h += name;
    put16(h, 0x5455);
    put16(h, 13);
    h.push_back(7);
    put32(h, modified);
    put32(h, accessed);
    put32(h, created);
    if (zip64) {
      put16(h, 0x0001);
      put16(h, 16);
      put64(h, uncompressedSize);
      put64(h, compressedSize);
    }
    return h;
  }

  void AppendCentralHeader(std::string& out) const {
    const bool big_compressed = zip64 && compressedSize >= k32;
    const bool big_offset = zip64 && offset >= k32;
    const std::size_t zip64_size = 8 + (big_compressed ? 8 : 0) + (big_offset ? 8 : 0);
    put32(out, kCentralSignature);
    put16(out, kVersionMadeBy);
    put16(out, versionNeeded());
    put16(out, flags);
    put16(out, method);
    put32(out, dosDateTime);
    put32(out, crc);
    put32(out, big_compressed ? 0xFFFFFFFF : compressedSize);
    put32(out, zip64 ? 0xFFFFFFFF : uncompressedSize);
    put16(out, name.size());
    put16(out, kCentralTimes + (zip64 ? 4 + zip64_size : 0));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, internalAttributes);
    put32(out, externalAttributes);
    put32(out, big_offset ? 0xFFFFFFFF : offset);
    out += name;
    put16(out, 0x5455);
    put16(out, 5);
    out.push_back(7);
    put32(out, modified);
    if (zip64) {
      put16(out, 0x0001);
      put16(out, zip64_size);
      put64(out, uncompressedSize);
      if (big_compressed) put64(out, compressedSize);
      if (big_offset) put64(out, offset);
    }
  }
};

namespace {

using EntryRecord = internal::ZipEntryRecord;

// The entry's values from its name and source, before any data is read:
// ZipOk, or why the source cannot become that entry. The external
// attributes wait for the data (the program test reads its start).
ZipResult DescribeEntry(std::wstring_view name, const SourceFile& source,
                        const FileIdentity& output, EntryRecord& entry) {
  entry.name = unicode::wide_to_utf8(name);
  if (entry.name.empty() || entry.name.size() > kNameLimit || !IsContainedName(entry.name))
    return ZipBadArguments;
  const bool ascii = std::all_of(entry.name.begin(), entry.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  entry.method = IsStoredName(entry.name) ? kMethodStored : kMethodDeflated;
  if (!source) return ZipOpenFailed;
  // Windows opens the package without sharing, so it can never be read into
  // itself; here that would copy the growing archive into itself.
  if (source.identity() == output) return ZipOpenFailed;
  const files::file_information& info = source.information();
  entry.dosDateTime = DosDateTime(info.last_write_time);
  entry.modified = unix_seconds(info.last_write_time);
  entry.accessed = unix_seconds(info.last_access_time);
  entry.created = unix_seconds(info.creation_time);
  entry.flags = ascii ? 0 : kFlagUtf8;
  return ZipOk;
}

// Reads a source from its start, whatever its descriptor's position, keeping
// the CRC-32, the count and the first bytes. Past `faultAfter` bytes reads
// fail (tests).
class SourceReader {
 public:
  SourceReader(int fd, std::uint64_t faultAfter) : fd_(fd), faultAfter_(faultAfter) {}

  std::ptrdiff_t Read(void* buffer, std::size_t size) {
    if (read_ >= faultAfter_) {
      errno = EIO;
      return -1;
    }
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, faultAfter_ - read_));
    for (;;) {
      const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(read_));
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        const auto n = static_cast<std::size_t>(got);
        crc_ = crc32_z(crc_, bytes, n);
        if (read_ < kHeadKept) {
          const std::size_t keep = std::min<std::size_t>(n, kHeadKept - read_);
          head_.append(reinterpret_cast<const char*>(bytes), keep);
        }
        read_ += n;
      }
      return got;
    }
  }

  // The external attributes of a source of `info`: read-only bit, the Unix
  // mode and the program test on what was read (the source is read again
  // only for a signature beyond the bytes kept).
  std::uint32_t ExternalAttributes(const files::file_information& info) const {
    const bool writable = (info.attributes & win::FILE_ATTRIBUTE_READONLY) == 0;
    return (kModeFile | (writable ? kModeWritable : 0) |
            (IsProgram(info.size) ? kModeExecutable : 0))
               << 16 |
           (info.attributes & kAttributeMask);
  }

  std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }
  std::uint64_t read() const { return read_; }

 private:
  bool IsProgram(std::uint64_t size) const {
    if (size < 64 || head_.size() < 64) return head_.size() < 64 && IsExecutableFile(fd_, size);
    const auto at = [&](std::size_t i) {
      return std::uint64_t{static_cast<std::uint8_t>(head_[i])};
    };
    if (head_[0] != 'M' || head_[1] != 'Z') return false;
    const std::uint64_t h = at(60) | at(61) << 8 | at(62) << 16 | at(63) << 24;
    if (h + 52 >= size) return false;
    if (h + 4 > head_.size()) return IsExecutableFile(fd_, size);
    const std::uint64_t s = at(h) | at(h + 1) << 8 | at(h + 2) << 16 | at(h + 3) << 24;
    return s == 0x00004550 || s == 0x0000454E || s == 0x0000454C || s == 0x00005A4D;
  }

  const int fd_;
  const std::uint64_t faultAfter_;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::uint64_t read_ = 0;
  std::string head_;
};

// Whether a spill file can be made without a name where `folder` lies;
// otherwise a named one is made and unlinked at once.
bool NoNamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// A private file in `folder` for an entry's data: without a name where the
// file system allows it, else created exclusively (never through a link)
// and unlinked at once, so it goes with its descriptor on every path.
// -1 with errno set.
int MakeSpillFile(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || !NoNamedFiles(errno)) return fd;
  for (;;) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += vrl::format(".vrl-spill-{:016x}.tmp", random::next_u64());
    const int named =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (named >= 0) {
      ::unlink(path.c_str());
      return named;
    }
    if (errno != EEXIST) return -1;
  }
}

}  // namespace

// Compressors not in use; one is made for each thread that compresses while
// all others are taken. Any thread.
class ZipWriter::Compressors {
 public:
  // A compressor for the caller alone, given back when the lease ends.
  class Lease {
   public:
    explicit Lease(Compressors& owner) : owner_(owner), compressor_(owner.Take()) {}
    ~Lease() { owner_.Give(std::move(compressor_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    DeflateCompressor* operator->() const { return compressor_.get(); }
    DeflateCompressor& operator*() const { return *compressor_; }

   private:
    Compressors& owner_;
    std::unique_ptr<DeflateCompressor> compressor_;
  };

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
  }

 private:
  // Throws std::bad_alloc.
  std::unique_ptr<DeflateCompressor> Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<DeflateCompressor> compressor = std::move(idle_.back());
        idle_.pop_back();
        return compressor;
      }
    }
    return std::make_unique<DeflateCompressor>();
  }
  // A lease's end: one that cannot be kept for want of memory goes, and
  // is made again when needed.
  void Give(std::unique_ptr<DeflateCompressor> compressor) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      idle_.push_back(std::move(compressor));
    } catch (const std::bad_alloc&) {
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<DeflateCompressor>> idle_;
};

struct PreparedZipEntry::State {
  internal::ZipEntryRecord entry;
  // What the entry's form is chosen from, as AddFile chooses it: the size the
  // source had when opened, and the most its data could have become.
  std::uint64_t sizeAtOpen = 0;
  std::uint64_t most = 0;
  // Room for the local header, then the data while it stays in memory.
  std::size_t headroom = 0;
  std::string memory;
  // The data past the memory bound, all of it, when it spilled.
  files::file_handle spill;
};

PreparedZipEntry::PreparedZipEntry() noexcept = default;
PreparedZipEntry::~PreparedZipEntry() = default;
PreparedZipEntry::PreparedZipEntry(PreparedZipEntry&&) noexcept = default;
PreparedZipEntry& PreparedZipEntry::operator=(PreparedZipEntry&&) noexcept = default;
bool PreparedZipEntry::spilled() const noexcept {
  return state_ != nullptr && state_->spill.valid();
}

// Reads the source for a streamed entry and appends its output at the
// writer's position.
class ZipWriter::EntryIo final : public DeflateIo {
 public:
  EntryIo(ZipWriter& writer, int fd, std::uint64_t data_offset)
      : writer_(writer), reader_(fd, writer.readFaultAfter_), next_(data_offset) {}

  std::ptrdiff_t Read(void* buffer, std::size_t size) override {
    return reader_.Read(buffer, size);
  }

  bool Write(const void* data, std::size_t size) override {
    if (!writer_.WriteAllAt(next_, data, size)) return false;
    next_ += size;
    written_ += size;
    return true;
  }

  const SourceReader& reader() const { return reader_; }
  std::uint64_t written() const { return written_; }

 private:
  ZipWriter& writer_;
  SourceReader reader_;
  std::uint64_t next_;
  std::uint64_t written_ = 0;
};

namespace {

// Reads the source of a prepared entry and keeps its output: in memory up to
// the bound, then all of it in a spill file.
class PreparedIo final : public DeflateIo {
 public:
  PreparedIo(PreparedZipEntry::State& state, int fd, std::uint64_t faultAfter, std::uint64_t bound,
             const std::wstring& spillFolder)
      : state_(state), reader_(fd, faultAfter), bound_(bound), spillFolder_(spillFolder) {}

  std::ptrdiff_t Read(void* buffer, std::size_t size) override {
    return reader_.Read(buffer, size);
  }

  bool Write(const void* data, std::size_t size) override {
    if (!state_.spill.valid()) {
      if (written_ + size <= bound_) {
        state_.memory.append(static_cast<const char*>(data), size);
        written_ += size;
        return true;
      }
      if (!Spill()) return false;
    }
    if (!platform::write_at(state_.spill.fd(), written_, data, size)) return false;
    written_ += size;
    return true;
  }

  const SourceReader& reader() const { return reader_; }
  std::uint64_t written() const { return written_; }

 private:
  // Moves what memory holds into a new spill file, and keeps only the
  // header's room in memory.
  bool Spill() {
    std::wstring folder = spillFolder_;
    if (folder.empty()) {
      try {
        folder = files::get_temp_directory();
      } catch (const exceptions::error&) {
        return false;
      }
    }
    const int fd = MakeSpillFile(files::native_path(folder));
    if (fd < 0) return false;
    state_.spill = files::file_handle(fd, {});
    const std::size_t room = state_.headroom;
    if (!platform::write_at(fd, 0, state_.memory.data() + room, state_.memory.size() - room))
      return false;
    std::string(state_.memory, 0, room).swap(state_.memory);
    return true;
  }

  PreparedZipEntry::State& state_;
  SourceReader reader_;
  const std::uint64_t bound_;
  const std::wstring& spillFolder_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<ZipWriter> ZipWriter::Create(const std::wstring& path, bool zip64,
                                             ZipProgress* state, ZipResult* result) {
  const std::string native = files::native_path(path);
  const int fd =
      ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (result != nullptr) *result = ZipOpenFailed;
    return nullptr;
  }
  if (result != nullptr) *result = ZipOk;
  auto writer = OnFile(files::file_handle(fd, path), zip64, state);
  // Beside the package: the folder the user chose for it has its room.
  const std::size_t slash = path.rfind(L'/');
  writer->spillFolder_ = slash == std::wstring::npos ? std::wstring(L".")
                         : slash == 0                ? std::wstring(L"/")
                                                     : path.substr(0, slash);
  return writer;
}

std::unique_ptr<ZipWriter> ZipWriter::OnFile(files::file_handle file, bool zip64,
                                             ZipProgress* state) {
  struct stat st {};
  ::fstat(file.fd(), &st);
  auto writer = std::make_unique<ZipWriter>(MakeZipFileOutput(std::move(file)), zip64, state);
  writer->outputDevice_ = st.st_dev;
  writer->outputInode_ = st.st_ino;
  return writer;
}

ZipWriter::ZipWriter(std::unique_ptr<ZipOutput> output, bool zip64, ZipProgress* state)
    : output_(std::move(output)),
      zip64_(zip64),
      state_(state),
      compressors_(std::make_unique<Compressors>()),
      buffer_(new std::uint8_t[kCopyPiece]),
      memoryBound_(kMemoryBound) {}

ZipWriter::~ZipWriter() {
  if (!ended_) End();
}

bool ZipWriter::WriteAllAt(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const std::ptrdiff_t n = output_->WriteAt(offset, p, size);
    if (n <= 0) {
      writeError_ = n < 0 && errno != 0 ? errno : EIO;
      return false;
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ZipResult ZipWriter::CutBack(std::uint64_t offset, ZipResult failure) {
  position_ = offset;
  if (!output_->Truncate(offset)) sticky_ = failure;
  return failure;
}

ZipResult ZipWriter::AddFile(std::wstring_view name, const std::wstring& path) {
  if (sticky_ != ZipOk) return ZipPreviousError;
  if (ended_) return ZipEnded;
  const SourceFile source = SourceFile::Open(path, SourceFile::LastLink::refused);
  if (!source) return ZipOpenFailed;
  return AddFile(name, source);
}

ZipResult ZipWriter::AddFile(std::wstring_view name, const SourceFile& source) {
  writeError_ = 0;
  if (sticky_ != ZipOk) return ZipPreviousError;
  if (ended_) return ZipEnded;
  const std::uint64_t start = position_;
  try {
    return StreamEntry(name, source);
  } catch (const std::bad_alloc&) {
    // Whatever the entry wrote goes again.
    return CutBack(start, ZipNoMemory);
  }
}

ZipResult ZipWriter::StreamEntry(std::wstring_view name, const SourceFile& source) {
  internal::ZipEntryRecord entry;
  const ZipResult described =
      DescribeEntry(name, source, FileIdentity{outputDevice_, outputInode_}, entry);
  if (described != ZipOk) return described;
  const std::uint64_t size = source.information().size;
  entry.offset = position_;

  const bool deflated = entry.method == kMethodDeflated;
  std::optional<Compressors::Lease> compressor;
  if (deflated) compressor.emplace(*compressors_);
  // The form is chosen here, from the size the source has now: an entry
  // that could reach 4 GiB, or that starts at 4 GiB, needs the Zip64 fields.
  const std::uint64_t most = deflated ? (*compressor)->Bound(size) : size;
  entry.zip64 = zip64_ || most >= k32 || size >= k32 || entry.offset >= k32;

  // First writing: sizes to follow; a stored entry announces the size it
  // expects.
  entry.uncompressedSize = deflated ? 0 : size;
  entry.compressedSize = deflated ? 0 : size;
  std::string header = entry.LocalHeader(kFlagDescriptor | entry.flags);
  if (!WriteAllAt(entry.offset, header.data(), header.size()))
    return CutBack(entry.offset, ZipWriteFailed);
  const std::uint64_t data_offset = entry.offset + header.size();

  EntryIo io(*this, source.fd(), data_offset);
  if (deflated) {
    DeflateEntryResult result;
    switch ((*compressor)->CompressEntry(io, state_, result)) {
      case DeflateStatus::Done:
        break;
      case DeflateStatus::ReadFailed:
        return CutBack(entry.offset, ZipReadFailed);
      case DeflateStatus::WriteFailed:
        return CutBack(entry.offset, ZipWriteFailed);
      case DeflateStatus::FlateFailed:
        return CutBack(entry.offset, ZipWriteFailed);
    }
    entry.flags |= kFlagMaximum;
    entry.internalAttributes = result.text ? 1 : 0;
  } else {
    for (;;) {
      if (state_ != nullptr && state_->Cancelled()) break;
      const std::ptrdiff_t got = io.Read(buffer_.get(), kCopyPiece);
      if (got < 0) return CutBack(entry.offset, ZipReadFailed);
      if (got == 0) break;
      if (!io.Write(buffer_.get(), static_cast<std::size_t>(got)))
        return CutBack(entry.offset, ZipWriteFailed);
    }
  }
  compressor.reset();
  entry.crc = io.reader().crc();
  entry.uncompressedSize = io.reader().read();
  entry.compressedSize = io.written();
  entry.externalAttributes = io.reader().ExternalAttributes(source.information());
  // A source that grew while it was read may no longer fit the classic
  // form its header was written in.
  if (!entry.zip64 && (entry.uncompressedSize >= k32 || entry.compressedSize >= k32))
    return CutBack(entry.offset, ZipChangeRefused);

  header = entry.LocalHeader(entry.flags);
  if (!WriteAllAt(entry.offset, header.data(), header.size()))
    return CutBack(entry.offset, ZipWriteFailed);
  position_ = data_offset + entry.compressedSize;
  Record(entry);
  return ZipOk;
}

ZipResult ZipWriter::Prepare(std::wstring_view name, const SourceFile& source,
                             PreparedZipEntry& prepared) const {
  prepared = PreparedZipEntry();
  try {
    auto state = std::make_unique<PreparedZipEntry::State>();
    EntryRecord& entry = state->entry;
    const ZipResult described =
        DescribeEntry(name, source, FileIdentity{outputDevice_, outputInode_}, entry);
    if (described != ZipOk) return described;
    const std::uint64_t size = source.information().size;
    const bool deflated = entry.method == kMethodDeflated;
    std::optional<Compressors::Lease> compressor;
    if (deflated) compressor.emplace(*compressors_);
    state->sizeAtOpen = size;
    state->most = deflated ? (*compressor)->Bound(size) : size;
    state->headroom = entry.localHeaderRoom();
    state->memory.reserve(state->headroom + std::min(state->most, memoryBound_));
    state->memory.resize(state->headroom);

    PreparedIo io(*state, source.fd(), readFaultAfter_, memoryBound_, spillFolder_);
    if (deflated) {
      DeflateEntryResult result;
      switch ((*compressor)->CompressEntry(io, state_, result)) {
        case DeflateStatus::Done:
          break;
        case DeflateStatus::ReadFailed:
          return ZipReadFailed;
        case DeflateStatus::WriteFailed:
          return ZipWriteFailed;
        case DeflateStatus::FlateFailed:
          return ZipWriteFailed;
      }
      entry.flags |= kFlagMaximum;
      entry.internalAttributes = result.text ? 1 : 0;
    } else {
      std::uint8_t piece[kCopyPiece];
      for (;;) {
        if (state_ != nullptr && state_->Cancelled()) break;
        const std::ptrdiff_t got = io.Read(piece, sizeof piece);
        if (got < 0) return ZipReadFailed;
        if (got == 0) break;
        if (!io.Write(piece, static_cast<std::size_t>(got))) return ZipWriteFailed;
      }
    }
    entry.crc = io.reader().crc();
    entry.uncompressedSize = io.reader().read();
    entry.compressedSize = io.written();
    entry.externalAttributes = io.reader().ExternalAttributes(source.information());
    prepared.state_ = std::move(state);
    return ZipOk;
  } catch (const std::bad_alloc&) {
    return ZipNoMemory;
  }
}

ZipResult ZipWriter::Append(PreparedZipEntry& prepared) {
  const std::unique_ptr<PreparedZipEntry::State> state = std::move(prepared.state_);
  writeError_ = 0;
  if (sticky_ != ZipOk) return ZipPreviousError;
  if (ended_) return ZipEnded;
  if (state == nullptr) return ZipBadArguments;
  const std::uint64_t start = position_;
  try {
    return AppendEntry(*state);
  } catch (const std::bad_alloc&) {
    return CutBack(start, ZipNoMemory);
  }
}

ZipResult ZipWriter::AppendEntry(PreparedZipEntry::State& state) {
  EntryRecord& entry = state.entry;
  entry.offset = position_;
  // The form AddFile would have chosen; and Zip64 fields where the data
  // read turned out to need them, since nothing is written yet.
  entry.zip64 = zip64_ || state.most >= k32 || state.sizeAtOpen >= k32 || entry.offset >= k32 ||
                entry.uncompressedSize >= k32 || entry.compressedSize >= k32;
  const std::string header = entry.LocalHeader(entry.flags);
  if (!state.spill.valid()) {
    // The header goes right before the data: one write for the entry.
    const std::size_t start = state.headroom - header.size();
    std::memcpy(state.memory.data() + start, header.data(), header.size());
    if (!WriteAllAt(entry.offset, state.memory.data() + start, state.memory.size() - start))
      return CutBack(entry.offset, ZipWriteFailed);
  } else {
    if (!WriteAllAt(entry.offset, header.data(), header.size()))
      return CutBack(entry.offset, ZipWriteFailed);
    // Copied in large pieces: the others wait for the lock meanwhile.
    const std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[kSpillPiece]);
    std::uint64_t done = 0;
    while (done < entry.compressedSize) {
      // A cancel never waits for a large spilled entry: it goes whole.
      if (state_ != nullptr && state_->Cancelled()) {
        CutBack(entry.offset, ZipWriteFailed);
        return sticky_;
      }
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(kSpillPiece, entry.compressedSize - done));
      const std::ptrdiff_t got = platform::read_at(state.spill.fd(), done, piece.get(), want);
      if (got != static_cast<std::ptrdiff_t>(want)) {
        writeError_ = got < 0 && errno != 0 ? errno : EIO;
        return CutBack(entry.offset, ZipWriteFailed);
      }
      if (!WriteAllAt(entry.offset + header.size() + done, piece.get(), want))
        return CutBack(entry.offset, ZipWriteFailed);
      done += want;
    }
  }
  position_ = entry.offset + header.size() + entry.compressedSize;
  Record(entry);
  return ZipOk;
}

bool ZipWriter::PrefersStreaming(std::wstring_view name, const SourceFile& source,
                                 bool alone) const {
  if (!source || source.information().size <= memoryBound_) return false;
  return alone || IsStoredName(unicode::wide_to_utf8(name));
}

void ZipWriter::Record(const internal::ZipEntryRecord& entry) {
  if (directory_.empty() || directory_.back().size() >= kDirectoryPiece) {
    directory_.emplace_back();
    directory_.back().reserve(kDirectoryPiece + 1024);
  }
  std::string& piece = directory_.back();
  const std::size_t before = piece.size();
  try {
    entry.AppendCentralHeader(piece);
  } catch (const std::bad_alloc&) {
    // No part of a record stays behind.
    piece.resize(before);
    throw;
  }
  ++entryCount_;
  if (state_ != nullptr) state_->filesAdded.fetch_add(1);
}

ZipResult ZipWriter::WriteDirectory() {
  const std::uint64_t directory_offset = position_;
  for (const std::string& piece : directory_) {
    if (!WriteAllAt(position_, piece.data(), piece.size())) return ZipWriteFailed;
    position_ += piece.size();
  }
  const std::uint64_t count = entryCount_;
  const std::uint64_t directory_size = position_ - directory_offset;
  const bool zip64_end =
      zip64_ || count >= kCountLimit || directory_size >= k32 || directory_offset >= k32;
  std::string piece;
  if (zip64_end) {
    put32(piece, kZip64EndSignature);
    put64(piece, 44);
    put16(piece, kVersionMadeBy);
    put16(piece, kVersionZip64);
    put32(piece, 0);
    put32(piece, 0);
    put64(piece, count);
    put64(piece, count);
    put64(piece, directory_size);
    put64(piece, directory_offset);
    put32(piece, kZip64LocatorSignature);
    put32(piece, 0);
    put64(piece, directory_offset + directory_size);
    put32(piece, 1);
  }
  put32(piece, kEndSignature);
  put16(piece, 0);
  put16(piece, 0);
  put16(piece, std::min(count, kCountLimit));
  put16(piece, std::min(count, kCountLimit));
  put32(piece, zip64_ ? 0xFFFFFFFF : clamp32(directory_size));
  put32(piece, zip64_ ? 0xFFFFFFFF : clamp32(directory_offset));
  put16(piece, 0);
  if (!WriteAllAt(position_, piece.data(), piece.size())) return ZipWriteFailed;
  position_ += piece.size();
  return ZipOk;
}

ZipResult ZipWriter::End() {
  if (ended_) return ZipEnded;
  ended_ = true;
  ZipResult result;
  try {
    result = WriteDirectory();
  } catch (const std::bad_alloc&) {
    result = ZipNoMemory;
  }
  // After a failed cut the file may run on past what was written.
  if (result == ZipOk && sticky_ != ZipOk && !output_->Truncate(position_)) result = ZipWriteFailed;
  if (!output_->Close() && result == ZipOk) result = ZipWriteFailed;
  directory_.clear();
  directory_.shrink_to_fit();
  compressors_->Clear();
  return result;
}

// ---- C-style entry points -----------------------------------------------------

std::unique_ptr<ZipWriter> create_zip(const std::wstring& path, const char* password, bool zip64,
                                      ZipProgress* state) {
  if (password != nullptr && *password != '\0') {
    SetLastZipWriterResult(ZipBadArguments);
    return nullptr;
  }
  ZipResult result = ZipOk;
  auto writer = ZipWriter::Create(path, zip64, state, &result);
  SetLastZipWriterResult(result);
  return writer;
}

ZipResult zip_add_file(ZipWriter* archive, std::wstring_view name, const SourceFile& source) {
  const ZipResult result = archive == nullptr ? ZipBadArguments : archive->AddFile(name, source);
  SetLastZipWriterResult(result);
  return result;
}

ZipResult zip_add_file(ZipWriter* archive, std::wstring_view name, const std::wstring& path) {
  const ZipResult result = archive == nullptr ? ZipBadArguments : archive->AddFile(name, path);
  SetLastZipWriterResult(result);
  return result;
}

ZipResult close_zip(std::unique_ptr<ZipWriter> archive) {
  const ZipResult result = archive == nullptr ? ZipBadArguments : archive->End();
  SetLastZipWriterResult(result);
  return result;
}

}  // namespace vrl::support_fwk
