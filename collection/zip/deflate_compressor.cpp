/*
 * Implements the zip writer's raw-DEFLATE compressor on one zlib stream kept in Impl, together
 * with a fixed 64 KiB input buffer and a 16 KiB output buffer. The constructor routes zlib's
 * allocations through the coder allocator and initializes the stream once. CompressEntry resets it
 * for each entry, pulls input through DeflateIo::Read, samples the first bytes to judge text, and
 * hands full or final output pieces to DeflateIo::Write. The destructor releases zlib's state with
 * deflateEnd.
 */
#include "collection/zip/deflate_compressor.h"

#include <zlib.h>

#include <array>
#include <limits>
#include <new>

#include "collection/zip/coder_memory.h"

namespace vrl::support_fwk {

namespace {

// Level 8 is zlib's good 32, lazy 128, nice 258, chain 1024; window bits -15
// is a raw stream with a 32 KiB window; memory level 8 gives the 15-bit hash.
constexpr int kLevel = 8;
constexpr int kWindowBits = -15;
constexpr int kMemoryLevel = 8;

constexpr std::size_t kInputPiece = 64 * 1024;
constexpr std::size_t kOutputPiece = 16 * 1024;
constexpr std::size_t kTextSample = 64 * 1024;

// zlib asks for items times size bytes; a product that would overflow size_t is refused with
// Z_NULL rather than wrapping round to a small allocation.
voidpf allocate(voidpf /*unused*/, uInt items, uInt size) {
  if (size != 0 && items > std::numeric_limits<std::size_t>::max() / size) return Z_NULL;
  return AllocateCoderMemory(std::size_t{items} * size);
}
void release(voidpf /*unused*/, voidpf address) { FreeCoderMemory(address); }

}  // namespace

struct DeflateCompressor::Impl {
  z_stream stream{};
  std::array<Bytef, kInputPiece> input;
  std::array<Bytef, kOutputPiece> output;
};

DeflateCompressor::DeflateCompressor() : impl_(std::make_unique<Impl>()) {
  impl_->stream.zalloc = &allocate;
  impl_->stream.zfree = &release;
  if (deflateInit2(&impl_->stream, kLevel, Z_DEFLATED, kWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    // deflateInit2 fails here when the coder allocator answered null, so the compressor is never
    // made and its caller sees the same exception as any other failed allocation.
    throw std::bad_alloc();
  }
}

DeflateCompressor::~DeflateCompressor() { deflateEnd(&impl_->stream); }

std::uint64_t DeflateCompressor::Bound(std::uint64_t size) const {
  return deflateBound(&impl_->stream, static_cast<uLong>(size));
}

DeflateStatus DeflateCompressor::CompressEntry(DeflateIo& io, const ZipProgress* state,
                                               DeflateEntryResult& result) {
  z_stream& z = impl_->stream;
  if (deflateReset(&z) != Z_OK) return DeflateStatus::FlateFailed;
  // A failed entry may have left input behind; the reset does not drop it.
  z.next_in = nullptr;
  z.avail_in = 0;
  result = {};

  // Byte classes of the first 64 KiB read: 0-6 and 128-255 count against
  // text, 7-127 for it.
  std::uint64_t binary = 0;
  std::uint64_t textual = 0;
  std::uint64_t sampled = 0;

  int flush = Z_NO_FLUSH;
  z.next_out = impl_->output.data();
  z.avail_out = kOutputPiece;
  for (;;) {
    // Input is read only once zlib has drained the last piece and finishing has not begun; after
    // flush turns to Z_FINISH, deflate is called again with no new input until it reports
    // Z_STREAM_END.
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      if (state != nullptr && state->Cancelled()) {
        flush = Z_FINISH;
      } else {
        const std::ptrdiff_t got = io.Read(impl_->input.data(), impl_->input.size());
        if (got < 0) return DeflateStatus::ReadFailed;
        if (got == 0) {
          flush = Z_FINISH;
        } else {
          z.next_in = impl_->input.data();
          z.avail_in = static_cast<uInt>(got);
          // The sample counts across reads until kTextSample bytes: with 5000-byte reads it spans
          // 14 reads, the last adding only 536 bytes.
          for (std::size_t i = 0; i < static_cast<std::size_t>(got) && sampled < kTextSample;
               ++i, ++sampled) {
            const Bytef c = impl_->input[i];
            if (c <= 6 || c >= 128)
              ++binary;
            else
              ++textual;
          }
        }
      }
    }
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return DeflateStatus::FlateFailed;
    const std::size_t ready = kOutputPiece - z.avail_out;
    // Output is handed over when the 16 KiB buffer is full, or at stream end when something is
    // left in it; an empty final piece is never written.
    if (z.avail_out == 0 || (rc == Z_STREAM_END && ready > 0)) {
      if (!io.Write(impl_->output.data(), ready)) return DeflateStatus::WriteFailed;
      result.compressedSize += ready;
      z.next_out = impl_->output.data();
      z.avail_out = kOutputPiece;
    }
    if (rc == Z_STREAM_END) break;
  }
  // Integer division decides: textual 400 and binary 100 give 100 <= 100, text; binary 101 is not.
  // An empty entry gives 0 <= 0, text.
  result.text = binary <= textual / 4;
  return DeflateStatus::Done;
}

}  // namespace vrl::support_fwk
