/*
 * Checks the SHA-256, SHA-1 and MD5 routines against known digests, then the rules of the sha256
 * class's life cycle. Every SHA-256 check runs three ways: through a default hash engine, through
 * the engine configured for this processor, and through the portable functions, so the paths must
 * agree byte for byte. Messages are also fed in pieces of several sizes to show that where updates
 * split the input does not change the result. The class tests pin the order of calls: init, then
 * updates, then one final; anything else is fatal until the next init.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/digest/hash.h"
#include "core/exceptions.h"
#include "core/internal/hash_engine.h"
#include "core/testing/digest_test_support.h"

namespace vrl::root {
namespace {

using testing::pieces;

// The substrings in kVectors are views into this string, so it must stay defined above kVectors.
// Within one file, statics are built in order, and moving it below would make those views point at
// an unbuilt string.
const std::string kMillionA(1000000, 'a');

// One message with the lowercase hex digest expected from each algorithm; the sha256 column is
// checked on all three SHA-256 paths.
struct vector_case {
  std::string_view message;
  const char* sha256;
  const char* sha1;
  const char* md5;
};

// FIPS 180-4 examples plus the lengths around the padding boundary: 55 bytes
// pad within one block, 56 and 64 need a second.
const vector_case kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmjklmnklmnomnopnopq",
     "e5430ad4b0ccee90cbcbe54adb271136ac5b471d789a13a88e7bb977c342e3cd",
     "fed35f116f0af2b44a3dae18b8a6de5096c34f64", "51ca2ed25e7440adbbadfe02e0523a41"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "q"
     "rsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "a49b2446a02c645bf419f995b67091253a04a259", "03dd8807a93175fb062dfb55dc7d359c"},
    {std::string_view(kMillionA).substr(0, 55),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
     "c1c8bbdc22796e28c0e15163d20899b65621d65a", "ef1772b6dff9a122358552954ad0df65"},
    {std::string_view(kMillionA).substr(0, 56),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
     "c2db330f6083854c99d4b5bfb6e8f29f201be699", "3b0c8ac703f828b04c6c197006d17218"},
    {std::string_view(kMillionA).substr(0, 64),
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
     "0098ba824b5c16427bd7a1122a5a442a25ec644d", "014842d480b571495a4a0363793f7367"},
    {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "7707d6ae4e027c70eea2a935c2296f21"},
};

// The engine before hash_engine_init (portable block routine) and the one
// this processor gets.
const detail::hash_engine& unconfigured_engine() {
  // A function-local static that is never passed to hash_engine_init, so it keeps its default
  // routine whatever configured_engine has done in earlier tests.
  static const detail::hash_engine engine{};
  return engine;
}
const detail::hash_engine& configured_engine() {
  // Called on every use, so the engine is configured no matter which test runs first.
  detail::hash_engine_init(true);
  return detail::current_hash_engine();
}

TEST(Digests, StandardVectors) {
  // The trace prints the message length, which tells the 55, 56 and 64 byte cases apart when one
  // fails.
  for (const vector_case& c : kVectors) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(testing::sha256_on(unconfigured_engine(), {c.message}), c.sha256);
    EXPECT_EQ(testing::sha256_on(configured_engine(), {c.message}), c.sha256);
    EXPECT_EQ(testing::sha256_portable_of({c.message}), c.sha256);
    EXPECT_EQ(testing::sha1_of({c.message}), c.sha1);
    EXPECT_EQ(testing::md5_of({c.message}), c.md5);
  }
}

TEST(Digests, Md5Rfc1321Suite) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(testing::md5_of({message}), expected);
}

TEST(Digests, SplitFeedsGiveTheDigestOfTheWhole) {
  std::mt19937 random(7);
  std::string data(3000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // The reference digests come from one feed of the whole buffer.
  const std::string sha256 = testing::sha256_portable_of({data});
  const std::string sha1 = testing::sha1_of({data});
  const std::string md5 = testing::md5_of({data});
  // Pieces of 63, 64 and 65 end updates just before, exactly at and just past a 64-byte block.
  // With 3000 bytes, 46 full blocks leave 56 bytes, so the final padding also needs a second
  // block.
  for (std::size_t piece : {1, 63, 64, 65, 1000}) {
    SCOPED_TRACE(piece);
    const pieces split = testing::split_into(data, piece);
    EXPECT_EQ(testing::sha256_on(unconfigured_engine(), split), sha256);
    EXPECT_EQ(testing::sha256_on(configured_engine(), split), sha256);
    EXPECT_EQ(testing::sha256_portable_of(split), sha256);
    EXPECT_EQ(testing::sha1_of(split), sha1);
    EXPECT_EQ(testing::md5_of(split), md5);
  }
  // Empty updates in between change nothing.
  EXPECT_EQ(testing::sha256_on(configured_engine(), {"", data.substr(0, 10), "", data.substr(10)}),
            sha256);
}

// After final, more updates without an init start a new digest. Here "xyz" must leave no trace, so
// the second final equals the digest of "abc" alone.
TEST(Digests, PortableSha256AndMd5StartOverAfterFinal) {
  sha256_portable_context s;
  sha256_portable_init(s);
  std::uint8_t out[32];
  sha256_portable_update(s, "xyz", 3);
  sha256_portable_final(out, s);
  sha256_portable_update(s, "abc", 3);
  sha256_portable_final(out, s);
  EXPECT_EQ(testing::hex(out, 32), kVectors[1].sha256);

  md5_context m;
  md5_init(m);
  md5_update(m, "xyz", 3);
  md5_final(out, m);
  md5_update(m, "abc", 3);
  md5_final(out, m);
  EXPECT_EQ(testing::hex(out, 16), kVectors[1].md5);
}

// A default-constructed sha256 has no context yet, so feeding it data is refused.
TEST(Sha256, UpdateBeforeInitIsFatal) {
  sha256 hash;
  EXPECT_THROW(hash.update("a", 1), exceptions::fatal);
}

TEST(Sha256, UpdateOrSecondFinalAfterFinalIsFatalUntilInit) {
  sha256 hash;
  hash.init();
  std::uint8_t out[32];
  hash.final(out);
  EXPECT_THROW(hash.update("a", 1), exceptions::fatal);
  EXPECT_THROW(hash.final(out), exceptions::fatal);
  hash.final(nullptr);  // nothing left to release: harmless

  hash.init();
  hash.update("abc", 3);
  hash.final(out);
  EXPECT_EQ(testing::hex(out, 32), kVectors[1].sha256);
}

TEST(Sha256, FinalWithoutOutputEndsTheDigestAndInitStartsOver) {
  sha256 hash;
  hash.final(nullptr);  // no context yet: nothing happens
  EXPECT_EQ(hash.context_ForTesting(), nullptr);

  hash.init();
  hash.update("partial", 7);
  hash.final(nullptr);
  // After final(nullptr) the context still exists, but its routine is cleared; that cleared
  // routine is what makes the next update fatal.
  EXPECT_EQ(hash.context_ForTesting()->routine, nullptr);
  EXPECT_THROW(hash.update("a", 1), exceptions::fatal);

  hash.init();
  hash.update("ab", 2);
  hash.init();  // a second init drops what was fed
  hash.update("abc", 3);
  std::uint8_t out[32];
  hash.final(out);
  EXPECT_EQ(testing::hex(out, 32), kVectors[1].sha256);
  EXPECT_EQ(hash.digest_size(), 32u);
}

// A digest built from a hash that never ran holds digest_size() zero bytes, which is 32 for
// SHA-256.
TEST(Digest, HolderIsZeroFilledToTheDigestSize) {
  sha256 hash;
  const digest d(hash);
  EXPECT_EQ(d.bytes(), std::vector<std::uint8_t>(32, 0));
}

}  // namespace
}  // namespace vrl::root
