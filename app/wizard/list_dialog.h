// What the attachments and screenshots dialogs share: a list with buttons.
// A single-selection virtual report list (named "listCtrl") on the left; on
// the right an action button, "Remove" (enabled only while a row is
// selected) and OK. The rows are the caller's list, which the dialog edits
// in place: "Remove" drops the selected row from the control and then from
// the data (EraseRow), the action may append one (RowAppended). OK, Escape
// and the close box only close the dialog.
//
// Built in two steps, because the rows' data belong to the derived dialog:
// the constructor makes the form (sized and titled with the untranslated
// texts, as a form designer's output is), ShowRows then sizes it for the
// screen, gives the list its column and the texts their translations, and
// shows the rows. Main thread only.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>

#include <functional>

namespace vrl {

class ListWithButtonsDialog : public wxDialog {
 public:
  ~ListWithButtonsDialog() override;

  // The title and button texts in the current language.
  void ApplyTexts();

 protected:
  // The form's texts as written in the program; the translated ones come
  // from the catalog by them.
  struct Texts {
    const char* title;
    const char* action;  // the action button's label, with its "&" letter
    const char* column;  // the list's one column
  };
  using ListFactory =
      std::function<wxListCtrl*(wxWindow* parent, long style, const wxString& name)>;

  // The factory of a list control of type `List` (constructed with
  // wxListCtrl's arguments), given its rows' data by `setUp`.
  template <typename List>
  static ListFactory ListOf(std::function<void(List&)> setUp) {
    return [setUp = std::move(setUp)](wxWindow* parent, long style, const wxString& name) {
      auto* list = new List(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, style,
                            wxDefaultValidator, name);
      setUp(*list);
      return static_cast<wxListCtrl*>(list);
    };
  }

  // `width` x `height` (at 96 DPI) is the dialog's size and minimum size.
  ListWithButtonsDialog(wxWindow* parent, const Texts& texts, int width, int height,
                        const ListFactory& makeList);

  // The second step: the screen's size, the column, the texts, `rows` rows.
  void ShowRows(long rows);
  // The data gained a last row; there are `rows` now.
  void RowAppended(long rows);

  // The action button was pressed.
  virtual void OnAction() = 0;
  // Row `item` left the control: drop it from the data too.
  virtual void EraseRow(long item) = 0;

  wxListCtrl* m_listCtrl;
  wxButton* m_buttonAction;
  wxButton* m_buttonRemove;
  wxStdDialogButtonSizer* m_sdbSizer;  // owned by the dialog's sizers
  wxButton* m_sdbSizerOK;

 private:
  void Wire(bool connect);
  void OnListItemDeselected(wxListEvent& event);
  void OnListItemSelected(wxListEvent& event);
  void OnActionClicked(wxCommandEvent& event);
  void OnRemoveClicked(wxCommandEvent& event);

  const Texts m_texts;
  const int m_width;
  const int m_height;
};

}  // namespace vrl
