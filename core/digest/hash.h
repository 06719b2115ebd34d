// Digests of the framework: the hash interface, the engine SHA-256 that the
// collection engine runs over every file it lists, and the file hasher.
//
// Call hash_engine_init(true) once before the first engine digest of the
// process (it is cheap to call again); digests made before it are correct
// but use the portable block routine.
//
// A hash object belongs to one thread at a time. Its life is
// init -> update* -> final, and again from init: update without a preceding
// init, or after final, is a bug and throws vrl::exceptions::fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vrl::files {
class file_handle;
}

namespace vrl::root {

namespace detail {

class basic_hash {
 public:
  virtual void init() = 0;
  virtual void update(const void* bytes, std::size_t length) = 0;
  // Finishes the digest and writes digest_size() bytes to output when it is
  // not null. The object then takes data only after the next init.
  virtual void final(std::uint8_t* output) = 0;
  virtual std::size_t digest_size() const = 0;
  virtual ~basic_hash() = default;
};

struct hash_engine;
struct sha256_context;

// One-time set-up of the engine: page size, processor features, hooks. Does
// nothing when full is false. Always returns false. Safe to call from any
// thread and more than once; only the first full call configures.
bool hash_engine_init(bool full);

}  // namespace detail

class sha256 final : public detail::basic_hash {
 public:
  // On the process-wide engine, as configured when init runs.
  sha256() noexcept;
  // On the given engine, which must outlive the object (tests).
  explicit sha256(const detail::hash_engine& engine) noexcept;
  ~sha256() override;
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  void init() override;
  void update(const void* bytes, std::size_t length) override;
  void final(std::uint8_t* output) override;
  std::size_t digest_size() const override { return 32; }

  // The context, null before the first init (tests).
  const detail::sha256_context* context_for_testing() const noexcept { return context_.get(); }

 private:
  struct context_deleter {
    void operator()(detail::sha256_context* context) const noexcept;
  };
  const detail::hash_engine* engine_;  // null: the process-wide engine
  std::unique_ptr<detail::sha256_context, context_deleter> context_;
};

// The bytes of one digest: digest_size() bytes, zero until written.
class digest {
 public:
  explicit digest(const detail::basic_hash& hash);
  virtual ~digest() = default;

  std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

  // Digest of the whole file at path through hash; output must hold
  // hash.digest_size() bytes and is written only on success. The file is
  // read sequentially through a bounded buffer, never whole. Throws
  // vrl::exceptions::error: "Unable to open file '{}'!" (with the Win32
  // code), "Unable to get file size!", and code STATUS_IN_PAGE_ERROR when the
  // file cannot be read to the size it had when opened (it shrank, or an I/O
  // error), where a mapped view would have raised the in-page error.
  // `stop`, when given, is asked before each piece is read: once it answers
  // true the digest ends at once with ERROR_OPERATION_ABORTED (995) and
  // `output` stays unwritten, so a cancel never waits for the rest of a
  // large file.
  static void hash_file(detail::basic_hash& hash, const std::wstring& path, std::uint8_t* output,
                        const std::function<bool()>& stop = {});
  // The same over a file the caller opened (so that it can decide first
  // what may be opened, without following links); its path names it in
  // messages. Only a regular file is read: anything else throws "Unable to
  // open file '{}'!" (a directory) or "Unable to create file mapping!".
  static void hash_file(detail::basic_hash& hash, const files::file_handle& file,
                        std::uint8_t* output, const std::function<bool()>& stop = {});

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vrl::root
