#include "app/wizard/scrolled_page.h"

#include <gtk/gtk.h>
#include <wx/sizer.h>

#include "app/wizard/page_texts.h"

namespace vrl {
namespace {

// The start (pixels) of a view of `view` pixels, now at `start`, that shows
// the span from `near` to `far` (pixels of the whole): unchanged where the
// span shows whole, else as little moved as shows it, or at the span's
// start where the span is larger than the view.
int StartShowing(int start, int near, int far, int view) {
  if (near >= start && far <= start + view) return start;
  return near < start || far - near > view ? near : far - view;
}

}  // namespace

ScrolledPage::ScrolledPage(wxWizard* parent) : wxScrollHelper(this) {
  // What the toolkit's own page does, with the scroll bars of a scrolled
  // window.
  wxPanel::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                  wxTAB_TRAVERSAL | wxNO_BORDER | wxHSCROLL | wxVSCROLL);
  Hide();
  // Pixels: the adjustments of GTK's scrolled window count in them, as
  // GTK's own do, and a control scrolled into view stands right at the
  // page's edge.
  SetScrollRate(1, 1);
  // The wheel over the page goes to the scrolled window that the page is,
  // which moves it as GTK's own scrolled lists move (a notch scrolls the
  // two-thirds power of the view's height): the toolkit would take a notch
  // itself and move the page by three of its units, three pixels. Taken
  // before the toolkit's own handler of the page's area sees it.
  g_signal_connect(m_wxwindow, "event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer scrolled) -> gboolean {
                     return event->type == GDK_SCROLL &&
                            gtk_widget_event(static_cast<GtkWidget*>(scrolled), event);
                   }),
                   m_widget);
  // Each change of the window's focus, after GTK has made it. The window
  // may go first (its widget destroyed before its children are deleted).
  window_ = parent->GetHandle();
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  focusHandler_ = g_signal_connect_after(window_, "set-focus",
                                         G_CALLBACK(+[](GtkWindow*, GtkWidget*, gpointer page) {
                                           static_cast<ScrolledPage*>(page)->ShowFocus();
                                         }),
                                         this);
}

ScrolledPage::~ScrolledPage() {
  if (window_ == nullptr) return;
  // Gone with the window's handlers where the window was destroyed.
  if (g_signal_handler_is_connected(window_, focusHandler_))
    g_signal_handler_disconnect(window_, focusHandler_);
  g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

wxSize ScrolledPage::GetBestVirtualSize() const {
  wxSizer* sizer = GetSizer();
  if (sizer == nullptr) return GetClientSize();
  return wxSize(NeededWidth(sizer), NeededHeight(sizer));
}

bool ScrolledPage::Layout() {
  wxSizer* sizer = GetSizer();
  if (sizer == nullptr) return wxWizardPageSimple::Layout();
  const wxSize needed = GetBestVirtualSize();
  wxWindow::DoSetVirtualSize(needed.x, needed.y);
  AdjustScrollbars();
  wxSize size = GetClientSize();
  size.IncTo(needed);
  origin_ = CalcScrolledPosition(wxPoint(0, 0));
  sizer->SetDimension(origin_, size);
  return true;
}

void ScrolledPage::ScrollWindow(int, int, const wxRect*) {
  // Called before the toolkit stores the new position, at times: laid out
  // once it has.
  if (relayoutQueued_) return;
  relayoutQueued_ = true;
  CallAfter([this] {
    relayoutQueued_ = false;
    Layout();
  });
}

void ScrolledPage::ShowFocus() {
  if (!IsShown() || m_wxwindow == nullptr || window_ == nullptr) return;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
  if (focus == nullptr || !gtk_widget_is_ancestor(focus, m_wxwindow)) return;
  // The whole control, frame and all, that holds the focus: the widget the
  // toolkit placed in its parent's client area (a text box's frame around
  // its text, a list's around its lines).
  if (const GType client = g_type_from_name("wxPizza"); client != 0) {
    for (GtkWidget* parent = gtk_widget_get_parent(focus);
         parent != nullptr && !G_TYPE_CHECK_INSTANCE_TYPE(parent, client);
         parent = gtk_widget_get_parent(parent)) {
      focus = parent;
    }
  }
  // Where it stands in the whole page: GTK places the page's children
  // where the last layout put them only in its next frame, so the page's
  // own child that holds it counts where the layout put it, and it where
  // GTK shows it in that child (a box around it, a panel).
  wxWindow* holder = nullptr;
  for (wxWindow* child : GetChildren()) {
    GtkWidget* widget = child->GetHandle();
    if (widget != nullptr && (widget == focus || gtk_widget_is_ancestor(focus, widget))) {
      holder = child;
      break;
    }
  }
  wxPoint inside;
  if (holder == nullptr ||
      !gtk_widget_translate_coordinates(focus, holder->GetHandle(), 0, 0, &inside.x, &inside.y)) {
    return;
  }
  const wxPoint at = holder->GetPosition() - origin_ + inside;
  const wxSize size(gtk_widget_get_allocated_width(focus), gtk_widget_get_allocated_height(focus));
  const wxSize view = GetClientSize();
  int unitX = 0;
  int unitY = 0;
  GetScrollPixelsPerUnit(&unitX, &unitY);
  const wxPoint start = GetViewStart();
  if (unitX <= 0 || unitY <= 0) return;
  const int x = StartShowing(start.x * unitX, at.x, at.x + size.x, view.x);
  const int y = StartShowing(start.y * unitY, at.y, at.y + size.y, view.y);
  // Whole units, rounded toward the span, so that it shows whole.
  Scroll(x < start.x * unitX ? x / unitX : (x + unitX - 1) / unitX,
         y < start.y * unitY ? y / unitY : (y + unitY - 1) / unitY);
}

}  // namespace vrl
