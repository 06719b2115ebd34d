// The zip writer's compressor against arbitrary input: whatever is read in
// whatever pieces, the stream inflates back to exactly the bytes read,
// stays within the size bound, and the text bit follows the first 64 KiB.
// The first two bytes choose the read size and an optional cancel; one
// compressor serves every run, as one archive's entries share it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collection/zip/deflate_compressor.h"
#include "collection/zip/testing/zip_inspect.h"

namespace {

using vrl::support_fwk::DeflateIo;

class Io : public DeflateIo {
 public:
  Io(const std::uint8_t* data, std::size_t size, std::size_t piece, int cancel_after,
     vrl::support_fwk::ZipProgress& state)
      : data_(data), size_(size), piece_(piece), cancelAfter_(cancel_after), state_(state) {}
  std::ptrdiff_t Read(void* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, size_ - at_});
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    if (++reads_ == cancelAfter_) state_.cancel = 1;
    return static_cast<std::ptrdiff_t>(n);
  }
  bool Write(const void* data, std::size_t size) override {
    if (size == 0 || size > 16 * 1024) std::abort();
    output.append(static_cast<const char*>(data), size);
    return true;
  }
  std::size_t consumed() const { return at_; }
  std::string output;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t at_ = 0;
  int reads_ = 0;
  int cancelAfter_;
  vrl::support_fwk::ZipProgress& state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vrl::support_fwk::DeflateCompressor compressor;
  if (size < 2) return 0;
  const std::size_t piece = 1 + std::size_t{data[0]} * 331;
  const int cancel_after = data[1] & 0x0F;  // 0: never
  data += 2;
  size -= 2;

  vrl::support_fwk::ZipProgress state;
  Io io(data, size, piece, cancel_after, state);
  vrl::support_fwk::DeflateEntryResult result;
  if (compressor.CompressEntry(io, &state, result) != vrl::support_fwk::DeflateStatus::Done)
    std::abort();
  const std::string read(reinterpret_cast<const char*>(data), io.consumed());
  if (vrl::testing::Inflate(io.output) != read) std::abort();
  if (result.compressedSize != io.output.size()) std::abort();
  if (io.output.size() > compressor.Bound(read.size())) std::abort();

  std::uint64_t binary = 0, text = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(read.size(), 64 * 1024); ++i) {
    const auto c = static_cast<unsigned char>(read[i]);
    (c <= 6 || c >= 128 ? binary : text) += 1;
  }
  if (result.text != (binary <= text / 4)) std::abort();
  return 0;
}
