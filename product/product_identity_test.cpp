/*
 * Tests read_version_string over hand-built resource tables, and internal::load_product_identity's
 * choice of module id and its errors. Also checks the cached get_product_info and
 * brand_of_product_id for the running test program. Module fakes a module's resource table, and
 * each table-driven case carries a `what` label that is printed on failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/process/resources.h"
#include "core/process/version_resource.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"

namespace vrl {
namespace {

// One translation holding the given strings, with default fixed file info.
std::vector<std::uint8_t> version_block_with(
    std::vector<std::pair<std::wstring, std::wstring>> strings) {
  return files::build_version_block(files::fixed_file_info{},
                                    {files::version_translation{0x0409, 1200, std::move(strings)}});
}

// A module's resource table over resources the fixture keeps alive.
class Module {
 public:
  // Each add rebuilds entries_ and table_ from resources_, because entries_ may reallocate and
  // table_ points into it.
  Module& add(const char* type, std::uint16_t id, std::vector<std::uint8_t> bytes) {
    resources_.push_back({type, id, std::move(bytes)});
    entries_.clear();
    for (const Resource& r : resources_)
      entries_.push_back({r.type, r.id, r.bytes.data(), r.bytes.size()});
    table_ = {entries_.data(), entries_.size()};
    return *this;
  }
  Module& version(std::vector<std::pair<std::wstring, std::wstring>> strings,
                  std::uint16_t id = 1) {
    return add("#16", id, version_block_with(std::move(strings)));
  }
  // The pointer stays valid while this Module lives and receives no further add.
  module_resources resources() const { return &table_; }

 private:
  struct Resource {
    const char* type;
    std::uint16_t id;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Resource> resources_;
  std::vector<files::embedded_resource> entries_;
  // A Module with no adds keeps a count of 0, which the "empty table" case relies on.
  files::embedded_resource_table table_{nullptr, 0};
};

const wchar_t* const no_section = L"There is no resource section in module";
const wchar_t* const empty_section = L"Resource section is empty";
const wchar_t* const not_found = L"Unable to determine product identifier from resources!";

TEST(ReadVersionString, FindsTheStringOrNamesTheFailure) {
  const Module empty;
  Module xml_only;
  xml_only.add("XML", 200, {'<', '/', '>'});
  Module product;
  product.add("XML", 200, {'x'}).version({{L"ProductId", L"kyo-opt"}});
  // Version blocks listed out of order: the lowest id is read.
  Module two_blocks;
  // Ids 3 and then 1: the block with id 1 must be chosen even though it comes last.
  two_blocks.version({{L"ProductId", L"brisca-av"}}, 3).version({{L"ProductId", L"lunet-av"}}, 1);

  struct Case {
    const char* what;
    module_resources module;
    const wchar_t* name;
    bool optional;
    bool read;
    const wchar_t* text;
  };
  // The same lookup flips with `optional`: a missing ModuleId is a success with empty text when
  // optional, and not_found when it is not.
  const Case cases[] = {
      {"no table", nullptr, L"ModuleId", true, false, no_section},
      {"no table", nullptr, L"ProductId", false, false, no_section},
      {"empty table", empty.resources(), L"ModuleId", true, false, empty_section},
      {"no version block", xml_only.resources(), L"ModuleId", true, true, L""},
      {"no version block", xml_only.resources(), L"ProductId", false, false, not_found},
      {"missing string", product.resources(), L"ModuleId", true, true, L""},
      {"missing string", product.resources(), L"ModuleId", false, false, not_found},
      {"present", product.resources(), L"ProductId", false, true, L"kyo-opt"},
      {"name without case", product.resources(), L"PRODUCTID", false, true, L"kyo-opt"},
      {"lowest id", two_blocks.resources(), L"ProductId", false, true, L"lunet-av"},
  };
  for (const Case& c : cases) {
    // Compares the success flag and the text together.
    EXPECT_EQ(read_version_string(c.module, c.name, c.optional),
              std::make_pair(c.read, std::wstring(c.text)))
        << c.what << " " << to_utf8(c.name);
  }
}

TEST(LoadProductIdentity, TakesTheMainModulesModuleIdFirstAndRaisesReadFailures) {
  registry_store::temporary_store store;
  Module main_with_id;
  main_with_id.version({{L"ModuleId", L"main-module"}});
  Module main_without_id;
  main_without_id.version({{L"ProductId", L"other-av"}});
  Module self;
  self.version({{L"ProductId", L"lunet-family"}, {L"ModuleId", L"own-module"}});
  Module self_without_block;
  self_without_block.add("XML", 200, {'x'});

  struct Case {
    const char* what;
    bool exports_hook;
    module_resources main_module;
    module_resources this_module;
    const wchar_t* module_id;  // null: raises `error`
    const wchar_t* error;
  };
  // "main unreadable": the main module's failure raises even though this module has a ModuleId.
  // "own table missing": the main id is read, but ProductId then fails.
  const Case cases[] = {
      {"main's id wins", true, main_with_id.resources(), self.resources(), L"main-module", nullptr},
      {"main without id", true, main_without_id.resources(), self.resources(), L"own-module",
       nullptr},
      {"main not asked", false, nullptr, self.resources(), L"own-module", nullptr},
      {"main unreadable", true, nullptr, self.resources(), nullptr, no_section},
      {"own block missing", false, nullptr, self_without_block.resources(), nullptr, not_found},
      {"own table missing", true, main_with_id.resources(), nullptr, nullptr, no_section},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const product_info info =
          internal::load_product_identity(c.exports_hook, c.main_module, c.this_module);
      // Reaching this line in a case that expects an error fails it.
      ASSERT_NE(c.module_id, nullptr);
      EXPECT_EQ(info.module_id, c.module_id);
      EXPECT_EQ(info.product_id, L"lunet-family");
      // The brand is derived from the product id "lunet-family" by build_product_info.
      EXPECT_EQ(info.brand, Brand::lunet);
    } catch (const exceptions::error& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      // -1 is the code the raise lambda uses for every read failure.
      EXPECT_EQ(e.code(), -1);
      EXPECT_EQ(to_wide_utf8(e.what()), c.error);
    }
  }
}

TEST(ProductInfo, TheProgramReadsItsOwnVersionBlockOnce) {
  registry_store::temporary_store store;
  const product_info& info = get_product_info();
  EXPECT_EQ(info.product_id, VRL_TEST_PRODUCT_ID);
  // The same address on a second call shows that the info is built once and kept.
  EXPECT_EQ(&get_product_info(), &info);
  EXPECT_EQ(info.brand, parse_product_type(VRL_TEST_PRODUCT_ID).second);
  EXPECT_EQ(get_brand_short_name(), get_brand_short_name(info.brand));
  // A text naming no brand falls back to the running one; a prefix wins.
  EXPECT_EQ(brand_of_product_id(L""), info.brand);
  EXPECT_EQ(brand_of_product_id(L"Vorel-av"), info.brand);
  EXPECT_EQ(brand_of_product_id(L"vorels-av"), Brand::vorel);
  EXPECT_EQ(brand_of_product_id(L"PlaceholderBrand-av"), Brand::placeholder);
}

}  // namespace
}  // namespace vrl
