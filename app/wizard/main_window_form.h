// The wizard's form: a wxWizard with four pages (introduction and consent,
// details, progress, result; each a ScrolledPage, which scrolls where the
// screen is too small for it), every control of them, their sizers, the page
// chain and the wiring of seventeen events to virtual handlers that only let
// the event go on. It holds no behaviour: vrl::MainWindow derives from it,
// overrides the handlers, assigns the bitmaps and relabels the controls.
// Every text set here is an untranslated English literal.
//
// The controls are children of the pages (and so of the wizard), which own
// and destroy them; the members are non-owning pointers. Main thread only.
#pragma once

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include <vector>

namespace Ui {

// The data categories behind the info glyph of the consent sentence, in
// English: the tool tip the form sets, and the one of every language whose
// catalog has no list of its own.
extern const wxString kCategoryList;
// The info glyph that carries them: "ℹ" (U+2139).
inline constexpr wchar_t kInfoGlyph = 0x2139;

// The wizard's minimum size at 96 DPI.
inline constexpr int kMinimumWidth = 600;
inline constexpr int kMinimumHeight = 500;

// The four pages in run order; the pages are children of the wizard.
using WizardPages = std::vector<wxWizardPageSimple*>;

class MainWindow : public wxWizard {
 public:
  MainWindow(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
             const wxBitmap& bitmap = wxNullBitmap, const wxPoint& pos = wxDefaultPosition,
             long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  ~MainWindow() override;

  // Page 1: introduction and consent.
  wxStaticBitmap* m_bitmapWelcome;
  wxStaticText* m_textWelcome;
  wxStaticText* m_textConsent;
  wxStaticText* m_textCategories;
  wxStaticText* m_textCategoriesInfo;
  wxStaticText* m_textCategoriesEnd;
  wxStaticText* m_textRetention;
  wxStaticText* m_textPrivacyLead;
  wxHyperlinkCtrl* m_linkPrivacy;
  wxStaticText* m_textPrivacyEnd;
  wxComboBox* m_comboLanguage;
  wxButton* m_buttonAbout;
  // Page 2: details.
  wxStaticBitmap* m_bitmapDetails;
  wxStaticText* m_textDetailsIntro;
  wxStaticText* m_labelEmail;
  wxTextCtrl* m_editEmail;
  wxButton* m_buttonAtSign;
  wxStaticText* m_labelTicket;
  wxTextCtrl* m_editTicket;
  wxTextCtrl* m_editDescription;
  wxStaticText* m_labelAttachments;
  wxButton* m_buttonAddFiles;
  wxButton* m_buttonAddScreenshots;
  wxHyperlinkCtrl* m_linkLastFile;
  wxStaticText* m_textLastFile;
  wxStaticText* m_textNewFileQuestion;
  // Page 3: progress.
  wxStaticBitmap* m_bitmapProgress;
  wxStaticText* m_textProgress;
  wxGauge* m_gaugeProgress;
  // Page 4: result.
  wxStaticBitmap* m_bitmapResult;
  wxPanel* m_panelResultSpacer;
  wxStaticText* m_textResultThanks;
  wxPanel* m_panelResult;
  wxStaticText* m_textResult;
  wxStaticText* m_textFolderLead;
  wxHyperlinkCtrl* m_linkFolder;
  wxBitmapButton* m_buttonCopyFileName;
  wxStaticText* m_textSendHow;  // how to send a package that was not sent; hidden
  wxStaticText* m_labelFileId;
  wxTextCtrl* m_editFileId;
  wxBitmapButton* m_buttonCopyFileId;
  wxButton* m_buttonSendFile;
  wxHyperlinkCtrl* m_linkWhatNext;

  WizardPages m_pages;

 protected:
  virtual void OnInitDialog(wxInitDialogEvent& event) { event.Skip(); }
  virtual void OnWizardCancel(wxWizardEvent& event) { event.Skip(); }
  virtual void OnWizardPageChanged(wxWizardEvent& event) { event.Skip(); }
  virtual void OnWizardPageShown(wxWizardEvent& event) { event.Skip(); }
  virtual void OnLanguageSelected(wxCommandEvent& event) { event.Skip(); }
  virtual void OnAboutClicked(wxCommandEvent& event) { event.Skip(); }
  virtual void OnInsertAtSignClicked(wxCommandEvent& event) { event.Skip(); }
  virtual void OnAddFilesClicked(wxCommandEvent& event) { event.Skip(); }
  virtual void OnAddScreenshotsClicked(wxCommandEvent& event) { event.Skip(); }
  virtual void OnOpenLink(wxHyperlinkEvent& event) { event.Skip(); }
  virtual void OnOpenLinkFolder(wxHyperlinkEvent& event) { event.Skip(); }
  virtual void OnCopyFileNameClicked(wxCommandEvent& event) { event.Skip(); }
  virtual void OnFileIdClicked(wxMouseEvent& event) { event.Skip(); }
  virtual void OnCopyFileIdClicked(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSendFileClicked(wxCommandEvent& event) { event.Skip(); }
  virtual void OnOpenWhatNextLink(wxHyperlinkEvent& event) { event.Skip(); }
  virtual void OnOpenPrivacyLink(wxHyperlinkEvent& event) { event.Skip(); }

 private:
  void Wire(bool connect);
};

}  // namespace Ui
