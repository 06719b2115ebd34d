#include "app/wizard/gtk_labels.h"

#include <gtk/gtk.h>

namespace vrl {

void SetLinkLabel(wxHyperlinkCtrl* link, const wxString& text) {
  link->SetLabel(wxControl::EscapeMnemonics(text));
  if (GtkWidget* widget = link->GetHandle(); widget != nullptr && GTK_IS_BUTTON(widget))
    gtk_button_set_use_underline(GTK_BUTTON(widget), TRUE);
}

}  // namespace vrl
