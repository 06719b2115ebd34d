#include "app/wizard/gtk_labels.h"

#include <gtk/gtk.h>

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
