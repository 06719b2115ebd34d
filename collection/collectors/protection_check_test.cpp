/*
 * Tests the dump collector against a temporary log folder and an open package, the size leaf
 * against files of known sizes, and the protection check against an installed-product fixture.
 * Check results are read back by flattening the item tree into a map from slash-joined names to
 * codes, size text or bracketed status. The file system and registry are then inspected to show
 * that only what the check made was removed and that existing probes, keys and links stay as they
 * were.
 */
#include "collection/collectors/protection_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "collection/engine/archive_registry.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/test_run.h"
#include "collection/zip/testing/zip_inspect.h"
#include "core/testing/temp_folder.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "testing/installed_product.h"

namespace vrl::support_fwk {
namespace {

// The names in the package of the current run, closed first.
std::vector<std::string> package_names(const testing::TempFolder& t) {
  // Every archive is closed first, since the entries are read back from the zip file on disk.
  CloseAllArchives();
  std::vector<std::string> names;
  for (const auto& entry : testing::ReadZip(testing::read_file(t.native("package.zip"))).entries)
    names.push_back(entry.name);
  return names;
}

TEST(ProductDumps, AddsRegularFilesNamedWithDmpFromTheLogFolder) {
  testing::TempFolder t;
  ForgetArchiveNamesForTesting();
  testing::TestRun run(t.mkdir("work"));
  // The package must be open before collecting, as the collector adds to the run's package.
  ASSERT_EQ(OpenArchive(run.run(), t.path("package.zip"), false), ZipOk);
  t.write("data/log/crashdmp.txt", "substring, not suffix");
  t.write("data/log/app.dmp", "dump");
  t.write("data/log/APP.DMP", "other case");
  t.write("data/log/trace.log", "no");
  // Each entry from here on holds "dmp" but must be left out: a folder, a link to a file outside
  // the log folder, and a FIFO that an add could block on.
  t.mkdir("data/log/old.dmp");
  t.write("secret", "outside");
  std::filesystem::create_symlink(t.native("secret"), t.native("data/log/link.dmp"));
  ASSERT_EQ(::mkfifo(t.native("data/log/x.dmp").c_str(), 0600), 0);

  EXPECT_EQ(CollectProductDumps(run.run(), t.path("data")), 0u);
  // Only the two regular files with lowercase "dmp" remain, in name order; "APP.DMP" misses on
  // case and "trace.log" on name.
  EXPECT_EQ(package_names(t), (std::vector<std::string>{"log/app.dmp", "log/crashdmp.txt"}));
  // The work folder stays empty, showing that the adds made no copy there.
  EXPECT_TRUE(std::filesystem::is_empty(t.native("work")));
}

TEST(ProductDumps, AMissingLogFolderAddsNothing) {
  testing::TempFolder t;
  const testing::TestRun run(t.path());
  // A missing data folder gives the errno-mapped listing code, 2 here, while an empty path is
  // refused earlier with the path-not-found code, 3; an existing but empty log folder answers 0.
  EXPECT_EQ(CollectProductDumps(run.run(), t.path("nothing")), 2u);
  EXPECT_EQ(CollectProductDumps(run.run(), L""), 3u);
  t.mkdir("data/log");
  EXPECT_EQ(CollectProductDumps(run.run(), t.path("data")), 0u);
}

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
  // 5 + 2 + 7 bytes from the root, "noext" and the nested sub/deeper folder give 14.
  EXPECT_EQ(total, 14);
  // The size leaf's status is never set, so it keeps the -1 of a new leaf.
  EXPECT_EQ(leaf.Status(), -1);
}

TEST(DirectorySizeLeaf, AFolderThatCannotBeListedAddsNothing) {
  testing::TempFolder t;
  cFolder folder;
  // A missing path makes the size lookup throw, and nothing is appended.
  EXPECT_EQ(AddDirectorySizeLeaf(folder, t.path("missing")), 0);
  EXPECT_EQ(folder.GetChildCount(), 0u);
}

// "folder/leaf" = the type-7 code, "folder/leaf" = size text for type 5,
// and "folder[status]" for folders, depth first.
void flatten(const cNode& node, const std::wstring& prefix,
             std::map<std::wstring, std::wstring>& out) {
  // Folders recurse with their own name and "/" as prefix, so "Write test to registry/Write test
  // to company registry/Write Test" names a leaf two folders down; a repeated name overwrites the
  // earlier entry.
  for (const auto& child : node.Children()) {
    const std::wstring name = prefix + child->ShortDesc().value_or(L"");
    if (child->GetKind() == 3) {
      const auto& leaf = static_cast<const cLeaf&>(*child);
      std::uint32_t code = 0;
      // UInt32 values are the test codes, copied out of their 4 raw bytes; other values, such as
      // sizes, use the leaf's own formatting.
      if (leaf.ValueType() == UInt32Value) {
        std::memcpy(&code, leaf.Value().data(), sizeof code);
        out[name] = std::to_wstring(code);
      } else {
        out[name] = leaf.FormatValue().value_or(L"?");
      }
    } else {
      out[name] = L"[" + std::to_wstring(child->Status()) + L"]";
      flatten(*child, name + L"/", out);
    }
  }
}

// The same read-only probe as the collector's, used here to inspect the registry after a run.
bool key_exists(const std::wstring& path) {
  win::HKEY key{};
  if (win::reg_open_key(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_READ, &key) != 0) return false;
  win::reg_close_key(key);
  return true;
}

class ProtectionCheck : public ::testing::Test {
 protected:
  // Each test gets an installed product whose program folder, data folder and registry key the
  // check finds without a tree.
  vrl::testing::InstalledProduct product_{vrl::testing::product_variant::installer};
};

TEST_F(ProtectionCheck, MeasuresAndProbesTheProductsFoldersAndKey) {
  product_.write_file(product_.program_folder() + L"/bin/tool", "12345");
  product_.write_file(product_.data_folder() + L"/log/a.log", "123");
  cFolder item;
  // A null tree root makes both folders come from the product.
  ASSERT_EQ(CollectProtectionStatus(&item, nullptr), 1);
  std::map<std::wstring, std::wstring> tree;
  flatten(item, L"", tree);
  EXPECT_EQ(tree[L"Directories size"], L"[0]");
  EXPECT_EQ(tree.count(L"Directories size/" + product_.program_folder()), 1u);
  EXPECT_EQ(tree.count(L"Directories size/" + product_.data_folder()), 1u);
  EXPECT_EQ(tree[L"Write test to install directory/Write Test"], L"0");
  EXPECT_EQ(tree[L"Write test to install directory/Delete Test"], L"0");
  // The probe file is gone again after its successful write.
  EXPECT_FALSE(
      std::filesystem::exists(unicode::wide_to_path(product_.program_folder() + L"/test")));
  // The company key is absent: only the product key's test runs.
  EXPECT_EQ(tree[L"Write test to registry/Write test to company registry/Write Test"], L"0");
  EXPECT_EQ(tree[L"Write test to registry/Write test to company registry/Delete Test"], L"0");
  EXPECT_EQ(
      tree.count(L"Write test to registry/Write test to registry SOFTWARE\\Ostek Software\\Vorel"),
      0u);
  // Only the TEST key is removed; the product key it sat under stays.
  EXPECT_FALSE(key_exists(product_.product_key() + L"\\TEST"));
  EXPECT_TRUE(key_exists(product_.product_key()));
}

TEST_F(ProtectionCheck, LeavesWhatItDidNotMake) {
  // A file already at the probe path must make the write fail with 183 and keep its content.
  const std::string probe = unicode::wide_to_path(product_.program_folder() + L"/test");
  std::filesystem::create_directories(std::filesystem::path(probe).parent_path());
  std::ofstream(probe) << "keep";
  // A TEST key holding a value must be reported as already there and not deleted.
  product_.create_key(win::HKEY_LOCAL_MACHINE, product_.product_key() + L"\\TEST", false);
  product_.set_dword(win::HKEY_LOCAL_MACHINE, product_.product_key() + L"\\TEST", L"v", 7);
  // With the company parent present the company test runs, creating its missing middle key on the
  // way and removing it again.
  product_.create_key(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostek Software", false);
  cFolder item;
  CollectProtectionStatus(&item, nullptr);
  std::map<std::wstring, std::wstring> tree;
  flatten(item, L"", tree);
  EXPECT_EQ(tree[L"Write test to install directory/Write Test"], L"183");
  EXPECT_EQ(tree.count(L"Write test to install directory/Delete Test"), 0u);
  std::string kept;
  std::getline(std::ifstream(probe), kept);
  EXPECT_EQ(kept, "keep");
  EXPECT_EQ(tree[L"Write test to registry/Write test to company registry/Write Test"], L"183");
  EXPECT_TRUE(key_exists(product_.product_key() + L"\\TEST"));
  // The company test makes "Vorel" on its way and removes it again.
  const std::wstring company =
      L"Write test to registry/Write test to registry SOFTWARE\\Ostek Software\\Vorel";
  EXPECT_EQ(tree[company + L"/Write Test"], L"0");
  EXPECT_EQ(tree[company + L"/Delete Test"], L"0");
  EXPECT_FALSE(key_exists(L"SOFTWARE\\Ostek Software\\Vorel"));
  EXPECT_TRUE(key_exists(L"SOFTWARE\\Ostek Software"));

  // A link in the probe's place is not followed, and stays.
  std::filesystem::remove(probe);
  const std::string target = unicode::wide_to_path(product_.root()) + "/elsewhere";
  std::filesystem::create_symlink(target, probe);
  cFolder again;
  CollectProtectionStatus(&again, nullptr);
  tree.clear();
  flatten(again, L"", tree);
  EXPECT_EQ(tree[L"Write test to install directory/Write Test"], L"183");
  EXPECT_TRUE(std::filesystem::is_symlink(probe));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ProtectionCheck, FoldersNamedInTheTreeWinWithoutAnyCut) {
  testing::TempFolder t;
  // A path of over 300 characters checks that the tree's text reaches the check whole, not in the
  // cut form used for display.
  const std::wstring deep =
      t.path() + L"/" + std::wstring(200, L'p') + L"/" + std::wstring(100, L'q');
  std::filesystem::create_directories(unicode::wide_to_path(deep));
  cFolder root;
  auto leaf = std::make_unique<cLeaf>();
  leaf->SetShortDesc(L"ProgramFolder");
  leaf->SetText(deep);
  root.AddChild(std::move(leaf));
  cFolder item;
  CollectProtectionStatus(&item, &root);
  std::map<std::wstring, std::wstring> tree;
  flatten(item, L"", tree);
  EXPECT_EQ(tree.count(L"Directories size/" + deep), 1u);
  EXPECT_EQ(tree[L"Write test to install directory/Write Test"], L"0");
  // A null item folder answers 0 and adds nothing.
  EXPECT_EQ(CollectProtectionStatus(nullptr, &root), 0);
}

TEST_F(ProtectionCheck, AnEmptyFolderInTheTreeGivesWayToTheProducts) {
  // Joined to nothing, the probe would go to "/test".
  cFolder root;
  auto leaf = std::make_unique<cLeaf>();
  leaf->SetShortDesc(L"ProgramFolder");
  leaf->SetText(L"");
  root.AddChild(std::move(leaf));
  cFolder item;
  CollectProtectionStatus(&item, &root);
  std::map<std::wstring, std::wstring> tree;
  flatten(item, L"", tree);
  EXPECT_EQ(tree.count(L"Directories size/" + product_.program_folder()), 1u);
  // No size leaf named by an empty path appears.
  EXPECT_EQ(tree.count(L"Directories size/"), 0u);
  EXPECT_EQ(tree[L"Write test to install directory/Write Test"], L"0");
}

}  // namespace
}  // namespace vrl::support_fwk
