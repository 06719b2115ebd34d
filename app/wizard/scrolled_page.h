// A page of the wizard that scrolls where the window cannot give it the
// room its controls need (a small screen at a large font), so that no
// control is cut, and shows as any page where it can: then nothing scrolls
// and the controls stand where they would on a page that does not scroll.
//
// The controls are the page's own children, laid out by its sizer. The room
// they need is NeededWidth and NeededHeight of that sizer, not the
// toolkit's own minimum, which grows with the stretch proportions of the
// rows. Whatever GTK gives the keyboard focus inside the page (Tab, a
// mnemonic, the lines of a list) is scrolled into view, and the mouse wheel
// scrolls the page as it scrolls GTK's own scrolled windows. Main thread
// only.
#pragma once

#include <wx/scrolwin.h>
#include <wx/wizard.h>

typedef struct _GtkWidget GtkWidget;

namespace vrl {

class ScrolledPage : public wxWizardPageSimple, public wxScrollHelper {
 public:
  explicit ScrolledPage(wxWizard* parent);
  ~ScrolledPage() override;

  // The sizer laid out over the room its controls need, and at least over
  // the page's visible area, from where the page is scrolled to.
  bool Layout() override;
  // The room the controls need: the extent the page scrolls over.
  wxSize GetBestVirtualSize() const override;

  // Scrolled by laying the controls out anew where the scroll position puts
  // them: the toolkit's own scrolling moves each child of the page, the
  // hidden ones too, which GTK refuses with a critical warning each.
  void ScrollWindow(int dx, int dy, const wxRect* rect = nullptr) override;

  void PrepareDC(wxDC& dc) override { DoPrepareDC(dc); }
  bool CanScroll(int orient) const override { return IsScrollbarShown(orient); }
  void DoSetVirtualSize(int x, int y) override { ScrollDoSetVirtualSize(x, y); }

  // Scrolls the page so that the control that holds GTK's focus of the
  // window, when it is on the page, shows whole, frame and all (its start,
  // where it is larger than the page's view).
  void ShowFocus();

 protected:
  // The page follows the focus itself (ShowFocus): the toolkit's own
  // handling leaves out the controls inside a panel of the page, and the
  // widgets it does not know of.
  bool ShouldScrollToChildOnFocus(wxWindow*) override { return false; }

 private:
  // The window's widget (null once it is finalized) and the handler of
  // its "set-focus".
  GtkWidget* window_ = nullptr;
  unsigned long focusHandler_ = 0;
  bool relayoutQueued_ = false;  // a layout at the new scroll position
  wxPoint origin_;               // where the last layout put the sizer's start
};

}  // namespace vrl
