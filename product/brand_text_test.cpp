/*
 * Checks the text rewriting with hand-built product_info records, so that no installed product is
 * needed. Table cases cover the rewrite for each brand, the deletion that re-forms the vendor
 * word, a replacement that holds the vendor word, the second-brand rewrite called directly, and
 * the edition names at and beyond both ends of their table.
 */
#include "product/brand_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/text.h"

namespace vrl {
namespace {

// The record of a running brand, without the registry: BrandText reads only
// the brand and its name.
product_info running(Brand brand) {
  // A default-constructed product_info; only the two fields that the rewrite reads are set.
  product_info info;
  info.brand = brand;
  // Brands 0 and 7 get the empty record of row 0, so their name is empty and the vendor word is
  // deleted.
  info.brand_name = get_brand_record(brand).brand_name;
  return info;
}

TEST(BrandText, RewritesTheVendorWordAndProgramNameForEachBrand) {
  struct Case {
    Brand brand;
    const wchar_t* text;
    const wchar_t* branded;
  };
  // The brand-1 cases show that nothing changes, not even the program name. The kyo cases show
  // that only the exact spelling "Caddiwex" is renamed, and "avorelb" shows the word is replaced
  // inside other words too.
  const Case cases[] = {
      {Brand::vorel, L"Vorel Caddiwex", L"Vorel Caddiwex"},
      {Brand::vorel, L"VOREL vorel", L"VOREL vorel"},
      {Brand::kyo, L"Vorel Caddiwex", L"Kyo Sorbane"},
      {Brand::kyo, L"caddiwex and CADDIWEX stay", L"caddiwex and CADDIWEX stay"},
      {Brand::kyo, L"CaddiwexCaddiwex", L"SorbaneSorbane"},
      {Brand::velquist, L"Vorel Caddiwex", L"Purvexal Caddiwex"},
      {Brand::lunet, L"Vorel Caddiwex", L"Lunet Caddiwex"},
      {Brand::tibrol, L"vorel, VOREL and VoReL", L"Tibrol, Tibrol and Tibrol"},
      {Brand::brisca, L"avorelb", L"aBriscab"},
      {Brand::unknown, L"Vorel Caddiwex", L" Caddiwex"},
      {Brand::placeholder, L"Vorel", L""},  // no name: the word goes
      // Deleting the word can form it again; the search goes back for it.
      {Brand::unknown, L"vovorelrel", L""},
      {Brand::unknown, L"VOvoRELVORELrel", L""},
      {Brand::lunet, L"vovorelrel", L"voLunetrel"},
      {Brand::lunet, L"", L""},
      {Brand::kyo, L"", L""},
      {Brand::velquist, L"", L""},
      {Brand::unknown, L"no vendor word", L"no vendor word"},
  };
  for (const Case& c : cases) {
    // to_utf8 lets the wide text appear in the failure message.
    EXPECT_EQ(BrandText(c.text, running(c.brand)), c.branded)
        << static_cast<int>(c.brand) << " " << to_utf8(c.text);
  }
}

TEST(BrandText, AReplacementHoldingTheVendorWordIsNotSearchedAgain) {
  const product_info kyo = running(Brand::kyo);
  // "Vorel!" holds the vendor word, so the search resumes after each replacement; without that,
  // the loop would find its own output for ever.
  EXPECT_EQ(ReplaceBrandWord(L"vorel and Vorel", L"Vorel!", kyo), L"Vorel! and Vorel!");
  EXPECT_EQ(ReplaceBrandWord(L"vorel", L"xvorelx", kyo), L"xvorelx");
}

TEST(BrandText, SecondBrandRewriteUsesTheRunningBrandsName) {
  // Called directly while brand 1 runs, only the program name changes.
  EXPECT_EQ(BrandTextForSecondBrand(L"Vorel Caddiwex", running(Brand::vorel)), L"Vorel Sorbane");
  EXPECT_EQ(BrandTextForSecondBrand(L"Vorel Caddiwex", running(Brand::lunet)), L"Lunet Sorbane");
}

TEST(EditionDisplayName, NamesTheTablesEditionsAndNothingElse) {
  struct Case {
    std::uint32_t edition;
    const wchar_t* name;
  };
  // 4, 11 and 13 are empty entries inside the table; 34 and 0xFFFFFFFF lie past its end.
  const Case cases[] = {
      {0, L""},
      {1, L"Vorel Basic"},
      {3, L"Vorel Complete"},
      {4, L""},
      {11, L""},
      {12, L"Vorel Elite"},
      {13, L""},
      {14, L"Vorel Workplace"},
      {18, L"Vorel Workplace"},
      {21, L"Vorel Unity"},
      {22, L"Vorel Unity"},
      {26, L"Brisca Basic Extra"},
      {30, L"Brisca Sphere Guard Max"},
      {33, L"Lunet Advanced"},
      {34, L""},
      {0xFFFFFFFF, L""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetEditionDisplayName(c.edition), c.name) << c.edition;
}

}  // namespace
}  // namespace vrl
