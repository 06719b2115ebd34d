// The texts of the wizard's pages in the current UI language: every text is
// translated at the moment it is set, and branded for `product` where it
// names the vendor or the program. The main window calls these after each
// language switch (UpdateButtons with index 4). Main thread only.
#pragma once

#include <wx/button.h>

#include "app/wizard/main_window_form.h"
#include "product/product_info.h"

namespace vrl {

// The introduction page: title, consent sentence, the category list on the
// info glyph (the catalog's "data_info" when it has one, else the English
// list), the retention and privacy sentences with the brand's privacy-policy
// address (the sentence is hidden when the brand has none), the About
// button. Tool tips then stay up for 30 s.
void RelabelIntroPage(Ui::MainWindow& form, const product_info& product);

// The details page; `optionsButton` (the main window's own, may be null)
// gets "Options...".
void RelabelDetailsPage(Ui::MainWindow& form, wxButton* optionsButton,
                        const product_info& product);

// The result page, with the "What next?" address of the brand in the
// current UI language (the link is hidden when the brand has none).
void RelabelResultPage(Ui::MainWindow& form, const product_info& product);

}  // namespace vrl
