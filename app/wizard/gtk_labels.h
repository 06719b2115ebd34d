// Fixes for GTK's native controls: labels that GTK would draw otherwise than
// the toolkit was told, and focus that GTK would turn into a selection.
// Main thread only.
#pragma once

#include <wx/button.h>
#include <wx/font.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vrl {

// Shows `text` as the link's label exactly: GTK's link button would show
// each "_" doubled (the toolkit escapes it for a mnemonic the button does
// not use) and "&" is not a mnemonic here either.
void SetLinkLabel(wxHyperlinkCtrl* link, const wxString& text);

// Gives `button` the label `text` ("&" marks the accelerator) and has GTK
// draw that text. The toolkit hands a standard button (OK, Cancel) whose
// label equals its own translation of the standard text to GTK as a stock
// item, which GTK labels in the process locale: a German "&Abbrechen" from
// our catalog came out as "Cancel" where no German locale is installed.
void SetButtonLabel(wxButton* button, const wxString& text);

// The toolkit's "&" mnemonics in GTK's form: "&x" becomes "_x", "&&" a
// plain "&", and a plain "_" is doubled.
wxString GtkMnemonics(const wxString& text);

// Lets GTK wrap `text` within `width` pixels, its label unchanged: its
// minimum size becomes that width and the height GTK needs for the text at
// it, so that a long text neither widens its window nor loses lines. Lines
// break between words, and within a word (a path) longer than the width.
void WrapWithin(wxStaticText* text, int width);
// The same where the lines of `text` are wider than `width` pixels; where
// they are not, it stays as its text is, line for line.
void WrapBeyond(wxStaticText* text, int width);

// A list of lines to read in a frame that scrolls, under `parent`: a row
// each, which GTK wraps between words and within a word longer than a row,
// without a hyphen (a path holds none). GTK lays out only the rows it
// shows and measures the others while idle, so that thousands of lines
// show at once. The user selects rows with the mouse (Ctrl+A all of them)
// and copies them as they are with Ctrl+C, one a line; the keys that
// scroll a text box scroll it. Its handle is the GtkScrolledWindow.
wxWindow* MakeReadingList(wxWindow* parent, const wxFont& font);
// Gives `list` `count` lines: the line of an index (UTF-8) is made by
// `line` on the main thread when GTK first needs it, to measure or draw
// it, and kept; thousands are handed over at once. Ctrl+C copies the text
// `copied` makes of the lines selected then (the line itself, where
// `copied` is empty).
void SetReadingListLines(wxWindow* list, std::size_t count,
                         std::function<std::string(std::size_t)> line,
                         std::function<std::string(std::size_t)> copied = {});
// The height `list` (a MakeReadingList) needs at `width` pixels to show
// its lines whole, with its frame, or only its first `rows` rows of text
// where they take more; those it scrolls to. It lays out only those rows.
int ReadingListHeight(wxWindow* list, int width, int rows);

// Makes `field`, a one-line text field, as high as GTK draws its text with
// its frame, whether or not GTK has laid the field out yet: the toolkit's
// own estimate falls short as GTK's fonts grow (GDK_DPI_SCALE), and GTK
// would cut the text to it; before the field first shows it falls shorter
// still, counted from where GTK has not yet put the text.
void FitHeightToText(wxTextCtrl* field);

// Makes `field`, a one-line text field, wide enough to show whole, with
// its frame, the widest text of `length` characters from `alphabet` in its
// font: each character's width and the kerning of each pair measured as
// GTK lays them out. The toolkit's own width is the same at every font
// size, and GTK would scroll a wider text within it.
void FitWidthToWidest(wxTextCtrl* field, std::wstring_view alphabet, std::size_t length);

// Gives `field` the keyboard focus with its caret and selection as they
// are: GTK selects the whole text of an entry that takes the focus, so the
// next key typed would replace it.
void FocusKeepingCaret(wxTextCtrl* field);

}  // namespace vrl
