// The vendor group's brands and product types, and the product ids made of
// them ("vorel-av": brand id, a dash, product-type code).
//
// Everything here is a pure table look-up over constant data: thread-safe,
// and an unknown brand or code is no error (brand 0, type 6). The running
// product's own brand is in product_info (product/product_info.h).
//
// Traps: the tables compare case-sensitively ("Vorel-av" is brand 0), and
// the prefix test (brand_from_id_prefix) differs from the exact test of
// parse_product_type: "vorelx-av" is brand 1 by prefix but 0 exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vrl {

enum class Brand : std::int32_t {
  unknown = 0,  // no dash in the product id, or an unknown brand id
  vorel = 1,    // the main brand
  kyo = 2,
  tibrol = 3,
  velquist = 4,  // never uploads, sends no usage events, minidumps off by default
  lunet = 5,
  brisca = 6,
  placeholder = 7,  // known to the tables and the prefix test only
};

// The part of a product id after its first dash. Numbers without a product
// of their own are named after their code.
enum class ProductType : std::int32_t {
  antivirus = 0,
  type_1 = 1,
  vpn = 2,
  type_3 = 3,
  tune_up_4 = 4,  // formats as "opt", which parses back to tune_up
  tune_up = 5,
  unknown = 6,  // what the parser gives for an unrecognised code
  av_vps = 7,
  lox = 8,  // formats, never parsed back
  lom = 9,  // formats, never parsed back
  battery_saver = 10,
  breach_monitoring = 11,
  anti_tracking = 12,
  driver_updater = 13,
  mireth = 14,  // the vendor's product platform
  purvexal_cleaner = 15,
  rinse = 16,
  web = 17,  // formats, never parsed back
  nub = 18,  // formats, never parsed back
  suite = 19,
  family = 20,
};

// The brand's id, company name and short name; empty for a number outside
// 1 to 7.
std::wstring get_brand_id(Brand brand);
std::wstring get_brand_company_name(Brand brand);
std::wstring get_brand_short_name(Brand brand);

// The type's code in product ids; empty outside the table.
std::wstring get_product_type_code(ProductType type);

// Brand id, "-" and type code joined.
std::wstring make_product_id(Brand brand, ProductType type);

// (type, brand) of a product id, each found independently and exactly:
// the text before the first dash against the six brand ids (not the
// placeholder), the whole text after it against the parsable codes.
// Without a dash: (unknown, Brand::unknown).
std::pair<ProductType, Brand> parse_product_type(std::wstring_view product_id);

// The brand whose id `text` begins with (case-sensitive, tested in the
// order 1 to 7), else Brand::unknown.
Brand brand_from_id_prefix(std::wstring_view text);

// (brand by prefix of the part before the first dash, the text after that
// dash). Throws exceptions::fatal (87, "Invalid product id!") when there is
// no dash or the first dash ends the text.
std::pair<Brand, std::wstring> split_product_id(std::wstring_view product_id);

// The brand's row of the record that product_info copies; row 0 (and any
// number outside 0 to 6) is all empty. The views point into static data.
struct brand_record {
  std::wstring_view prefix;
  std::wstring_view brand_id;
  std::wstring_view key_prefix;
  std::wstring_view company_name;
  std::wstring_view brand_name;
  std::wstring_view company_full_name;
};
const brand_record& get_brand_record(Brand brand);

// The brand whose id equals `text` exactly (brands 1 to 6), else unknown.
Brand brand_from_id(std::wstring_view text);

}  // namespace vrl
