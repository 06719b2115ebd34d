#include "app/wizard/gtk_labels.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace vrl {
// The toolkit's "&" mnemonics in GTK's form: "&x" becomes "_x", "&&" a
// plain "&", and a plain "_" is doubled.
wxString GtkMnemonics(const wxString& text) {
  wxString out;
  for (auto it = text.begin(); it != text.end(); ++it) {
    if (*it == '_') {
      out += "__";
    } else if (*it == '&' && it + 1 != text.end()) {
      ++it;
      out += *it == '&' ? wxString("&") : wxString("_") + *it;
    } else {
      out += *it;
    }
  }
  return out;
}

void SetLinkLabel(wxHyperlinkCtrl* link, const wxString& text) {
  link->SetLabel(wxControl::EscapeMnemonics(text));
  if (GtkWidget* widget = link->GetHandle(); widget != nullptr && GTK_IS_BUTTON(widget))
    gtk_button_set_use_underline(GTK_BUTTON(widget), TRUE);
}

void SetButtonLabel(wxButton* button, const wxString& text) {
  button->SetLabel(text);
  // The toolkit keeps the size of the first label as the button's best size:
  // a longer text ("Fertig stellen" for "Finish") would fill the button
  // from edge to edge, or be cut.
  button->InvalidateBestSize();
  GtkWidget* widget = button->GetHandle();
  if (widget == nullptr || !GTK_IS_BUTTON(widget)) return;
  gboolean stock = FALSE;
  g_object_get(widget, "use-stock", &stock, nullptr);
  if (!stock) return;
  g_object_set(widget, "use-stock", FALSE, "use-underline", TRUE, "label",
               static_cast<const char*>(GtkMnemonics(text).utf8_str()), nullptr);
}

void WrapWithin(wxStaticText* text, int width) {
  GtkWidget* widget = text->GetHandle();
  if (widget == nullptr || !GTK_IS_LABEL(widget)) return;
  gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
  // A word wider than the page (a path) would run off it otherwise; it
  // breaks without a hyphen, which a path does not hold.
  gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(widget), attributes);
  pango_attr_list_unref(attributes);
  int minimum = 0;
  int natural = 0;
  // Measured without the size the toolkit last requested for the label,
  // which GTK would count in: the text's own height at `width`.
  int requestedWidth = -1;
  int requestedHeight = -1;
  gtk_widget_get_size_request(widget, &requestedWidth, &requestedHeight);
  gtk_widget_set_size_request(widget, -1, -1);
  gtk_widget_get_preferred_height_for_width(widget, width, &minimum, &natural);
  gtk_widget_set_size_request(widget, requestedWidth, requestedHeight);
  text->SetMinSize(wxSize(width, natural));
  text->InvalidateBestSize();
}

namespace {

GtkTextView* TextViewOf(wxTextCtrl* box) {
  GtkWidget* widget = box->GetHandle();
  if (widget == nullptr) return nullptr;
  if (GTK_IS_TEXT_VIEW(widget)) return GTK_TEXT_VIEW(widget);
  if (!GTK_IS_BIN(widget)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child != nullptr && GTK_IS_TEXT_VIEW(child) ? GTK_TEXT_VIEW(child) : nullptr;
}

// The widths of the borders and padding of `widget`'s style.
GtkBorder FrameOf(GtkWidget* widget) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  const GtkStateFlags state = gtk_style_context_get_state(style);
  GtkBorder border{};
  GtkBorder padding{};
  gtk_style_context_get_border(style, state, &border);
  gtk_style_context_get_padding(style, state, &padding);
  return GtkBorder{static_cast<gint16>(border.left + padding.left),
                   static_cast<gint16>(border.right + padding.right),
                   static_cast<gint16>(border.top + padding.top),
                   static_cast<gint16>(border.bottom + padding.bottom)};
}

}  // namespace

void MakeReadingBox(wxTextCtrl* box) {
  GtkTextView* view = TextViewOf(box);
  if (view == nullptr) return;
  gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_cursor_visible(view, FALSE);
}

int ReadingBoxHeight(wxTextCtrl* box, int width, int rows) {
  GtkTextView* view = TextViewOf(box);
  if (view == nullptr) return box->GetBestSize().y;
  GtkWidget* frame = box->GetHandle();
  // Around the text: the frame of the scrolled window that holds the view,
  // the view's own margins, and a scroll bar that takes room of its own.
  const GtkBorder outer = frame != GTK_WIDGET(view) ? FrameOf(frame) : GtkBorder{};
  const GtkBorder inner = FrameOf(GTK_WIDGET(view));
  int across = outer.left + outer.right + inner.left + inner.right +
               gtk_text_view_get_left_margin(view) + gtk_text_view_get_right_margin(view);
  const int down = outer.top + outer.bottom + inner.top + inner.bottom +
                   gtk_text_view_get_top_margin(view) + gtk_text_view_get_bottom_margin(view);
  if (GTK_IS_SCROLLED_WINDOW(frame) &&
      !gtk_scrolled_window_get_overlay_scrolling(GTK_SCROLLED_WINDOW(frame))) {
    if (GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(frame))) {
      int minimum = 0;
      int natural = 0;
      gtk_widget_get_preferred_width(bar, &minimum, &natural);
      across += natural;
    }
  }
  // The text laid out as the view lays it out, in its font.
  PangoLayout* layout =
      gtk_widget_create_pango_layout(GTK_WIDGET(view), box->GetValue().utf8_str());
  pango_layout_set_width(layout, std::max(width - across, 1) * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  int textWidth = 0;
  int textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  const int lines = std::max(pango_layout_get_line_count(layout), 1);
  g_object_unref(layout);
  const int row = textHeight / lines;
  return down + std::min(textHeight, row * std::max(rows, 1));
}

void FitHeightToText(wxTextCtrl* field) {
  GtkWidget* widget = field->GetHandle();
  if (widget == nullptr || !GTK_IS_ENTRY(widget)) return;
  // GTK's own height for the entry's font, frame and padding, without the
  // size the toolkit last requested for it.
  int requestedWidth = -1;
  int requestedHeight = -1;
  gtk_widget_get_size_request(widget, &requestedWidth, &requestedHeight);
  gtk_widget_set_size_request(widget, -1, -1);
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height(widget, &minimum, &natural);
  gtk_widget_set_size_request(widget, requestedWidth, requestedHeight);
  field->SetMinSize(wxSize(field->GetMinSize().x, natural));
  field->InvalidateBestSize();
}

void FocusKeepingCaret(wxTextCtrl* field) {
  GtkWidget* widget = field->GetHandle();
  if (widget != nullptr && GTK_IS_ENTRY(widget) && gtk_widget_get_realized(widget)) {
    // The toolkit learns of the focus from GTK's focus event, as after a click.
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(widget));
    return;
  }
  const long from = field->GetInsertionPoint();
  field->SetFocus();
  field->SetInsertionPoint(from);
}

}  // namespace vrl
