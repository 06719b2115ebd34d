#include "core/process/resources.h"

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/process/version_resource.h"
#include "core/testing/expect_error.h"

namespace vrl::files {
namespace {

using testing::ExpectError;

TEST(Resources, AreFoundByTypeAndIdWithTypeNamesInAnyCase) {
  const std::vector<std::uint8_t> fixture = load_resource(901, L"xml");
  EXPECT_EQ(std::string(fixture.begin(), fixture.end()), "resource fixture for the tests\n");
  ExpectError([] { load_resource(902, L"XML"); }, 1814, "resource 902 of type XML was not found");
  // A type no table holds; "BIN" is taken by the packed tools.
  ExpectError([] { load_resource(1, L"NOTYPE"); }, 1813, "resource 1 of type NOTYPE was not found");
  // The packed autostart lister is embedded wherever the resources are.
  EXPECT_FALSE(find_resource(210, L"bin").empty());
}

TEST(Resources, TheVersionBlockNamesTheProduct) {
  const version_block block(find_resource(version_resource_id, rt_version));
  EXPECT_EQ(block.find_string(L"ProductId"), L"vorel-av");
  EXPECT_EQ(block.find_string(L"ModuleId"), L"");
  EXPECT_EQ(block.find_string(L"OriginalFilename"), L"core_tests");

  // The program's own file answers from the same block.
  const std::vector<file_version_info> info = get_file_version_info(get_module_path());
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].product_id, L"vorel-av");
  EXPECT_EQ(info[0].product_name, L"Caddiwex");
  EXPECT_EQ(get_file_version(get_module_path()).to_string(), info[0].file_version);
}

}  // namespace
}  // namespace vrl::files
