// The wizard's user-interface languages: the table of the nine languages it
// speaks, the system language matched against it, and the switch that
// replaces the toolkit's locale and loads the language's message catalog
// from the program's own resources.
//
// A switch never changes how numbers are written elsewhere: the reports must
// not depend on the UI language, so LC_NUMERIC stays "C" after every switch.
// A language whose system locale is not installed still gets its catalog,
// and the toolkit's complaint about the locale is dropped (no message box).
//
// Main thread only, after the toolkit started; UiLanguageId() may be read
// from any thread.
#pragma once

#include <wx/combobox.h>
#include <wx/intl.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "product/product_info.h"

namespace vrl {

struct LanguageEntry {
  std::wstring_view displayName;  // as the combo box shows it
  int language;                   // the toolkit's wxLanguage number
  std::uint16_t languageId;       // the Windows language id (1033 for English)
  std::uint16_t catalog;          // MOFILE resource number; 0 for none
};

inline constexpr std::uint16_t kEnglishLanguageId = 1033;

// The nine languages, in the order the combo box lists them.
std::vector<LanguageEntry> GetLanguageTable();
// The entry of a toolkit language number, or null.
const LanguageEntry* FindLanguageEntry(int language);

// The language of a locale name such as "de_DE.UTF-8": the table entry
// whose canonical name ("es_ES") equals the name without its encoding and
// modifier, else the toolkit's own language of that name (which may lie
// outside the table, as "de_AT" does); wxLANGUAGE_UNKNOWN for "C", "POSIX",
// an empty or an unknown name.
int LanguageOfLocaleName(std::string_view localeName);
// LanguageOfLocaleName of the first set one of LC_ALL, LC_MESSAGES and LANG.
int SystemUiLanguage();

// The Windows language id of the language last switched to; 1033 before the
// first switch. It selects the support-article address.
std::uint16_t UiLanguageId();

// Owns the toolkit locale of the wizard and the current UI language, which
// starts as English (US) with no locale made yet.
class UiLanguage {
 public:
  UiLanguage();
  ~UiLanguage();
  UiLanguage(const UiLanguage&) = delete;
  UiLanguage& operator=(const UiLanguage&) = delete;

  int current() const noexcept { return current_; }
  void setCurrent(int language) noexcept { current_ = language; }
  // The system language (SystemUiLanguage) becomes the current one when it
  // is known; selectCurrent() later falls back to English when it lies
  // outside the table.
  void takeSystemLanguage();

  // Replaces the toolkit's translations and locale by new ones for the
  // current language, whose catalog is served by EmbeddedCatalogLoader; a
  // language of the table becomes the process-wide UI language id and gets
  // its catalog added (the program's own texts are declared to be in that
  // language, so a catalog that cannot be loaded leaves the English texts).
  // Returns the table entry, or null for a language outside the table.
  const LanguageEntry* apply();

  // Appends the table's display names to `combo`, each with the toolkit
  // language number in decimal as its item data.
  static void fillChoice(wxComboBox& combo);
  // Selects the item of the current language, or when there is none makes
  // English the current language and selects its item.
  void selectCurrent(wxComboBox& combo);
  // The current language becomes the one of the combo box's selected item
  // (its item data parsed as a decimal number).
  void takeSelection(const wxComboBox& combo);

 private:
  int current_;
  std::unique_ptr<wxLocale> locale_;
};

// The translation of `english` in the loaded catalogs (the text itself
// without one), with the vendor word and program name rewritten for the
// brand of `product`; without one, for the installed product.
wxString BrandedTranslation(const wxString& english, const product_info& product);
wxString BrandedTranslation(const wxString& english);

}  // namespace vrl
