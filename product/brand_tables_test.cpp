/*
 * Table-driven checks of the brand tables: the brand getters over the numbers -1 to 8, every
 * product type formatted and parsed back under brand 1, and a set of ids sent through the exact
 * test, the prefix test and the split, including the ids that the split refuses. Each case carries
 * its expected values, and each failure is tagged with the number or the id that produced it.
 */
#include "product/brand_tables.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/exceptions.h"

namespace vrl {
namespace {

// -1 and 8 probe both bounds of the row look-up; 0 shows that the placeholder row at index 0 is
// empty.
TEST(BrandTables, BrandNumbersGiveTheirIdCompanyAndShortName) {
  struct Case {
    int brand;
    const wchar_t* id;
    const wchar_t* company;
    const wchar_t* short_name;
  };
  const Case cases[] = {
      {-1, L"", L"", L""},
      {0, L"", L"", L""},
      {1, L"vorel", L"Vorel Software", L"Vorel"},
      {2, L"kyo", L"Kyo", L"Antivirus"},
      {3, L"tibrol", L"Tibrol", L""},
      {4, L"velquist", L"Velquist", L""},
      {5, L"lunet", L"Lunet", L"Antivirus"},
      {6, L"brisca", L"Brisca", L"Antivirus"},
      {7, L"PlaceholderBrand", L"PlaceholderBrandCompany", L"PlaceholderBrandShortName"},
      {8, L"", L"", L""},
  };
  for (const Case& c : cases) {
    const auto brand = static_cast<Brand>(c.brand);
    EXPECT_EQ(get_brand_id(brand), c.id) << c.brand;
    EXPECT_EQ(get_brand_company_name(brand), c.company) << c.brand;
    EXPECT_EQ(get_brand_short_name(brand), c.short_name) << c.brand;
  }
}

// The parsed column shows why formatting and parsing differ: type 4 formats as "opt" but reads
// back as 5. Types with an empty code give "vorel-", which reads back as type 6 with the brand
// still found.
TEST(BrandTables, EveryProductTypeFormatsAndOnlyRecognisedCodesParseBack) {
  struct Case {
    int type;
    const wchar_t* code;
    int parsed;  // parse_product_type of "vorel-" + code
  };
  const Case cases[] = {
      {-1, L"", 6},       {0, L"av", 0},       {1, L"", 6},      {2, L"vpn", 2},
      {3, L"", 6},        {4, L"opt", 5},      {5, L"opt", 5},   {6, L"", 6},
      {7, L"av-vps", 7},  {8, L"lox", 6},      {9, L"lom", 6},   {10, L"pwr", 10},
      {11, L"ward", 11},  {12, L"nvlo", 12},   {13, L"fix", 13}, {14, L"mireth", 14},
      {15, L"pvl", 15},   {16, L"rinse", 16},  {17, L"web", 6},  {18, L"nub", 6},
      {19, L"suite", 19}, {20, L"family", 20}, {21, L"", 6},
  };
  for (const Case& c : cases) {
    const auto type = static_cast<ProductType>(c.type);
    EXPECT_EQ(get_product_type_code(type), c.code) << c.type;
    // The brand is fixed at vorel, so any difference in the pair comes from the type half.
    const std::wstring id = make_product_id(Brand::vorel, type);
    EXPECT_EQ(id, std::wstring(L"vorel-") + c.code) << c.type;
    EXPECT_EQ(parse_product_type(id),
              std::make_pair(static_cast<ProductType>(c.parsed), Brand::vorel))
        << c.type;
  }
  // The unknown brand has an empty id, so the id starts with the dash.
  EXPECT_EQ(make_product_id(Brand::unknown, ProductType::antivirus), L"-av");
}

// One product id through every look-up: the exact test, the prefix test of
// the whole text, and the split (none when it refuses the id).
TEST(BrandTables, ProductIdsThroughExactAndPrefixLookups) {
  // exact is what parse_product_type finds; prefix is brand_from_id_prefix of the whole id; a
  // split without a value means the split must throw.
  struct Case {
    const wchar_t* id;
    ProductType type;
    Brand exact;
    Brand prefix;
    std::optional<std::pair<Brand, std::wstring>> split;
  };
  // The cases that separate the two tests: "vorels-av" and "PlaceholderBrand-av" are found only by
  // prefix, "Vorel-av" by neither because the match is case-sensitive, and "vorel-" finds its
  // brand exactly even though the split refuses it.
  const Case cases[] = {
      {L"vorel-av", ProductType::antivirus, Brand::vorel, Brand::vorel,
       std::pair{Brand::vorel, L"av"}},
      {L"kyo-opt", ProductType::tune_up, Brand::kyo, Brand::kyo, std::pair{Brand::kyo, L"opt"}},
      {L"lunet-family", ProductType::family, Brand::lunet, Brand::lunet,
       std::pair{Brand::lunet, L"family"}},
      {L"vorel-av-vps", ProductType::av_vps, Brand::vorel, Brand::vorel,
       std::pair{Brand::vorel, L"av-vps"}},
      {L"Vorel-av", ProductType::antivirus, Brand::unknown, Brand::unknown,
       std::pair{Brand::unknown, L"av"}},
      {L"vorels-av", ProductType::antivirus, Brand::unknown, Brand::vorel,
       std::pair{Brand::vorel, L"av"}},
      {L"PlaceholderBrand-av", ProductType::antivirus, Brand::unknown, Brand::placeholder,
       std::pair{Brand::placeholder, L"av"}},
      {L"other-av", ProductType::antivirus, Brand::unknown, Brand::unknown,
       std::pair{Brand::unknown, L"av"}},
      {L"brisca-lox", ProductType::unknown, Brand::brisca, Brand::brisca,
       std::pair{Brand::brisca, L"lox"}},
      {L"vorel-x", ProductType::unknown, Brand::vorel, Brand::vorel, std::pair{Brand::vorel, L"x"}},
      {L"vorel", ProductType::unknown, Brand::unknown, Brand::vorel, std::nullopt},
      {L"vorel-", ProductType::unknown, Brand::vorel, Brand::vorel, std::nullopt},
      {L"", ProductType::unknown, Brand::unknown, Brand::unknown, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_product_type(c.id), std::make_pair(c.type, c.exact));
    // The whole id goes in, dash included, so "vorel" without a dash still matches by prefix.
    EXPECT_EQ(brand_from_id_prefix(c.id), c.prefix);
    if (c.split) {
      EXPECT_EQ(split_product_id(c.id), *c.split);
    } else {
      // A thrown exception of any other type escapes the catch and fails the test on its own.
      try {
        split_product_id(c.id);
        ADD_FAILURE() << "no exception";
      } catch (const exceptions::fatal& e) {
        // 87 is the ERROR_INVALID_PARAMETER code that split_product_id passes to
        // exceptions::fatal.
        EXPECT_EQ(e.code(), 87);
        EXPECT_STREQ(e.what(), "Invalid product id!");
      }
    }
  }
}

}  // namespace
}  // namespace vrl
