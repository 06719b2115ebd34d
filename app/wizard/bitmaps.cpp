/*
 * Loads the wizard's drawings, stored as BMP bytes in the program's resources, and makes one
 * colour of them transparent through a mask; the program icon is copied from such a bitmap.
 */
#include "app/wizard/bitmaps.h"

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <string_view>

#include "core/exceptions.h"
#include "core/process/resources.h"

namespace vrl {
namespace {

constexpr std::wstring_view kBitmapType = L"#2";
constexpr std::wstring_view kIconType = L"#3";

wxBitmap LoadBmpResource(std::uint16_t id, std::wstring_view type, const wxColour& maskColour) {
  std::span<const std::uint8_t> bytes;
  try {
    // A missing resource throws, and that becomes an invalid bitmap.
    bytes = files::find_resource(id, type);
  } catch (const exceptions::error&) {
    return wxBitmap();
  }
  wxMemoryInputStream stream(bytes.data(), bytes.size());
  wxImage image;
  // LoadFile reports a damaged image through wxLog; the caller only needs
  // to know that there is no picture.
  wxLogNull quiet;
  if (!image.LoadFile(stream, wxBITMAP_TYPE_BMP)) {
    return wxBitmap();
  }
  wxBitmap bitmap(image);
  // Every pixel of maskColour becomes transparent.
  bitmap.SetMask(new wxMask(bitmap, maskColour));
  return bitmap;
}

}  // namespace

wxBitmap LoadMaskedBitmap(std::uint16_t id, const wxColour& maskColour) {
  return LoadBmpResource(id, kBitmapType, maskColour);
}

wxIcon LoadProgramIcon() {
  wxIcon icon;
  const wxBitmap bitmap = LoadBmpResource(kProgramIconResource, kIconType, *wxWHITE);
  if (bitmap.IsOk()) {
    icon.CopyFromBitmap(bitmap);
  }
  return icon;
}

}  // namespace vrl
