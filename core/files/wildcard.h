// File-name masks as the Windows directory search and the shell's
// file-name matching read them, for names listed on Linux.
//
// "*" matches any run of characters (dots included), "?" any one character.
// A name without a dot also matches as if it ended in one, so "*.*" and
// "name.*" match names without an extension and "*." matches only those.
// Letters compare without case, with our own folding (never the locale).
// Pure functions; any thread.
#pragma once

#include <string_view>

namespace vrl::files {

// One mask against one name (the directory search's rule).
bool match_mask(std::wstring_view name, std::wstring_view mask) noexcept;

// A ";"-separated list of masks, each with leading blanks ignored; true when
// any of them matches (the shell's rule). An empty list matches nothing.
bool match_spec(std::wstring_view name, std::wstring_view spec) noexcept;

// A whole path against a pattern, as the collection plan's file patterns
// read it: "*" matches any run of characters, "/" included, "?" any one
// character but "."; letters compare without case; no implied dot. Linear
// in the pattern's stars, never recursive.
bool match_path_pattern(std::wstring_view path, std::wstring_view pattern) noexcept;

}  // namespace vrl::files
