// The wizard's behaviour over its form: the button labels and states of
// each page, the e-mail check, the support job on a worker thread, cancel,
// the result page, the clipboard buttons, the window's size and the user's
// settings it starts with and keeps.
//
// Threads: everything here runs on the main thread except the job, which
// runs on one worker at a time. The worker never touches GTK: before it
// starts, the main thread copies what the job reads (the texts and the
// attachment paths) and, for a run that makes the package, saves the
// screenshots as files; the job's events come back queued
// (EVT_UPLOAD_STARTED, EVT_JOB_FINISHED) or through CallAfter (busy cursor,
// repaint). No thread is killed: a worker that has not ended within the
// grace after its finished event is logged and left to finish, and the
// destructor cancels and joins it.
#pragma once

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/timer.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/result_text.h"
#include "app/wizard/languages.h"
#include "app/wizard/main_window_form.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/wizard_job.h"
#include "product/product_info.h"

namespace vrl {

class MainWindow;

// One shot after a cancel: reports the job as cancelled (995) when the job
// itself has not reported by then.
class CancelTimer : public wxTimer {
 public:
  explicit CancelTimer(MainWindow* window) : window_(window) {}
  void Notify() override;

 private:
  MainWindow* window_;
};

struct MainWindowOptions {
  // Null: the support job of this process (ProcessSupportJobConfig) with
  // the live backend.
  std::unique_ptr<WizardJob> job;
  // The product whose brand the texts and the result page follow.
  product_info product;
  // The command line's "-email" and "-description".
  std::wstring commandLineEmail;
  std::wstring commandLineDescription;
  // From a cancel to the cancelled result when the job does not end.
  std::chrono::milliseconds cancelDelay{4000};
  // How long a finished event waits for its worker to end.
  std::chrono::milliseconds workerGrace{200};
  // Starts the worker; std::thread unless a test needs it to fail.
  std::function<std::thread(std::function<void()>)> startWorker;
};

// The options of this process: its command line and installed product.
MainWindowOptions ProcessMainWindowOptions();

class MainWindow : public Ui::MainWindow {
 public:
  explicit MainWindow(MainWindowOptions options);
  ~MainWindow() override;

  // Sized and placed before it first shows.
  bool Show(bool show = true) override;

  // For the session's end: a job under way is cancelled and waited for, at
  // most for `bound`, so that it deletes its unfinished package and its run
  // folder before the process ends. Touches no window: callable where the
  // display is gone. Main thread.
  void StopJobForExit(std::chrono::milliseconds bound);

  // The wizard's own end once it has closed: a job that still uploads or
  // stops is told to stop, and its worker is joined. Touches no window; the
  // destructor does it too. Main thread.
  void EndJob() noexcept;

  // 0 to 3: the labels of the page of that index; 4: every label again.
  void UpdateButtons(int index);
  void ShowResult(std::uint32_t result);
  // The translated result text of `result` for the state it leads to.
  wxString ResultText(std::uint32_t result, const ResultView& view) const;

  void LoadSettings();
  void SaveSettings();
  void ShowLastPackageTime();

  // The language combo box filled, and the current language selected and
  // applied (English when the current one is not in the table).
  void FillLanguageChoice();
  void SelectCurrentLanguage();
  // The toolkit's locale and catalog switched to the current language
  // (UiLanguage::apply).
  void ApplyLanguage();
  int language() const noexcept { return m_language.current(); }

  // The text in the running product's brand.
  wxString Brand(const wxString& text) const;
  bool velquist() const noexcept { return velquist_; }

  UiState state() const { return job_->state(); }
  wxButton* optionsButton() const noexcept { return optionsButton_; }
  wxButton* cancelButton() const noexcept { return cancelButton_; }
  wxButton* backButton() const noexcept { return m_btnPrev; }
  wxButton* nextButton() const noexcept { return m_btnNext; }
  wxArrayString& attachments() noexcept { return attachments_; }
  ScreenshotList& screenshots() noexcept { return screenshots_; }
  // The result page's list of what the package could not take, one line
  // each, and the heading above it.
  wxWindow* leftOutList() const noexcept { return leftOutList_; }
  wxStaticText* leftOutHeading() const noexcept { return leftOutHeading_; }

  // The cancel timer as if its time had come, and whether it is running.
  void FireCancelTimerForTesting() { cancelTimer_.Notify(); }
  bool CancelTimerRunningForTesting() const { return cancelTimer_.IsRunning(); }
  // Whether the progress gauge is being pulsed.
  bool PulsingForTesting() const { return pulseTimer_.IsRunning(); }

 protected:
  void OnWizardCancel(wxWizardEvent& event) override;
  void OnWizardPageChanged(wxWizardEvent& event) override;
  void OnWizardPageShown(wxWizardEvent& event) override;
  void OnLanguageSelected(wxCommandEvent& event) override;
  void OnAboutClicked(wxCommandEvent& event) override;
  void OnInsertAtSignClicked(wxCommandEvent& event) override;
  void OnAddFilesClicked(wxCommandEvent& event) override;
  void OnAddScreenshotsClicked(wxCommandEvent& event) override;
  void OnOpenLink(wxHyperlinkEvent& event) override;
  void OnOpenLinkFolder(wxHyperlinkEvent& event) override;
  void OnOpenWhatNextLink(wxHyperlinkEvent& event) override;
  void OnOpenPrivacyLink(wxHyperlinkEvent& event) override;
  void OnCopyFileNameClicked(wxCommandEvent& event) override;
  void OnFileIdClicked(wxMouseEvent& event) override;
  void OnCopyFileIdClicked(wxCommandEvent& event) override;
  void OnSendFileClicked(wxCommandEvent& event) override;
  void OnWizardPageChanging(wxWizardEvent& event);
  void OnOptionsClicked(wxCommandEvent& event);
  void OnJobFinished(wxCommandEvent& event);
  void OnUploadStarted(wxCommandEvent& event);
  void OnPulse(wxTimerEvent& event);

 private:
  friend class CancelTimer;

  void AddOptionsButton();
  void OrderTabsAsShown();
  // Back, Next and Cancel as wide as the widest of their labels.
  void SizeWizardButtons();
  // After texts change (another language, the result) and whenever the
  // window manager sets a frame around the window: the window's minimum
  // size becomes what its pages need, at least the scaled 600 x 500 and at
  // most what the screen's work area holds with the window manager's frame
  // around it (RoomOnScreen), and where `resize` the window grows to it and
  // stays on that area, frame and all (the window manager sizes it while
  // maximised). Where the screen is too small for the result page, the list
  // of what was left out gives up rows first, so that the rows below it
  // stay in view; a page that still does not fit scrolls. Where the screen
  // is too narrow for the row of the wizard's buttons at one width, each
  // keeps its own. Not before the window first shows (Show).
  void FitToTexts(bool resize = true);
  // The height the window puts around the page it shows (its button row,
  // the line above it, borders); 0 while it shows none.
  int ChromeHeight();
  void StartWorker();
  // The worker's body: RunSupportJob, then the worker counts as ended.
  void RunWorker(long run, SupportJobInputs inputs);
  // Runs the support job of run `run` on the calling (worker) thread over
  // the inputs the main thread copied, its events queued to the window; the
  // job's Win32 result, which its finished event also carries.
  std::uint32_t RunSupportJob(long run, SupportJobInputs inputs);
  // Joins the worker if it has ended within `grace`; false when it has not.
  bool JoinWorker(std::chrono::milliseconds grace);
  void QueueFinished(std::uint32_t result, long run, bool fromTimer);
  SupportJobInputs CopyInputs() const;
  // Saves the screenshots as PNG files in a fresh private folder for the
  // job; those that cannot be saved go to the inputs' `unsaved`.
  void SaveScreenshots(SupportJobInputs& inputs) const;
  // The result page's lines of what the job's package does not hold, in a
  // box of its own that shows at most kLeftOutRows of them and scrolls to
  // the rest; hidden when the package holds everything.
  void ShowLeftOut();
  // The result page's sentence of why the upload failed, in the user's
  // language; empty when it did not fail.
  wxString UploadFailureText(std::uint32_t result, const ResultView& view) const;

  const product_info product_;
  const bool velquist_;
  const std::wstring commandLineEmail_;
  const std::wstring commandLineDescription_;
  const std::chrono::milliseconds cancelDelay_;
  const std::chrono::milliseconds workerGrace_;
  const std::function<std::thread(std::function<void()>)> startWorker_;
  std::unique_ptr<WizardJob> job_;

  UiLanguage m_language;
  wxSize baseMinimum_ = wxDefaultSize;  // the scaled 600 x 500; unset until first shown
  wxSizer* buttonRow_ = nullptr;
  wxButton* cancelButton_ = nullptr;
  wxButton* optionsButton_ = nullptr;
  wxStaticText* leftOutHeading_ = nullptr;
  wxWindow* leftOutList_ = nullptr;
  // The list's height with all its rows up to kLeftOutRows, and with the
  // fewest it keeps on a small screen; 0 while it is hidden.
  int leftOutListHeight_ = 0;
  int leftOutListLeast_ = 0;
  int leftOutListRow_ = 0;  // the height of one of its rows
  wxArrayString attachments_;
  ScreenshotList screenshots_;
  wxDateTime lastPackageTime_;
  CancelTimer cancelTimer_;
  // Pulses the progress gauge from the progress page's showing to the
  // job's result.
  wxTimer pulseTimer_;

  std::thread worker_;
  std::mutex workerLock_;
  std::condition_variable workerEnded_;
  bool workerDone_ = true;  // guarded by workerLock_
  // The run the window waits for, and the last run whose own finished
  // event has come (after which the cancel timer has nothing to say).
  long currentRun_ = 0;
  long finishedRun_ = 0;
};

// The sizer below `root` (depth-first, `root` included) that directly holds
// `window`; null when none does.
wxSizer* FindContainingSizer(wxWindow* window, wxSizer* root);

// Puts `text` on the clipboard as plain text and flushes it, so that it
// stays after the program ends where a clipboard manager runs. False when
// the clipboard cannot be opened.
bool CopyToClipboard(const wxString& text);

}  // namespace vrl
