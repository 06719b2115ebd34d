// The support package's zip writer: one disk file in, one entry out, then
// the central directory on close.
//
// Entries are deflated at level 8 (DeflateCompressor) unless their name
// ends in an archive suffix (".zip", ".gz", ...), which are stored. Names
// are UTF-8 with "/" separators; "\" is an ordinary character of a Linux
// name and stays one. No name has an empty, "." or ".." part, so no entry
// can point outside the folder it is unpacked into. General-purpose bit 11
// marks a name that is not pure ASCII. The data is read from a source opened
// once (SourceFile), with positioned reads, so the caller's descriptor is
// not moved. Every entry carries an extended-timestamp field. An archive
// created with the Zip64 switch uses Zip64 records throughout; without it
// the bytes are the classic ones, and Zip64 fields appear only where a size,
// an offset or the entry count needs them.
//
// An entry is either streamed (AddFile: header, data read and compressed
// straight into the archive, header rewritten) or made ahead of its place
// (Prepare, then Append): Prepare reads and compresses on any thread, with
// no serialisation, into memory, or past a bound into a private spill file
// that has no name in the spill folder (so nothing is left behind on any
// path, a crash included); Append then writes the finished entry at the end
// of the archive. Both give the same bytes, so several threads can compress
// at once while the archive is still written one entry at a time. What an
// archive keeps per entry is its central directory record, nothing more.
//
// A failed add leaves the archive as it was before the add: the entry's
// bytes are cut off again. Only when that cut fails does the error stick, and
// every later add answers ZipPreviousError.
//
// The writer has no lock. AddFile, Append and End for one archive must be
// serialised by the caller (the engine's archive lock); Prepare needs no
// serialisation but must end before the writer is destroyed. The cancel flag
// and the added-file counter of ZipProgress are the only things
// shared with other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/zip/source_file.h"
#include "collection/zip/zip_progress.h"
#include "collection/zip/zip_result.h"
#include "core/files/file_handle.h"

namespace vrl::support_fwk {

namespace internal {
struct ZipEntryRecord;
}

// Where the archive's bytes go. The package file in production; tests put a
// failing output in its place.
class ZipOutput {
 public:
  virtual ~ZipOutput() = default;
  // Writes up to `size` bytes at `offset`; the count written (possibly
  // fewer, never 0 for size > 0 unless it failed) or -1 with errno set.
  virtual std::ptrdiff_t WriteAt(std::uint64_t offset, const void* data, std::size_t size) = 0;
  // Cuts the output to `size` bytes; false with errno set.
  virtual bool Truncate(std::uint64_t size) = 0;
  // Releases the output; false when that reported an error.
  virtual bool Close() = 0;
};

// A ZipOutput on an open file it owns.
std::unique_ptr<ZipOutput> MakeZipFileOutput(files::file_handle file);

// An entry read and compressed by ZipWriter::Prepare, waiting for
// ZipWriter::Append. Owns its data: memory, or a spill file that goes when
// the entry does. Move-only; one thread at a time.
class PreparedZipEntry {
 public:
  PreparedZipEntry() noexcept;
  ~PreparedZipEntry();
  PreparedZipEntry(PreparedZipEntry&&) noexcept;
  PreparedZipEntry& operator=(PreparedZipEntry&&) noexcept;

  // Holds an entry: Prepare succeeded and Append has not taken it yet.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  // Whether the data went past the memory bound into a spill file.
  bool spilled() const noexcept;

  // The writer's own; opaque elsewhere.
  struct State;

 private:
  friend class ZipWriter;
  std::unique_ptr<State> state_;
};

class ZipWriter {
 public:
  // Creates the package file at `path`: exclusively, never through a
  // symbolic link, mode 0600. Null when it cannot be created (an existing
  // name included), with `*result` (optional) set to ZipOpenFailed.
  static std::unique_ptr<ZipWriter> Create(const std::wstring& path, bool zip64, ZipProgress* state,
                                           ZipResult* result = nullptr);
  // A writer on the package file `file`, opened (and made empty) by the
  // caller, which the writer owns and closes at its end.
  static std::unique_ptr<ZipWriter> OnFile(files::file_handle file, bool zip64, ZipProgress* state);

  // A writer on `output`, which starts empty. `state` (may be null) gives
  // the cancel flag and the added-file counter; it must outlive the writer.
  ZipWriter(std::unique_ptr<ZipOutput> output, bool zip64, ZipProgress* state);
  // Ends the archive (as End) when that was not done.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Appends the open regular file `source` as `name`. Counts the entry
  // into the state's added files on success. Results:
  //   ZipBadArguments   an empty name, more than 65,535 bytes of UTF-8, or a
  //                     name with an empty, "." or ".." part (so also one
  //                     that starts or ends with "/")
  //   ZipOpenFailed     the source is not open, or is the package file
  //                     itself
  //   ZipReadFailed     reading failed midway; the entry is cut off again
  //   ZipWriteFailed    the output refused bytes; the entry is cut off again
  //   ZipChangeRefused  the source grew past what the entry's classic form
  //                     holds (4 GiB) while it was read; cut off again
  //   ZipNoMemory       memory the entry needed could not be had (its
  //                     compressor, its records); cut off again
  //   ZipPreviousError  an earlier cut failed; ZipEnded after End
  // A cancel seen while the data is read ends the entry early but whole: it
  // is recorded and counted, and the add answers ZipOk.
  ZipResult AddFile(std::wstring_view name, const SourceFile& source);
  // The same for the file at `path`, opened here without following a link
  // in its last part; ZipOpenFailed when it cannot be opened.
  ZipResult AddFile(std::wstring_view name, const std::wstring& path);

  // Reads and compresses `source` as `name` into `entry`, for Append. Any
  // thread, any number at once, also while a serialised call runs. Answers
  // what AddFile answers before it writes (ZipBadArguments, ZipOpenFailed,
  // ZipReadFailed), ZipNoMemory, or ZipWriteFailed when a spill file
  // cannot be made or written (the source may still go in through
  // AddFile). A cancel ends the data early but whole, as in AddFile.
  ZipResult Prepare(std::wstring_view name, const SourceFile& source,
                    PreparedZipEntry& entry) const;
  // Writes a prepared entry at the end of the archive and counts it; the
  // entry is spent either way. Serialised like AddFile; its results
  // (ZipBadArguments for an entry that holds nothing, ZipNoMemory). A cancel seen while
  // a spilled entry is copied in drops the entry: it is cut off again, not
  // counted, and Append answers ZipOk (ZipWriteFailed when the cut fails).
  ZipResult Append(PreparedZipEntry& entry);
  // Whether `source` is better streamed by AddFile than prepared: its data
  // is past the memory bound and would only be copied into a spill file (a
  // stored entry), or nothing else waits for the archive (`alone`).
  bool PrefersStreaming(std::wstring_view name, const SourceFile& source, bool alone) const;

  // Where Prepare makes spill files: the package file's folder for a writer
  // made by Create, else the program's private temporary folder. Set before
  // the first Prepare.
  void SetSpillFolder(std::wstring folder) { spillFolder_ = std::move(folder); }
  // Bytes of compressed data an entry keeps in memory before it spills.
  std::uint64_t memoryBound() const noexcept { return memoryBound_; }

  // Writes the central directory and the end records (once), then releases
  // the output. ZipWriteFailed when a write or the release failed,
  // ZipNoMemory when the records could not be made.
  ZipResult End();

  // Why the last AddFile or Append failed, where the archive's disk refused
  // it: the errno of the output's refused write (ENOSPC on a full disk, EIO)
  // or of the spill file's failed read, EIO where the system gave none; 0
  // when that add did not fail so. Serialised like AddFile.
  int writeError() const noexcept { return writeError_; }

  bool zip64() const noexcept { return zip64_; }
  // Bytes of the archive written so far.
  std::uint64_t position() const noexcept { return position_; }
  std::size_t entryCount() const noexcept { return entryCount_; }

  // Makes every source read fail with EIO once `bytes` bytes of the current
  // source were read; UINT64_MAX turns it off. Tests only; not while adds
  // run.
  void SetReadFaultForTesting(std::uint64_t bytes) noexcept { readFaultAfter_ = bytes; }
  // Moves the memory bound. Tests only; not while adds run.
  void SetMemoryBoundForTesting(std::uint64_t bytes) noexcept { memoryBound_ = bytes; }

 private:
  class EntryIo;
  class Compressors;

  // AddFile and Append past their checks; both throw std::bad_alloc.
  ZipResult StreamEntry(std::wstring_view name, const SourceFile& source);
  ZipResult AppendEntry(PreparedZipEntry::State& state);
  ZipResult CutBack(std::uint64_t offset, ZipResult failure);
  // Adds the entry's central directory record and counts the entry.
  void Record(const internal::ZipEntryRecord& entry);
  bool WriteAllAt(std::uint64_t offset, const void* data, std::size_t size);
  ZipResult WriteDirectory();

  std::unique_ptr<ZipOutput> output_;
  const bool zip64_;
  ZipProgress* const state_;
  ZipResult sticky_ = ZipOk;
  int writeError_ = 0;
  bool ended_ = false;
  std::uint64_t position_ = 0;
  // The central directory, record by record as entries end, in pieces so
  // that it never moves as it grows.
  std::vector<std::string> directory_;
  std::size_t entryCount_ = 0;
  // Idle compressors, one made for each thread that compressed at once.
  std::unique_ptr<Compressors> compressors_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::wstring spillFolder_;
  std::uint64_t memoryBound_;
  std::uint64_t readFaultAfter_ = UINT64_MAX;
  // The package file, which is never added to itself (0 for other outputs).
  std::uint64_t outputDevice_ = 0;
  std::uint64_t outputInode_ = 0;
};

// The library's C-style entry points: thin over ZipWriter, each setting the
// calling thread's last writer result (format_zip_message(1, ...)).

// ZipWriter::Create. `password` must be absent or empty (the engine never
// encrypts); anything else answers null with ZipBadArguments.
std::unique_ptr<ZipWriter> create_zip(const std::wstring& path, const char* password, bool zip64,
                                      ZipProgress* state);
// ZipWriter::AddFile on the open archive; ZipBadArguments when there is none.
ZipResult zip_add_file(ZipWriter* archive, std::wstring_view name, const SourceFile& source);
ZipResult zip_add_file(ZipWriter* archive, std::wstring_view name, const std::wstring& path);
// Ends and frees the archive; ZipBadArguments when there is none.
ZipResult close_zip(std::unique_ptr<ZipWriter> archive);

// ---- The pieces of an entry, exposed for their tests ---------------------------

// The DOS date (high half) and time (low half) of a FILETIME, in UTC,
// clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
std::uint32_t DosDateTime(std::uint64_t filetime) noexcept;
// True when the name's suffix from its last "." is one of the archive
// suffixes that are stored rather than deflated (any letter case).
bool IsStoredName(std::string_view utf8_name) noexcept;
// True when every "/"-separated part of the name is neither empty nor "."
// nor "..": the name stays inside the folder it is unpacked into.
bool IsContainedName(std::string_view utf8_name) noexcept;
// The Windows program test on the file's first bytes: "MZ", a header offset
// H at 60 with H + 52 < size, and a known signature at H.
bool IsExecutableFile(int fd, std::uint64_t size) noexcept;

}  // namespace vrl::support_fwk
