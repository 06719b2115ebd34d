#include "app/wizard/dpi_size.h"

#include <algorithm>
#include <cstdint>

#include "core/registry/registry.h"

namespace vrl {

int AppliedDpi() {
  constexpr int kDefaultDpi = 96;
  // A hundred times the default is beyond any screen; larger values are
  // damage, and would overflow the scaled sizes.
  constexpr std::uint32_t kLargestDpi = 9600;
  const registry::key metrics(win::HKEY_CURRENT_USER, L"Control Panel\\Desktop\\WindowMetrics");
  std::uint32_t dpi = 0;
  if (!registry::read_dword_value(dpi, metrics, L"AppliedDPI") || dpi == 0 || dpi > kLargestDpi) {
    return kDefaultDpi;
  }
  return static_cast<int>(dpi);
}

wxSize DpiScaledSize(int width, int height) {
  const double factor = AppliedDpi() / 96.0;
  return wxSize(static_cast<int>(width * factor), static_cast<int>(height * factor));
}

void SetDpiScaledSize(wxWindow* window, int width, int height) {
  const wxSize scaled = DpiScaledSize(width, height);
  window->SetMinSize(scaled);
  const wxSize current = window->GetSize();
  if (current.x < scaled.x || current.y < scaled.y) {
    window->SetSize(std::max(current.x, scaled.x), std::max(current.y, scaled.y));
  }
}

}  // namespace vrl
