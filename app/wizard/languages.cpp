#include "app/wizard/languages.h"

#include <wx/log.h>
#include <wx/translation.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <string>

#include "app/wizard/catalog_loader.h"
#include "product/brand_text.h"

namespace vrl {
namespace {

std::atomic<std::uint16_t> uiLanguageId{kEnglishLanguageId};

}  // namespace

// The toolkit's languages of the canonical names "cs_CZ", "en_US", "fr_FR",
// "de_DE", "it_IT", "pl_PL", "pt_BR", "ru_RU" and "es_ES": since wxWidgets
// 3.1.6 the country-less languages (wxLANGUAGE_GERMAN) are named "de" and
// so on, which neither matches a system locale such as "de_DE.UTF-8" nor
// sets one.
std::vector<LanguageEntry> GetLanguageTable() {
  return {
      {L"Čeština", wxLANGUAGE_CZECH_CZECHIA, 1029, 107},
      {L"English", wxLANGUAGE_ENGLISH_US, 1033, 0},
      {L"Français", wxLANGUAGE_FRENCH_FRANCE, 1036, 109},
      {L"Deutsch", wxLANGUAGE_GERMAN_GERMANY, 1031, 108},
      {L"Italian", wxLANGUAGE_ITALIAN_ITALY, 1040, 110},
      {L"Polski", wxLANGUAGE_POLISH_POLAND, 1045, 111},
      {L"Português (Brasil)", wxLANGUAGE_PORTUGUESE_BRAZILIAN, 1046, 112},
      {L"Русский", wxLANGUAGE_RUSSIAN_RUSSIA, 1049, 113},
      {L"Español", wxLANGUAGE_SPANISH_SPAIN, 3082, 114},
  };
}

const LanguageEntry* FindLanguageEntry(int language) {
  static const std::vector<LanguageEntry> table = GetLanguageTable();
  for (const LanguageEntry& entry : table) {
    if (entry.language == language) return &entry;
  }
  return nullptr;
}

int LanguageOfLocaleName(std::string_view localeName) {
  const std::string_view name = localeName.substr(0, localeName.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return wxLANGUAGE_UNKNOWN;
  const wxString wanted = wxString::FromUTF8(name.data(), name.size());
  for (const LanguageEntry& entry : GetLanguageTable()) {
    if (wxLocale::GetLanguageCanonicalName(entry.language) == wanted) return entry.language;
  }
  const wxLanguageInfo* info = wxLocale::FindLanguageInfo(wanted);
  return info ? info->Language : wxLANGUAGE_UNKNOWN;
}

int SystemUiLanguage() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return LanguageOfLocaleName(value);
  }
  return wxLANGUAGE_UNKNOWN;
}

std::uint16_t UiLanguageId() { return uiLanguageId.load(std::memory_order_relaxed); }

UiLanguage::UiLanguage() : current_(wxLANGUAGE_ENGLISH_US) {}

UiLanguage::~UiLanguage() = default;

void UiLanguage::takeSystemLanguage() {
  const int system = SystemUiLanguage();
  if (system != wxLANGUAGE_UNKNOWN) current_ = system;
}

const LanguageEntry* UiLanguage::apply() {
  // Without a translations object the new locale installs its own.
  wxTranslations::Set(nullptr);
  // The old locale goes first: it puts back the C locale it found, which the
  // new one then saves and restores in turn.
  locale_.reset();
  if (current_ != wxLANGUAGE_UNKNOWN) {
    // A language whose system locale is not installed only costs the locale
    // (dates, sort order); its texts still come from the catalog.
    wxLogNull quiet;
    locale_ = std::make_unique<wxLocale>(current_);
  }
  std::setlocale(LC_NUMERIC, "C");

  wxTranslations* translations = wxTranslations::Get();
  if (translations == nullptr) return nullptr;
  translations->SetLoader(new EmbeddedCatalogLoader);
  const LanguageEntry* entry = FindLanguageEntry(current_);
  if (entry == nullptr) return nullptr;
  uiLanguageId.store(entry->languageId, std::memory_order_relaxed);
  if (entry->catalog != 0) {
    translations->AddCatalog(wxString::Format("#%u", unsigned{entry->catalog}),
                             static_cast<wxLanguage>(current_));
  }
  return entry;
}

void UiLanguage::fillChoice(wxComboBox& combo) {
  for (const LanguageEntry& entry : GetLanguageTable()) {
    combo.Append(wxString(entry.displayName.data(), entry.displayName.size()),
                 new wxStringClientData(wxString::Format("%d", entry.language)));
  }
}

void UiLanguage::selectCurrent(wxComboBox& combo) {
  for (int pass = 0; pass < 2; ++pass) {
    const wxString wanted = wxString::Format("%d", current_);
    for (unsigned i = 0; i < combo.GetCount(); ++i) {
      const auto* data = dynamic_cast<const wxStringClientData*>(combo.GetClientObject(i));
      if (data != nullptr && data->GetData() == wanted) {
        combo.SetSelection(static_cast<int>(i));
        return;
      }
    }
    current_ = wxLANGUAGE_ENGLISH_US;
  }
}

void UiLanguage::takeSelection(const wxComboBox& combo) {
  const int selection = combo.GetSelection();
  if (selection == wxNOT_FOUND) return;
  const auto* data = dynamic_cast<const wxStringClientData*>(combo.GetClientObject(selection));
  long language = 0;
  if (data != nullptr && data->GetData().ToLong(&language)) current_ = static_cast<int>(language);
}

wxString BrandedTranslation(const wxString& english) {
  return wxString(BrandText(wxGetTranslation(english).ToStdWstring()));
}

wxString BrandedTranslation(const wxString& english, const product_info& product) {
  return wxString(BrandText(wxGetTranslation(english).ToStdWstring(), product));
}

}  // namespace vrl
