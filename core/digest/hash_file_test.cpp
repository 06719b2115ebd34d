#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/digest/hash.h"
#include "core/exceptions.h"
#include "core/testing/digest_test_support.h"
#include "core/text/text.h"
#include "platform/testing/temp_paths.h"
#include "platform/win32.h"

namespace vrl::root {
namespace {

class HashFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // In memory: the large files here are holes, which a disk's file system
    // reads by filling a page of its cache for each 4 KiB (most of the time
    // of reading 4 GiB), and memory reads as the zero page.
    std::string pattern =
        vrl::testing::temp_pattern("vrl_hash_file_", vrl::testing::memory_temp_base());
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    detail::hash_engine_init(true);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  static std::string hash_file(const std::string& file) {
    sha256 hash;
    std::uint8_t out[32];
    digest::hash_file(hash, to_wide_utf8(file), out);
    return testing::hex(out, 32);
  }

  // What the system's sha256sum says of the file.
  static std::string sha256sum(const std::string& file) {
    std::FILE* pipe = popen(("sha256sum '" + file + "'").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    return read ? std::string(line, 64) : "no output";
  }

  std::string dir_;
};

TEST_F(HashFile, EmptyFileIsTheDigestOfTheEmptyMessage) {
  const std::string file = path("empty");
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(hash_file(file), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_file(file), sha256sum(file));
}

// Past 4 GiB both the read offset and the bit count overflow 32 bits; the
// marks on either side of the boundary make a wrong offset show. The file's
// content is fixed, so sha256sum's digest of it is too: reading 4 GiB a
// second time through sha256sum in every run would only repeat that.
TEST_F(HashFile, LargeSparseFileMatchesSha256sum) {
  const std::string file = path("sparse");
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const off_t four_gib = off_t{1} << 32;
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "below", 5, four_gib - 3), 5);
  ASSERT_EQ(pwrite(fd, "tail!", 5, four_gib + 1000), 5);
  close(fd);
  EXPECT_EQ(hash_file(file), "6a442759f915ed08f01f70dbd88f6e072e634ca7ac539f08ba8e2d8e5a4d2f83");
}

TEST_F(HashFile, MissingFileThrowsWithItsPathAndCode) {
  const std::string file = path("missing");
  sha256 hash;
  std::uint8_t out[32] = {};
  try {
    digest::hash_file(hash, to_wide_utf8(file), out);
    FAIL() << "no exception";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<int>(win::ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(std::string(e.what()), "Unable to open file '" + file + "'!");
  }
  EXPECT_EQ(out[0], 0);
}

TEST_F(HashFile, DirectoryIsRefused) {
  sha256 hash;
  std::uint8_t out[32];
  EXPECT_THROW(digest::hash_file(hash, to_wide_utf8(dir_), out), exceptions::error);
}

// Truncates the file under the reader on its first update, as another
// process might.
class truncating_hash final : public detail::basic_hash {
 public:
  explicit truncating_hash(std::string file) : file_(std::move(file)) {}
  void init() override { inner_.init(); }
  void update(const void* bytes, std::size_t length) override {
    if (!truncated_) {
      truncated_ = true;
      EXPECT_EQ(truncate(file_.c_str(), 10), 0);
    }
    inner_.update(bytes, length);
  }
  void final(std::uint8_t* output) override { inner_.final(output); }
  std::size_t digest_size() const override { return 32; }

 private:
  std::string file_;
  sha256 inner_;
  bool truncated_ = false;
};

TEST_F(HashFile, FileThatShrinksWhileReadIsAnErrorNotADigest) {
  const std::string file = path("shrinking");
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
  close(fd);

  truncating_hash hash(file);
  std::uint8_t out[32] = {};
  try {
    digest::hash_file(hash, to_wide_utf8(file), out);
    FAIL() << "no exception";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), win::STATUS_IN_PAGE_ERROR);
  }
  EXPECT_EQ(testing::hex(out, 32), std::string(64, '0'));
}

// Counts the pieces it is given, so that a stop can follow the read.
class counting_hash final : public detail::basic_hash {
 public:
  void init() override { inner_.init(); }
  void update(const void* bytes, std::size_t length) override {
    ++pieces;
    inner_.update(bytes, length);
  }
  void final(std::uint8_t* output) override { inner_.final(output); }
  std::size_t digest_size() const override { return 32; }

  int pieces = 0;

 private:
  sha256 inner_;
};

// A cancel never waits for the rest of a large file: the read ends at the
// next piece, far from the end of 64 GiB of holes.
TEST_F(HashFile, AStopEndsTheDigestBeforeTheNextPieceIsRead) {
  const std::string file = path("huge");
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{64} << 30), 0);
  close(fd);
  for (const int after : {0, 1, 3}) {
    SCOPED_TRACE(after);
    counting_hash hash;
    std::uint8_t out[32] = {};
    int asked = 0;
    try {
      digest::hash_file(hash, to_wide_utf8(file), out, [&] {
        ++asked;
        return hash.pieces >= after;
      });
      FAIL() << "no exception";
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), static_cast<int>(win::ERROR_OPERATION_ABORTED));
    }
    EXPECT_EQ(hash.pieces, after);
    EXPECT_EQ(asked, after + 1);
    EXPECT_EQ(testing::hex(out, 32), std::string(64, '0'));
  }
  // A stop that never answers true changes nothing.
  const std::string small = path("small");
  std::FILE* f = std::fopen(small.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("abc", f);
  std::fclose(f);
  sha256 hash;
  std::uint8_t out[32];
  digest::hash_file(hash, to_wide_utf8(small), out, [] { return false; });
  EXPECT_EQ(testing::hex(out, 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vrl::root
