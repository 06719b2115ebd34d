// Checks of folder values that the installed product's registry keys and
// ini files hand to this program.
//
// A root (a folder such as "DataFolder" or "SetupFolder") is used only when
// it is an absolute path without ".." parts; a part appended to a root
// ("product-dir", "data-dir", "Latest") only when it is a relative path
// without ".." parts. So a crafted value can neither climb out of the root
// it is joined to nor replace it with a path of its own. "\" counts as a
// separator as well as "/", as product files may spell paths either way.
//
// Blanks around a value and one pair of quotes around it are not part of
// it. Join the value that safe_root_folder / safe_relative_folder answer,
// never the raw one: " /opt/x" or "\"/opt/x\"" passes the check, but
// joined as it stands it is a path relative to the working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrl::product {

// The value without blanks and quotes when it is a safe root; none
// otherwise. Every answer starts with "/".
std::optional<std::wstring> safe_root_folder(std::wstring_view value);
// The same for a part appended to a root.
std::optional<std::wstring> safe_relative_folder(std::wstring_view value);

bool is_safe_root_folder(std::wstring_view value) noexcept;
bool is_safe_relative_folder(std::wstring_view value) noexcept;

}  // namespace vrl::product
