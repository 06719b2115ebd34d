// Packers turn the program's compressed resources back into bytes, in memory
// or on disk, and can produce them.
//
// lzma_packer reads and writes the LZMA "alone" layout: 5 property bytes
// (lc/lp/pb and the 32-bit dictionary size), the uncompressed size as an
// unsigned 64-bit little-endian value (all bits set: unknown, the stream
// then ends with its end mark), then the stream. The coding itself is the
// LZMA SDK's.
//
// The header is outside data. A known declared size bounds the decoder's
// dictionary (no larger than the output) and the output; a vector target is
// reserved for at most 64 MiB up front and grows as data really arrives; a
// file target sized in advance is cut back when the data falls short. With
// an unknown size the dictionary is what the header asks for (up to 4 GiB):
// decode such data only from trusted sources.
//
// Every failure throws vrl::exceptions::error with a Win32 code, an LZMA SDK
// result code or one of 87 (bad arguments), 13 (short header), 1 (stream
// ended early) and 120 (not_supported); memory the coding could not have
// (coder_memory.h, the SDK's SZ_ERROR_MEM) is 8. A failed decompression cuts the
// target file back to its size before; a file the packer created for the
// output, compressed or not, is removed on failure. Output files are created
// anew with mode 0600, never through a symbolic link.
//
// A packer is used by one thread at a time; separate packers share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/file_handle.h"

namespace vrl::packers {

class basic_packer {
 public:
  virtual ~basic_packer() = default;

  // Opens `input`, creates `output` and decompresses; on any failure the
  // output file is deleted and the error raised again.
  virtual void decompress_file(const std::wstring& input, const std::wstring& output) = 0;
  // Maps the whole input file (an empty one throws error(-1, "Unable to
  // retrieve size of unmapped view!")) and decompresses to `output` at its
  // current position.
  virtual void decompress_handle(const files::file_handle& input,
                                 const files::file_handle& output) = 0;
  virtual void decompress_to_file(const void* data, std::size_t size,
                                  const std::wstring& output) = 0;
  virtual void decompress_to_handle(const void* data, std::size_t size,
                                    const files::file_handle& output) = 0;
  virtual std::vector<std::uint8_t> decompress_to_buffer(const void* data, std::size_t size) = 0;
  // Throws error(120).
  [[noreturn]] virtual void not_supported() = 0;
  virtual void compress_file(const std::wstring& input, const std::wstring& output) = 0;
  // Compresses the input file from its current position to its size as
  // taken at the start; a file that shrinks meanwhile fails, bytes added
  // meanwhile are left out.
  virtual void compress_handle(const files::file_handle& input,
                               const files::file_handle& output) = 0;
  virtual void compress_to_file(const void* data, std::size_t size, const std::wstring& output) = 0;
  virtual void compress_to_handle(const void* data, std::size_t size,
                                  const files::file_handle& output) = 0;
  virtual std::vector<std::uint8_t> compress_to_buffer(const void* data, std::size_t size) = 0;
};

class lzma_packer final : public basic_packer {
 public:
  // `level` 0 to 9 and `dictionary_size` matter only for compression.
  explicit lzma_packer(int level = 9, std::uint32_t dictionary_size = 0x800000);
  ~lzma_packer() override;
  lzma_packer(const lzma_packer&) = delete;
  lzma_packer& operator=(const lzma_packer&) = delete;

  void decompress_file(const std::wstring& input, const std::wstring& output) override;
  void decompress_handle(const files::file_handle& input,
                         const files::file_handle& output) override;
  void decompress_to_file(const void* data, std::size_t size, const std::wstring& output) override;
  void decompress_to_handle(const void* data, std::size_t size,
                            const files::file_handle& output) override;
  std::vector<std::uint8_t> decompress_to_buffer(const void* data, std::size_t size) override;
  [[noreturn]] void not_supported() override;
  void compress_file(const std::wstring& input, const std::wstring& output) override;
  void compress_handle(const files::file_handle& input, const files::file_handle& output) override;
  void compress_to_file(const void* data, std::size_t size, const std::wstring& output) override;
  void compress_to_handle(const void* data, std::size_t size,
                          const files::file_handle& output) override;
  std::vector<std::uint8_t> compress_to_buffer(const void* data, std::size_t size) override;

  // Bytes of the "alone" header.
  static constexpr std::size_t header_size = 13;
  // The declared size that means "unknown".
  static constexpr std::uint64_t unknown_size = ~std::uint64_t{0};

 private:
  struct sdk_state;

  void decompress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* out,
                  const files::file_handle* out_file);
  void compress(const std::uint8_t* data, std::size_t size, const files::file_handle* in_file,
                std::vector<std::uint8_t>* out, const files::file_handle* out_file);

  std::unique_ptr<sdk_state> sdk_;  // the SDK's decoder state and encoder handle
  int level_;
  std::uint32_t dictionary_size_;
};

}  // namespace vrl::packers
