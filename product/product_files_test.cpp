/*
 * Puts a file in a folder whose name holds a Latin-1 byte, which is not UTF-8, then checks that
 * query_attributes, is_file, load_ini, read_file and move_aside all reach that same entry on disk.
 */
#include "product/product_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files/ini.h"
#include "core/testing/temp_folder.h"

namespace vrl::product_files {
namespace {

TEST(ProductFiles, AFileInAFolderWhoseNameIsNotUtf8IsExaminedReadAndMovedAside) {
  testing::TempFolder t;
  const std::string content = "[Common]\r\nEdition=1\r\n";
  // A Latin-1 byte: the name is no UTF-8, and a lenient conversion would
  // name a sibling "Vorel\xEF\xBF\xBD" instead.
  const std::wstring path = t.write("Vorel\xE9/setup.ini", content);

  const std::optional<file_attributes> folder = query_attributes(t.path("Vorel\xE9"));
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->directory);
  EXPECT_TRUE(is_file(path));
  ini::IniFile ini;
  ASSERT_TRUE(load_ini(ini, path));
  EXPECT_EQ(ini.get_section(L"Common").get_int(L"Edition", 0), 1);
  EXPECT_EQ(read_file(path), content);

  const std::wstring moved = move_aside(path, L"unusable");
  // rfind at position 0 tests for a prefix: the new name is the old path plus ".unusable-".
  EXPECT_EQ(moved.rfind(path + L".unusable-", 0), 0u);
  EXPECT_FALSE(is_file(path));
  EXPECT_EQ(read_file(moved), content);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(t.native()))
    names.push_back(entry.path().filename().string());
  // The top level still holds only the original folder, so no operation created a sibling under a
  // converted name.
  EXPECT_EQ(names, std::vector<std::string>{"Vorel\xE9"});
}

}  // namespace
}  // namespace vrl::product_files
