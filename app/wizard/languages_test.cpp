/*
 * Table-driven tests for the locale helpers. The first test checks that LanguageOfLocaleName maps
 * locale names to wx languages, including names with a codeset or "@" suffix, and that
 * FindLanguageEntry finds exactly the expected ones. The second test checks that SystemUiLanguage
 * takes the first of LC_ALL, LC_MESSAGES and LANG that is set.
 */
#include "app/wizard/languages.h"

#include <gtest/gtest.h>

#include "core/testing/temp_folder.h"

namespace vrl {
namespace {

TEST(LanguagesTest, LocaleNamesMatchTheTableByCanonicalName) {
  struct Case {
    const char* name;
    int language;
    // Whether FindLanguageEntry returns an entry; "de" maps to a real language, wxLANGUAGE_GERMAN,
    // yet has none.
    bool inTable;
  };
  const Case cases[] = {
      {"es_ES", wxLANGUAGE_SPANISH_SPAIN, true},
      {"es_ES.UTF-8", wxLANGUAGE_SPANISH_SPAIN, true},
      {"de_DE.UTF-8", wxLANGUAGE_GERMAN_GERMANY, true},
      {"de_DE@euro", wxLANGUAGE_GERMAN_GERMANY, true},
      {"pt_BR.utf8", wxLANGUAGE_PORTUGUESE_BRAZILIAN, true},
      {"cs_CZ", wxLANGUAGE_CZECH_CZECHIA, true},
      {"ru_RU.UTF-8", wxLANGUAGE_RUSSIAN_RUSSIA, true},
      {"en_US.UTF-8", wxLANGUAGE_ENGLISH_US, true},
      // Austrian German is a language of its own, outside the table; so is
      // German without a country.
      {"de_AT.UTF-8", wxLANGUAGE_GERMAN_AUSTRIAN, false},
      {"de", wxLANGUAGE_GERMAN, false},
      {"C", wxLANGUAGE_UNKNOWN, false},
      {"C.UTF-8", wxLANGUAGE_UNKNOWN, false},
      {"POSIX", wxLANGUAGE_UNKNOWN, false},
      {"", wxLANGUAGE_UNKNOWN, false},
      {".UTF-8", wxLANGUAGE_UNKNOWN, false},
      {"xx_QQ", wxLANGUAGE_UNKNOWN, false},
  };
  for (const Case& c : cases) {
    // Labels each failure with its locale name, since every case reports from the same lines.
    SCOPED_TRACE(c.name);
    const int language = LanguageOfLocaleName(c.name);
    EXPECT_EQ(language, c.language);
    EXPECT_EQ(FindLanguageEntry(language) != nullptr, c.inTable);
  }
}

TEST(LanguagesTest, SystemLanguageTakesLcAllThenLcMessagesThenLang) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    int language;
  };
  // An empty value is passed over like an unset one: in the third case LANG decides.
  const Case cases[] = {
      {"fr_FR.UTF-8", "de_DE.UTF-8", "es_ES.UTF-8", wxLANGUAGE_FRENCH_FRANCE},
      {nullptr, "de_DE.UTF-8", "es_ES.UTF-8", wxLANGUAGE_GERMAN_GERMANY},
      {"", "", "es_ES.UTF-8", wxLANGUAGE_SPANISH_SPAIN},
      {nullptr, nullptr, "pl_PL", wxLANGUAGE_POLISH_POLAND},
      // A set variable decides even when it names no language.
      {"C", nullptr, "de_DE", wxLANGUAGE_UNKNOWN},
      {nullptr, nullptr, nullptr, wxLANGUAGE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
                 << (c.lang ? c.lang : "-"));
    // All three are given in every case, null included, so each case fixes everything the lookup
    // reads.
    const testing::ScopedEnv lcAll("LC_ALL", c.lcAll);
    const testing::ScopedEnv lcMessages("LC_MESSAGES", c.lcMessages);
    const testing::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(SystemUiLanguage(), c.language);
  }
}

}  // namespace
}  // namespace vrl
