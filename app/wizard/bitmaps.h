// The wizard's drawings, embedded in the executable (resources/images): the
// 36 x 36 page logo, the 16 x 16 copy icon and the program icon. White is
// their transparent colour. Main thread only, after the toolkit started.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/icon.h>

#include <cstdint>

namespace vrl {

inline constexpr std::uint16_t kProgramIconResource = 100;
inline constexpr std::uint16_t kLogoBitmapResource = 103;
inline constexpr std::uint16_t kCopyBitmapResource = 106;

// Bitmap resource `id` (type "#2") with a mask of `maskColour`; an invalid
// bitmap when the program has no such resource or its bytes are no BMP.
wxBitmap LoadMaskedBitmap(std::uint16_t id, const wxColour& maskColour);

// Icon resource 100 (type "#3", a BMP drawing, white transparent); an
// invalid icon when missing.
wxIcon LoadProgramIcon();

}  // namespace vrl
