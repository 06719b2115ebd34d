/*
 * Builds a four-page wizard window: an introduction with consent text, a details form, a progress
 * gauge, and a result page. Each page is a vrl::ScrolledPage appended to m_pages and laid out with
 * nested sizers through a few local helpers, all ending in FinishPage. Once all four pages exist,
 * the constructor chains them prev/next in vector order and connects every handler with
 * Wire(true). The destructor runs Wire(false) over the same table. Hyperlinks start at a
 * placeholder address, and NewHeaderRow hands each page's logo bitmap back through an
 * out-parameter.
 */
#include "app/wizard/main_window_form.h"

#include <wx/font.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/wrapsizer.h>

#include <algorithm>

#include "app/wizard/form_wiring.h"
#include "app/wizard/scrolled_page.h"

namespace Ui {
namespace {

// The links' addresses until the window sets the real ones (or hides them).
const wxString kPlaceholderUrl = "about:blank";

}  // namespace

// Newline-separated list shown only as the tooltip of the info glyph on page 1; it sits outside
// the anonymous namespace, so it has external linkage.
const wxString kCategoryList =
    "- Network information (adapters, topology, ping, traceroute, netstat)\n"
    "- System information provided by Microsoft MsInfo (hardware description, drivers, "
    "processes, services)\n"
    "- Hosts file\n"
    "- Windows Update logs\n"
    "- Vorel products registry, ini and log files\n"
    "- Registered autorun applications\n"
    "- Running processes, services, drivers\n"
    "- Scheduled tasks\n"
    "- Browser toolbars\n"
    "- Installed devices (such as Windows device manager)\n"
    "- Security center status\n"
    "- Windows logs (such as Windows event viewer)\n"
    "- Minidumps\n"
    "- Content of registry keys containing executed programs\n"
    "- Entries in the Startup folder\n"
    "- Hashes of the files mentioned in the registry keys, scheduled tasks and Startup folder\n"
    "- List of installed programs";

namespace {

// The form's point sizes in the desktop's default face.
wxFont FormFont(int points) {
  // The false argument means no underline; an empty face name lets wxWidgets choose the family's
  // default face.
  return wxFont(points, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false,
                wxEmptyString);
}

// Wrap(-1) turns off wrapping, so each label stays on one line and wrap sizers move whole labels
// instead; a size of 0 leaves the control's existing font alone.
wxStaticText* NewText(wxWindow* parent, const wxString& text, int points = 0) {
  auto* control = new wxStaticText(parent, wxID_ANY, text);
  control->Wrap(-1);
  if (points != 0) control->SetFont(FormFont(points));
  return control;
}

// A size of 0 keeps the control's existing font, as in NewText.
wxHyperlinkCtrl* NewLink(wxWindow* parent, const wxString& label, int points = 0) {
  auto* link = new wxHyperlinkCtrl(parent, wxID_ANY, label, kPlaceholderUrl);
  if (points != 0) link->SetFont(FormFont(points));
  return link;
}

// The row at the top of each page: the logo, then the page's own text.
wxBoxSizer* NewHeaderRow(wxWindow* page, wxStaticBitmap*& bitmap) {
  // The 60-pixel minimum keeps the header the same height while the bitmap is still wxNullBitmap
  // and has no size of its own.
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->SetMinSize(wxSize(-1, 60));
  // Written through the reference, so the caller's member (m_bitmapWelcome and so on) holds the
  // logo control.
  bitmap = new wxStaticBitmap(page, wxID_ANY, wxNullBitmap);
  row->Add(bitmap, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  return row;
}

// The sizer passes to the window; Layout places the children and Fit then shrinks or grows the
// window to the sizer's minimum size. Page 4 also uses this for m_panelResult.
void FinishPage(wxWindow* page, wxSizer* sizer) {
  page->SetSizer(sizer);
  page->Layout();
  sizer->Fit(page);
}

}  // namespace

MainWindow::MainWindow(wxWindow* parent, wxWindowID id, const wxString& title,
                       const wxBitmap& bitmap, const wxPoint& pos, long style) {
  // Two-step creation; the window must exist before size hints and child pages can attach to it.
  Create(parent, id, title, bitmap, pos, style);
  SetSizeHints(wxSize(kMinimumWidth, kMinimumHeight), wxDefaultSize);

  // Page 1: introduction and consent.
  auto* page = new vrl::ScrolledPage(this);
  // Push order is the page order; the loop after Centre links pages by their index in m_pages.
  m_pages.push_back(page);
  auto* pageSizer = new wxBoxSizer(wxVERTICAL);
  wxBoxSizer* header = NewHeaderRow(page, m_bitmapWelcome);
  m_textWelcome = NewText(page, "This tool helps solve common Vorel issues.", 10);
  header->Add(m_textWelcome, 0, wxALL | wxEXPAND, 5);
  pageSizer->Add(header, 1, wxEXPAND, 5);
  // A fixed 50-pixel minimum gap that also takes one share of any spare height.
  pageSizer->Add(0, 50, 1, wxEXPAND, 5);
  // The wrap sizer lets the consent sentences flow onto more lines as the window narrows. The
  // pieces are separate controls so the info glyph can sit inline with its own font and tooltip.
  auto* consentRow = new wxWrapSizer(wxHORIZONTAL, wxWRAPSIZER_DEFAULT_FLAGS);
  m_textConsent = NewText(
      page, "Please note we will collect and analyze the data necessary to solve the issue.");
  consentRow->Add(m_textConsent, 0, wxRIGHT, 5);
  m_textCategories = NewText(page, "See particular categories of data");
  consentRow->Add(m_textCategories, 0, 0, 5);
  // DejaVu, which every Debian desktop has, draws this glyph; no face of
  // theirs has the circled letter U+24D8.
  m_textCategoriesInfo = NewText(page, wxString(wchar_t{kInfoGlyph}), 8);
  // Only the glyph carries the category list, so hovering the surrounding words shows nothing.
  m_textCategoriesInfo->SetToolTip(kCategoryList);
  consentRow->Add(m_textCategoriesInfo, 0, 0, 5);
  // The full stop is its own control so it follows the glyph directly, with no border between
  // them.
  m_textCategoriesEnd = NewText(page, ".");
  consentRow->Add(m_textCategoriesEnd, 0, wxRIGHT, 5);
  m_textRetention =
      NewText(page, "We will keep the data only for the time necessary to solve the issue.");
  consentRow->Add(m_textRetention, 0, wxRIGHT, 5);
  pageSizer->Add(consentRow, 1, wxEXPAND, 5);
  pageSizer->Add(0, 50, 1, wxEXPAND, 5);
  auto* policyRow = new wxWrapSizer(wxHORIZONTAL, wxWRAPSIZER_DEFAULT_FLAGS);
  m_textPrivacyLead = NewText(page, "See below the link to our");
  policyRow->Add(m_textPrivacyLead, 0, 0, 5);
  m_linkPrivacy = NewLink(page, "Privacy Policy");
  policyRow->Add(m_linkPrivacy, 0, wxLEFT | wxRIGHT, 5);
  m_textPrivacyEnd = NewText(page, "to learn more.");
  policyRow->Add(m_textPrivacyEnd, 0, wxRIGHT, 5);
  pageSizer->Add(policyRow, 1, wxEXPAND, 5);
  // Proportion 100 against six others at 1 gives this spacer almost all spare height. For example,
  // with 212 spare pixels it gets 200 and each other item gets 2, which pushes the bottom row
  // down.
  pageSizer->Add(0, 0, 100, wxEXPAND, 5);
  auto* bottomRow = new wxBoxSizer(wxHORIZONTAL);
  // Read-only, so the user can pick only from its list and cannot type a value.
  m_comboLanguage = new wxComboBox(page, wxID_ANY, "Combo!", wxDefaultPosition, wxDefaultSize, 0,
                                   nullptr, wxCB_READONLY);
  m_comboLanguage->SetFont(FormFont(10));
  bottomRow->Add(m_comboLanguage, 0, wxALL, 5);
  // A stretch spacer that pushes the About button to the right edge.
  bottomRow->Add(0, 0, 1, wxEXPAND, 5);
  m_buttonAbout =
      new wxButton(page, wxID_ANY, "About the Caddiwex", wxDefaultPosition, wxDefaultSize, 0);
  bottomRow->Add(m_buttonAbout, 0, wxALL, 5);
  pageSizer->Add(bottomRow, 1, wxEXPAND, 5);
  FinishPage(page, pageSizer);

  // Page 2: details.
  page = new vrl::ScrolledPage(this);
  m_pages.push_back(page);
  page->SetFont(FormFont(10));
  pageSizer = new wxBoxSizer(wxVERTICAL);
  header = NewHeaderRow(page, m_bitmapDetails);
  m_textDetailsIntro = NewText(page,
                               "This tool allows you to generate and submit a file with "
                               "information that helps the Vorel Support team to troubleshoot "
                               "your issue.",
                               10);
  header->Add(m_textDetailsIntro, 0, wxALL | wxEXPAND, 5);
  pageSizer->Add(header, 1, wxEXPAND, 5);
  // Zero rows means rows are added as needed; two columns pair each label with its field.
  auto* emailGrid = new wxFlexGridSizer(0, 2, 0, 0);
  // Column 1 takes all spare width, so the e-mail and ticket fields widen with the window while
  // the labels keep their size.
  emailGrid->AddGrowableCol(1);
  emailGrid->SetFlexibleDirection(wxHORIZONTAL);
  emailGrid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
  m_labelEmail = NewText(page, "Your e-mail (required):", 10);
  emailGrid->Add(m_labelEmail, 0, wxALL, 5);
  auto* emailCell = new wxBoxSizer(wxHORIZONTAL);
  m_editEmail = new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
  // 320 characters is the longest text the field accepts.
  m_editEmail->SetMaxLength(320);
  m_editEmail->SetFont(FormFont(10));
  emailCell->Add(m_editEmail, 1, wxALL | wxEXPAND, 5);
  // Exact fit: GTK's usual padding leaves no room for the "@" in 30 pixels,
  // and GTK hides a label it cannot fit whole.
  m_buttonAtSign =
      new wxButton(page, wxID_ANY, "@", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
  // The width is the larger of 30 and the button's best width. For example, a best width of 22
  // gives 30, and 34 gives 34.
  const int atSignWidth = std::max(30, m_buttonAtSign->GetBestSize().x);
  // Equal minimum and maximum widths pin the button, so the e-mail field alone absorbs the cell's
  // extra width.
  m_buttonAtSign->SetMinSize(wxSize(atSignWidth, -1));
  m_buttonAtSign->SetMaxSize(wxSize(atSignWidth, -1));
  emailCell->Add(m_buttonAtSign, 0, wxALL, 5);
  emailGrid->Add(emailCell, 1, wxEXPAND, 5);
  m_labelTicket = NewText(page, "Ticket number:", 10);
  emailGrid->Add(m_labelTicket, 0, wxALL, 5);
  m_editTicket = new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
  m_editTicket->SetFont(FormFont(10));
  emailGrid->Add(m_editTicket, 0, wxALL | wxEXPAND, 5);
  pageSizer->Add(emailGrid, 1, wxEXPAND, 5);
  auto* detailsBox = new wxStaticBoxSizer(
      new wxStaticBox(page, wxID_ANY, "Details of your issue (optional)"), wxVERTICAL);
  // The multiline field is parented to the static box, as wxStaticBoxSizer contents should be.
  m_editDescription = new wxTextCtrl(detailsBox->GetStaticBox(), wxID_ANY, wxEmptyString,
                                     wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
  m_editDescription->SetFont(FormFont(10));
  detailsBox->Add(m_editDescription, 1, wxALL | wxEXPAND, 5);
  // Proportion 100 gives the description box nearly all spare height on this page.
  pageSizer->Add(detailsBox, 100, wxEXPAND, 5);
  auto* attachmentsGrid = new wxFlexGridSizer(0, 2, 0, 0);
  attachmentsGrid->SetFlexibleDirection(wxBOTH);
  attachmentsGrid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
  m_labelAttachments = NewText(page, "Additional attachments:");
  attachmentsGrid->Add(m_labelAttachments, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  auto* buttonsCell = new wxBoxSizer(wxHORIZONTAL);
  m_buttonAddFiles =
      new wxButton(page, wxID_ANY, "Add &files", wxDefaultPosition, wxDefaultSize, 0);
  buttonsCell->Add(m_buttonAddFiles, 0, wxALL, 5);
  m_buttonAddScreenshots =
      new wxButton(page, wxID_ANY, "Add &screenshots", wxDefaultPosition, wxDefaultSize, 0);
  buttonsCell->Add(m_buttonAddScreenshots, 0, wxALL, 5);
  attachmentsGrid->Add(buttonsCell, 1, wxEXPAND, 5);
  pageSizer->Add(attachmentsGrid, 1, wxEXPAND, 5);
  auto* lastFileRow = new wxBoxSizer(wxHORIZONTAL);
  m_linkLastFile = NewLink(page, "Last file", 10);
  lastFileRow->Add(m_linkLastFile, 0, wxALL, 5);
  m_textLastFile = NewText(page, "MyLabel", 10);
  lastFileRow->Add(m_textLastFile, 0, wxRIGHT | wxTOP | wxBOTTOM, 5);
  pageSizer->Add(lastFileRow, 1, wxEXPAND, 5);
  m_textNewFileQuestion = NewText(page, "Do you want to make a new support file now?", 10);
  // Proportion 0 with only a left border keeps the question at its natural height, flush with the
  // other rows' 5-pixel inset.
  pageSizer->Add(m_textNewFileQuestion, 0, wxLEFT, 5);
  FinishPage(page, pageSizer);

  // Page 3: progress.
  page = new vrl::ScrolledPage(this);
  m_pages.push_back(page);
  pageSizer = new wxBoxSizer(wxVERTICAL);
  header = NewHeaderRow(page, m_bitmapProgress);
  m_textProgress = NewText(page, "Generating support file, please wait.", 10);
  header->Add(m_textProgress, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  pageSizer->Add(header, 1, wxEXPAND, 5);
  pageSizer->Add(0, 0, 1, wxEXPAND, 5);
  // The range is 0 to 100, and the gauge starts empty.
  m_gaugeProgress =
      new wxGauge(page, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
  m_gaugeProgress->SetValue(0);
  pageSizer->Add(m_gaugeProgress, 0, wxALL | wxEXPAND, 5);
  pageSizer->Add(0, 0, 1, wxEXPAND, 5);
  FinishPage(page, pageSizer);

  // Page 4: result.
  page = new vrl::ScrolledPage(this);
  m_pages.push_back(page);
  pageSizer = new wxBoxSizer(wxVERTICAL);
  header = NewHeaderRow(page, m_bitmapResult);
  auto* headerText = new wxBoxSizer(wxVERTICAL);
  // A hidden 25-pixel spacer panel: sizers skip hidden windows, so showing it moves the thanks
  // text down by exactly 25 pixels.
  m_panelResultSpacer =
      new wxPanel(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  m_panelResultSpacer->Hide();
  m_panelResultSpacer->SetMinSize(wxSize(-1, 25));
  m_panelResultSpacer->SetMaxSize(wxSize(-1, 25));
  headerText->Add(m_panelResultSpacer, 1, wxEXPAND, 5);
  auto* thanksRow = new wxBoxSizer(wxHORIZONTAL);
  m_textResultThanks = NewText(page,
                               "Thank you for using the Vorel Caddiwex. Please provide us with "
                               "'File ID' so we can continue troubleshooting the issue.",
                               10);
  thanksRow->Add(m_textResultThanks, 0, wxALL | wxEXPAND, 5);
  headerText->Add(thanksRow, 1, wxEXPAND, 5);
  header->Add(headerText, 1, wxEXPAND, 5);
  // As high as the logo or the text needs: a row that took a share of the
  // page's spare height would centre the logo below a short text.
  pageSizer->Add(header, 0, wxEXPAND, 5);
  // A panel of its own holds the result controls, laid out by its own sizer before it is added to
  // the page's sizer.
  m_panelResult = new wxPanel(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  auto* resultSizer = new wxBoxSizer(wxVERTICAL);
  m_textResult = NewText(m_panelResult, "MyLabel", 10);
  resultSizer->Add(m_textResult, 0, wxALL, 5);
  m_textFolderLead =
      NewText(m_panelResult, "A copy of the support file is stored in this folder:", 10);
  resultSizer->Add(m_textFolderLead, 0, wxALL, 5);
  auto* folderRow = new wxBoxSizer(wxHORIZONTAL);
  m_linkFolder = NewLink(m_panelResult, "wxFB Website", 10);
  folderRow->Add(m_linkFolder, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  m_buttonCopyFileName = new wxBitmapButton(m_panelResult, wxID_ANY, wxNullBitmap,
                                            wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW);
  m_buttonCopyFileName->SetToolTip("Copy file name to clipboard");
  folderRow->Add(m_buttonCopyFileName, 0, wxALL, 5);
  resultSizer->Add(folderRow, 1, wxEXPAND, 5);
  // Empty and hidden, so it takes no room until it is given text and shown.
  m_textSendHow = NewText(m_panelResult, wxEmptyString, 10);
  m_textSendHow->Hide();
  resultSizer->Add(m_textSendHow, 0, wxALL, 5);
  // Four columns put the label, the read-only ID, the copy button and the send button on one row.
  auto* fileIdGrid = new wxFlexGridSizer(0, 4, 0, 0);
  fileIdGrid->SetFlexibleDirection(wxBOTH);
  fileIdGrid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
  m_labelFileId = NewText(m_panelResult, "File ID:", 10);
  fileIdGrid->Add(m_labelFileId, 0, wxALL, 5);
  m_editFileId = new wxTextCtrl(m_panelResult, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                wxDefaultSize, wxTE_READONLY);
  fileIdGrid->Add(m_editFileId, 0, wxALL, 5);
  m_buttonCopyFileId = new wxBitmapButton(m_panelResult, wxID_ANY, wxNullBitmap, wxDefaultPosition,
                                          wxDefaultSize, wxBU_AUTODRAW);
  m_buttonCopyFileId->SetToolTip("Copy file ID to clipboard");
  fileIdGrid->Add(m_buttonCopyFileId, 0, wxALL, 5);
  m_buttonSendFile =
      new wxButton(m_panelResult, wxID_ANY, "Send file", wxDefaultPosition, wxDefaultSize, 0);
  fileIdGrid->Add(m_buttonSendFile, 0, wxALL, 5);
  resultSizer->Add(fileIdGrid, 1, wxEXPAND, 5);
  FinishPage(m_panelResult, resultSizer);
  pageSizer->Add(m_panelResult, 1, wxEXPAND, 5);
  // Two shares against the panel's one split spare height 1:2. For example, 90 spare pixels give
  // 30 to the panel and 60 here, so "What next?" moves toward the bottom.
  pageSizer->Add(0, 0, 2, wxEXPAND, 5);
  m_linkWhatNext = NewLink(page, "What next?", 10);
  pageSizer->Add(m_linkWhatNext, 0, wxALL, 5);
  FinishPage(page, pageSizer);

  // Called after every page is laid out, so centring uses the final size.
  Centre(wxBOTH);
  // With four pages this runs three times. The first page gets no previous page and the last gets
  // no next, so the wizard ends there.
  for (std::size_t i = 1; i < m_pages.size(); ++i) {
    m_pages[i]->SetPrev(m_pages[i - 1]);
    m_pages[i - 1]->SetNext(m_pages[i]);
  }
  // Runs last because the handlers are attached to member controls that must all exist by now.
  Wire(true);
}

// Uses the same table as the constructor, with the direction reversed.
MainWindow::~MainWindow() { Wire(false); }

// Connects (or disconnects, in the same order) the form's seventeen events.
void MainWindow::Wire(bool connect) {
  // link is built once with the direction; each call gives the source object, the event type and
  // the handler.
  const vrl::FormWiring link(this, connect);
  link(this, wxEVT_INIT_DIALOG, wxInitDialogEventHandler(MainWindow::OnInitDialog));
  link(this, wxEVT_WIZARD_CANCEL, wxWizardEventHandler(MainWindow::OnWizardCancel));
  link(this, wxEVT_WIZARD_PAGE_CHANGED, wxWizardEventHandler(MainWindow::OnWizardPageChanged));
  link(this, wxEVT_WIZARD_PAGE_SHOWN, wxWizardEventHandler(MainWindow::OnWizardPageShown));
  link(m_comboLanguage, wxEVT_COMBOBOX, wxCommandEventHandler(MainWindow::OnLanguageSelected));
  link(m_buttonAbout, wxEVT_BUTTON, wxCommandEventHandler(MainWindow::OnAboutClicked));
  link(m_buttonAtSign, wxEVT_BUTTON, wxCommandEventHandler(MainWindow::OnInsertAtSignClicked));
  link(m_buttonAddFiles, wxEVT_BUTTON, wxCommandEventHandler(MainWindow::OnAddFilesClicked));
  link(m_buttonAddScreenshots, wxEVT_BUTTON,
       wxCommandEventHandler(MainWindow::OnAddScreenshotsClicked));
  link(m_linkLastFile, wxEVT_HYPERLINK, wxHyperlinkEventHandler(MainWindow::OnOpenLink));
  link(m_linkFolder, wxEVT_HYPERLINK, wxHyperlinkEventHandler(MainWindow::OnOpenLinkFolder));
  link(m_buttonCopyFileName, wxEVT_BUTTON,
       wxCommandEventHandler(MainWindow::OnCopyFileNameClicked));
  // A raw left-button release on the ID field, not a command event. Mouse events do not travel up
  // to the parent, so the field itself is the source.
  link(m_editFileId, wxEVT_LEFT_UP, wxMouseEventHandler(MainWindow::OnFileIdClicked));
  link(m_buttonCopyFileId, wxEVT_BUTTON, wxCommandEventHandler(MainWindow::OnCopyFileIdClicked));
  link(m_buttonSendFile, wxEVT_BUTTON, wxCommandEventHandler(MainWindow::OnSendFileClicked));
  link(m_linkWhatNext, wxEVT_HYPERLINK, wxHyperlinkEventHandler(MainWindow::OnOpenWhatNextLink));
  link(m_linkPrivacy, wxEVT_HYPERLINK, wxHyperlinkEventHandler(MainWindow::OnOpenPrivacyLink));
}

}  // namespace Ui
