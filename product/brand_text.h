// User-visible texts rewritten for the running brand, and the display names
// of product editions.
//
// Texts are written once for the main brand, with the vendor word "vorel" in
// any letter case. BrandText leaves them alone for brand 1, puts the brand's
// name in place of the vendor word for the others (brand 0 has no name, so
// the word is deleted), writes "Purvexal" for brand 4 and renames the
// program for brand 2. The application adapts its own string type to these
// wide strings.
//
// The one-argument forms use get_product_info() (and so throw what it
// throws); the forms taking a product_info serve callers and tests that
// have one. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "product/product_info.h"

namespace vrl {

std::wstring BrandText(std::wstring_view text);
std::wstring BrandText(std::wstring_view text, const product_info& info);

// Every case-insensitive occurrence of "vorel" replaced by `word` (in its
// own letter case); an empty `word` means info.brand_name. Brand 1: the text
// unchanged. After each replacement the search starts again where the
// replacement could have formed a new occurrence, so that deleting the word
// from "vovorelrel" leaves nothing; a word that itself holds the vendor word
// is never searched again.
std::wstring ReplaceBrandWord(std::wstring_view text, std::wstring_view word);
std::wstring ReplaceBrandWord(std::wstring_view text, std::wstring_view word,
                              const product_info& info);

// The program name "Caddiwex" (exactly this case) becomes "Sorbane", then
// ReplaceBrandWord with the brand's name.
std::wstring BrandTextForSecondBrand(std::wstring_view text);
std::wstring BrandTextForSecondBrand(std::wstring_view text, const product_info& info);

// "Vorel Basic" for 1 and so on; empty for a number without a name.
std::wstring GetEditionDisplayName(std::uint32_t edition);

}  // namespace vrl
