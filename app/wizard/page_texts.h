// The texts of the wizard's pages in the current UI language: every text is
// translated at the moment it is set, and branded for `product` where it
// names the vendor or the program. The main window calls these after each
// language switch (UpdateButtons with index 4). Main thread only.
#pragma once

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "app/wizard/main_window_form.h"
#include "product/product_info.h"

namespace vrl {

// What the wizard leaves around its pages, in pixels.
inline constexpr int kPageMargins = 60;

// The width long texts of the pages wrap within: that of the window's
// scaled minimum size, less the pages' margins and a text's own border. A
// wrapped text never widens the window; only what cannot wrap (buttons,
// fields, short labels) does.
int PageTextWidth();

// The widest a text of a page can be on the screen that shows `window`
// (the wizard): what the window can take of the work area's width beside
// its frame (RoomOnScreen), less the pages' margins and a text's own
// border; at least PageTextWidth().
int ScreenTextWidth(wxWindow* window);

// Sets the text beside a page's logo (the header of each page), every
// character as it stands ("&" too), wrapped within what the logo leaves of
// PageTextWidth().
void SetHeaderText(wxStaticText* text, const wxString& label);

// The width the items of `sizer` (null: none) need, each at its minimum
// size with its border: rows add up their shown items, columns take the
// widest, grids their columns, rows that wrap their widest item, and no item
// is stretched. Unlike the toolkit's own minimum it depends neither on the
// sizer's stretch proportions nor on where its windows stand now.
int NeededWidth(wxSizer* sizer);
// The height the items of `sizer` (null: none) need in the same way:
// columns add up their shown items, rows take the tallest, grids their
// rows, and rows that wrap the toolkit's own count of their lines.
int NeededHeight(wxSizer* sizer);

// The introduction page: title, consent sentence, the category list on the
// info glyph (the catalog's "data_info" when it has one, else the English
// list), the retention and privacy sentences with the brand's privacy-policy
// address (the sentence is hidden when the brand has none), the About
// button. Tool tips then stay up for 30 s.
void RelabelIntroPage(Ui::MainWindow& form, const product_info& product);

// The details page; `optionsButton` (the main window's own, may be null)
// gets "Options...".
void RelabelDetailsPage(Ui::MainWindow& form, wxButton* optionsButton, const product_info& product);

// The result page, with the "What next?" address of the brand in the
// current UI language (the link is hidden when the brand has none).
void RelabelResultPage(Ui::MainWindow& form, const product_info& product);

}  // namespace vrl
