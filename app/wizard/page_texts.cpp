#include "app/wizard/page_texts.h"

#include <initializer_list>

#include <wx/tooltip.h>

#include "app/wizard/gtk_labels.h"
#include "app/wizard/languages.h"
#include "app/wizard/links.h"
#include "product/brand_text.h"

namespace vrl {
namespace {

// How long tool tips stay up: the category list takes a while to read.
constexpr long kToolTipMilliseconds = 30000;

wxString T(const char* english) { return wxGetTranslation(english); }

// The sentences of the introduction page stand in rows that flow their
// items onto new lines, but a text wider than its row is cut off: longer
// translations are wrapped to the width the window always has.
void WrapToPage(const Ui::MainWindow& form, std::initializer_list<wxStaticText*> texts) {
  constexpr int kPageMargins = 40;
  const int minWidth = form.GetMinSize().GetWidth();
  const int width = (minWidth > 0 ? minWidth : 600) - kPageMargins;
  for (wxStaticText* text : texts) text->Wrap(width);
}

}  // namespace

void RelabelIntroPage(Ui::MainWindow& form, const product_info& product) {
  form.m_textWelcome->SetLabel(
      BrandedTranslation("This tool helps solve common Vorel issues.", product));
  form.m_textConsent->SetLabel(
      T("Please note we will collect and analyze the data necessary to solve the issue."));
  form.m_textCategories->SetLabel(T("See particular categories of data"));
  const wxString categories = wxGetTranslation("data_info");
  form.m_textCategoriesInfo->SetToolTip(wxString(BrandText(
      (categories != "data_info" ? categories : Ui::kCategoryList).ToStdWstring(), product)));
  wxToolTip::SetAutoPop(kToolTipMilliseconds);

  form.m_textRetention->SetLabel(
      T("We will keep the data only for the time necessary to solve the issue."));
  form.m_textPrivacyLead->SetLabel(T("See below the link to our"));
  SetLinkLabel(form.m_linkPrivacy, T("Privacy Policy"));
  form.m_textPrivacyEnd->SetLabel(T("to learn more."));
  WrapToPage(form, {form.m_textConsent, form.m_textCategories, form.m_textRetention,
                    form.m_textPrivacyLead, form.m_textPrivacyEnd});
  const std::optional<std::wstring> privacy = PrivacyPolicyUrl(product.brand);
  SetLinkAddress(*form.m_linkPrivacy, privacy);
  // Without an address the sentence around the link would point at nothing.
  form.m_textPrivacyLead->Show(privacy.has_value());
  form.m_textPrivacyEnd->Show(privacy.has_value());

  form.m_buttonAbout->SetLabel(BrandedTranslation("About the Caddiwex", product));
}

void RelabelDetailsPage(Ui::MainWindow& form, wxButton* optionsButton,
                        const product_info& product) {
  form.m_textDetailsIntro->SetLabel(BrandedTranslation(
      "This tool allows you to generate and submit a file with information that helps the Vorel "
      "Support team to troubleshoot your issue.",
      product));
  form.m_labelEmail->SetLabel(T("Your e-mail (required):"));
  form.m_labelTicket->SetLabel(T("Ticket number:"));
  if (wxWindow* box = form.m_editDescription->GetParent(); box != nullptr) {
    box->SetLabel(T("Details of your issue (optional)"));
  }
  form.m_labelAttachments->SetLabel(T("Additional attachments:"));
  form.m_buttonAddFiles->SetLabel(T("Add &files"));
  form.m_buttonAddScreenshots->SetLabel(T("Add &screenshots"));
  SetLinkLabel(form.m_linkLastFile, T("Last file"));
  form.m_textNewFileQuestion->SetLabel(T("Do you want to make a new support file now?"));
  if (optionsButton != nullptr) optionsButton->SetLabel(T("Options..."));
}

void RelabelResultPage(Ui::MainWindow& form, const product_info& product) {
  form.m_textResultThanks->SetLabel(BrandedTranslation(
      "Thank you for using the Vorel Caddiwex. Please provide us with 'File ID' so we can "
      "continue troubleshooting the issue.",
      product));
  form.m_textFolderLead->SetLabel(T("A copy of the support file is stored in this folder:"));
  form.m_buttonCopyFileName->SetToolTip(T("Copy file name to clipboard"));
  form.m_buttonCopyFileId->SetToolTip(T("Copy file ID to clipboard"));
  form.m_labelFileId->SetLabel(T("File ID:"));
  SetLinkLabel(form.m_linkWhatNext, T("What next?"));
  SetLinkAddress(*form.m_linkWhatNext, WhatNextUrl(product.brand, UiLanguageId()));
  form.m_buttonSendFile->SetLabel(T("Send file"));
}

}  // namespace vrl
