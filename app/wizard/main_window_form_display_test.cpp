/*
 * Runs the wizard form on a live display with none of vrl::MainWindow's behaviour, to show what
 * the form alone gives: Next walking the four pages and finishing, Cancel ending the run, each
 * wired event reaching exactly its own virtual handler, the controls' starting state, the e-mail
 * length limit and the minimum size. RecordingForm overrides the sixteen handlers it tests so that
 * each one logs its name in `calls` and then skips the event, as the base handlers do. Events are
 * built by hand and sent with ProcessWindowEvent. The page tests queue their clicks with CallAfter
 * so that the clicks run inside RunWizard's modal loop.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/wizard/main_window_form.h"
#include "app/wizard/testing/display_test.h"

namespace vrl {
namespace {

// The form with every handler recording its name, then letting the event
// go on as the form's own handlers do.
class RecordingForm : public Ui::MainWindow {
 public:
  // No parent, so the form is a top-level window of its own, and each test ends it with Destroy().
  RecordingForm() : Ui::MainWindow(nullptr, wxID_ANY, "Form") {}
  std::vector<std::string> calls;

 protected:
  // Skip lets the event go on to the toolkit's own handling, so that recording a call leaves the
  // wizard's page changes and closing unchanged.
  void Note(const char* name, wxEvent& event) {
    calls.emplace_back(name);
    event.Skip();
  }
  void OnInitDialog(wxInitDialogEvent& e) override { Note("OnInitDialog", e); }
  void OnWizardCancel(wxWizardEvent& e) override { Note("OnWizardCancel", e); }
  void OnWizardPageChanged(wxWizardEvent& e) override { Note("OnWizardPageChanged", e); }
  void OnWizardPageShown(wxWizardEvent& e) override { Note("OnWizardPageShown", e); }
  void OnLanguageSelected(wxCommandEvent& e) override { Note("OnLanguageSelected", e); }
  void OnAboutClicked(wxCommandEvent& e) override { Note("OnAboutClicked", e); }
  void OnInsertAtSignClicked(wxCommandEvent& e) override { Note("OnInsertAtSignClicked", e); }
  void OnAddFilesClicked(wxCommandEvent& e) override { Note("OnAddFilesClicked", e); }
  void OnAddScreenshotsClicked(wxCommandEvent& e) override { Note("OnAddScreenshotsClicked", e); }
  void OnOpenLink(wxHyperlinkEvent& e) override { Note("OnOpenLink", e); }
  void OnOpenLinkFolder(wxHyperlinkEvent& e) override { Note("OnOpenLinkFolder", e); }
  void OnCopyFileNameClicked(wxCommandEvent& e) override { Note("OnCopyFileNameClicked", e); }
  void OnFileIdClicked(wxMouseEvent& e) override { Note("OnFileIdClicked", e); }
  void OnCopyFileIdClicked(wxCommandEvent& e) override { Note("OnCopyFileIdClicked", e); }
  void OnSendFileClicked(wxCommandEvent& e) override { Note("OnSendFileClicked", e); }
  void OnOpenWhatNextLink(wxHyperlinkEvent& e) override { Note("OnOpenWhatNextLink", e); }
};

using WizardFormTest = testing::DisplayTest;

// FindWindow searches the wizard's child windows for the id, which reaches its own Next
// (wxID_FORWARD) and Cancel buttons. The ASSERT only returns from this helper, so the calling
// lambda goes on after a failure.
void Click(wxWindow* wizard, wxWindowID id) {
  wxWindow* button = wizard->FindWindow(id);
  ASSERT_NE(button, nullptr);
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
}

// Four Next clicks: the first three move from page 1 to page 4, and the fourth, on the last page,
// finishes, so RunWizard returns true. `seen` records the current page before each click, so it
// must equal m_pages in order.
TEST_F(WizardFormTest, WithoutOverridesNextWalksThePagesInOrderAndFinishesOnTheLast) {
  auto* form = new Ui::MainWindow(nullptr, wxID_ANY, "Form");
  ASSERT_EQ(form->m_pages.size(), 4u);
  std::vector<wxWizardPage*> seen;
  form->CallAfter([&] {
    for (int i = 0; i < 4; ++i) {
      seen.push_back(form->GetCurrentPage());
      Click(form, wxID_FORWARD);
    }
  });
  EXPECT_TRUE(form->RunWizard(form->m_pages[0]));
  EXPECT_EQ(seen, (std::vector<wxWizardPage*>(form->m_pages.begin(), form->m_pages.end())));
  EXPECT_EQ(form->m_pages[3]->GetNext(), nullptr);
  EXPECT_EQ(form->m_pages[0]->GetPrev(), nullptr);
  form->Destroy();
}

// Next moves to page 2, and then Cancel, which no handler vetoes, ends the run, so RunWizard
// returns false.
TEST_F(WizardFormTest, WithoutOverridesCancelClosesTheWizard) {
  auto* form = new Ui::MainWindow(nullptr, wxID_ANY, "Form");
  form->CallAfter([&] {
    Click(form, wxID_FORWARD);
    Click(form, wxID_CANCEL);
  });
  EXPECT_FALSE(form->RunWizard(form->m_pages[0]));
  form->Destroy();
}

TEST_F(WizardFormTest, EveryWiredEventReachesItsOwnHandler) {
  auto* form = new RecordingForm();
  struct Case {
    const char* handler;
    std::function<void()> fire;
  };
  // The event's id is the control's own id, so a handler connected for that id matches it.
  const auto command = [](wxWindow* source, wxEventType type) {
    return [source, type] {
      wxCommandEvent event(type, source->GetId());
      event.SetEventObject(source);
      source->ProcessWindowEvent(event);
    };
  };
  const auto hyperlink = [](wxHyperlinkCtrl* source) {
    return [source] {
      wxHyperlinkEvent event(source, source->GetId(), source->GetURL());
      source->ProcessWindowEvent(event);
    };
  };
  const auto wizard = [form](wxEventType type) {
    return [form, type] {
      // The direction is true (forward) and page 1 is the page the event names.
      wxWizardEvent event(type, form->GetId(), true, form->m_pages[0]);
      event.SetEventObject(form);
      form->ProcessWindowEvent(event);
    };
  };
  const std::vector<Case> cases = {
      {"OnInitDialog",
       [form] {
         wxInitDialogEvent event(form->GetId());
         event.SetEventObject(form);
         form->ProcessWindowEvent(event);
       }},
      {"OnWizardCancel", wizard(wxEVT_WIZARD_CANCEL)},
      {"OnWizardPageChanged", wizard(wxEVT_WIZARD_PAGE_CHANGED)},
      {"OnWizardPageShown", wizard(wxEVT_WIZARD_PAGE_SHOWN)},
      {"OnLanguageSelected", command(form->m_comboLanguage, wxEVT_COMBOBOX)},
      {"OnAboutClicked", command(form->m_buttonAbout, wxEVT_BUTTON)},
      {"OnInsertAtSignClicked", command(form->m_buttonAtSign, wxEVT_BUTTON)},
      {"OnAddFilesClicked", command(form->m_buttonAddFiles, wxEVT_BUTTON)},
      {"OnAddScreenshotsClicked", command(form->m_buttonAddScreenshots, wxEVT_BUTTON)},
      {"OnOpenLink", hyperlink(form->m_linkLastFile)},
      {"OnOpenLinkFolder", hyperlink(form->m_linkFolder)},
      {"OnCopyFileNameClicked", command(form->m_buttonCopyFileName, wxEVT_BUTTON)},
      {"OnFileIdClicked",
       [form] {
         // A mouse event is not a command event, so it does not travel up to the parent windows.
         // It is therefore sent to the file-id edit itself, where its handler must be connected.
         wxMouseEvent event(wxEVT_LEFT_UP);
         event.SetEventObject(form->m_editFileId);
         form->m_editFileId->ProcessWindowEvent(event);
       }},
      {"OnCopyFileIdClicked", command(form->m_buttonCopyFileId, wxEVT_BUTTON)},
      {"OnSendFileClicked", command(form->m_buttonSendFile, wxEVT_BUTTON)},
      {"OnOpenWhatNextLink", hyperlink(form->m_linkWhatNext)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    form->calls.clear();
    c.fire();
    // Comparing with a one-name list fails both when the handler is missed and when the event also
    // reaches another recording handler.
    EXPECT_EQ(form->calls, std::vector<std::string>{c.handler});
  }
  // The privacy link keeps the control's own action: no handler of the form.
  form->calls.clear();
  hyperlink(form->m_linkPrivacy)();
  EXPECT_TRUE(form->calls.empty());
  form->Destroy();
}

// The header bitmaps and the copy buttons' images start empty. The subclass sets them, and these
// checks show that the form sets none.
TEST_F(WizardFormTest, ControlsStartAsTheFormDescribesThem) {
  auto* form = new Ui::MainWindow(nullptr, wxID_ANY, "Form");
  for (wxStaticBitmap* header : {form->m_bitmapWelcome, form->m_bitmapDetails,
                                 form->m_bitmapProgress, form->m_bitmapResult}) {
    EXPECT_FALSE(header->GetBitmap().IsOk());
  }
  EXPECT_FALSE(form->m_buttonCopyFileName->GetBitmapLabel().IsOk());
  EXPECT_FALSE(form->m_buttonCopyFileId->GetBitmapLabel().IsOk());
  EXPECT_FALSE(form->m_editFileId->IsEditable());
  EXPECT_TRUE(form->m_editEmail->IsEditable());
  EXPECT_FALSE(form->m_panelResultSpacer->IsShown());
  EXPECT_EQ(form->m_textCategoriesInfo->GetLabel(), wxString(wchar_t{0x2139}));
  const wxString tip = form->m_textCategoriesInfo->GetToolTipText();
  // Sixteen line breaks mean seventeen category lines, from "Network information" to "List of
  // installed programs".
  EXPECT_EQ(tip.Freq('\n'), 16);
  EXPECT_TRUE(tip.StartsWith("- Network information"));
  EXPECT_TRUE(tip.EndsWith("- List of installed programs"));
  EXPECT_EQ(form->m_comboLanguage->GetCount(), 0u);
  EXPECT_TRUE(form->m_comboLanguage->HasFlag(wxCB_READONLY));
  // The description edit sits inside a parent window whose label is the field's caption.
  EXPECT_EQ(form->m_editDescription->GetParent()->GetLabel(), "Details of your issue (optional)");
  form->Destroy();
}

// After 320 'a's the extra "b" is dropped, so the value stays at exactly 320 characters.
TEST_F(WizardFormTest, EmailFieldTakesAtMost320Characters) {
  auto* form = new Ui::MainWindow(nullptr, wxID_ANY, "Form");
  form->m_editEmail->SetFocus();
  form->m_editEmail->WriteText(wxString('a', 320));
  EXPECT_EQ(form->m_editEmail->GetValue().length(), 320u);
  form->m_editEmail->WriteText("b");
  EXPECT_EQ(form->m_editEmail->GetValue(), wxString('a', 320));
  form->Destroy();
}

TEST_F(WizardFormTest, CannotBeMadeSmallerThan600By500) {
  auto* form = new Ui::MainWindow(nullptr, wxID_ANY, "Form");
  EXPECT_EQ(form->GetMinSize(), wxSize(600, 500));
  // A request below the minimum is raised back to at least 600 x 500.
  form->SetSize(wxSize(200, 100));
  EXPECT_GE(form->GetSize().x, 600);
  EXPECT_GE(form->GetSize().y, 500);
  form->Destroy();
}

}  // namespace
}  // namespace vrl
