// The screenshot dialogs of the details page's "Add screenshots" button.
//
// The screenshots dialog lists the main window's screenshots by name.
// "Take" captures the whole screen with the program's own windows kept out
// of the picture (screen_capture.h), then asks for a name in the screenshot
// dialog, which previews the capture at the screen's proportions; OK with a
// name appends it, Cancel, Escape or the close box discard it, and an empty
// name is refused by the toolkit's validation, its message in the wizard's
// language, as is a name of blanks or line breaks alone; control characters
// of a pasted name become blanks. The name dialog opens centred on the
// screenshots dialog, over the wizard. "Remove" deletes the selected
// screenshot. Every change goes straight into the main window's list; names
// need not be unique.
//
// Ui::ScreenshotDialog is the name dialog's form; the list dialog is a
// list-with-buttons dialog (list_dialog.h). Main thread only; the dialogs
// and the list point to the main window's list, which must outlive them.
#pragma once

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/vector.h>

#include <memory>

#include "app/wizard/list_dialog.h"
#include "app/wizard/screen_capture.h"

namespace vrl {

// One screenshot: the name the user gave (also its file name in the
// package) and the captured screen.
struct Screenshot {
  wxString name;
  wxBitmap bitmap;
};
using ScreenshotList = wxVector<Screenshot>;

class ScreenshotListCtrl : public wxListCtrl {
 public:
  ScreenshotListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                     long style, const wxValidator& validator, const wxString& name);

  // Not owned; null shows nothing.
  void SetScreenshots(ScreenshotList* screenshots) { m_screenshots = screenshots; }

 protected:
  // Column 0: the screenshot's name; other columns empty.
  wxString OnGetItemText(long item, long column) const override;

 private:
  ScreenshotList* m_screenshots = nullptr;
};

}  // namespace vrl

namespace Ui {

class ScreenshotDialog : public wxDialog {
 public:
  ScreenshotDialog(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "Screenshot",
                   const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
                   long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  ~ScreenshotDialog() override;

 protected:
  virtual void OnShow(wxShowEvent& event) { event.Skip(); }
  virtual void OnSize(wxSizeEvent& event) { event.Skip(); }

  wxStaticBitmap* m_bitmapPreview;
  wxStaticText* m_labelName;
  wxTextCtrl* m_editName;
  wxStdDialogButtonSizer* m_sdbSizer;
  wxButton* m_sdbSizerOK;
  wxButton* m_sdbSizerCancel;
};

}  // namespace Ui

namespace vrl {

// The name dialog of one capture.
class ScreenshotDialog : public Ui::ScreenshotDialog {
 public:
  // Previews `capture` (valid, non-empty); the name starts empty and has
  // the focus, and OK is the default button.
  ScreenshotDialog(wxWindow* parent, const wxBitmap& capture);

  // The title, the label and the buttons in the current language.
  void ApplyTexts();
  // The name typed or pasted, its control characters made blanks and its
  // ends trimmed (ScreenshotName).
  wxString NameEntered() const;

 protected:
  // Measures what the preview leaves to the rest, then sizes the dialog for
  // the screen (400 x 300 at 96 DPI).
  void OnShow(wxShowEvent& event) override;
  // Scales the preview to the largest size of the capture's proportions
  // that the dialog has room for.
  void OnSize(wxSizeEvent& event) override;

 private:
  // The client height that everything but the preview takes.
  int ExtraHeight() const;

  int m_extraHeight = 0;  // 0 until measured
  double m_aspectRatio = 1.0;
  wxImage m_image;
};

class ScreenshotsDialog : public ListWithButtonsDialog {
 public:
  // `screenshots` is the main window's list, edited in place.
  ScreenshotsDialog(ScreenshotList* screenshots, wxWindow* parent);

  // Replaces the capture (tests; the default suits the display).
  void SetScreenCaptureForTesting(std::unique_ptr<ScreenCapture> capture) {
    m_capture = std::move(capture);
  }

 protected:
  // "Take": captures the screen, then names the capture in a
  // ScreenshotDialog.
  void OnAction() override;
  // Removes the row's screenshot.
  void EraseRow(long item) override;

 private:
  void NameAndAdd(const wxBitmap& capture);

  ScreenshotList* m_screenshots;
  std::unique_ptr<ScreenCapture> m_capture;
};

}  // namespace vrl
