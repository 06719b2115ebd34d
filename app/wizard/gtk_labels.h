// Label fixes for GTK's native controls. Main thread only.
#pragma once

#include <wx/hyperlink.h>

namespace vrl {

// Shows `text` as the link's label exactly: GTK's link button would show
// each "_" doubled (the toolkit escapes it for a mnemonic the button does
// not use) and "&" is not a mnemonic here either.
void SetLinkLabel(wxHyperlinkCtrl* link, const wxString& text);

}  // namespace vrl
