/*
 * Checks the size leaf over a temporary folder with files at several depths, and that a path that
 * does not exist adds no leaf.
 */
#include "collection/protection_check.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/testing/temp_folder.h"

namespace vrl::support_fwk {
namespace {

TEST(DirectorySizeLeaf, HoldsTheTotalOfEveryFileBelowThePath) {
  testing::TempFolder t;
  t.write("a.log", "12345");
  t.write("noext", "12");
  t.write("sub/deeper/b.bin", "1234567");
  cFolder folder;
  ASSERT_EQ(AddDirectorySizeLeaf(folder, t.path()), 1);
  ASSERT_EQ(folder.GetChildCount(), 1u);
  const auto& leaf = static_cast<const cLeaf&>(*folder.Children()[0]);
  EXPECT_EQ(leaf.GetKind(), 3);
  EXPECT_EQ(leaf.ShortDesc(), t.path());
  EXPECT_EQ(leaf.ValueType(), 5u);
  EXPECT_EQ(leaf.ValueSize(), 8u);
  std::int64_t total = 0;
  std::memcpy(&total, leaf.Value().data(), sizeof total);
  // 5 + 2 + 7 bytes: the nested file and the file without an extension both count.
  EXPECT_EQ(total, 14);
  // Nothing here sets the status, so it stays at -1.
  EXPECT_EQ(leaf.Status(), -1);
}

TEST(DirectorySizeLeaf, AFolderThatCannotBeListedAddsNothing) {
  testing::TempFolder t;
  cFolder folder;
  EXPECT_EQ(AddDirectorySizeLeaf(folder, t.path("missing")), 0);
  EXPECT_EQ(folder.GetChildCount(), 0u);
}

}  // namespace
}  // namespace vrl::support_fwk
