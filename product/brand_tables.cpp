/*
 * Keeps two constant tables, brand rows and product-type rows, each indexed by the number of its
 * enum, and answers every query by a bounds-checked look-up or a linear search over them. Product
 * ids are built as brand id, a dash and a type code. They are read back two ways that share no
 * code: parse_product_type splits at the first dash and matches exactly (brands 1 to 6 by
 * record.brand_id, parsable codes only), while split_product_id matches the brand by prefix
 * against table_id, including the placeholder row. Nothing is mutable, so the functions need no
 * call order.
 */
#include "product/brand_tables.h"

#include <array>

#include "core/exceptions.h"
#include "platform/win32.h"

namespace vrl {

namespace {

// The three views feed the three getters, and table_id also feeds the prefix test; the exact test
// reads record.brand_id instead. The two hold the same text for brands 1 to 6, but only table_id
// is set for the placeholder row, which is why the placeholder has a brand id yet is never found
// exactly.
struct brand_row {
  brand_record record;
  std::wstring_view table_id;       // get_brand_id
  std::wstring_view table_company;  // get_brand_company_name
  std::wstring_view short_name;     // get_brand_short_name
};

// Indexed by brand number. The placeholder's record stays empty: it never
// becomes the running brand.
constexpr std::array<brand_row, 8> brand_rows{{
    {{}, L"", L"", L""},
    {{L"vrl", L"vorel", L"Vorel", L"Vorel Software", L"Vorel", L"Vorel Software"},
     L"vorel",
     L"Vorel Software",
     L"Vorel"},
    {{L"kyo", L"kyo", L"Kyo", L"Kyo", L"Kyo", L"Kyo Technologies"}, L"kyo", L"Kyo", L"Antivirus"},
    {{L"tbq", L"tibrol", L"Tibrol", L"Tibrol", L"Tibrol", L"Tibrol"}, L"tibrol", L"Tibrol", L""},
    {{L"vlq", L"velquist", L"Velquist", L"Velquist", L"Velquist", L"Velquist"},
     L"velquist",
     L"Velquist",
     L""},
    {{L"lnq", L"lunet", L"Lunet", L"Lunet", L"Lunet", L"Lunet"}, L"lunet", L"Lunet", L"Antivirus"},
    {{L"bmh", L"brisca", L"Brisca", L"Brisca", L"Brisca", L"Brisca"},
     L"brisca",
     L"Brisca",
     L"Antivirus"},
    {{}, L"PlaceholderBrand", L"PlaceholderBrandCompany", L"PlaceholderBrandShortName"},
}};

// Index of the last row with a filled record; brand_from_id and get_brand_record stop here, which
// leaves out row 7.
constexpr std::size_t last_real_brand = 6;

// Null for any number outside the eight rows, e.g. -1 or 8, which the string getters turn into
// empty text.
const brand_row* row_of(Brand brand) {
  const auto index = static_cast<std::int32_t>(brand);
  if (index < 0 || static_cast<std::size_t>(index) >= brand_rows.size()) return nullptr;
  return &brand_rows[static_cast<std::size_t>(index)];
}

// One row per product-type number; the code is what formatting writes, and parsed says whether
// parsing may return this number.
struct type_row {
  std::wstring_view code;
  bool parsed;  // parse_product_type recognises the code as this type
};

// Indexed by product type. "opt" appears twice; only type 5 parses back.
constexpr std::array<type_row, 21> type_rows{{
    {L"av", true},     {L"", false},     {L"vpn", true},    {L"", false},    {L"opt", false},
    {L"opt", true},    {L"", false},     {L"av-vps", true}, {L"lox", false}, {L"lom", false},
    {L"pwr", true},    {L"ward", true},  {L"nvlo", true},   {L"fix", true},  {L"mireth", true},
    {L"pvl", true},    {L"rinse", true}, {L"web", false},   {L"nub", false}, {L"suite", true},
    {L"family", true},
}};

// Exact, case-sensitive match, first parsable row wins: "opt" meets row 4 first, but that row is
// not parsable, so the result is 5.
ProductType type_from_code(std::wstring_view code) {
  for (std::size_t i = 0; i < type_rows.size(); ++i) {
    if (type_rows[i].parsed && type_rows[i].code == code) return static_cast<ProductType>(i);
  }
  return ProductType::unknown;
}

}  // namespace

// Same look-up as the next two getters: row 0 yields empty views, and a number without a row
// yields empty text.
std::wstring get_brand_id(Brand brand) {
  const brand_row* row = row_of(brand);
  return row ? std::wstring(row->table_id) : std::wstring();
}

std::wstring get_brand_company_name(Brand brand) {
  const brand_row* row = row_of(brand);
  return row ? std::wstring(row->table_company) : std::wstring();
}

std::wstring get_brand_short_name(Brand brand) {
  const brand_row* row = row_of(brand);
  return row ? std::wstring(row->short_name) : std::wstring();
}

// Example: brand 7 has a row, but 7 > last_real_brand, so the empty record of row 0 comes back.
// For a negative number the size_t cast wraps around, but row is already null.
const brand_record& get_brand_record(Brand brand) {
  const brand_row* row = row_of(brand);
  const auto index = static_cast<std::size_t>(brand);
  return row && index <= last_real_brand ? row->record : brand_rows[0].record;
}

// Rows 1, 3 and 6 have empty codes and so format as "".
std::wstring get_product_type_code(ProductType type) {
  const auto index = static_cast<std::int32_t>(type);
  if (index < 0 || static_cast<std::size_t>(index) >= type_rows.size()) return {};
  return std::wstring(type_rows[static_cast<std::size_t>(index)].code);
}

// No check on either part: Brand::unknown gives "-av", and a type with an empty code gives
// "vorel-".
std::wstring make_product_id(Brand brand, ProductType type) {
  return get_brand_id(brand) + L"-" + get_product_type_code(type);
}

// Starts at 1 so row 0, whose record is all empty, is never compared.
Brand brand_from_id(std::wstring_view text) {
  for (std::size_t i = 1; i <= last_real_brand; ++i) {
    if (brand_rows[i].record.brand_id == text) return static_cast<Brand>(i);
  }
  return Brand::unknown;
}

// Only the first dash splits: "vorel-av-vps" gives brand "vorel" and code "av-vps" (type 7), and
// "vorel-" gives vorel with an unknown type.
std::pair<ProductType, Brand> parse_product_type(std::wstring_view product_id) {
  const std::size_t dash = product_id.find(L'-');
  if (dash == std::wstring_view::npos) return {ProductType::unknown, Brand::unknown};
  return {type_from_code(product_id.substr(dash + 1)), brand_from_id(product_id.substr(0, dash))};
}

// Row 0 is skipped because every text starts with its empty id. The test runs in the order 1 to 7
// and the first match wins, so "vorels-av" is vorel.
Brand brand_from_id_prefix(std::wstring_view text) {
  for (std::size_t i = 1; i < brand_rows.size(); ++i) {
    if (text.starts_with(brand_rows[i].table_id)) return static_cast<Brand>(i);
  }
  return Brand::unknown;
}

// Both "vorel" (no dash) and "vorel-" (nothing after it) throw. Text that has a dash never throws,
// even when its brand is unknown.
std::pair<Brand, std::wstring> split_product_id(std::wstring_view product_id) {
  const std::size_t dash = product_id.find(L'-');
  if (dash == std::wstring_view::npos || dash + 1 == product_id.size())
    throw exceptions::fatal(static_cast<int>(win::ERROR_INVALID_PARAMETER), "Invalid product id!");
  return {brand_from_id_prefix(product_id.substr(0, dash)),
          std::wstring(product_id.substr(dash + 1))};
}

}  // namespace vrl
