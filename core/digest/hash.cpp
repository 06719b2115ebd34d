/*
 * Implements the engine SHA-256 and the file hasher that feeds it. A process-wide engine pointer
 * starts at a default engine, and a full hash_engine_init switches it to one configured with
 * processor features, page size, memory hooks that stand in for Win32 calls over mmap, and padlock
 * operations. sha256::init reads that pointer and builds a context that may use a hardware path
 * beside a block routine chosen from the features. sha256_update buffers partial blocks and passes
 * whole blocks on, and sha256_pad appends the padding and bit count. digest::hash_file checks that
 * a file is regular, reads it in bounded pieces with pread into any basic_hash, and asks a stop
 * callback before each piece.
 */
#include "core/digest/hash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/internal/hash_engine.h"
#include "core/internal/padlock.h"
#include "core/text/text.h"
#include "platform/last_error.h"
#include "platform/win32.h"

namespace vrl::root {
namespace detail {
namespace {

// Published until a full hash_engine_init replaces it, so current_hash_engine always has an engine
// to return.
constexpr hash_engine empty_engine{};
std::atomic<const hash_engine*> published_engine{&empty_engine};

// The process's configured engine, built by the first full
// hash_engine_init. Once-per-process object: a function-local static until
// the lifetime singletons take it over.
const hash_engine& configured_engine() {
  // A function-local static is built once even when threads race the first call. sysconf returns
  // -1 on failure; that becomes 0, and hash_engine_configure then keeps the engine's page size
  // unchanged.
  static const hash_engine engine = [] {
    hash_engine e;
    const long page = sysconf(_SC_PAGESIZE);
    hash_engine_configure(e, detect_cpu_features(), page > 0 ? static_cast<std::size_t>(page) : 0);
    return e;
  }();
  return engine;
}

// Writes the most significant byte first, whatever the host byte order.
void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Only the two protections listed grant access. Any other value commits pages as PROT_NONE, so
// they stay inaccessible.
int to_posix_protection(std::uint32_t protection) {
  switch (protection) {
    case win::PAGE_READONLY:
      return PROT_READ;
    case win::PAGE_READWRITE:
      return PROT_READ | PROT_WRITE;
    default:
      return PROT_NONE;
  }
}

}  // namespace

bool hash_engine_init(bool full) {
  // The release store pairs with the acquire load in current_hash_engine, so a thread that sees
  // the new pointer also sees the configured members. Later full calls store the same address
  // again.
  if (full) published_engine.store(&configured_engine(), std::memory_order_release);
  return false;
}

const hash_engine& current_hash_engine() noexcept {
  return *published_engine.load(std::memory_order_acquire);
}

// Emulates reserve and commit with mmap and mprotect, and returns Win32 codes. MEM_RESERVE maps
// anonymous PROT_NONE memory, using *address only as a hint, and writes the base back. With
// MEM_COMMIT as well, it goes on to commit that range. Commit alone needs an address that is
// already reserved. Neither flag is an invalid parameter.
std::uint32_t reserve_commit_hook(void** address, std::size_t size, std::uint32_t allocation_type,
                                  std::uint32_t protection) {
  if (address == nullptr || size == 0) return win::ERROR_INVALID_PARAMETER;
  if (allocation_type & win::MEM_RESERVE) {
    // A reservation is inaccessible until committed, whatever protection
    // is asked for, as on Windows.
    void* base =
        mmap(*address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return win::set_last_error_from_errno();
    *address = base;
    if (!(allocation_type & win::MEM_COMMIT)) return win::ERROR_SUCCESS;
  }
  if (allocation_type & win::MEM_COMMIT) {
    if (*address == nullptr) return win::ERROR_INVALID_PARAMETER;
    if (mprotect(*address, size, to_posix_protection(protection)) != 0) {
      return win::set_last_error_from_errno();
    }
    return win::ERROR_SUCCESS;
  }
  return win::ERROR_INVALID_PARAMETER;
}

// Only MEM_RELEASE with a nonzero size is taken, since munmap unmaps by address and length.
std::uint32_t release_hook(void* address, std::size_t size, std::uint32_t free_type) {
  if (address == nullptr || free_type != win::MEM_RELEASE || size == 0) {
    return win::ERROR_INVALID_PARAMETER;
  }
  if (munmap(address, size) != 0) return win::set_last_error_from_errno();
  return win::ERROR_SUCCESS;
}

// Zero features or a zero page size keep what the engine already holds. The hooks are overwritten
// on every call, and a null ops selects the native padlock operations.
void hash_engine_configure(hash_engine& engine, const cpu_features& features, std::size_t page_size,
                           const padlock_ops* ops) {
  if (features.word1 != 0 || features.word2 != 0) engine.features = features;
  if (page_size != 0) engine.page_size = page_size;
  engine.hooks.allocate = [](std::size_t size) { return std::malloc(size); };
  engine.hooks.free = [](void* block) { std::free(block); };
  engine.hooks.reserve_commit = &reserve_commit_hook;
  engine.hooks.release = &release_hook;
  engine.hooks.guarded_call = &guarded_call;
  engine.padlock = ops != nullptr ? ops : &native_padlock_ops();
}

// A hardware context is made only when either feature word has the padlock hash bit.
// sha256::update and final treat a non-null routine as a context that is still open.
void sha256_context_init(sha256_context& context, const hash_engine& engine) {
  std::memcpy(context.state, sha256_initial_state, sizeof context.state);
  context.bit_count = 0;
  context.buffered = 0;
  if ((engine.features.word1 | engine.features.word2) & feature::padlock_hash) {
    context.hardware = padlock_context_create(engine, 64, 32);
  }
  context.routine = sha256_select_routine(engine.features);
}

void sha256_process_buffer(sha256_context& context) {
  // buffered is cleared first so the next bytes land at offset 0. The hardware is tried first, and
  // the routine runs only when the hardware reports nothing done.
  context.buffered = 0;
  if (context.hardware != nullptr &&
      padlock_hash_blocks(context.hardware, context, context.buffer, 1) != 0) {
    return;
  }
  context.routine(context.state, context.buffer, 1);
}

// bit_count takes the whole length at once, before any byte is hashed. Bytes go through the buffer
// while it holds a partial block or while fewer than 64 remain; otherwise whole blocks are hashed
// straight from the input. Example: with buffered 10 and length 100, 54 bytes fill the buffer and
// are hashed, and the last 46 (under 64) stay buffered.
void sha256_update(sha256_context& context, const std::uint8_t* bytes, std::size_t length) {
  context.bit_count += static_cast<std::uint64_t>(length) * 8;
  while (length != 0) {
    if (context.buffered != 0 || length < 64) {
      const std::size_t take = std::min<std::size_t>(64 - context.buffered, length);
      std::memcpy(context.buffer + context.buffered, bytes, take);
      context.buffered += static_cast<std::uint32_t>(take);
      bytes += take;
      length -= take;
      if (context.buffered == 64) sha256_process_buffer(context);
      continue;
    }
    const std::size_t blocks = length / 64;
    if (context.hardware != nullptr) {
      // A hardware pass that does nothing falls through to the routine for the same blocks.
      const std::size_t done = padlock_hash_blocks(context.hardware, context, bytes, blocks);
      if (done != 0) {
        bytes += done;
        length -= done;
        continue;
      }
    }
    context.routine(context.state, bytes, blocks);
    bytes += blocks * 64;
    length -= blocks * 64;
  }
}

void sha256_pad(sha256_context& context) {
  // buffered is below 64 here, since a full buffer is hashed as soon as it fills.
  context.buffer[context.buffered++] = 0x80;
  // Past 56 there is no room for the 8-byte length, so the block is zero-filled and hashed, and
  // the length goes in a fresh block. Example: 60 data bytes put 0x80 at 60 and leave buffered at
  // 61; three zero bytes follow and the block is hashed, then 56 zero bytes and the count fill the
  // next block. With 55 data bytes, the 0x80 ends exactly at 56 and one block suffices.
  if (context.buffered > 56) {
    std::memset(context.buffer + context.buffered, 0, 64 - context.buffered);
    sha256_process_buffer(context);
  }
  std::memset(context.buffer + context.buffered, 0, 56 - context.buffered);
  // The bit count is stored big-endian, high word first.
  store_be32(context.buffer + 56, static_cast<std::uint32_t>(context.bit_count >> 32));
  store_be32(context.buffer + 60, static_cast<std::uint32_t>(context.bit_count));
  sha256_process_buffer(context);
}

}  // namespace detail

// ---- sha256 -----------------------------------------------------------------

void sha256::context_deleter::operator()(detail::sha256_context* context) const noexcept {
  // A context destroyed without final still releases its hardware context here.
  if (context->hardware != nullptr) detail::padlock_context_free(context->hardware, 0);
  delete context;
}

sha256::sha256() noexcept : engine_(nullptr) {}
sha256::sha256(const detail::hash_engine& engine) noexcept : engine_(&engine) {}
sha256::~sha256() = default;

// Each init makes a fresh context, and reset destroys the previous one through context_deleter.
// The engine is resolved now, so a later hash_engine_init affects only the next init.
void sha256::init() {
  context_.reset(new detail::sha256_context{});
  detail::sha256_context_init(*context_,
                              engine_ != nullptr ? *engine_ : detail::current_hash_engine());
}

void sha256::update(const void* bytes, std::size_t length) {
  if (!context_ || context_->routine == nullptr) {
    throw exceptions::fatal(static_cast<int>(win::ERROR_INVALID_STATE),
                            "SHA-256 update before init or after final");
  }
  detail::sha256_update(*context_, static_cast<const std::uint8_t*>(bytes), length);
}

void sha256::final(std::uint8_t* output) {
  // Never initialised, so there is nothing to finish or release.
  if (!context_) return;
  detail::sha256_context& context = *context_;
  // A null output skips padding and only closes the context, abandoning the digest. A second final
  // with a null output does not throw.
  if (output != nullptr) {
    if (context.routine == nullptr) {
      throw exceptions::fatal(static_cast<int>(win::ERROR_INVALID_STATE),
                              "SHA-256 final after final");
    }
    detail::sha256_pad(context);
    for (int i = 0; i < 8; ++i) detail::store_be32(output + 4 * i, context.state[i]);
  }
  if (context.hardware != nullptr) {
    detail::padlock_context_free(context.hardware, 0);
    context.hardware = nullptr;
  }
  // Marks the context closed, so update throws until the next init.
  context.routine = nullptr;
}

// ---- digest -----------------------------------------------------------------

digest::digest(const detail::basic_hash& hash) : bytes_(hash.digest_size(), 0) {}

namespace {

// Stands in for a mapped view: big enough that a read costs little next to
// hashing it, small enough to stay in cache and to cost little memory per
// hashing thread.
constexpr std::size_t read_chunk = 1 << 20;

}  // namespace

void digest::hash_file(detail::basic_hash& hash, const std::wstring& path, std::uint8_t* output,
                       const std::function<bool()>& stop) {
  const std::string native = files::native_path(path);
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. The other overload then
  // refuses such a file as not regular.
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // The code is taken before hash.init runs, so nothing init does can change errno first. init
    // still runs, so hash ends up reset as it does on the other overload's error paths.
    const int code = static_cast<int>(win::set_last_error_from_errno());
    hash.init();
    throw exceptions::error(code, "Unable to open file '{}'!", path);
  }
  const files::file_handle file(fd, path);
  hash_file(hash, file, output, stop);
}

void digest::hash_file(detail::basic_hash& hash, const files::file_handle& file,
                       std::uint8_t* output, const std::function<bool()>& stop) {
  // init comes first, so every error below leaves hash freshly initialised rather than holding an
  // earlier digest's state.
  hash.init();
  const std::wstring& path = file.path();
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "Unable to get file size!");
  }
  // A directory gets ERROR_ACCESS_DENIED and the same message as an open failure.
  if (S_ISDIR(info.st_mode)) {
    throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED), "Unable to open file '{}'!",
                            path);
  }
  if (!S_ISREG(info.st_mode)) {
    // Pipes and devices have no size to map.
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_FUNCTION),
                            "Unable to create file mapping!");
  }
  ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // Like a mapping, the file is read to the size it had when it was opened.
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // At most read_chunk bytes are buffered. A 2.5 MiB file reads 1 MiB, 1 MiB, then 0.5 MiB, and
  // stop is asked before each read. An empty file still allocates one byte; the loop never runs,
  // and final yields the digest of the empty message.
  const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size, read_chunk));
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity == 0 ? 1 : capacity]);
  std::uint64_t offset = 0;
  // Short reads just advance offset and read again. Bytes appended past size after fstat are never
  // read.
  while (offset < size) {
    // Throwing before final leaves output unwritten.
    if (stop && stop()) {
      win::set_last_error(win::ERROR_OPERATION_ABORTED);
      throw exceptions::error(static_cast<int>(win::ERROR_OPERATION_ABORTED),
                              "Digest of file '{}' stopped at offset {} of {}", path, offset, size);
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, capacity));
    const ssize_t got = ::pread(file.fd(), buffer.get(), want, static_cast<off_t>(offset));
    if (got < 0) {
      // An interrupted read is retried, and stop is asked again first.
      if (errno == EINTR) continue;
      win::set_last_error_from_errno();
      throw exceptions::error(win::STATUS_IN_PAGE_ERROR, "Unable to read file '{}' at offset {}!",
                              path, offset);
    }
    // End of file before size means the file shrank after fstat.
    if (got == 0) {
      throw exceptions::error(win::STATUS_IN_PAGE_ERROR,
                              "File '{}' ended at offset {} while it was read!", path, offset);
    }
    hash.update(buffer.get(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  hash.final(output);
}

}  // namespace vrl::root
