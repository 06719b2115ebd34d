// What the display tests read of a window through GTK rather than through
// the toolkit (whose own values can differ from what GTK draws), and how
// they act as the user: keys and mouse clicks go through the X server's
// test extension, so they reach the window the way real input does, by its
// X input focus and the pointer's position.
//
// Main thread only, with the toolkit started (DisplayTest) on an X display.
#pragma once

#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/window.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace vrl::testing {

// The text GTK draws for a button, a static text or a link: its label
// widget's text, without the accelerator's underline mark; for a text
// field or box, the text it holds; for a list (a tree view), its rows'
// texts one a line. Empty when it has none of them.
std::string DrawnText(wxWindow* control);
// The lines GTK lays out for the label in `control` as it draws them, or
// for each row of the list in it in turn: each line's characters, and
// whether it draws wider than they are alone (a hyphen Pango adds where it
// breaks within a word). Empty when `control` holds neither.
struct DrawnLine {
  std::string text;
  bool widened = false;
};
std::vector<DrawnLine> DrawnLines(wxWindow* control);
// Each row of the list (a tree view) in `control` as GTK lays it out: its
// text (with what is no UTF-8 mended as Pango mends it), and the
// bidirectional level of each of its bytes: 0 where the text runs left to
// right in a left-to-right line, odd where it runs right to left, -1 for
// a line break. Empty when `control` holds no list.
struct DrawnRow {
  std::string text;
  std::vector<int> levels;
};
std::vector<DrawnRow> DrawnRows(wxWindow* control);
// The rows of the list (a tree view) in `control` that GTK gives another
// height than their lines take as drawn, cut or with a gap below them, one
// line each; empty when each row stands as its lines.
std::vector<std::string> UnevenRows(wxWindow* control);
// Whether GTK shows `control` (mapped: itself and every parent shown).
bool ShownByGtk(wxWindow* control);

// The width GTK gave the label inside `button`, and the width its text needs.
struct LabelWidths {
  int allocated = 0;
  int needed = 0;
};
LabelWidths ButtonLabelWidths(wxWindow* button);

// The rectangle GTK allocated to `control`, in the coordinates of the
// client area of `top` (its top-level window), and that client area's size.
wxRect AllocatedRect(wxWindow* control, wxWindow& top);
wxSize AllocatedClientSize(wxWindow& top);

// What GTK shows of `top` that is not whole, one line each: a label (a
// static text, a button's or a link's text, a box's title) allocated less
// than its text needs, or reaching outside a widget that holds it, and the
// window itself reaching outside the screen. Empty when all is whole.
std::vector<std::string> CutTexts(wxWindow& top);
// The same for a window whose `area` (a window that scrolls what it holds,
// a GtkScrolledWindow) has more than it shows: the area scrolled through
// from its start to its end, as the user scrolls it, a label counts as
// whole where it shows whole at one of the places it is scrolled to; each
// of them must still get all that its text needs. Left at its start. An
// `area` that is no scrolled window is taken as it stands.
std::vector<std::string> CutTextsScrolledThrough(wxWindow& top, wxWindow* area);
// Whether `area` (a window that scrolls, a GtkScrolledWindow) has more to
// show than it shows, across or down.
bool HasMoreToScroll(wxWindow* area);

// What of `control` GTK does not show: empty when it is mapped and lies
// inside each widget that holds it (a scrolled area's view included) and
// inside the screen, so that the user sees all of it; else where it is cut
// off.
std::string HiddenPart(wxWindow* control);

// Where the X server shows the top-level window `top`: the rectangle of its
// frame on the screen (a window manager's frame around it included); empty
// when it is not shown.
wxRect ShownFrame(wxWindow& top);
// Whether a window manager has taken `top` in: it shows with the window
// manager's frame around it (ShownFrame reaches beyond the window).
bool FramedByWindowManager(wxWindow& top);
// What of the frame of `top` (ShownFrame) lies outside the work area of
// the monitor that shows it (the screen less the desktop's panels, as the
// window manager sets it): empty when it lies inside, whole.
std::string FrameOutsideWorkArea(wxWindow& top);

// Paints the root window, the screen wherever no window is, in `colour`
// while it lives (the server fills uncovered parts with it at once), then
// gives it back the server's own pattern.
class ScopedBackdrop {
 public:
  explicit ScopedBackdrop(const wxColour& colour);
  ~ScopedBackdrop();
  ScopedBackdrop(const ScopedBackdrop&) = delete;
  ScopedBackdrop& operator=(const ScopedBackdrop&) = delete;
};

// A hash of the pixels GTK draws for `control` now.
std::uint64_t DrawnPixelsHash(wxWindow* control);

// Runs the toolkit's events (timers included) until `done` holds, for at
// most `bound`; returns done().
bool RunEventsUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(10));

// Lets GTK carry out what changed in `top` (sizes, texts, pages): runs the
// pending events and then one whole frame cycle, layout included. GTK holds
// a window's frames back until the X server (or a window manager) has
// answered its request for a new size.
void AwaitFrame(wxWindow& top);
// The same for a window of GTK's own.
void AwaitFrame(GtkWidget* top);

// The first widget at or below `root`, internal children included, that
// `matches`; null when none does.
GtkWidget* FindWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& matches);
// Of GTK's top-level windows, the last that is mapped and `matches` (a GTK
// dialog the toolkit shows, outside its own windows); null when none is.
GtkWindow* ShownGtkWindow(const std::function<bool(GtkWindow*)>& matches);

// Raises `top` and gives it the X input focus; true once GTK sees it active.
bool FocusTopLevel(wxWindow& top);
// The same for a window of GTK's own (a GTK dialog the toolkit shows).
bool FocusWindow(GtkWindow* window);
// Presses and releases the key of an X keysym (Shift held where the key
// map needs it), as typed on the keyboard.
void PressKey(unsigned long keysym);
// Holds the keys of `chord` down one after another and lets them go in the
// reverse order, as a hand types Alt+C ({XK_Alt_L, XK_c}).
void PressKeys(const std::vector<unsigned long>& chord);
// Types printable ASCII text key by key.
void TypeText(const std::string& text);
// Moves the pointer to the middle of `control` and clicks the first button.
void ClickWithMouse(wxWindow* control);
// Moves the pointer to `x`,`y` of what GTK allocated to `widget` and turns
// the mouse wheel one notch down, as a wheel without smooth scrolling does
// (the X server's button 5).
void TurnWheelDown(GtkWidget* widget, int x, int y);

// Of `candidates`, the window holding GTK's keyboard focus in `top`; null
// when none does.
wxWindow* FocusedAmong(wxWindow& top, const std::vector<wxWindow*>& candidates);

// The accelerators of everything GTK shows in `top`: each mapped label
// with a mnemonic, its key in lower case and its text.
struct ShownAccelerator {
  unsigned key = 0;
  std::string text;
};
std::vector<ShownAccelerator> ShownAccelerators(wxWindow& top);

}  // namespace vrl::testing
