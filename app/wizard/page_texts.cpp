/*
 * Sets the translated, branded texts of the wizard's introduction, details and result pages, and
 * measures how much room a sizer's contents need. NeededWidth and NeededHeight walk a sizer's
 * children through ItemWidth and ItemHeight, which recurse into child sizers and into panels that
 * have a sizer, then add the item's border on the measured axis. Grids sum their columns or rows
 * plus gaps, wrap sizers rely on the toolkit for height, and static-box sizers add their frame.
 * The relabel functions wrap long texts to PageTextWidth, and SetHeaderText also keeps room beside
 * the text for the logo.
 */
#include "app/wizard/page_texts.h"

#include <wx/statbox.h>
#include <wx/tooltip.h>
#include <wx/wrapsizer.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "app/wizard/dpi_size.h"
#include "app/wizard/gtk_labels.h"
#include "app/wizard/languages.h"
#include "app/wizard/links.h"
#include "app/wizard/window_frame.h"
#include "product/brand_text.h"

namespace vrl {
namespace {

// How long tool tips stay up: the category list takes a while to read.
constexpr long kToolTipMilliseconds = 30000;

// wxGetTranslation returns the English text unchanged when the catalog has no entry for it.
wxString T(const char* english) { return wxGetTranslation(english); }

// The border around a text, and the room of the 36-pixel logo with its
// border beside a header text.
constexpr int kTextBorders = 2 * 5;
// 46 pixels in all, taken off the header text's width so the logo and its border keep their place
// in the row.
constexpr int kLogoRoom = 36 + 2 * 5;

// The sentences of the introduction page stand in rows that flow their
// items onto new lines, but a text wider than its row is cut off: longer
// translations are wrapped to the width the window always has.
void WrapToPage(std::initializer_list<wxStaticText*> texts) {
  // Wrapping to the scaled minimum width rather than the window's current width keeps the wrapped
  // lines the same whatever size the window has now.
  for (wxStaticText* text : texts) text->Wrap(PageTextWidth());
}

// For example, a window of least width 120 with wxLEFT|wxRIGHT and border 5 counts 130; wxTOP and
// wxBOTTOM borders do not count here.
int ItemWidth(const wxSizerItem& item) {
  int width = 0;
  if (wxSizer* sizer = item.GetSizer()) {
    width = NeededWidth(sizer);
  } else if (wxWindow* window = item.GetWindow()) {
    // A panel counts with what it holds.
    width = window->GetSizer() != nullptr ? NeededWidth(window->GetSizer())
                                          : window->GetEffectiveMinSize().x;
  } else {
    width = item.GetMinSize().x;
  }
  const int flags = item.GetFlag();
  return width + ((flags & wxLEFT) != 0 ? item.GetBorder() : 0) +
         ((flags & wxRIGHT) != 0 ? item.GetBorder() : 0);
}

// Mirrors ItemWidth on the vertical axis: only the wxTOP and wxBOTTOM borders are added.
int ItemHeight(const wxSizerItem& item) {
  int height = 0;
  if (wxSizer* sizer = item.GetSizer()) {
    height = NeededHeight(sizer);
  } else if (wxWindow* window = item.GetWindow()) {
    height = window->GetSizer() != nullptr ? NeededHeight(window->GetSizer())
                                           : window->GetEffectiveMinSize().y;
  } else {
    height = item.GetMinSize().y;
  }
  const int flags = item.GetFlag();
  return height + ((flags & wxTOP) != 0 ? item.GetBorder() : 0) +
         ((flags & wxBOTTOM) != 0 ? item.GetBorder() : 0);
}

}  // namespace

int NeededHeight(wxSizer* sizer) {
  if (sizer == nullptr) return 0;
  int height = 0;
  // The index counts hidden children too, so hidden items keep their cell. With 2 columns, heights
  // 20,30 | 10,40 | 25 and a vertical gap of 4, the rows are 30, 40 and 25, giving 95 + 2*4 = 103.
  if (auto* grid = dynamic_cast<wxFlexGridSizer*>(sizer)) {
    const int columns = std::max(grid->GetEffectiveColsCount(), 1);
    int index = 0;
    int row = 0;
    int rows = 0;
    for (const wxSizerItem* item : sizer->GetChildren()) {
      if (item->IsShown()) row = std::max(row, ItemHeight(*item));
      if (++index % columns == 0) {
        height += row;
        row = 0;
        ++rows;
      }
    }
    // A last row only partly filled still counts, with its tallest shown item.
    if (index % columns != 0) {
      height += row;
      ++rows;
    }
    height += grid->GetVGap() * std::max(rows - 1, 0);
  } else if (dynamic_cast<wxWrapSizer*>(sizer) != nullptr) {
    // How many lines a wrap sizer takes depends on its current width, so its height comes from the
    // toolkit's own minimum.
    height = sizer->CalcMin().y;
  } else {
    auto* box = dynamic_cast<wxBoxSizer*>(sizer);
    // A sizer that is neither a grid nor a horizontal box is measured as a column.
    const bool column = box == nullptr || box->GetOrientation() == wxVERTICAL;
    for (const wxSizerItem* item : sizer->GetChildren()) {
      if (!item->IsShown()) continue;
      height = column ? height + ItemHeight(*item) : std::max(height, ItemHeight(*item));
    }
  }
  // The static box's top border (which holds the title) and its other border are both added.
  if (auto* boxed = dynamic_cast<wxStaticBoxSizer*>(sizer)) {
    int top = 0;
    int other = 0;
    boxed->GetStaticBox()->GetBordersForSizer(&top, &other);
    height += top + other;
  }
  // A least height of the sizer's own (a page's header row keeps the
  // logo's room), which shows only where it exceeds what its items need.
  if (const int own = sizer->GetMinSize().y; own > sizer->CalcMin().y)
    height = std::max(height, own);
  return height;
}

int NeededWidth(wxSizer* sizer) {
  if (sizer == nullptr) return 0;
  std::vector<int> widths;
  for (const wxSizerItem* item : sizer->GetChildren()) {
    if (item->IsShown()) widths.push_back(ItemWidth(*item));
  }
  int width = 0;
  if (auto* grid = dynamic_cast<wxFlexGridSizer*>(sizer)) {
    const int columns = std::max(grid->GetEffectiveColsCount(), 1);
    std::vector<int> column(static_cast<std::size_t>(columns), 0);
    // A hidden item keeps its cell.
    int index = 0;
    for (const wxSizerItem* item : sizer->GetChildren()) {
      // The index advances for hidden items as well, so later items stay in their own columns.
      int& cell = column[static_cast<std::size_t>(index++ % columns)];
      if (item->IsShown()) cell = std::max(cell, ItemWidth(*item));
    }
    for (const int w : column) width += w;
    // Gaps are counted between every pair of columns, even where a column is empty.
    width += grid->GetHGap() * (columns - 1);
  } else if (dynamic_cast<wxWrapSizer*>(sizer) != nullptr) {
    for (const int w : widths) width = std::max(width, w);
  } else if (auto* box = dynamic_cast<wxBoxSizer*>(sizer);
             box != nullptr && box->GetOrientation() == wxHORIZONTAL) {
    for (const int w : widths) width += w;
  } else {
    for (const int w : widths) width = std::max(width, w);
  }
  if (auto* boxed = dynamic_cast<wxStaticBoxSizer*>(sizer)) {
    // The box's frame, and its title, which must show whole too.
    wxStaticBox* frame = boxed->GetStaticBox();
    int top = 0;
    int other = 0;
    frame->GetBordersForSizer(&top, &other);
    // The title with a border on each side must fit as well. For example, content 200 wide, title
    // 180 and a side border of 5 give max(200, 190) + 10 = 210.
    width = std::max(width, frame->GetTextExtent(frame->GetLabel()).x + 2 * other) + 2 * other;
  }
  return width;
}

int PageTextWidth() {
  // The result is the scaled minimum window width less the 60-pixel page margins and the 10-pixel
  // text border.
  return DpiScaledSize(Ui::kMinimumWidth, Ui::kMinimumHeight).x - kPageMargins - kTextBorders;
}

int ScreenTextWidth(wxWindow* window) {
  const int room = RoomOnScreen(window).Client().x - kPageMargins - kTextBorders;
  // The result is never less than PageTextWidth, so a screen narrower than the minimum window does
  // not narrow the texts further.
  return std::max(room, PageTextWidth());
}

void SetHeaderText(wxStaticText* text, const wxString& label) {
  // Every character shown: an "&" (in a path of a failure text) marks no
  // accelerator here.
  text->SetLabelText(label);
  // The text is wrapped only after its label is set.
  WrapWithin(text, PageTextWidth() - kLogoRoom);
}

void RelabelIntroPage(Ui::MainWindow& form, const product_info& product) {
  SetHeaderText(form.m_textWelcome,
                BrandedTranslation("This tool helps solve common Vorel issues.", product));
  form.m_textConsent->SetLabel(
      T("Please note we will collect and analyze the data necessary to solve the issue."));
  form.m_textCategories->SetLabel(T("See particular categories of data"));
  // When "data_info" comes back unchanged the catalog has no entry for it, so the English
  // Ui::kCategoryList is branded and used instead.
  const wxString categories = wxGetTranslation("data_info");
  form.m_textCategoriesInfo->SetToolTip(wxString(BrandText(
      (categories != "data_info" ? categories : Ui::kCategoryList).ToStdWstring(), product)));
  // SetAutoPop applies to every tool tip in the program, not only to this one.
  wxToolTip::SetAutoPop(kToolTipMilliseconds);

  form.m_textRetention->SetLabel(
      T("We will keep the data only for the time necessary to solve the issue."));
  form.m_textPrivacyLead->SetLabel(T("See below the link to our"));
  SetLinkLabel(form.m_linkPrivacy, T("Privacy Policy"));
  form.m_textPrivacyEnd->SetLabel(T("to learn more."));
  // These texts are wrapped after their labels are set, since Wrap acts on the label the text has
  // at that moment.
  WrapToPage({form.m_textConsent, form.m_textCategories, form.m_textRetention,
              form.m_textPrivacyLead, form.m_textPrivacyEnd});
  const std::optional<std::wstring> privacy = PrivacyPolicyUrl(product.brand);
  SetLinkAddress(*form.m_linkPrivacy, privacy);
  // Without an address the sentence around the link would point at nothing.
  form.m_textPrivacyLead->Show(privacy.has_value());
  form.m_textPrivacyEnd->Show(privacy.has_value());

  SetButtonLabel(form.m_buttonAbout, BrandedTranslation("About the Caddiwex", product));
}

void RelabelDetailsPage(Ui::MainWindow& form, wxButton* optionsButton,
                        const product_info& product) {
  SetHeaderText(form.m_textDetailsIntro,
                BrandedTranslation("This tool allows you to generate and submit a file with "
                                   "information that helps the Vorel Support team to "
                                   "troubleshoot your issue.",
                                   product));
  form.m_labelEmail->SetLabel(T("Your e-mail (required):"));
  form.m_labelTicket->SetLabel(T("Ticket number:"));
  // The description's box title is set on the field's parent window, and only when the field has
  // one.
  if (wxWindow* box = form.m_editDescription->GetParent(); box != nullptr) {
    box->SetLabel(T("Details of your issue (optional)"));
  }
  form.m_labelAttachments->SetLabel(T("Additional attachments:"));
  SetButtonLabel(form.m_buttonAddFiles, T("Add &files"));
  SetButtonLabel(form.m_buttonAddScreenshots, T("Add &screenshots"));
  SetLinkLabel(form.m_linkLastFile, T("Last file"));
  form.m_textNewFileQuestion->SetLabel(T("Do you want to make a new support file now?"));
  // At a large font the sentence can be wider than a small screen.
  WrapBeyond(form.m_textNewFileQuestion, ScreenTextWidth(&form));
  // A null options button is skipped.
  if (optionsButton != nullptr) SetButtonLabel(optionsButton, T("Options..."));
}

void RelabelResultPage(Ui::MainWindow& form, const product_info& product) {
  SetHeaderText(form.m_textResultThanks,
                BrandedTranslation("Thank you for using the Vorel Caddiwex. Please provide us "
                                   "with 'File ID' so we can continue troubleshooting the issue.",
                                   product));
  form.m_textFolderLead->SetLabel(T("A copy of the support file is stored in this folder:"));
  form.m_buttonCopyFileName->SetToolTip(T("Copy file name to clipboard"));
  form.m_buttonCopyFileId->SetToolTip(T("Copy file ID to clipboard"));
  form.m_labelFileId->SetLabel(T("File ID:"));
  SetLinkLabel(form.m_linkWhatNext, T("What next?"));
  // The address depends on the brand and on the current UI language, so it is set again after each
  // relabel.
  SetLinkAddress(*form.m_linkWhatNext, WhatNextUrl(product.brand, UiLanguageId()));
  SetButtonLabel(form.m_buttonSendFile, T("Send file"));
}

}  // namespace vrl
