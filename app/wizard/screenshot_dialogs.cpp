#include "app/wizard/screenshot_dialogs.h"

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/valtext.h>

#include "app/support_job.h"
#include "app/wizard/attachments_list.h"
#include "app/wizard/dpi_size.h"
#include "app/wizard/gtk_labels.h"

namespace vrl {

ScreenshotListCtrl::ScreenshotListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                       const wxSize& size, long style, const wxValidator& validator,
                                       const wxString& name)
    : wxListCtrl(parent, id, pos, size, style, validator, name) {
  StretchLastColumn(*this);
}

wxString ScreenshotListCtrl::OnGetItemText(long item, long column) const {
  if (column != 0 || m_screenshots == nullptr || item < 0 ||
      static_cast<size_t>(item) >= m_screenshots->size()) {
    return wxString();
  }
  return (*m_screenshots)[static_cast<size_t>(item)].name;
}

}  // namespace vrl

namespace Ui {

ScreenshotDialog::ScreenshotDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                   const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog") {
  SetSizeHints(wxSize(400, 300), wxDefaultSize);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  m_bitmapPreview = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition,
                                       wxDefaultSize, 0, "staticBitmap");
  sizer->Add(m_bitmapPreview, 100, wxALL | wxEXPAND, 5);

  auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
  m_labelName = new wxStaticText(this, wxID_ANY, "Name");
  m_labelName->Wrap(-1);
  nameRow->Add(m_labelName, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  m_editName = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "text");
  nameRow->Add(m_editName, 1, wxALL | wxEXPAND, 5);
  sizer->Add(nameRow, 1, wxEXPAND, 5);

  m_sdbSizer = new wxStdDialogButtonSizer();
  m_sdbSizerOK = new wxButton(this, wxID_OK);
  m_sdbSizer->AddButton(m_sdbSizerOK);
  m_sdbSizerCancel = new wxButton(this, wxID_CANCEL);
  m_sdbSizer->AddButton(m_sdbSizerCancel);
  m_sdbSizer->Realize();
  sizer->Add(m_sdbSizer, 1, wxEXPAND, 5);
  sizer->Add(0, 5, 1, wxEXPAND, 5);

  SetSizer(sizer);
  Layout();
  Centre(wxBOTH);
  Connect(wxEVT_SHOW, wxShowEventHandler(ScreenshotDialog::OnShow));
  Connect(wxEVT_SIZE, wxSizeEventHandler(ScreenshotDialog::OnSize));
}

ScreenshotDialog::~ScreenshotDialog() {
  Disconnect(wxEVT_SHOW, wxShowEventHandler(ScreenshotDialog::OnShow));
  Disconnect(wxEVT_SIZE, wxSizeEventHandler(ScreenshotDialog::OnSize));
}

}  // namespace Ui

namespace vrl {

// ---- The name dialog ---------------------------------------------------------------

namespace {

// The toolkit's check of a required name, whose message is in the wizard's
// language: the toolkit's own texts come from catalogs of its own, which
// are not installed with the program. A name of blanks and control
// characters (a pasted line break) is no name either.
class RequiredNameValidator final : public wxTextValidator {
 public:
  RequiredNameValidator() : wxTextValidator(wxFILTER_EMPTY) {}
  wxObject* Clone() const override { return new RequiredNameValidator(*this); }

  bool Validate(wxWindow* parent) override {
    auto* text = dynamic_cast<wxTextCtrl*>(GetWindow());
    if (text == nullptr || !text->IsEnabled() ||
        !ScreenshotName(text->GetValue().ToStdWstring()).empty())
      return true;
    wxMessageDialog message(parent, wxGetTranslation("Required information entry is empty."),
                            wxGetTranslation("Validation conflict"), wxOK | wxICON_EXCLAMATION);
    message.SetOKLabel(wxGetTranslation("OK"));
    message.ShowModal();
    text->SetFocus();
    return false;
  }
};

}  // namespace

ScreenshotDialog::ScreenshotDialog(wxWindow* parent, const wxBitmap& capture)
    : Ui::ScreenshotDialog(parent, wxID_ANY, "Screenshot", wxDefaultPosition, wxSize(400, 300),
                           wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_aspectRatio(static_cast<double>(capture.GetWidth()) / capture.GetHeight()),
      m_image(capture.ConvertToImage()) {
  ApplyTexts();
  m_editName->SetValidator(RequiredNameValidator());
  // Enter in the name field presses OK.
  m_sdbSizerOK->SetDefault();
  m_sdbSizerOK->SetFocus();
  m_editName->SetFocus();
}

wxString ScreenshotDialog::NameEntered() const {
  return wxString(ScreenshotName(m_editName->GetValue().ToStdWstring()));
}

void ScreenshotDialog::ApplyTexts() {
  SetTitle(wxGetTranslation("Screenshot"));
  m_labelName->SetLabel(wxGetTranslation("Name"));
  SetButtonLabel(m_sdbSizerOK, wxGetTranslation("OK"));
  SetButtonLabel(m_sdbSizerCancel, wxGetTranslation("Cancel"));
  m_sdbSizer->Layout();
}

int ScreenshotDialog::ExtraHeight() const {
  // What the rows below the preview need, and the preview's own border:
  // measured from the sizer, since GTK sizes the dialog (and sends size
  // events) before it is shown, while the preview still has no picture.
  int extra = 0;
  for (const wxSizerItem* item : GetSizer()->GetChildren()) {
    if (item->GetWindow() == m_bitmapPreview) {
      extra += item->GetMinSizeWithBorder().y - item->GetMinSize().y;
    } else if (item->IsShown()) {
      extra += item->GetMinSizeWithBorder().y;
    }
  }
  return extra;
}

void ScreenshotDialog::OnShow(wxShowEvent& event) {
  if (!event.IsShown()) return;
  m_extraHeight = ExtraHeight();
  SetDpiScaledSize(this, 400, 300);
  // Placed again now that its parent is back on the screen: the capture
  // had taken our windows off it, and under a window manager the dialog
  // was placed against a parent not yet shown, at the screen's corner.
  CentreOnParent(wxBOTH);
}

void ScreenshotDialog::OnSize(wxSizeEvent& event) {
  event.Skip();
  if (m_extraHeight == 0) m_extraHeight = ExtraHeight();
  const wxSize client = GetClientSize();
  const int availableHeight = client.y - m_extraHeight;
  const int availableWidth = client.x - 25;
  // A dialog squeezed below its own controls leaves no room: scaling to
  // nothing is refused by the toolkit, so the old preview stays.
  if (availableHeight <= 0 || availableWidth <= 0 || !m_image.IsOk()) return;
  wxSize preview(availableWidth, static_cast<int>(availableWidth / m_aspectRatio));
  if (preview.y >= availableHeight) {
    preview = wxSize(static_cast<int>(availableHeight * m_aspectRatio), availableHeight);
  }
  if (preview.x <= 0 || preview.y <= 0) return;
  m_bitmapPreview->SetBitmap(wxBitmap(m_image.Scale(preview.x, preview.y, wxIMAGE_QUALITY_NORMAL)));
}

// ---- The list dialog ---------------------------------------------------------------

ScreenshotsDialog::ScreenshotsDialog(ScreenshotList* screenshots, wxWindow* parent)
    : ListWithButtonsDialog(parent, {"Screenshots", "&Take", "Name"}, 500, 200,
                            ListOf<ScreenshotListCtrl>([screenshots](ScreenshotListCtrl& list) {
                              list.SetScreenshots(screenshots);
                            })),
      m_screenshots(screenshots),
      m_capture(MakeScreenCapture()) {
  ShowRows(static_cast<long>(m_screenshots->size()));
}

void ScreenshotsDialog::OnAction() {
  // The portal may answer after this handler returned; the capture object
  // dies with the dialog and then never calls back.
  m_capture->Capture({wxTheApp->GetTopWindow(), this},
                     [this](const wxBitmap& capture) { NameAndAdd(capture); });
}

void ScreenshotsDialog::NameAndAdd(const wxBitmap& capture) {
  if (!capture.IsOk() || capture.GetWidth() <= 0 || capture.GetHeight() <= 0) return;
  ScreenshotDialog dialog(this, capture);
  if (dialog.ShowModal() != wxID_OK) return;
  m_screenshots->push_back(Screenshot{dialog.NameEntered(), capture});
  RowAppended(static_cast<long>(m_screenshots->size()));
}

void ScreenshotsDialog::EraseRow(long item) { m_screenshots->erase(m_screenshots->begin() + item); }

}  // namespace vrl
