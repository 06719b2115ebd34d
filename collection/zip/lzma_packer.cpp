/*
 * Packs and unpacks LZMA streams whose header holds the encoder's properties and then an 8-byte
 * little-endian uncompressed size, using the LZMA SDK with its memory taken from the coder
 * allocator. decompress and compress do all the work; the file, handle and buffer entry points
 * only choose the source and target, and the ones given a path create the output through
 * into_new_file, so a failure removes the file again. sdk_state keeps one decoder and a lazily
 * created encoder for each packer, reused by every call. SDK results and errno values become
 * exceptions::error codes.
 */
#include "collection/zip/lzma_packer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

// The SDK's headers by their folder: see collection/CMakeLists.txt.
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include "collection/zip/coder_memory.h"
#include "collection/zip/internal/little_endian.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/mapped_file.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/win32.h"

namespace vrl::packers {

namespace {

// The SDK's callbacks ignore their context pointer; every allocation goes through the coder
// allocator, so a refusal runs the new handler before the SDK sees null.
void* sdk_alloc(void* /*unused*/, size_t size) { return support_fwk::AllocateCoderMemory(size); }
void sdk_free(void* /*unused*/, void* address) { support_fwk::FreeCoderMemory(address); }

// The decoder's dictionary is never smaller than this (the SDK's minimum).
constexpr std::uint32_t min_dictionary = 1u << 12;
// The most reserved for a vector target before any data arrived: a header
// can declare any size, the data decides what is really needed.
constexpr std::uint64_t max_reserve = std::uint64_t{64} << 20;

// A result of the SDK's: memory it could not have is error 8, as any
// memory that ran short is told; any other keeps the SDK's code.
[[noreturn]] void throw_sdk_error(SRes res, const char* message) {
  throw exceptions::error(
      res == SZ_ERROR_MEM ? static_cast<int>(win::ERROR_NOT_ENOUGH_MEMORY) : static_cast<int>(res),
      message);
}

[[noreturn]] void throw_last_error(const char* message) {
  throw exceptions::error(static_cast<int>(win::set_last_error_from_errno()), message);
}

files::file_handle open_input(const std::wstring& path) {
  return files::open_file(path, files::open_mode::read_existing);
}

// A creation failure is thrown again with the path in its message and the original error code
// kept.
files::file_handle create_output(const std::wstring& path) {
  try {
    return files::open_file(path, files::open_mode::create_always);
  } catch (const exceptions::error& e) {
    throw exceptions::error(e.code(), "Unable to create file '{}'!", path);
  }
}

// Runs `work` on a file the packer created at `path`, removing the file
// when the work fails.
template <typename Work>
void into_new_file(const std::wstring& path, Work&& work) {
  // The file is created before the work begins; any exception from the work, whatever its type,
  // closes the handle, deletes the file and is rethrown unchanged.
  files::file_handle output = create_output(path);
  try {
    work(output);
  } catch (...) {
    output.close();
    files::delete_file(path);
    throw;
  }
}

struct memory_in {
  ISeqInStream stream;
  const std::uint8_t* data;
  std::size_t left;

  // Hands out at most what remains; once left reaches 0 it reports zero bytes read, which the SDK
  // takes as the end of its input.
  static SRes read(void* p, void* buffer, size_t* size) {
    auto* self = static_cast<memory_in*>(p);
    const std::size_t n = std::min(*size, self->left);
    if (n != 0) std::memcpy(buffer, self->data, n);
    self->data += n;
    self->left -= n;
    *size = n;
    return SZ_OK;
  }
};

// Reads exactly the size announced in the header: an early end is a read
// error, so the stream never disagrees with its header.
struct file_in {
  ISeqInStream stream;
  int fd;
  std::uint64_t left;

  static SRes read(void* p, void* buffer, size_t* size) {
    auto* self = static_cast<file_in*>(p);
    // Never asks for more than left, so a file that grows after its size was taken still yields
    // only the announced bytes.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*size, self->left));
    *size = 0;
    if (wanted == 0) return SZ_OK;
    ssize_t n;
    do {
      // Reads interrupted by a signal are retried; an end of file or a failure while bytes are
      // still owed answers SZ_ERROR_READ.
      n = ::read(self->fd, buffer, wanted);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return SZ_ERROR_READ;
    self->left -= static_cast<std::uint64_t>(n);
    *size = static_cast<size_t>(n);
    return SZ_OK;
  }
};

struct output_sink {
  ISeqOutStream stream;
  std::vector<std::uint8_t>* vector;
  int fd;
  // The vector could not grow: no exception crosses the SDK's C code.
  bool short_of_memory = false;

  // Answering 0 tells the encoder the write failed; short_of_memory lets compress report that case
  // as a memory shortage rather than the SDK's own result.
  static size_t write(void* p, const void* data, size_t size) {
    auto* self = static_cast<output_sink*>(p);
    try {
      return self->put(data, size) ? size : 0;
    } catch (const std::bad_alloc&) {
      self->short_of_memory = true;
      return 0;
    }
  }
  // Both targets are written when both are set, the vector first; fd below 0 means there is no
  // file target, which counts as success.
  bool put(const void* data, std::size_t size) {
    if (vector != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      vector->insert(vector->end(), bytes, bytes + size);
    }
    return fd < 0 || platform::write_all(fd, data, size);
  }
};

}  // namespace

struct lzma_packer::sdk_state {
  ISzAlloc alloc{&sdk_alloc, &sdk_free};
  CLzmaDec decoder{};
  CLzmaEncHandle encoder = nullptr;

  // Constructed empty so that the destructor's LzmaDec_Free has nothing to release when decompress
  // never allocated.
  sdk_state() { LzmaDec_Construct(&decoder); }
  ~sdk_state() {
    LzmaDec_Free(&decoder, &alloc);
    if (encoder != nullptr) LzmaEnc_Destroy(encoder, &alloc, &alloc);
  }
};

lzma_packer::lzma_packer(int level, std::uint32_t dictionary_size)
    : sdk_(std::make_unique<sdk_state>()), level_(level), dictionary_size_(dictionary_size) {}

lzma_packer::~lzma_packer() = default;

void lzma_packer::decompress(const std::uint8_t* data, std::size_t size,
                             std::vector<std::uint8_t>* out, const files::file_handle* out_file) {
  const bool to_file = out_file != nullptr && out_file->valid();
  // At least one target is required, and a handle counts only when it is valid.
  if (data == nullptr || (out == nullptr && !to_file))
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER));
  if (size < header_size)
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_DATA),
                            "Unable to read LZMA header!");

  // The size follows the properties; unknown_size marks a stream whose end is found only by its
  // end mark.
  const std::uint64_t declared = support_fwk::internal::load_le64(data + LZMA_PROPS_SIZE);
  const bool known = declared != unknown_size;

  // All output fits in a dictionary of the declared size, and back
  // references can reach no further than the output: a larger dictionary
  // from the header would only cost memory.
  std::uint8_t props[LZMA_PROPS_SIZE];
  std::memcpy(props, data, LZMA_PROPS_SIZE);
  // Bytes 1 to 4 of the properties hold the dictionary size: a declared 1000 bytes against a 16
  // MiB dictionary becomes 4096 (min_dictionary), a declared 100000 becomes 100000, and a
  // dictionary already smaller than the declared size is kept.
  if (known && declared < support_fwk::internal::load_le32(props + 1)) {
    const auto bounded =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(declared, min_dictionary));
    for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<std::uint8_t>(bounded >> (8 * i));
  }
  CLzmaDec& decoder = sdk_->decoder;
  // Allocates the dictionary and tables for these properties on the packer's single decoder; a
  // memory failure becomes ERROR_NOT_ENOUGH_MEMORY through throw_sdk_error.
  if (const SRes res = LzmaDec_Allocate(&decoder, props, LZMA_PROPS_SIZE, &sdk_->alloc);
      res != SZ_OK)
    throw_sdk_error(res, "Unable to allocate LZMA context!");
  LzmaDec_Init(&decoder);

  const int fd = to_file ? out_file->fd() : -1;
  off_t start = 0;
  off_t original_size = 0;
  // Output goes at the file's current position, so that position and the file's original length
  // are kept to size the file beforehand and to undo any growth on failure.
  if (to_file) {
    start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) throw_last_error("Unable to retrieve the file pointer!");
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw_last_error("Unable to retrieve the file pointer!");
    original_size = info.st_size;
    // Appending writes land at the end whatever the position says, so such
    // a file cannot be sized in advance.
    const int status = ::fcntl(fd, F_GETFL);
    const bool appending = status >= 0 && (status & O_APPEND) != 0;
    if (appending) start = original_size;
    if (known && !appending) {
      // Makes sure start plus the declared size cannot overflow the signed 64-bit range before the
      // file is extended.
      if (declared > static_cast<std::uint64_t>(INT64_MAX - start)) {
        throw exceptions::error(static_cast<int>(win::ERROR_FILE_TOO_LARGE),
                                "Unable to set size of file to {} bytes!", declared);
      }
      const std::uint64_t target = static_cast<std::uint64_t>(start) + declared;
      // The file is only ever grown here, never shrunk: start 10 and declared 100 on a 50-byte
      // file extend it to 110, while a file already longer keeps its tail.
      if (target > static_cast<std::uint64_t>(original_size) &&
          ::ftruncate(fd, static_cast<off_t>(target)) != 0) {
        throw exceptions::error(static_cast<int>(win::set_last_error_from_errno()),
                                "Unable to set size of file to {} bytes!", declared);
      }
    }
  } else if (known && declared < 0x7FFFFFFF && declared > out->capacity()) {
    out->reserve(static_cast<std::size_t>(std::min(declared, max_reserve)));
  }

  try {
    output_sink sink{{&output_sink::write}, out, fd};
    const std::uint8_t* input = data + header_size;
    std::size_t input_left = size - header_size;
    std::uint64_t produced = 0;
    for (;;) {
      // Each call decodes at most one dictionary's worth or just what remains of the declared
      // size: a 4096-byte dictionary and 10000 declared bytes give calls of 4096, 4096 and 1808.
      std::uint64_t limit = decoder.dicBufSize;
      const std::uint64_t missing = known ? declared - produced : unknown_size;
      if (missing < limit) limit = missing;
      // With a known size, reaching it ends decoding without waiting for an end mark; a declared
      // size of 0 returns before anything is decoded.
      if (limit == 0) return;
      // LZMA_FINISH_END is asked for only on the call that should produce the final bytes, so the
      // decoder checks that the stream ends there; earlier calls may stop anywhere in the stream.
      const ELzmaFinishMode finish = known && declared > 0 && missing <= decoder.dicBufSize
                                         ? LZMA_FINISH_END
                                         : LZMA_FINISH_ANY;
      // The dictionary is a ring: every call but the last fills it to its
      // end, so the next one starts over at its beginning.
      decoder.dicPos = 0;
      SizeT consumed = input_left;
      ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
      const SRes res = LzmaDec_DecodeToDic(&decoder, static_cast<SizeT>(limit), input, &consumed,
                                           finish, &status);
      if (res != SZ_OK) throw_sdk_error(res, "Unable to decompress LZMA stream!");
      // The whole decoded block goes to the sink; a failed vector insert throws std::bad_alloc
      // straight out of put, and a failed file write is reported through errno.
      if (decoder.dicPos != 0 && !sink.put(decoder.dic, decoder.dicPos))
        throw_last_error("Unable to write uncompressed data to the disk!");
      produced += decoder.dicPos;
      if (status == LZMA_STATUS_FINISHED_WITH_MARK ||
          status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK) {
        const auto end = static_cast<off_t>(static_cast<std::uint64_t>(start) + produced);
        // When the produced count differs from the header's, which is always the case for an
        // unknown size, the file is cut at start plus produced.
        if (to_file && produced != declared && ::ftruncate(fd, end) != 0) {
          throw exceptions::error(static_cast<int>(win::set_last_error_from_errno()),
                                  "Unable to set size of file to {} bytes!", produced);
        }
        return;
      }
      input += consumed;
      input_left -= consumed;
      // Only the decoder knows whether the input it holds still yields
      // output (a match running past the dictionary's end): trust its
      // status, not the input count.
      if (status == LZMA_STATUS_NEEDS_MORE_INPUT)
        throw exceptions::error(static_cast<int>(win::ERROR_INVALID_FUNCTION),
                                "The LZMA stream has ended prematurely!");
    }
  } catch (...) {
    // Whatever the file gained (its advance size, partial output) goes.
    struct stat info {};
    if (to_file && ::fstat(fd, &info) == 0 && info.st_size > original_size) {
      // errno is saved and restored around the cleanup truncate, so the cleanup cannot change what
      // errno holds when the exception leaves.
      const int saved = errno;
      (void)::ftruncate(fd, original_size);
      errno = saved;
    }
    throw;
  }
}

void lzma_packer::compress(const std::uint8_t* data, std::size_t size,
                           const files::file_handle* in_file, std::vector<std::uint8_t>* out,
                           const files::file_handle* out_file) {
  const bool from_file = in_file != nullptr && in_file->valid();
  const bool to_file = out_file != nullptr && out_file->valid();
  if ((data == nullptr && !from_file) || (out == nullptr && !to_file))
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER));

  // Memory input carries its own size; for a file it is the bytes from the current position to the
  // end, or 0 when the position lies past the end.
  std::uint64_t expected = size;
  if (data == nullptr) {
    struct stat info {};
    const off_t position = ::lseek(in_file->fd(), 0, SEEK_CUR);
    if (::fstat(in_file->fd(), &info) != 0 || position < 0)
      throw_last_error("Unable to retrieve the size of the input file!");
    expected = info.st_size > position ? static_cast<std::uint64_t>(info.st_size - position) : 0;
  }

  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = level_;
  props.dictSize = dictionary_size_;
  props.numThreads = 1;
  // reduceSize tells the SDK how much input to expect, so it can use a smaller dictionary for
  // small input; the value is capped at 32 bits.
  props.reduceSize = static_cast<UInt32>(std::min<std::uint64_t>(expected, 0xFFFFFFFFu));

  // The encoder is created on first use and kept for later calls; its properties are set again on
  // every call.
  if (sdk_->encoder == nullptr) {
    sdk_->encoder = LzmaEnc_Create(&sdk_->alloc);
    if (sdk_->encoder == nullptr)
      throw exceptions::error(static_cast<int>(win::ERROR_NOT_ENOUGH_MEMORY),
                              "Unable to create the LZMA encoder!");
  }
  if (const SRes res = LzmaEnc_SetProps(sdk_->encoder, &props); res != SZ_OK)
    throw_sdk_error(res, "Unable to store LZMA props into the encoder!");
  std::uint8_t header[header_size];
  SizeT props_size = LZMA_PROPS_SIZE;
  if (const SRes res = LzmaEnc_WriteProperties(sdk_->encoder, header, &props_size); res != SZ_OK)
    throw_sdk_error(res, "Unable to write LZMA properties!");
  // The header's size field is the expected count, and file_in delivers exactly that many bytes,
  // so the stream always agrees with its header.
  for (int i = 0; i < 8; ++i)
    header[LZMA_PROPS_SIZE + i] = static_cast<std::uint8_t>(expected >> (8 * i));

  output_sink sink{{&output_sink::write}, out, to_file ? out_file->fd() : -1};
  if (!sink.put(header, header_size)) throw_last_error("Unable to write to the output file!");

  memory_in memory{{&memory_in::read}, data, size};
  file_in file{{&file_in::read}, from_file ? in_file->fd() : -1, expected};
  // Memory input wins whenever data is given, even if a valid input handle is passed too.
  ISeqInStream* input = data != nullptr ? &memory.stream : &file.stream;
  if (const SRes res =
          LzmaEnc_Encode(sdk_->encoder, &sink.stream, input, nullptr, &sdk_->alloc, &sdk_->alloc);
      res != SZ_OK) {
    // A sink that ran out of memory is reported as SZ_ERROR_MEM, which throw_sdk_error turns into
    // ERROR_NOT_ENOUGH_MEMORY.
    throw_sdk_error(sink.short_of_memory ? SZ_ERROR_MEM : res, "Unable to compress LZMA stream!");
  }
}

void lzma_packer::decompress_file(const std::wstring& input, const std::wstring& output) {
  const files::file_handle in = open_input(input);
  into_new_file(output, [&](const files::file_handle& out) { decompress_handle(in, out); });
}

void lzma_packer::decompress_handle(const files::file_handle& input,
                                    const files::file_handle& output) {
  const files::mapped_file mapping(input, true);
  // An empty input file is refused before any decoding, with code -1.
  if (mapping.size() == 0) throw exceptions::error(-1, "Unable to retrieve size of unmapped view!");
  decompress(mapping.view().base(), mapping.view().size(), nullptr, &output);
}

void lzma_packer::decompress_to_file(const void* data, std::size_t size,
                                     const std::wstring& output) {
  into_new_file(output,
                [&](const files::file_handle& out) { decompress_to_handle(data, size, out); });
}

void lzma_packer::decompress_to_handle(const void* data, std::size_t size,
                                       const files::file_handle& output) {
  decompress(static_cast<const std::uint8_t*>(data), size, nullptr, &output);
}

std::vector<std::uint8_t> lzma_packer::decompress_to_buffer(const void* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  decompress(static_cast<const std::uint8_t*>(data), size, &out, nullptr);
  return out;
}

// Always throws ERROR_CALL_NOT_IMPLEMENTED.
void lzma_packer::not_supported() {
  throw exceptions::error(static_cast<int>(win::ERROR_CALL_NOT_IMPLEMENTED));
}

void lzma_packer::compress_file(const std::wstring& input, const std::wstring& output) {
  const files::file_handle in = open_input(input);
  into_new_file(output, [&](const files::file_handle& out) { compress_handle(in, out); });
}

void lzma_packer::compress_handle(const files::file_handle& input,
                                  const files::file_handle& output) {
  // Passing null data with size 0 makes compress take the size from the input handle's position
  // and length.
  compress(nullptr, 0, &input, nullptr, &output);
}

void lzma_packer::compress_to_file(const void* data, std::size_t size, const std::wstring& output) {
  into_new_file(output,
                [&](const files::file_handle& out) { compress_to_handle(data, size, out); });
}

void lzma_packer::compress_to_handle(const void* data, std::size_t size,
                                     const files::file_handle& output) {
  compress(static_cast<const std::uint8_t*>(data), size, nullptr, nullptr, &output);
}

std::vector<std::uint8_t> lzma_packer::compress_to_buffer(const void* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  // The vector starts empty and receives the header first, then the coded stream.
  compress(static_cast<const std::uint8_t*>(data), size, nullptr, &out, nullptr);
  return out;
}

}  // namespace vrl::packers
