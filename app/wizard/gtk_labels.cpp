#include "app/wizard/gtk_labels.h"

#include <gtk/gtk.h>
#include <wx/fontutil.h>
#include <wx/nativewin.h>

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

GtkLabel* LabelOf(wxWindow* list) {
  GtkWidget* widget = list->GetHandle();
  if (widget == nullptr || !GTK_IS_SCROLLED_WINDOW(widget)) return nullptr;
  GtkWidget* port = gtk_bin_get_child(GTK_BIN(widget));
  GtkWidget* label =
      port != nullptr && GTK_IS_BIN(port) ? gtk_bin_get_child(GTK_BIN(port)) : nullptr;
  return label != nullptr && GTK_IS_LABEL(label) ? GTK_LABEL(label) : nullptr;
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

// The keys that scroll a text box scroll the list too; a label would only
// move its hidden cursor. With Shift they stay the label's: they extend
// its selection.
gboolean ScrollByKey(GtkWidget*, GdkEventKey* event, gpointer scrolled) {
  if ((event->state & GDK_SHIFT_MASK) != 0) return FALSE;
  GtkAdjustment* rows = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  const double value = gtk_adjustment_get_value(rows);
  double to = value;
  switch (event->keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      to = value - gtk_adjustment_get_step_increment(rows);
      break;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      to = value + gtk_adjustment_get_step_increment(rows);
      break;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      to = value - gtk_adjustment_get_page_increment(rows);
      break;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      to = value + gtk_adjustment_get_page_increment(rows);
      break;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      to = gtk_adjustment_get_lower(rows);
      break;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      to = gtk_adjustment_get_upper(rows);
      break;
    default:
      return FALSE;
  }
  gtk_adjustment_set_value(rows, to);  // GTK keeps it within bounds
  return TRUE;
}

constexpr int kListMargin = 3;  // between the frame and the text

}  // namespace

wxWindow* MakeReadingList(wxWindow* parent, const wxFont& font) {
  // A label, not a text box: GTK's text box gives no way to keep Pango
  // from drawing a hyphen where it breaks a word.
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_yalign(GTK_LABEL(label), 0);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  if (font.IsOk()) {
    pango_attr_list_insert(attributes,
                           pango_attr_font_desc_new(font.GetNativeFontInfo()->description));
  }
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);

  GtkWidget* port = gtk_viewport_new(nullptr, nullptr);
  // Room around the text that does not scroll with it: no part of a row
  // shows in it.
  gtk_container_set_border_width(GTK_CONTAINER(port), kListMargin);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(port), GTK_SHADOW_NONE);
  // The background of a text box.
  gtk_style_context_add_class(gtk_widget_get_style_context(port), GTK_STYLE_CLASS_VIEW);
  gtk_container_add(GTK_CONTAINER(port), label);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scrolled), port);
  gtk_widget_show_all(scrolled);
  g_signal_connect(label, "key-press-event", G_CALLBACK(ScrollByKey), scrolled);
  return new wxNativeWindow(parent, wxID_ANY, scrolled);
}

void SetReadingListText(wxWindow* list, const wxString& text) {
  GtkLabel* label = LabelOf(list);
  if (label == nullptr) return;
  gtk_label_set_text(label, text.utf8_str());
  gtk_adjustment_set_value(
      gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(list->GetHandle())), 0);
}

int ReadingListHeight(wxWindow* list, int width, int rows) {
  GtkLabel* label = LabelOf(list);
  if (label == nullptr) return list->GetBestSize().y;
  GtkWidget* frame = list->GetHandle();
  // Around the text: the scrolled window's frame, the viewport's border, and
  // a scroll bar that takes room of its own.
  const GtkBorder outer = FrameOf(frame);
  int across = outer.left + outer.right + 2 * kListMargin;
  const int down = outer.top + outer.bottom + 2 * kListMargin;
  if (!gtk_scrolled_window_get_overlay_scrolling(GTK_SCROLLED_WINDOW(frame))) {
    if (GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(frame))) {
      int minimum = 0;
      int natural = 0;
      gtk_widget_get_preferred_width(bar, &minimum, &natural);
      across += natural;
    }
  }
  // The text laid out as the label lays it out, in its font.
  PangoLayout* layout =
      gtk_widget_create_pango_layout(GTK_WIDGET(label), gtk_label_get_text(label));
  pango_layout_set_attributes(layout, gtk_label_get_attributes(label));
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
