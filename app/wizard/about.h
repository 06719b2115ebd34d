// The wizard's About box: the toolkit's About box, described by the
// program's own version block (product name and description branded), its
// icon and the licence notes of the third-party software it contains.
// Main thread only.
#pragma once

#include <wx/aboutdlg.h>
#include <wx/window.h>

#include <string>

namespace vrl {

// The description from the version block of the program at `programPath`
// (its first translation). When that cannot be read: name "Caddiwex", the
// toolkit's application name as description and the maker's fixed line as
// legal notice.
wxAboutDialogInfo BuildAboutInfo(const std::wstring& programPath);

// Shows the About box above `parent`, modal until it is closed (Escape,
// Close or the close box close the box alone); the description is built at
// the first call from the running program and reused, so a later language
// switch does not change it.
void ShowAboutBox(wxWindow* parent);

}  // namespace vrl
