/*
 * Rewrites user-visible text for the running brand. BrandText picks a path by info.brand, and
 * every path ends in ReplaceBrandWord, which searches case-insensitively for the vendor word and
 * replaces each occurrence, resuming each search where a new occurrence could have formed. The
 * one-argument forms fetch get_product_info() and delegate to the two-argument forms. Edition
 * names come from a separate constant table indexed by edition number.
 */
#include "product/brand_text.h"

#include <algorithm>
#include <array>

#include "core/text/text.h"

namespace vrl {

namespace {

constexpr std::wstring_view vendor_word = L"vorel";

// Position of the first case-insensitive vendor word at or after `from`.
std::size_t find_vendor_word(std::wstring_view text, std::size_t from) {
  // nocase::find reports the position within the substring, or a negative value when there is
  // none, so `from` is added back to make the position absolute.
  const std::ptrdiff_t found = nocase::find(text.substr(from), vendor_word);
  return found < 0 ? std::wstring_view::npos : from + static_cast<std::size_t>(found);
}

}  // namespace

std::wstring BrandText(std::wstring_view text) { return BrandText(text, get_product_info()); }

// Brand 1, brand 0, the placeholder and the others all take the default path with an empty word,
// which ReplaceBrandWord turns into info.brand_name or, for brand 1, into no change at all.
std::wstring BrandText(std::wstring_view text, const product_info& info) {
  switch (info.brand) {
    case Brand::kyo:
      return BrandTextForSecondBrand(text, info);
    case Brand::velquist:
      return ReplaceBrandWord(text, L"Purvexal", info);
    default:
      return ReplaceBrandWord(text, {}, info);
  }
}

std::wstring ReplaceBrandWord(std::wstring_view text, std::wstring_view word) {
  return ReplaceBrandWord(text, word, get_product_info());
}

std::wstring ReplaceBrandWord(std::wstring_view text, std::wstring_view word,
                              const product_info& info) {
  // Returns before any look at `word`, so even an explicit word leaves brand 1's text untouched.
  if (info.brand == Brand::vorel) return std::wstring(text);
  // For brands 0 and 7 the name is empty too, so each occurrence is deleted.
  if (word.empty()) word = info.brand_name;

  std::wstring result(text);
  // A new occurrence can only start up to four characters before the
  // replaced one (it then runs into the replacement), so resuming there
  // finds what a search from the start would. A word holding the vendor
  // word itself would be found again for ever: resume after it instead.
  const bool word_holds_vendor_word = nocase::find(word, vendor_word) >= 0;
  // Example with an empty word: "vovorelrel" finds the word at 2, and the text becomes "vorel".
  // Then resume = 2 - min(2, 4) = 0 finds it at 0 and deletes it, and the search of "" ends the
  // loop. The min keeps the resume point from underflowing near the start of the text.
  std::size_t position = find_vendor_word(result, 0);
  while (position != std::wstring::npos) {
    result.replace(position, vendor_word.size(), word);
    // With a word such as "xvorelx", the search resumes at 0 + 7, the end of the text, and finds
    // nothing.
    const std::size_t resume = word_holds_vendor_word
                                   ? position + word.size()
                                   : position - std::min(position, vendor_word.size() - 1);
    position = find_vendor_word(result, resume);
  }
  return result;
}

std::wstring BrandTextForSecondBrand(std::wstring_view text) {
  return BrandTextForSecondBrand(text, get_product_info());
}

// The rename comes first and is case-sensitive ("caddiwex" stays); only after it does the vendor
// word give way to the brand name.
std::wstring BrandTextForSecondBrand(std::wstring_view text, const product_info& info) {
  std::wstring renamed(text);
  replace_all_w(renamed, L"Caddiwex", L"Sorbane");
  return ReplaceBrandWord(renamed, {}, info);
}

std::wstring GetEditionDisplayName(std::uint32_t edition) {
  // Indexed by edition number; empty entries have no name.
  static constexpr std::array<std::wstring_view, 34> names{
      L"",                         // 0
      L"Vorel Basic",              // 1
      L"Vorel Advanced",           // 2
      L"Vorel Complete",           // 3
      L"",                         // 4
      L"",                         // 5
      L"",                         // 6
      L"",                         // 7
      L"",                         // 8
      L"",                         // 9
      L"",                         // 10
      L"",                         // 11
      L"Vorel Elite",              // 12
      L"",                         // 13
      L"Vorel Workplace",          // 14
      L"Kyo Basic",                // 15
      L"Kyo Complete",             // 16
      L"Kyo Workplace",            // 17
      L"Vorel Workplace",          // 18
      L"Vorel Hearth",             // 19
      L"Vorel Studio",             // 20
      L"Vorel Unity",              // 21
      L"Vorel Unity",              // 22
      L"Lunet Basic",              // 23
      L"Lunet Complete",           // 24
      L"Lunet Summit",             // 25
      L"Brisca Basic Extra",       // 26
      L"Brisca Sphere",            // 27
      L"Brisca Sphere Family",     // 28
      L"Brisca Sphere Guard",      // 29
      L"Brisca Sphere Guard Max",  // 30
      L"Brisca Sphere Total",      // 31
      L"Brisca Sphere Play",       // 32
      L"Lunet Advanced",           // 33
  };
  // Any number from 34 up, 0xFFFFFFFF included, gives empty text rather than reading past the
  // table.
  return edition < names.size() ? std::wstring(names[edition]) : std::wstring();
}

}  // namespace vrl
