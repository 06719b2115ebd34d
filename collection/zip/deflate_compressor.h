// The zip writer's compressor: raw DEFLATE (RFC 1951, no zlib or gzip
// wrapper) at level 8 with a 32 KiB window, on zlib.
//
// A writer keeps one compressor for each thread that compressed at once and
// resets it for every later entry, so its ~260 KiB of state is allocated
// once per thread, not per entry. Input comes from the writer through DeflateIo::Read, which keeps
// the entry's CRC-32 and byte count; output leaves in 16 KiB pieces through DeflateIo::Write.
// Memory does not grow with the size of the input.
//
// Not thread safe: the writer lends each compressor to one thread at a time. The
// cancel flag is the only thing read from other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "collection/zip/zip_progress.h"

namespace vrl::support_fwk {

// The writer's side of one entry's compression.
class DeflateIo {
 public:
  virtual ~DeflateIo() = default;
  // Fills up to `size` bytes; 0 at the end of the source, -1 when reading
  // failed (the compressor stops at once).
  virtual std::ptrdiff_t Read(void* buffer, std::size_t size) = 0;
  // Takes `size` bytes of output whole; false when they could not be
  // written (the compressor stops at once).
  virtual bool Write(const void* data, std::size_t size) = 0;
};

enum class DeflateStatus {
  Done,         // the stream is complete (also when cut short by cancel)
  ReadFailed,   // DeflateIo::Read answered -1
  WriteFailed,  // DeflateIo::Write answered false
  FlateFailed,  // zlib refused; a bug, never seen with valid state
};

struct DeflateEntryResult {
  std::uint64_t compressedSize = 0;
  // From the first 64 KiB read: text when the bytes 0-6 and 128-255 are at
  // most a quarter of the bytes 7-127. An empty entry is text.
  bool text = true;
};

class DeflateCompressor {
 public:
  // Throws std::bad_alloc when zlib cannot get its state (coder_memory.h).
  DeflateCompressor();
  ~DeflateCompressor();
  DeflateCompressor(const DeflateCompressor&) = delete;
  DeflateCompressor& operator=(const DeflateCompressor&) = delete;

  // Compresses everything `io` reads into one final-block-terminated
  // stream. Before each read the cancel flag of `state` (may be null) is
  // checked; once set, nothing more is read and the stream is finished, so
  // the entry still ends whole.
  DeflateStatus CompressEntry(DeflateIo& io, const ZipProgress* state, DeflateEntryResult& result);

  // The most bytes `size` bytes of input can become (zlib's bound for these
  // parameters).
  std::uint64_t Bound(std::uint64_t size) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrl::support_fwk
