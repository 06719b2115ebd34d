#include "app/wizard/about.h"

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/intl.h>

#include <vector>

#include "app/wizard/bitmaps.h"
#include "app/wizard/gtk_labels.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "product/brand_text.h"

namespace vrl {
namespace {

constexpr wchar_t kFallbackLegalNotice[] = L"Copyright (C) Vorel Software. All rights reserved.";

constexpr wchar_t kLicence[] =
    L"Third party Software\n"
    L"- wxWidgets\n"
    L"\n"
    L"- protozero\n"
    L"Copyright (C) Mapbox. All rights reserved.\n"
    L"\n"
    L"Redistribution and use in source and binary forms, with or without modification, are "
    L"permitted provided that the following conditions are met:\n"
    L"\n"
    L"* Redistributions of source code must retain the above copyright notice, this list of "
    L"conditions and the following disclaimer.\n"
    L"* Redistributions in binary form must reproduce the above copyright notice, this list of "
    L"conditions and the following disclaimer in the documentation and/or other materials "
    L"provided with the distribution.\n"
    L"\n"
    L"THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\" AND ANY "
    L"EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF "
    L"MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE "
    L"COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, "
    L"EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF "
    L"SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) "
    L"HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR "
    L"TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE OF THIS "
    L"SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.";

// GTK's own texts of the box in the wizard's language: GTK's catalogs do not
// come with the program. The buttons are known by their kind and response,
// not by their labels, which a box shown again already has in our words.
void TranslateAboutBox(GtkAboutDialog* box) {
  const wxString name = wxString::FromUTF8(gtk_about_dialog_get_program_name(box));
  gtk_window_set_title(GTK_WINDOW(box),
                       wxString::Format(wxGetTranslation("About %s"), name).utf8_str());
  const auto relabel = [](GtkWidget* button, const char* english) {
    if (button == nullptr || !GTK_IS_BUTTON(button)) return;
    gtk_button_set_use_underline(GTK_BUTTON(button), TRUE);
    gtk_button_set_label(GTK_BUTTON(button), GtkMnemonics(wxGetTranslation(english)).utf8_str());
  };
  relabel(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT), "&Close");
  // GTK's box has two toggle buttons, Credits (hidden without credits) and
  // then License.
  struct Search {
    static void Find(GtkWidget* widget, gpointer found) {
      if (GTK_IS_TOGGLE_BUTTON(widget)) *static_cast<GtkWidget**>(found) = widget;
      if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &Find, found);
    }
  };
  GtkWidget* licence = nullptr;
  Search::Find(GTK_WIDGET(box), &licence);
  relabel(licence, "&License");
}

}  // namespace

wxAboutDialogInfo BuildAboutInfo(const std::wstring& programPath) {
  wxAboutDialogInfo info;
  try {
    const std::vector<files::file_version_info> translations =
        files::get_file_version_info(programPath);
    if (translations.empty()) throw exceptions::error(-1, "The version block has no translation");
    const files::file_version_info& version = translations.front();
    info.SetName(wxString(BrandText(version.product_name)));
    info.SetVersion(wxString(version.product_version));
    info.SetDescription(wxString(BrandText(version.file_description)));
    info.SetCopyright(wxString(version.legal_copyright));
  } catch (const exceptions::error&) {
    info = wxAboutDialogInfo();
    info.SetName(L"Caddiwex");
    info.SetDescription(wxTheApp != nullptr ? wxTheApp->GetAppName() : wxString());
    info.SetCopyright(kFallbackLegalNotice);
  }
  info.SetIcon(LoadProgramIcon());
  info.SetLicence(kLicence);
  return info;
}

void ShowAboutBox(wxWindow* parent) {
  // Never destroyed: its icon must not outlive the toolkit's end at exit.
  static const wxAboutDialogInfo* info = new wxAboutDialogInfo(BuildAboutInfo(L"/proc/self/exe"));
  wxAboutBox(*info, parent);
  // The toolkit shows GTK's box beside the modal wizard without a grab of
  // its own, so GTK hands the box's keys to the wizard: Escape cancelled
  // the wizard and ended the program. Modal, the box takes its keys until
  // it closes (the toolkit destroys it on any response).
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr; window = window->next) {
    if (GTK_IS_ABOUT_DIALOG(window->data) && gtk_widget_get_visible(GTK_WIDGET(window->data))) {
      gtk_window_set_modal(GTK_WINDOW(window->data), TRUE);
      // The licence's paragraphs are single lines: unwrapped, the box grew
      // to their width when the licence was shown, far wider than a screen.
      gtk_about_dialog_set_wrap_license(GTK_ABOUT_DIALOG(window->data), TRUE);
      TranslateAboutBox(GTK_ABOUT_DIALOG(window->data));
    }
  }
  g_list_free(windows);
}

}  // namespace vrl
