/*
 * Checks module_build_id against what readelf reports for the running test executable, then drives
 * internal::find_gnu_build_id with note segments built by hand. The note helper lays out one note
 * the way a PT_NOTE segment holds it: a 12-byte header in host byte order, then the name with its
 * NUL, then the descriptor, each part padded to the alignment. The joined helper concatenates
 * notes into one segment. The segment cases vary position, alignment, owner name and descriptor
 * length, and the truncation loop checks that every cut segment is rejected. The last test
 * compares addresses to show the identity is built only once.
 */
#include "core/log/module_build_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/child_output.h"
#include "core/text/text.h"

namespace vrl::log {
namespace {

TEST(ModuleBuildId, IsTheBuildIdReadelfPrintsForThisExecutable) {
  // /proc/self/exe links to the running executable, which is the same path module_build_id must
  // report.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto readelf = testing::run_child("readelf -n '" + self + "' 2>/dev/null");
  std::string expected;
  for (const std::string& line : readelf.lines) {
    const auto at = line.find("Build ID: ");
    // Keeps the text after the 10-character "Build ID: " label; when several lines carry it, the
    // last one wins.
    if (at != std::string::npos) expected = line.substr(at + 10);
  }
  // Without readelf, or for an executable linked without a build-id, there is nothing to compare
  // against, so the test is skipped instead of failed.
  if (readelf.status != 0 || expected.empty()) GTEST_SKIP() << "readelf -n shows no build ID";

  const build_identity& id = module_build_id();
  ASSERT_EQ(id.status, build_identity::kFound);
  ASSERT_EQ(id.identity_length, 20);
  EXPECT_EQ(to_utf8(bytes_to_hex(id.identity, id.identity_length, true)), expected);
  EXPECT_EQ(std::string(id.path, id.path_length), self);
  EXPECT_EQ(id.path[id.path_length], '\0');
}

// One note: header, name padded and descriptor padded to `alignment`.
std::vector<unsigned char> note(std::uint32_t type, const std::string& name, std::size_t desc_size,
                                std::size_t alignment = 4, unsigned char fill = 0x11) {
  const auto pad = [&](std::vector<unsigned char>& v) {
    while (v.size() % alignment != 0) v.push_back(0);
  };
  std::vector<unsigned char> bytes;
  // The name size counts the NUL. For example, note(3, "GNU", 20) at alignment 4 is 12 header
  // bytes + 4 name bytes + 20 descriptor bytes = 36 bytes.
  const std::uint32_t header[3] = {static_cast<std::uint32_t>(name.size() + 1),
                                   static_cast<std::uint32_t>(desc_size), type};
  bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(header),
               reinterpret_cast<const unsigned char*>(header) + sizeof(header));
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.push_back(0);
  pad(bytes);
  bytes.insert(bytes.end(), desc_size, fill);
  pad(bytes);
  return bytes;
}

std::vector<unsigned char> joined(std::vector<std::vector<unsigned char>> notes) {
  std::vector<unsigned char> all;
  for (const auto& n : notes) all.insert(all.end(), n.begin(), n.end());
  return all;
}

TEST(ModuleBuildId, FindsOnlyA20ByteGnuBuildIdNote) {
  const struct {
    const char* name;
    std::vector<unsigned char> notes;
    std::size_t alignment;
    bool found;
  } cases[] = {
      {"alone", note(3, "GNU", 20), 4, true},
      {"after an ABI tag", joined({note(1, "GNU", 16, 4, 0x22), note(3, "GNU", 20)}), 4, true},
      {"8-aligned", joined({note(5, "GNU", 12, 8, 0x22), note(3, "GNU", 20, 8)}), 8, true},
      {"another owner", note(3, "XYZ", 20), 4, false},
      {"16 bytes (md5)", note(3, "GNU", 16), 4, false},
      {"none", note(1, "GNU", 16), 4, false},
      {"empty", {}, 4, false},
  };
  for (const auto& c : cases) {
    std::uint8_t out[20] = {};
    EXPECT_EQ(internal::find_gnu_build_id(c.notes.data(), c.notes.size(), c.alignment, out),
              c.found)
        << c.name;
    if (c.found) {
      // The build-id's descriptor is filled with 0x11 and the other notes' with 0x22, so this
      // shows that the right note's bytes were copied.
      EXPECT_EQ(out[0], 0x11) << c.name;
    }
  }
  // Cut anywhere inside the note: nothing is read past the end.
  const auto whole = joined({note(1, "GNU", 16, 4, 0x22), note(3, "GNU", 20)});
  // Every size is short of the whole 68 bytes (32 for the first note, 36 for the build-id). The
  // 20-byte note is therefore never complete, and every cut must fail.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    std::vector<unsigned char> cut(whole.begin(), whole.begin() + static_cast<long>(size));
    std::uint8_t out[20];
    EXPECT_FALSE(internal::find_gnu_build_id(cut.data(), cut.size(), 4, out)) << size;
  }
}

TEST(ModuleBuildId, IsComputedOnce) {
  // The same address on each call shows a single object, built on the first call and kept.
  EXPECT_EQ(&module_build_id(), &module_build_id());
  EXPECT_EQ(module_build_id().identity, module_build_id().identity);
}

}  // namespace
}  // namespace vrl::log
