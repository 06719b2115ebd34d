// Checks of folder values that the installed product's registry keys and
// ini files hand to this program.
//
// A root (a folder such as "DataFolder" or "SetupFolder") is used only when
// it is an absolute path without ".." parts; a part appended to a root
// ("product-dir", "data-dir", "Latest") only when it is a relative path
// without ".." parts. So a crafted value can neither climb out of the root
// it is joined to nor replace it with a path of its own. "\" counts as a
// separator as well as "/", as product files may spell paths either way.
#pragma once

#include <string_view>

namespace vrl::product {

bool is_safe_root_folder(std::wstring_view value) noexcept;
bool is_safe_relative_folder(std::wstring_view value) noexcept;

}  // namespace vrl::product
