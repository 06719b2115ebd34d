/*
 * Drives the wizard window on a live display through every page, cancel path, result variant,
 * clipboard button, keyboard path and language switch. Each test builds a MainWindow over a
 * ScriptedJob that shares the fixture's JobScript, or in one test over the real job. A ModalScript
 * queues steps that run inside RunWizard's modal loop, pressing buttons and checking labels,
 * visibility, state and focus. Because the job reports from a worker thread through queued events,
 * steps wait on page changes or on the script's Runs and Ended counts rather than on time.
 * Settings and registry writes go to the fixture's temporary folder and store.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/clipbrd.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "app/settings.h"
#include "app/wizard/attachments_dialog.h"
#include "app/wizard/main_window.h"
#include "app/wizard/options_dialog.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "collection/engine/support_engine.h"
#include "core/log/logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/error_messages.h"
#include "platform/registry.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"
#include "testing/installed_product.h"

namespace vrl {
namespace {

using testing::JobScript;
using testing::ModalScript;
using testing::PressButton;
using testing::SaveWindowPng;

// Indices into m_pages in the order the wizard shows them; On compares the current page against
// the entry of one of them.
enum Page { kIntro = 0, kDetails = 1, kProgress = 2, kResult = 3 };

// Answers the e-mail question and keeps what it asked.
struct EmailQuestion {
  // Filled by AnswerEmailQuestion so that a test can check the question's text and both button
  // labels after the dialog has closed.
  wxString message, ok, cancel;
};
// While a wxTEST_DIALOG expects it, a wxMessageDialog shown modally by the window is not run:
// OnInvoked answers it at once. In these tests wxID_OK confirms the doubtful address and
// wxID_CANCEL sends the user back to correct it.
class AnswerEmailQuestion : public wxExpectModalBase<wxMessageDialog, AnswerEmailQuestion> {
 public:
  AnswerEmailQuestion(int answer, EmailQuestion* seen) : answer_(answer), seen_(seen) {}

 protected:
  // OnInvoked is const, so what it sees is written through seen_ into the caller's EmailQuestion
  // rather than into this object.
  int OnInvoked(wxMessageDialog* dialog) const override {
    seen_->message = dialog->GetMessage();
    seen_->ok = dialog->GetOKLabel();
    seen_->cancel = dialog->GetCancelLabel();
    return answer_;
  }

 private:
  int answer_;
  EmailQuestion* seen_;
};

// Reads back what the copy buttons put on the clipboard. A failure returns a marker text instead
// of asserting, so a failing EXPECT_EQ shows which of the two steps went wrong.
wxString ClipboardText() {
  wxClipboardLocker open;
  // The locker opens the clipboard for this scope and closes it on return; it tests false when the
  // clipboard could not be opened.
  if (!open) return "(clipboard did not open)";
  wxTextDataObject data;
  // GetData fails when the clipboard holds nothing in text form.
  if (!wxTheClipboard->GetData(data)) return "(no text)";
  return data.GetText();
}

// "Email" of "Support.ini" (the product has no settings of its own here).
std::wstring StoredEmail() { return InitialEmail(L""); }

// Gives each test its own settings file and registry store, a scripted job and the timing knobs
// that Make passes to the window.
class MainWindowTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // With no display the base marks the test skipped, and the settings file is not redirected.
    if (IsSkipped()) return;
    // SaveEmail, WriteOptions, WriteLatestPackage and StoredEmail all read and write this file, so
    // addresses and options never carry over from one test to the next.
    SetSettingsFile(folder_.path("Support.ini"));
  }
  void TearDown() override {
    // Held runs are released before the display goes away, so a worker still waiting on the script
    // can go on to its end.
    script_->ReleaseAll();
    DisplayTest::TearDown();
    // The redirect set in SetUp is undone only after the base teardown has run.
    SetSettingsFile(L"");
  }

  // The fixture's fields are copied into the options at this call. A test that changes
  // cancelDelay_, workerGrace_, startWorker_, commandLineEmail_ or script_ must do so before
  // calling Make. A test that replaces script_ gets a window wired to the new script. The window
  // is not deleted here: tests that make several windows call Destroy and run pending events
  // between them.
  MainWindow* Make(std::wstring productId = L"vorel-av") {
    MainWindowOptions options;
    options.job = std::make_unique<testing::ScriptedJob>(script_);
    options.product = build_product_info(productId, L"");
    options.cancelDelay = cancelDelay_;
    options.workerGrace = workerGrace_;
    options.startWorker = startWorker_;
    options.commandLineEmail = commandLineEmail_;
    return new MainWindow(std::move(options));
  }
  // True when the wizard currently shows the page of that index.
  static bool On(MainWindow* w, Page page) { return w->GetCurrentPage() == w->m_pages[page]; }
  // Runs the wizard to its details page, clicks into the e-mail field
  // through the X server, runs `type` there and closes the wizard.
  static void OnDetailsPageTyping(MainWindow* w, const std::function<void()>& type) {
    // The steps run while RunWizard's modal loop is live, and each waits until the page named in
    // its label is shown.
    ModalScript script(*w);
    script.Then("intro", [w] { PressButton(*w, wxID_FORWARD); }).Then("details", [&] {
      // A real click only lands where the top-level window holds the X focus, so the focus is
      // taken first.
      ASSERT_TRUE(testing::FocusTopLevel(*w));
      // The click goes through the X server, as a user's would, so GTK's own focus and caret
      // handling take part.
      testing::ClickWithMouse(w->m_editEmail);
      // The click is handled asynchronously, so events are pumped until GTK reports the focus in
      // the e-mail field.
      ASSERT_TRUE(testing::RunEventsUntil(
          [w] { return testing::FocusedAmong(*w, {w->m_editEmail}) == w->m_editEmail; }));
      type();
      // Cancel on the details page closes the wizard (see CancelOutsideGeneratingClosesTheWizard),
      // which is why RunWizard is expected to return false.
      PressButton(*w, wxID_CANCEL);
    });
    EXPECT_FALSE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
  }
  // From the introduction page to the progress page with a valid address.
  static void ToProgress(ModalScript& script, MainWindow* w) {
    // The address is set before Generate to one that passes the e-mail check, so no question
    // dialog blocks the step. Callers then add When steps for the progress and result pages.
    script.Then("intro: Next", [w] { PressButton(*w, wxID_FORWARD); })
        .Then("details: Generate", [w] {
          w->m_editEmail->SetValue("ann@host.test");
          PressButton(*w, wxID_FORWARD);
        });
  }

  // The system language is English unless a test says otherwise.
  testing::ScopedEnv language_{"LC_ALL", "C"};
  // Registry writes made during the test go to this temporary store.
  registry_store::temporary_store store_;
  testing::TempFolder folder_;
  std::shared_ptr<JobScript> script_ = std::make_shared<JobScript>();
  // Long enough that the cancel timer never fires on its own during a test, so a cancel's outcome
  // comes from the job alone; the test of a job that ignores the cancel sets 1 ms instead.
  std::chrono::milliseconds cancelDelay_{60000};
  // Gives each finished event ample time to join its worker; set to 1 ms where a worker is meant
  // to be left running.
  std::chrono::milliseconds workerGrace_{5000};
  // Empty except in the test whose worker start throws.
  std::function<std::thread(std::function<void()>)> startWorker_;
  std::wstring commandLineEmail_;
};

TEST_F(MainWindowTest, PagesFromConsentToResultWithTheirLabelsAndTheOptionsButton) {
  // A held job does not finish until Release, so the progress page can be inspected while the job
  // runs.
  script_->hold = true;
  MainWindow* w = Make();
  // Added before the wizard runs, so that the check after it sees the path copied into the job's
  // inputs.
  w->attachments().Add("/home/ann/notes.txt");
  ModalScript script(*w);
  script
      .Then("intro",
            [&] {
              EXPECT_TRUE(On(w, kIntro));
              EXPECT_EQ(w->GetTitle(), "Vorel Caddiwex");
              EXPECT_EQ(w->nextButton()->GetLabel(), "&Next >");
              EXPECT_FALSE(w->backButton()->IsEnabled());
              // The Options button appears only on the details page; this page, the progress page
              // and the result page hide it.
              EXPECT_FALSE(w->optionsButton()->IsShown());
              EXPECT_TRUE(w->m_bitmapWelcome->GetBitmap().IsOk());
              SaveWindowPng(*w, "wizard-en-1-intro");
              PressButton(*w, wxID_FORWARD);
            })
      .Then("details",
            [&] {
              EXPECT_TRUE(On(w, kDetails));
              EXPECT_EQ(w->nextButton()->GetLabel(), "&Generate");
              EXPECT_TRUE(w->backButton()->IsEnabled());
              EXPECT_TRUE(w->optionsButton()->IsShown());
              EXPECT_EQ(w->optionsButton()->GetLabel(), "Options...");
              // Options sits left of the wizard's own buttons.
              EXPECT_LT(w->optionsButton()->GetPosition().x, w->backButton()->GetPosition().x);
              w->m_editEmail->SetValue("ann@host.test");
              w->m_editTicket->SetValue("T-17");
              w->m_editDescription->SetValue(wxString::FromUTF8("Zürich\nline two"));
              SaveWindowPng(*w, "wizard-en-2-details");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "the job runs", [&] { return script_->Runs() == 1; },
          [&] {
            EXPECT_TRUE(On(w, kProgress));
            EXPECT_FALSE(w->backButton()->IsEnabled());
            EXPECT_FALSE(w->nextButton()->IsEnabled());
            EXPECT_TRUE(w->cancelButton()->IsEnabled());
            EXPECT_FALSE(w->optionsButton()->IsShown());
            // The state comes from the job object, which the worker's events have already moved to
            // Generating.
            EXPECT_EQ(w->state(), UiState::Generating);
            EXPECT_EQ(w->m_textProgress->GetLabel(), "Generating support file, please wait.");
            SaveWindowPng(*w, "wizard-en-3-progress");
            // Lets the held job finish, so that its queued finished event moves the wizard to the
            // result page.
            script_->Release();
          })
      .When(
          "the result", [&] { return On(w, kResult); },
          [&] {
            EXPECT_EQ(w->nextButton()->GetLabel(), "&Finish");
            EXPECT_FALSE(w->backButton()->IsEnabled());
            EXPECT_FALSE(w->cancelButton()->IsEnabled());
            EXPECT_FALSE(w->optionsButton()->IsShown());
            // A package that was made but not uploaded ends in Created.
            EXPECT_EQ(w->state(), UiState::Created);
            EXPECT_EQ(w->m_textResult->GetLabel(), "Support file was created");
            EXPECT_TRUE(w->m_panelResult->IsShown());
            // The spacer stands in for the result panel, so exactly one of the two is shown;
            // failures show the spacer.
            EXPECT_FALSE(w->m_panelResultSpacer->IsShown());
            // AutoSend is on: nothing to offer.
            EXPECT_FALSE(w->m_buttonSendFile->IsShown());
            SaveWindowPng(*w, "wizard-en-4-result");
            PressButton(*w, wxID_FORWARD);
          });
  // RunWizard returns true only when the wizard ends through Finish.
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
  // The job was given copies of what the window held, and the address was kept.
  ASSERT_EQ(script_->inputs.size(), 1u);
  const SupportJobInputs& in = script_->inputs[0];
  EXPECT_EQ(in.email, L"ann@host.test");
  EXPECT_EQ(in.ticket, L"T-17");
  // The description keeps its non-ASCII letter and its line break through the conversion to the
  // wide string the job reads.
  EXPECT_EQ(in.description, L"Z\u00fcrich\nline two");
  EXPECT_EQ(in.attachments, std::vector<std::wstring>{L"/home/ann/notes.txt"});
  // A valid address is saved to the settings when Generate is pressed.
  EXPECT_EQ(StoredEmail(), L"ann@host.test");
}

TEST_F(MainWindowTest, AnInvalidAddressIsKeptOnlyAfterConfirm) {
  MainWindow* w = Make();
  EmailQuestion asked;
  ModalScript script(*w);
  script.Then("intro", [&] { PressButton(*w, wxID_FORWARD); })
      .Then(
          "correct",
          [&] {
            // This address draws the check's question, as the expected message below shows.
            w->m_editEmail->SetValue("ann@host");
            // Answering "Correct" (wxID_CANCEL) keeps the user on the details page and stores
            // nothing.
            wxTEST_DIALOG(PressButton(*w, wxID_FORWARD), AnswerEmailQuestion(wxID_CANCEL, &asked));
            EXPECT_TRUE(On(w, kDetails));
            EXPECT_EQ(StoredEmail(), L"");
            EXPECT_EQ(asked.message, "The email seems to be invalid - please confirm or correct.");
            EXPECT_EQ(asked.ok, "Confirm");
            EXPECT_EQ(asked.cancel, "Correct");
          })
      .Then("back and forth asks nothing",
            [&] {
              // A hook with no expected dialogs makes any modal dialog shown before
              // CheckUnmetExpectations fail the test.
              wxTestingModalHook noDialog(__FILE__, __LINE__);
              // Back and then Next from the introduction do not leave the details page forward, so
              // no check runs.
              PressButton(*w, wxID_BACKWARD);
              EXPECT_TRUE(On(w, kIntro));
              PressButton(*w, wxID_FORWARD);
              noDialog.CheckUnmetExpectations();
            })
      .Then("confirm",
            [&] {
              // Answering "Confirm" (wxID_OK) keeps the doubtful address, stores it and starts the
              // job.
              wxTEST_DIALOG(PressButton(*w, wxID_FORWARD), AnswerEmailQuestion(wxID_OK, &asked));
              EXPECT_TRUE(On(w, kProgress));
              EXPECT_EQ(StoredEmail(), L"ann@host");
            })
      .When(
          "the result", [&] { return On(w, kResult); }, [&] { PressButton(*w, wxID_FORWARD); });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
}

TEST_F(MainWindowTest, AValidAddressIsSavedWithoutAQuestion) {
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("intro", [&] { PressButton(*w, wxID_FORWARD); })
      .Then("generate",
            [&] {
              // A plus sign and several domain labels still pass the check without a question.
              w->m_editEmail->SetValue("ann.lee+x@mail.host.test");
              wxTestingModalHook noDialog(__FILE__, __LINE__);
              PressButton(*w, wxID_FORWARD);
              noDialog.CheckUnmetExpectations();
              EXPECT_TRUE(On(w, kProgress));
            })
      .When(
          "the result", [&] { return On(w, kResult); }, [&] { PressButton(*w, wxID_FORWARD); });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
  EXPECT_EQ(StoredEmail(), L"ann.lee+x@mail.host.test");
}

// The three ways a cancel can end, each from the progress page.
TEST_F(MainWindowTest, CancelWhileGeneratingEndsInTheJobsOwnResult) {
  // ignoreCancel is set to false in both cases; the job's reply to the cancel is chosen by
  // resultOnCancel.
  struct Case {
    const char* name;
    bool ignoreCancel;
    std::uint32_t resultOnCancel;
    const char* shown;
    UiState state;
  };
  // The job either stops with 995 or had already finished and reports 0, and either way the page
  // shows what the job reported.
  for (const Case c :
       {Case{"the job stops with 995", false, 995, "Operation aborted by user.", UiState::Failed},
        Case{"the job had finished: 0", false, 0, "Support file was created", UiState::Created}}) {
    SCOPED_TRACE(c.name);
    // A fresh script per case, set up before Make, so that this case's window gets a job over it.
    script_ = std::make_shared<JobScript>();
    script_->hold = true;
    script_->resultOnCancel = c.resultOnCancel;
    MainWindow* w = Make();
    ModalScript script(*w);
    ToProgress(script, w);
    script
        .When(
            "the job runs", [&] { return script_->Runs() == 1; },
            [&] {
              // A cancel while generating does not close the wizard: the job moves to Stopping,
              // Cancel is disabled and the cancel timer starts, with its 60 s delay from the
              // fixture.
              PressButton(*w, wxID_CANCEL);
              EXPECT_TRUE(On(w, kProgress)) << "a cancel while generating keeps the wizard open";
              EXPECT_FALSE(w->cancelButton()->IsEnabled());
              EXPECT_EQ(w->state(), UiState::Stopping);
              EXPECT_EQ(w->m_textProgress->GetLabel(), "Stopping, please wait.");
              EXPECT_TRUE(w->CancelTimerRunningForTesting());
            })
        .When(
            "the result", [&] { return On(w, kResult); },
            [&] {
              // The job's own finished event stops the cancel timer.
              EXPECT_FALSE(w->CancelTimerRunningForTesting());
              // The timer's event, had it been queued already, says nothing now.
              w->FireCancelTimerForTesting();
              testing::RunPendingEvents();
            })
        .Then("still the job's result", [&] {
          // A failure puts its message in m_textResultThanks and hides the result panel, while a
          // created package names itself in m_textResult.
          const wxString shown = c.state == UiState::Failed ? w->m_textResultThanks->GetLabel()
                                                            : w->m_textResult->GetLabel();
          EXPECT_EQ(shown, c.shown);
          EXPECT_EQ(w->state(), c.state);
          EXPECT_EQ(w->m_panelResult->IsShown(), c.state != UiState::Failed);
          if (c.state == UiState::Failed) SaveWindowPng(*w, "wizard-en-4-result-cancelled");
          PressButton(*w, wxID_FORWARD);
        });
    EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
    // Runs still held are released before the window goes, so its worker can end and be joined.
    script_->ReleaseAll();
    // Destroy only queues the deletion; running pending events completes it before the next case's
    // window is made.
    w->Destroy();
    testing::RunPendingEvents();
  }
}

TEST_F(MainWindowTest, AJobThatIgnoresTheCancelIsShownCancelledThenItsLateResult) {
  script_->hold = true;
  script_->ignoreCancel = true;
  // A 1 ms cancel delay makes the timer report 995 almost at once, and a 1 ms grace lets the
  // window give up waiting for the worker and leave it running.
  cancelDelay_ = std::chrono::milliseconds(1);
  workerGrace_ = std::chrono::milliseconds(1);
  MainWindow* w = Make();
  ModalScript script(*w);
  ToProgress(script, w);
  script
      .When(
          "the job runs", [&] { return script_->Runs() == 1; },
          [&] { PressButton(*w, wxID_CANCEL); })
      .When(
          "the timer's result", [&] { return On(w, kResult); },
          [&] {
            // The worker is still busy and is left to finish.
            EXPECT_EQ(script_->Ended(), 0);
            // The timer's report is shown as the job's result: the aborted text on a Failed page.
            EXPECT_EQ(w->m_textResultThanks->GetLabel(), "Operation aborted by user.");
            EXPECT_EQ(w->state(), UiState::Failed);
            // Released only now, so the job's real result arrives after the cancelled page.
            script_->Release();
          })
      .When(
          "the job's own result", [&] { return w->m_panelResult->IsShown(); },
          [&] {
            EXPECT_EQ(w->m_textResult->GetLabel(), "Support file was created");
            EXPECT_FALSE(w->m_panelResultSpacer->IsShown());
            // Only the opening words are compared, since the rest of the thanks text can vary.
            EXPECT_EQ(w->m_textResultThanks->GetLabel().Left(9), "Thank you");
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
}

TEST_F(MainWindowTest, CancelOutsideGeneratingClosesTheWizard) {
  // Zero presses cancels on the introduction and one press cancels on the details page; neither
  // starts a run.
  for (int presses : {0, 1}) {
    MainWindow* w = Make();
    ModalScript script(*w);
    script.Then("cancel", [&] {
      for (int i = 0; i < presses; ++i) PressButton(*w, wxID_FORWARD);
      PressButton(*w, wxID_CANCEL);
    });
    // A cancel ends RunWizard with false.
    EXPECT_FALSE(w->RunWizard(w->m_pages[kIntro])) << presses;
    EXPECT_EQ(script_->Runs(), 0);
    w->Destroy();
    testing::RunPendingEvents();
  }
}

TEST_F(MainWindowTest, AFailedGenerationShowsItsCodeAndReasonWithoutTheResultPanel) {
  using Sentence = platform::path_failure::sentence;
  // Cases without and with a path_failure: the message shows the code alone, or the code followed
  // by a sentence naming the path and the errno's text.
  const struct Case {
    std::uint32_t result;
    std::optional<platform::path_failure> failure;
    wxString shown;  // line breaks the wrap adds read as blanks
  } cases[] = {
      {18, std::nullopt, "Cannot generate support file, error code: 18"},
      {5,
       platform::path_failure{
           Sentence::make_work_folder, "/home/u/.local/share/VorelSupport", {}, EACCES},
       "Cannot generate support file, error code: 5 Cannot make the work folder "
       "\"/home/u/.local/share/VorelSupport\": Permission denied."},
      {575, platform::path_failure{Sentence::make_run_folder, "/media/stick", {}, EROFS},
       "Cannot generate support file, error code: 575 Cannot make the run's folder in "
       "\"/media/stick\": Read-only file system."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    script_->result = c.result;
    script_->failure = c.failure;
    MainWindow* w = Make();
    ModalScript script(*w);
    ToProgress(script, w);
    script.When(
        "the result", [&] { return On(w, kResult); },
        [&] {
          wxString label = w->m_textResultThanks->GetLabel();
          // GTK wraps the label, inserting line breaks; turning them into blanks compares it as
          // one sentence.
          label.Replace("\n", " ");
          EXPECT_EQ(label, c.shown);
          // A failed generation shows the spacer in place of the result panel.
          EXPECT_TRUE(w->m_panelResultSpacer->IsShown());
          EXPECT_FALSE(w->m_panelResult->IsShown());
          EXPECT_EQ(w->state(), UiState::Failed);
          PressButton(*w, wxID_FORWARD);
        });
    EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
    w->Destroy();
    testing::RunPendingEvents();
  }
}

// The limit of processes and threads, as the system's EAGAIN tells it, or
// memory that runs short for the thread's start.
TEST_F(MainWindowTest, AWorkerThatCannotStartGivesTheResultPageWithItsCode) {
  // TMPDIR points into the test's folder, so the private screenshot folder is made where the end
  // of each case can look for leftovers.
  testing::ScopedEnv tmp("TMPDIR", folder_.native("tmp").c_str());
  folder_.mkdir("tmp");
  const struct {
    const char* name;
    std::function<std::thread(std::function<void()>)> start;
    const char* shown;
  } cases[] = {
      {"no thread",
       [](std::function<void()>) -> std::thread {
         // With EAGAIN the expected text shows code 89, and with bad_alloc (the other case) code
         // 8: the window turns the failed start into a result code and shows the result page.
         throw std::system_error(EAGAIN, std::generic_category(), "thread");
       },
       "Cannot generate support file, error code: 89"},
      {"no memory", [](std::function<void()>) -> std::thread { throw std::bad_alloc(); },
       "Cannot generate support file, error code: 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWorker_ = c.start;
    MainWindow* w = Make();
    // Saved for a run that never comes: the pictures go with it.
    w->screenshots().push_back(Screenshot{"shot one", wxBitmap(8, 8)});
    ModalScript script(*w);
    ToProgress(script, w);
    script.When(
        "the result", [&] { return On(w, kResult); },
        [&] {
          EXPECT_EQ(w->m_textResultThanks->GetLabel(), c.shown);
          // The worker never started, so the script saw no run.
          EXPECT_EQ(script_->Runs(), 0);
          PressButton(*w, wxID_FORWARD);
        });
    EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
    w->Destroy();
    testing::RunPendingEvents();
    // Nothing below the program's own private folder.
    std::vector<std::string> left;
    for (auto it = std::filesystem::recursive_directory_iterator(folder_.native("tmp"));
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      // Entries at depth 1 or more lie inside a folder under tmp. A folder directly under tmp may
      // remain, but it must be empty.
      if (it.depth() >= 1) left.push_back(it->path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

TEST_F(MainWindowTest, AFailedUploadOffersSendFileWhichUploadsAgain) {
  script_->hold = true;
  // With uploads on the job reports an upload stage, and 12029 is the failed upload's result in
  // this test.
  script_->uploads = true;
  script_->result = 12029;
  MainWindow* w = Make();
  ModalScript script(*w);
  ToProgress(script, w);
  script
      .When(
          "uploading",
          [&] { return w->m_textProgress->GetLabel() == "Uploading support file, please wait."; },
          [&] { script_->Release(); })
      .When(
          "the failed upload", [&] { return On(w, kResult); },
          [&] {
            EXPECT_EQ(w->m_textResult->GetLabel(), "Upload of support file failed");
            // The upload failed but the package exists, so the result panel stays and Send file is
            // offered.
            EXPECT_EQ(w->state(), UiState::UploadFailed);
            EXPECT_TRUE(w->m_panelResult->IsShown());
            ASSERT_TRUE(w->m_buttonSendFile->IsShown());
            {
              // The result is changed under the script's lock because the job reads the script
              // from the worker thread.
              std::lock_guard guard(script_->lock);
              script_->result = 0;
            }
            // Send file starts a second run and goes back to the progress page at once.
            PressButton(w->m_buttonSendFile);
            // The second run has started (and may already be uploading).
            EXPECT_TRUE(On(w, kProgress));
          })
      .When(
          "the second run", [&] { return script_->Runs() == 2; }, [&] { script_->Release(); })
      .When(
          "uploaded", [&] { return On(w, kResult); },
          [&] {
            EXPECT_EQ(w->m_textResult->GetLabel(), "Support file was uploaded");
            // After a successful upload there is nothing left to send.
            EXPECT_FALSE(w->m_buttonSendFile->IsShown());
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
}

TEST_F(MainWindowTest, VelquistBrandOffersSendFileAndLinksTheFolder) {
  // This product id gives the Velquist brand, whose result page differs.
  MainWindow* w = Make(L"velquist-av");
  ASSERT_TRUE(w->velquist());
  ModalScript script(*w);
  ToProgress(script, w);
  script
      .When(
          "created", [&] { return On(w, kResult); },
          [&] {
            EXPECT_EQ(w->m_textResult->GetLabel(), "Support file was created");
            // This brand offers Send file even after a package has only been created.
            ASSERT_TRUE(w->m_buttonSendFile->IsShown());
            // The folder link is a file URL, and its tooltip shows the plain path.
            EXPECT_EQ(w->m_linkFolder->GetURL(), "file:///tmp/CaddiwexSupport");
            EXPECT_EQ(w->m_linkFolder->GetToolTipText(), "/tmp/CaddiwexSupport");
            // Here Send file runs the job again without holding, and the same result page comes
            // back.
            PressButton(w->m_buttonSendFile);
          })
      .When(
          "the same page again", [&] { return script_->Ended() == 2 && On(w, kResult); },
          [&] {
            EXPECT_EQ(w->m_textResult->GetLabel(), "Support file was created");
            EXPECT_TRUE(w->m_buttonSendFile->IsShown());
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
}

TEST_F(MainWindowTest, AutoSendOffShowsSendFileAfterACreatedPackage) {
  // The fifth value is AutoSend, which is off here; with it off, a created package offers Send
  // file.
  WriteOptions(OptionValues{true, true, true, false, false});
  MainWindow* w = Make();
  ModalScript script(*w);
  ToProgress(script, w);
  script.When(
      "created", [&] { return On(w, kResult); },
      [&] {
        EXPECT_EQ(w->m_textResult->GetLabel(), "Support file was created");
        EXPECT_TRUE(w->m_buttonSendFile->IsShown());
        PressButton(*w, wxID_FORWARD);
      });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
}

// No support-case service (the default build): whatever "AutoSend" says,
// the page says the package was kept, where it is and how to send it, and
// offers no "Send file" that could only run the job again. Brand 4 never
// sends: its page stays as it is, without "Send file".
TEST_F(MainWindowTest, WithoutAServiceTheResultSaysThePackageWasKeptAndHowToSendIt) {
  struct Case {
    const char* name;
    const wchar_t* product;
    bool autoSend;
  };
  // Default brand with AutoSend on and off, and brand 4, all with a script that reports no
  // configured service.
  for (const Case c :
       {Case{"AutoSend on", L"vorel-av", true}, Case{"AutoSend off", L"vorel-av", false},
        Case{"brand 4", L"velquist-av", false}}) {
    SCOPED_TRACE(c.name);
    WriteOptions(OptionValues{true, true, true, false, c.autoSend});
    script_ = std::make_shared<JobScript>();
    script_->serviceConfigured = false;
    MainWindow* w = Make(c.product);
    // Only brands other than Velquist show the not-sent sentence and the how-to-send text.
    const bool says = !w->velquist();
    ModalScript script(*w);
    ToProgress(script, w);
    script.When(
        "the result", [&] { return On(w, kResult); },
        [&] {
          // DrawnText reads what GTK draws, so hidden or stale labels cannot pass for shown text.
          EXPECT_EQ(testing::DrawnText(w->m_textResultThanks) ==
                        "The support file was kept and not sent, because no support-case service "
                        "is configured.",
                    says);
          EXPECT_EQ(testing::DrawnText(w->m_textResult), "Support file was created");
          EXPECT_TRUE(testing::ShownByGtk(w->m_linkFolder));
          EXPECT_TRUE(testing::ShownByGtk(w->m_editFileId));
          EXPECT_FALSE(testing::ShownByGtk(w->m_buttonSendFile));
          EXPECT_EQ(testing::ShownByGtk(w->m_textSendHow), says);
          // Brand 4 ends here: the remaining checks concern the how-to-send text, which it does
          // not show.
          if (!says) return PressButton(*w, wxID_FORWARD);
          EXPECT_EQ(testing::DrawnText(w->m_textFolderLead),
                    "The support file is stored in this folder:");
          EXPECT_EQ(w->m_linkFolder->GetToolTipText(),
                    "/tmp/CaddiwexSupport/20240314_0905_K7Q2Z_1234.zip");
          // GTK wraps the sentence into lines: compare it as one.
          wxString how = wxString::FromUTF8(testing::DrawnText(w->m_textSendHow));
          how.Replace("\n", " ");
          EXPECT_EQ(how,
                    "To send it, attach the file to your message to support, or set the "
                    "support-case service (\"SupportCaseService\" in section \"Services\" of " +
                        wxString(SettingsFile()) + ") and make a new support file.");
          if (c.autoSend) SaveWindowPng(*w, "wizard-en-4-result-not-sent");
          PressButton(*w, wxID_FORWARD);
        });
    EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script_->Runs(), 1);
    w->Destroy();
    testing::RunPendingEvents();
  }
}

TEST_F(MainWindowTest, ResultShowsTheFileIdAndBothCopyButtonsFillTheClipboard) {
  {
    std::lock_guard guard(script_->lock);
    // Set under the script's lock because the job reads it from the worker. The blank and '#' in
    // the path test the encoding of the link's URL.
    script_->packagePath = L"/tmp/My Support #1/20240314_0905_K7Q2Z_1234.zip";
  }
  MainWindow* w = Make();
  ModalScript script(*w);
  ToProgress(script, w);
  script.When(
      "the result", [&] { return On(w, kResult); },
      [&] {
        // The File ID is the third underscore-separated part of the package's file name.
        EXPECT_EQ(w->m_editFileId->GetValue(), "K7Q2Z");
        // The URL percent-encodes the blanks and the '#', while the tooltip keeps the path as
        // written.
        EXPECT_EQ(w->m_linkFolder->GetURL(),
                  "file:///tmp/My%20Support%20%231/20240314_0905_K7Q2Z_1234.zip");
        EXPECT_EQ(w->m_linkFolder->GetToolTipText(),
                  "/tmp/My Support #1/20240314_0905_K7Q2Z_1234.zip");
        EXPECT_TRUE(w->m_buttonCopyFileName->GetBitmapLabel().IsOk());
        // Each copy button is checked by reading the clipboard back.
        PressButton(w->m_buttonCopyFileId);
        EXPECT_EQ(ClipboardText(), "K7Q2Z");
        PressButton(w->m_buttonCopyFileName);
        EXPECT_EQ(ClipboardText(), "/tmp/My Support #1/20240314_0905_K7Q2Z_1234.zip");
        // A click in the File ID selects all of it for copying by hand.
        wxMouseEvent up(wxEVT_LEFT_UP);
        up.SetEventObject(w->m_editFileId);
        w->m_editFileId->ProcessWindowEvent(up);
        EXPECT_EQ(w->m_editFileId->GetStringSelection(), "K7Q2Z");
        PressButton(*w, wxID_FORWARD);
      });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
}

TEST_F(MainWindowTest, AWidePackagePathIsShortenedInTheMiddle) {
  // 300 letters make the path wider than the link's room, which forces a shortened label.
  const std::wstring path = L"/tmp/" + std::wstring(300, L'x') + L"/end.zip";
  {
    std::lock_guard guard(script_->lock);
    script_->packagePath = path;
  }
  MainWindow* w = Make();
  ModalScript script(*w);
  ToProgress(script, w);
  script.When(
      "the result", [&] { return On(w, kResult); },
      [&] {
        const wxString label = w->m_linkFolder->GetLabel();
        // Both ends survive: the middle is what gets cut.
        EXPECT_TRUE(label.StartsWith("/tmp/xx")) << label;
        EXPECT_TRUE(label.EndsWith("/end.zip")) << label;
        EXPECT_LT(label.length(), path.size());
        // The tooltip still holds the full path.
        EXPECT_EQ(w->m_linkFolder->GetToolTipText(), wxString(path));
        PressButton(*w, wxID_FORWARD);
      });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
}

TEST_F(MainWindowTest, AtSignReplacesTheSelectionOfTheEmailField) {
  MainWindow* w = Make();
  w->m_editEmail->SetValue("annXhost.test");
  // The selection covers only the "X", so the at sign replaces that one letter.
  w->m_editEmail->SetSelection(3, 4);
  PressButton(w->m_buttonAtSign);
  EXPECT_EQ(w->m_editEmail->GetValue(), "ann@host.test");
}

// As a user types an address: into the field, a click on "@", on typing.
TEST_F(MainWindowTest, AtSignLeavesTheCaretAfterItSoTypingGoesOn) {
  MainWindow* w = Make();
  w->m_editEmail->SetValue("");
  GtkEditable* field = GTK_EDITABLE(w->m_editEmail->GetHandle());
  // Reads GTK's own text, which is what the typed keys change.
  const auto text = [field] { return std::string(gtk_entry_get_text(GTK_ENTRY(field))); };
  OnDetailsPageTyping(w, [&] {
    testing::TypeText("maria.lopez");
    ASSERT_TRUE(testing::RunEventsUntil([&] { return text() == "maria.lopez"; })) << text();
    testing::ClickWithMouse(w->m_buttonAtSign);
    ASSERT_TRUE(testing::RunEventsUntil([&] { return text() == "maria.lopez@"; })) << text();
    int from = 0;
    int to = 0;
    EXPECT_FALSE(gtk_editable_get_selection_bounds(field, &from, &to))
        << "selected " << from << " to " << to;
    // "maria.lopez@" is 11 letters plus the at sign, so the caret stands at 12, just after it,
    // with nothing selected.
    EXPECT_EQ(gtk_editable_get_position(field), 12);
    // Clicking the button does not keep the focus, so the next keys still go into the field.
    EXPECT_EQ(testing::FocusedAmong(*w, {w->m_editEmail, w->m_buttonAtSign}), w->m_editEmail);
    testing::TypeText("example.com");
    EXPECT_TRUE(testing::RunEventsUntil([&] { return text().ends_with(".com"); })) << text();
    EXPECT_EQ(text(), "maria.lopez@example.com");
    SaveWindowPng(*w, "wizard-en-2-details-at-sign");
  });
}

// Tab on the details page: the page's fields, then the buttons of the row
// from left to right, and round again.
TEST_F(MainWindowTest, TabGoesThroughTheDetailsPageInTheOrderShown) {
  MainWindow* w = Make();
  // The order shown on screen: the page's fields top to bottom, then the button row from left to
  // right.
  const std::vector<wxWindow*> stops = {
      w->m_editEmail,      w->m_buttonAtSign,         w->m_editTicket,    w->m_editDescription,
      w->m_buttonAddFiles, w->m_buttonAddScreenshots, w->optionsButton(), w->backButton(),
      w->nextButton(),     w->cancelButton()};
  const auto name = [](wxWindow* window) {
    if (window == nullptr) return std::string("none of them");
    return window->GetLabel().utf8_string() + " (" +
           wxString(window->GetClassInfo()->GetClassName()).utf8_string() + ")";
  };
  OnDetailsPageTyping(w, [&] {
    // With ten stops, press i expects stops[i % 10], so the tenth press must bring the focus back
    // round to the e-mail field.
    for (std::size_t i = 1; i <= stops.size(); ++i) {
      wxWindow* expected = stops[i % stops.size()];
      testing::PressKey(XK_Tab);
      // Focus moves asynchronously after each key, so events are pumped until the expected window
      // has it or the wait gives up.
      ASSERT_TRUE(testing::RunEventsUntil([&] {
        return testing::FocusedAmong(*w, stops) == expected;
      })) << "Tab "
          << i << " should reach " << name(expected) << ", not "
          << name(testing::FocusedAmong(*w, stops));
    }
  });
}

// The gauge shows the job is alive: GTK draws it anew while the job runs.
TEST_F(MainWindowTest, TheProgressBarMovesForAsLongAsTheJobRuns) {
  script_->hold = true;
  MainWindow* w = Make();
  ModalScript script(*w);
  ToProgress(script, w);
  script
      .When(
          "the job runs", [&] { return script_->Runs() == 1; },
          [&] {
            // Distinct hashes of the gauge's drawn pixels; four different pictures show GTK
            // repainting it while the job is held.
            std::set<std::uint64_t> frames;
            EXPECT_TRUE(testing::RunEventsUntil([&] {
              frames.insert(testing::DrawnPixelsHash(w->m_gaugeProgress));
              return frames.size() >= 4;
            })) << frames.size()
                << " different pictures of the gauge";
            EXPECT_TRUE(w->PulsingForTesting());
            script_->Release();
          })
      .When(
          "the result", [&] { return On(w, kResult); },
          [&] {
            // The pulse timer stops once the job's result arrives.
            EXPECT_FALSE(w->PulsingForTesting());
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
}

TEST_F(MainWindowTest, StartsWithTheStoredOrCommandLineAddressAndTheLastPackage) {
  // A stored address and a recorded last package, set before Make, because the constructor reads
  // them.
  SaveEmail(L"stored@host.test");
  const std::string package = folder_.native("last package.zip");
  folder_.write("last package.zip", "PK");
  WriteLatestPackage(folder_.path("last package.zip"));
  {
    MainWindow* w = Make();
    EXPECT_EQ(w->m_editEmail->GetValue(), "stored@host.test");
    EXPECT_TRUE(w->m_linkLastFile->IsShown());
    EXPECT_EQ(w->m_linkLastFile->GetURL(), wxString(FileUrl(folder_.path("last package.zip"))));
    // Only the start is compared, since the rest of the text carries the package's time.
    EXPECT_TRUE(w->m_textLastFile->GetLabel().StartsWith("was generated on "));
    // Gone before the next one comes: each window's locale restores the one
    // it found, so two windows must go in the order they came.
    w->Destroy();
    testing::RunPendingEvents();
  }
  // An address from the command line takes the place of the stored one.
  commandLineEmail_ = L"line@host.test";
  // With the recorded package gone from the disk, neither its link nor its text is shown.
  std::filesystem::remove(package);
  MainWindow* w = Make();
  EXPECT_EQ(w->m_editEmail->GetValue(), "line@host.test");
  EXPECT_FALSE(w->m_linkLastFile->IsShown());
  EXPECT_FALSE(w->m_textLastFile->IsShown());
}

TEST_F(MainWindowTest, ChoosingGermanRelabelsTheWizardsOwnButtonsAndEnglishBringsThemBack) {
  MainWindow* w = Make();
  // Choose picks an entry in the combo box, which leads to OnLanguageSelected as a user's choice
  // would.
  const auto choose = [w](const wxString& name) { testing::Choose(w->m_comboLanguage, name); };
  struct Labels {
    wxString back, next, cancel, options, progress;
  };
  const auto labels = [w] {
    return Labels{w->backButton()->GetLabel(), w->nextButton()->GetLabel(),
                  w->cancelButton()->GetLabel(), w->optionsButton()->GetLabel(),
                  w->m_textProgress->GetLabel()};
  };
  EXPECT_EQ(w->m_comboLanguage->GetValue(), "English");
  choose("Deutsch");
  const Labels german = labels();
  // The literal is split because a hex escape would otherwise take the "c" after it, a hex digit,
  // as part of the escape.
  EXPECT_EQ(german.back, wxString::FromUTF8("< &Zur\xC3\xBC"
                                            "ck"));
  EXPECT_EQ(german.next, "&Weiter >");
  EXPECT_EQ(german.cancel, "&Abbrechen");
  EXPECT_EQ(german.options, "Optionen...");
  // Only a change of the progress text is required, not a particular German wording.
  EXPECT_NE(german.progress, "Generating support file, please wait.");
  choose("English");
  const Labels english = labels();
  EXPECT_EQ(english.back, "< &Back");
  EXPECT_EQ(english.next, "&Next >");
  EXPECT_EQ(english.cancel, "&Cancel");
  EXPECT_EQ(english.options, "Options...");
  EXPECT_EQ(english.progress, "Generating support file, please wait.");
}

TEST_F(MainWindowTest, TheRealJobMakesThePackageWhoseNameHoldsTheFileIdShown) {
  // The real job needs an installed product to describe.
  testing::InstalledProduct product(testing::product_variant::installer);
  // The engine keeps the names of a package's entries for the process: an
  // earlier test's package would hold them.
  support_fwk::ForgetArchiveNamesForTesting();
  // The job's log goes into the work folder: a logger of this test's own,
  // gone with the folder.
  testing::DefaultLoggerSwap logger(std::make_shared<log::Logger>());
  // The work folder and the package land in the test's folder and go with it.
  testing::ScopedEnv data("XDG_DATA_HOME", folder_.native("data").c_str());
  testing::ScopedEnv tmp("TMPDIR", folder_.native("tmp").c_str());
  folder_.mkdir("data");
  folder_.mkdir("tmp");
  MainWindowOptions options;
  // The job of this process with the native backend, instead of a script.
  options.job = MakeWizardJob(ProcessSupportJobConfig(), NativeSupportJobBackend());
  options.product = get_product_info();
  auto* w = new MainWindow(std::move(options));
  ModalScript script(*w);
  ToProgress(script, w);
  std::wstring package;
  script.When(
      "the result", [&] { return On(w, kResult); },
      [&] {
        EXPECT_EQ(w->m_textResult->GetLabel(), "Support file was created");
        // The test build has no support-case service: the job says so.
        EXPECT_EQ(testing::DrawnText(w->m_textResultThanks),
                  "The support file was kept and not sent, because no support-case service is "
                  "configured.");
        EXPECT_TRUE(testing::ShownByGtk(w->m_textSendHow));
        EXPECT_FALSE(testing::ShownByGtk(w->m_buttonSendFile));
        package = w->m_linkFolder->GetToolTipText().ToStdWstring();
        const wxString fileId = w->m_editFileId->GetValue();
        // "YYYYMMDD_HHMM_<File ID>_<number>.zip"
        const wxString file = std::filesystem::path(package).filename().wstring();
        // The escape argument of '\0' turns off wxSplit's escaping, so every underscore splits.
        const wxArrayString parts = wxSplit(file, '_', '\0');
        // Four parts: date, time, File ID, and number with ".zip".
        ASSERT_EQ(parts.size(), 4u) << file;
        EXPECT_EQ(parts[0].length(), 8u) << file;
        EXPECT_EQ(parts[2], fileId);
        EXPECT_EQ(fileId.length(), 5u);
        EXPECT_TRUE(parts[3].EndsWith(".zip")) << file;
        PressButton(*w, wxID_FORWARD);
      });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
  // The package outlives the wizard, and its path is recorded as the latest package.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(package)));
  EXPECT_EQ(ReadLatestPackage(), package);
}

// Runs the dialog's OnInvoked check and closes it with `answer`.
template <typename Dialog>
class SeeDialog : public wxExpectModalBase<Dialog, SeeDialog<Dialog>> {
 public:
  SeeDialog(std::function<void(Dialog&)> check) : check_(std::move(check)) {}

 protected:
  // Whatever the check found, the dialog is closed as if confirmed with OK.
  int OnInvoked(Dialog* dialog) const override {
    check_(*dialog);
    return wxID_OK;
  }

 private:
  // Run on the dialog while it is open, before it is answered.
  std::function<void(Dialog&)> check_;
};

TEST_F(MainWindowTest, DetailsPageButtonsOpenTheirDialogs) {
  MainWindow* w = Make();
  w->attachments().Add("/home/ann/a.txt");
  bool sawOptions = false;
  bool sawAttachments = false;
  wxTEST_DIALOG(PressButton(w->optionsButton()),
                SeeDialog<OptionsDialog>([&](OptionsDialog& dialog) {
                  sawOptions = true;
                  // Each dialog is parented to the wizard window.
                  EXPECT_EQ(dialog.GetParent(), w);
                }));
  wxTEST_DIALOG(PressButton(w->m_buttonAddFiles),
                SeeDialog<AttachmentsDialog>([&](AttachmentsDialog& dialog) {
                  sawAttachments = true;
                  EXPECT_EQ(dialog.GetParent(), w);
                }));
  EXPECT_TRUE(sawOptions);
  EXPECT_TRUE(sawAttachments);
  // Closing the attachments dialog with OK and no change keeps the one attachment.
  EXPECT_EQ(w->attachments().size(), 1u);
  bool sawScreenshots = false;
  wxTEST_DIALOG(PressButton(w->m_buttonAddScreenshots),
                SeeDialog<ScreenshotsDialog>([&](ScreenshotsDialog& dialog) {
                  sawScreenshots = true;
                  EXPECT_EQ(dialog.GetParent(), w);
                }));
  EXPECT_TRUE(sawScreenshots);
}

TEST_F(MainWindowTest, ScreenshotsReachTheJobAsPngFilesOfTheirOwnInAPrivateFolder) {
  testing::ScopedEnv tmp("TMPDIR", folder_.native("tmp").c_str());
  folder_.mkdir("tmp");
  MainWindow* w = Make();
  // Two pictures share a name, and a third holds characters that cannot stand in a file name.
  w->screenshots().push_back(Screenshot{"Error box", wxBitmap(64, 48)});
  w->screenshots().push_back(Screenshot{"Error box", wxBitmap(32, 24)});
  w->screenshots().push_back(Screenshot{"a/b: c?", wxBitmap(8, 8)});
  ModalScript script(*w);
  ToProgress(script, w);
  script.When(
      "the result", [&] { return On(w, kResult); }, [&] { PressButton(*w, wxID_FORWARD); });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  ASSERT_EQ(script_->inputs.size(), 1u);
  const SupportJobInputs& in = script_->inputs[0];
  ASSERT_EQ(in.screenshots.size(), 3u);
  const std::filesystem::path folder(in.screenshotFolder);
  // The folder is private: owner read, write and execute, nothing for anyone else.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  // The duplicate name gets " (2)", and '/', ':' and '?' each become '_', in the order the
  // pictures were added.
  const std::vector<std::pair<std::string, wxSize>> expected = {
      {"Error box.png", wxSize(64, 48)},
      {"Error box (2).png", wxSize(32, 24)},
      {"a_b_ c_.png", wxSize(8, 8)}};
  // Loading a PNG needs its handler, which may not be registered in the test process.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::filesystem::path file(in.screenshots[i]);
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_EQ(file.filename().string(), expected[i].first);
    wxImage image;
    ASSERT_TRUE(image.LoadFile(file.string(), wxBITMAP_TYPE_PNG)) << file;
    // Each file holds its own picture at its original size.
    EXPECT_EQ(image.GetSize(), expected[i].second);
  }
}

}  // namespace
}  // namespace vrl
