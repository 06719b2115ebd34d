// Serves the wizard's message catalogs from the program's own resources:
// the domain "#" followed by a resource number in decimal ("#108") is the
// compiled catalog embedded as MOFILE of that number, whatever language the
// toolkit asks it for. Other domains (the toolkit's own "wxstd") are not
// served. Main thread only, as the toolkit's translations are.
#pragma once

#include <wx/translation.h>

#include <cstdint>
#include <optional>

namespace vrl {

inline constexpr wchar_t kCatalogResourceType[] = L"MOFILE";

// The resource number of a domain "#<number>", or none.
std::optional<std::uint16_t> CatalogResourceOfDomain(const wxString& domain);

class EmbeddedCatalogLoader final : public wxTranslationsLoader {
 public:
  // A new catalog (the caller owns it), or null when the domain names no
  // embedded catalog or its bytes are no compiled catalog.
  wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString& lang) override;
  // Every language of the table when the domain's catalog is embedded (one
  // catalog serves whichever language asks), else none.
  wxArrayString GetAvailableTranslations(const wxString& domain) const override;
};

}  // namespace vrl
