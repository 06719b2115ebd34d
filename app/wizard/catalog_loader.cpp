/*
 * Serves the wizard's message catalogs from the program's resources. A domain "#<n>" is parsed to
 * resource number n of type MOFILE, and its bytes are wrapped as a catalog for the toolkit. The
 * available translations are every language of the table when that resource exists.
 */
#include "app/wizard/catalog_loader.h"

#include "app/wizard/languages.h"
#include "core/exceptions.h"
#include "core/process/resources.h"

namespace vrl {
namespace {

// Gives none for a malformed domain and for a well-formed number that has no resource.
std::optional<std::span<const std::uint8_t>> CatalogBytes(const wxString& domain) {
  const std::optional<std::uint16_t> id = CatalogResourceOfDomain(domain);
  if (!id) return std::nullopt;
  try {
    return files::find_resource(*id, kCatalogResourceType);
  } catch (const exceptions::error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint16_t> CatalogResourceOfDomain(const wxString& domain) {
  // The length bound allows "#" plus one to five digits. "#108" gives 108. "#65536" passes the
  // length and digit checks but fails the 0xFFFF bound, "#0" is rejected as zero, and "#1080000"
  // is too long.
  if (domain.length() < 2 || domain.length() > 6 || domain[0] != '#') return std::nullopt;
  unsigned long number = 0;
  for (std::size_t i = 1; i < domain.length(); ++i) {
    const wxUniChar c = domain[i];
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c.GetValue() - '0');
  }
  if (number == 0 || number > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// The language argument is ignored, so one catalog answers every language.
wxMsgCatalog* EmbeddedCatalogLoader::LoadCatalog(const wxString& domain, const wxString&) {
  const auto bytes = CatalogBytes(domain);
  if (!bytes) return nullptr;
  // The resource outlives the catalog, which copies what it keeps.
  return wxMsgCatalog::CreateFromData(
      wxScopedCharBuffer::CreateNonOwned(reinterpret_cast<const char*>(bytes->data()),
                                         bytes->size()),
      domain);
}

wxArrayString EmbeddedCatalogLoader::GetAvailableTranslations(const wxString& domain) const {
  wxArrayString languages;
  if (!CatalogBytes(domain)) return languages;
  for (const LanguageEntry& entry : GetLanguageTable()) {
    languages.push_back(wxLocale::GetLanguageCanonicalName(entry.language));
  }
  return languages;
}

}  // namespace vrl
