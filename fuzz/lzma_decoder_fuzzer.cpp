// The LZMA unpacker against arbitrary "alone" data: decoding ends with a
// result or an error, never a crash; a known declared size bounds the
// output; memory and file targets agree. Headers that ask for more than
// 64 MiB (dictionary or declared size) are skipped: they only measure the
// machine's memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "collection/zip/internal/little_endian.h"
#include "collection/zip/lzma_packer.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"

using vrl::packers::lzma_packer;
using vrl::support_fwk::internal::load_le32;
using vrl::support_fwk::internal::load_le64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t limit = std::uint64_t{64} << 20;
  if (size >= lzma_packer::header_size) {
    const std::uint64_t declared = load_le64(data + 5);
    const bool known = declared != lzma_packer::unknown_size;
    if ((known && declared > limit) || (!known && load_le32(data + 1) > limit)) return 0;
  }

  lzma_packer packer;
  std::vector<std::uint8_t> buffer;
  bool buffer_ok = true;
  try {
    buffer = packer.decompress_to_buffer(data, size);
    if (size < lzma_packer::header_size) std::abort();
    const std::uint64_t declared = load_le64(data + 5);
    if (declared != lzma_packer::unknown_size && buffer.size() > declared) std::abort();
  } catch (const vrl::exceptions::error&) {
    buffer_ok = false;
  }

  const vrl::files::file_handle file(::memfd_create("lzma_decoder_fuzzer", MFD_CLOEXEC), L"memfd");
  if (!file.valid()) std::abort();
  bool file_ok = true;
  try {
    packer.decompress_to_handle(data, size, file);
  } catch (const vrl::exceptions::error&) {
    file_ok = false;
  }
  if (file_ok != buffer_ok) std::abort();
  const off_t length = ::lseek(file.fd(), 0, SEEK_END);
  if (!file_ok) {
    if (length != 0) std::abort();  // a failure leaves the target as it was
    return 0;
  }
  if (length != static_cast<off_t>(buffer.size())) std::abort();
  std::vector<std::uint8_t> written(buffer.size());
  if (!written.empty() &&
      ::pread(file.fd(), written.data(), written.size(), 0) != static_cast<ssize_t>(written.size()))
    std::abort();
  if (written != buffer) std::abort();
  return 0;
}
