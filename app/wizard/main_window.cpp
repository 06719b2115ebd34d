#include "app/wizard/main_window.h"

#include <wx/clipbrd.h>
#include <wx/dcclient.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/sizer.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "app/cmd_line_args.h"
#include "app/email_address.h"
#include "app/settings.h"
#include "app/wizard/about.h"
#include "app/wizard/attachments_dialog.h"
#include "app/wizard/bitmaps.h"
#include "app/wizard/dpi_size.h"
#include "app/wizard/events.h"
#include "app/wizard/gtk_labels.h"
#include "app/wizard/links.h"
#include "app/wizard/options_dialog.h"
#include "app/wizard/page_texts.h"
#include "app/wizard/window_frame.h"
#include "core/files/files.h"
#include "core/log/log.h"
#include "core/registry/registry.h"
#include "platform/endpoints.h"
#include "platform/error_messages.h"
#include "platform/thread.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "product/brand_text.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");

// Marks the cancel timer's finished events apart from the job's own.
const wxString kFromCancelTimer = "cancel timer";

enum PageIndex { kIntroPage = 0, kDetailsPage = 1, kProgressPage = 2, kResultPage = 3 };
constexpr int kRelabelAll = 4;

// How often the progress gauge moves on while the job runs: often enough to
// look alive, and GTK glides the block between pulses where it animates.
constexpr int kPulseMilliseconds = 100;

// The rows of what was left out that the result page shows at once (the
// rest scroll into them), and the fewest it keeps on a small screen: as
// many as leave the rows below them in view at 800 x 600.
constexpr int kLeftOutRows = 8;
constexpr int kLeftOutLeastRows = 2;

// The sizer below `root` whose own item satisfies `holds`.
template <typename Holds>
wxSizer* FindSizerHolding(wxSizer* root, const Holds& holds) {
  if (root == nullptr) return nullptr;
  for (wxSizerItem* item : root->GetChildren()) {
    if (holds(item)) return root;
  }
  for (wxSizerItem* item : root->GetChildren()) {
    if (wxSizer* found = FindSizerHolding(item->GetSizer(), holds)) return found;
  }
  return nullptr;
}

}  // namespace

MainWindowOptions ProcessMainWindowOptions() {
  MainWindowOptions options;
  options.product = get_product_info();
  const std::shared_ptr<CmdLineArgs> args = CmdLineArgs::instance();
  options.commandLineEmail = args->email();
  options.commandLineDescription = args->description();
  return options;
}

void CancelTimer::Notify() {
  window_->QueueFinished(win::ERROR_OPERATION_ABORTED, window_->currentRun_, true);
}

MainWindow::MainWindow(MainWindowOptions options)
    : Ui::MainWindow(nullptr, wxID_ANY, "Vorel Caddiwex"),
      product_(std::move(options.product)),
      velquist_(product_.brand == Brand::velquist),
      commandLineEmail_(std::move(options.commandLineEmail)),
      commandLineDescription_(std::move(options.commandLineDescription)),
      cancelDelay_(options.cancelDelay),
      workerGrace_(options.workerGrace),
      startWorker_(
          options.startWorker
              ? std::move(options.startWorker)
              : [](std::function<void()> body) { return platform::start_thread(std::move(body)); }),
      job_(options.job ? std::move(options.job)
                       : MakeWizardJob(ProcessSupportJobConfig(), NativeSupportJobBackend())),
      cancelTimer_(this),
      pulseTimer_(this) {
  m_language.takeSystemLanguage();
  AddOptionsButton();
  OrderTabsAsShown();
  FillLanguageChoice();
  LoadSettings();

  const wxBitmap logo = LoadMaskedBitmap(kLogoBitmapResource, *wxWHITE);
  for (wxStaticBitmap* header : {m_bitmapDetails, m_bitmapProgress, m_bitmapResult}) {
    header->SetBitmap(logo);
  }
  const wxBitmap copy = LoadMaskedBitmap(kCopyBitmapResource, *wxWHITE);
  for (wxBitmapButton* button : {m_buttonCopyFileName, m_buttonCopyFileId}) {
    button->SetBitmap(copy, wxLEFT);
  }
  // The toolkit counts a field's height from where GTK has put its text in
  // the field, which GTK has not before the field first shows: the details
  // page, measured as the window is sized, would come out short of what it
  // takes once shown (16 pixels a field at twice the font size). GTK's own
  // height holds from the start.
  for (wxTextCtrl* field : {m_editEmail, m_editTicket}) FitHeightToText(field);

  // What the package could not take stands under the result, where the
  // user reads it: a heading, and the lines in a box that scrolls, so that
  // a long list leaves the folder link and the File ID row in view.
  leftOutHeading_ = new wxStaticText(m_panelResult, wxID_ANY, wxEmptyString);
  leftOutHeading_->SetFont(m_textResult->GetFont());
  leftOutHeading_->Hide();
  leftOutList_ = MakeReadingList(m_panelResult, m_textResult->GetFont());
  leftOutList_->Hide();
  if (wxSizer* sizer = FindContainingSizer(m_textResult, m_panelResult->GetSizer())) {
    for (std::size_t i = 0; i < sizer->GetItemCount(); ++i) {
      if (sizer->GetItem(i)->GetWindow() != m_textResult) continue;
      sizer->Insert(i + 1, leftOutHeading_, 0, wxLEFT | wxRIGHT | wxTOP, 5);
      sizer->Insert(i + 2, leftOutList_, 0, wxALL | wxEXPAND, 5);
      break;
    }
  }
  // Made last, they would come last to Tab too: they stand under the result.
  leftOutHeading_->MoveAfterInTabOrder(m_textResult);
  leftOutList_->MoveAfterInTabOrder(leftOutHeading_);

  Bind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &MainWindow::OnWizardPageChanging, this);
  optionsButton_->Bind(wxEVT_BUTTON, &MainWindow::OnOptionsClicked, this);
  Bind(EVT_JOB_FINISHED, &MainWindow::OnJobFinished, this);
  Bind(EVT_UPLOAD_STARTED, &MainWindow::OnUploadStarted, this);
  Bind(wxEVT_TIMER, &MainWindow::OnPulse, this, pulseTimer_.GetId());
  // A window manager sets its frame once it has taken the window in, after
  // the window was first sized, and another while the window is maximised:
  // the window fits the screen again then.
  CallOnFrameChange(this, [this](FrameChange change) {
    // The least size whatever the frame; the size and place only for
    // another frame of its normal state (its size now may still be the one
    // it had maximised).
    FitToTexts(change == FrameChange::Normal);
  });
}

MainWindow::~MainWindow() {
  cancelTimer_.Stop();
  pulseTimer_.Stop();
  EndJob();
  Unbind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &MainWindow::OnWizardPageChanging, this);
  optionsButton_->Unbind(wxEVT_BUTTON, &MainWindow::OnOptionsClicked, this);
  Unbind(EVT_JOB_FINISHED, &MainWindow::OnJobFinished, this);
  Unbind(EVT_UPLOAD_STARTED, &MainWindow::OnUploadStarted, this);
  Unbind(wxEVT_TIMER, &MainWindow::OnPulse, this, pulseTimer_.GetId());
}

wxString MainWindow::Brand(const wxString& text) const {
  return wxString(BrandText(text.ToStdWstring(), product_));
}

void MainWindow::AddOptionsButton() {
  if (const wxIcon icon = LoadProgramIcon(); icon.IsOk()) SetIcon(icon);
  optionsButton_ = new wxButton(this, wxID_ANY, _("Options..."));
  cancelButton_ = wxDynamicCast(FindWindow(wxID_CANCEL), wxButton);
  // The row of the wizard's own buttons: Options goes first, a stretch
  // between it and the others, and the row spans the window's width.
  buttonRow_ = FindContainingSizer(cancelButton_, GetSizer());
  if (buttonRow_ == nullptr) return;
  wxSizer* column = FindSizerHolding(
      GetSizer(), [this](wxSizerItem* item) { return item->GetSizer() == buttonRow_; });
  if (column != nullptr) {
    wxSizerItem* rowItem = column->GetItem(buttonRow_);
    rowItem->SetFlag((rowItem->GetFlag() & ~wxALIGN_MASK) | wxEXPAND);
  }
  buttonRow_->Insert(0, 0, 0, 1, wxEXPAND, 0);
  buttonRow_->Insert(0, optionsButton_, 0, wxALL, 5);
  optionsButton_->Hide();
}

void MainWindow::SizeWizardButtons() {
  // The toolkit gives Back, Next and Cancel one width, that of the widest of
  // its English labels: a longer translation ("Fertig stellen") would run
  // into the edges. The same, for the labels of this language; Next shows
  // three of them in turn, and ends with the first.
  wxSize size;
  for (const wxString& label : {_("&Finish"), _("&Generate"), _("&Next >")}) {
    SetButtonLabel(m_btnNext, label);
    size.IncTo(m_btnNext->GetBestSize());
  }
  size.IncTo(m_btnPrev->GetBestSize());
  if (cancelButton_ != nullptr) size.IncTo(cancelButton_->GetBestSize());
  for (wxButton* button : {m_btnPrev, m_btnNext, cancelButton_}) {
    if (button != nullptr) button->SetMinSize(size);
  }
}

void MainWindow::FitToTexts(bool resize) {
  if (!baseMinimum_.IsFullySpecified() || GetSizer() == nullptr) return;
  // What the window may take of the screen's work area with the window
  // manager's frame around it.
  const ScreenRoom screen = RoomOnScreen(this);
  const wxSize room = screen.Client();
  // The toolkit sizes the wizard for the pages of its start and no more: the
  // widest page now, with the margins around the page area, and the row of
  // the wizard's own buttons.
  int width = 0;
  for (const wxWizardPageSimple* page : m_pages) {
    width = std::max(width, NeededWidth(page->GetSizer()));
  }
  width += kPageMargins;
  // Back, Next and Cancel at one width make a row (with Options beside
  // them, as the details page shows it) that a narrow screen cuts: there
  // each keeps the width of its own label.
  if (buttonRow_ != nullptr && optionsButton_ != nullptr) {
    const int around = GetSizer()->GetMinSize().x - buttonRow_->GetMinSize().x;
    const int options = optionsButton_->IsShown() ? 0 : optionsButton_->GetBestSize().x + 2 * 5;
    if (buttonRow_->GetMinSize().x + options + around > room.x) {
      for (wxButton* button : {m_btnPrev, m_btnNext, cancelButton_}) {
        if (button != nullptr) button->SetMinSize(wxDefaultSize);
      }
    }
  }
  width = std::max(width, GetSizer()->GetMinSize().x);
  // A row that flows its items onto new lines (the consent sentences of the
  // introduction page) knows how many lines its texts of now take only once
  // laid out at its width: the pages are laid out as they stand first.
  for (wxWizardPageSimple* page : m_pages) page->Layout();
  // And the tallest page, with the window's own rows around it. On a
  // screen too small for the result page the list of what was left out
  // gives up rows (down to its least), so that the rows below it show.
  const int chrome = ChromeHeight();
  const auto neededHeight = [](wxWindow* page) { return NeededHeight(page->GetSizer()); };
  if (leftOutListHeight_ > 0) {
    int list = leftOutListHeight_;
    leftOutList_->SetMinSize(wxSize(PageTextWidth(), list));
    const int over = neededHeight(m_pages[kResultPage]) - (room.y - chrome);
    if (chrome > 0 && over > 0) {
      // Whole rows, none cut in half.
      const int rows =
          leftOutListRow_ > 0 ? (list - over - leftOutListLeast_) / leftOutListRow_ : 0;
      list = leftOutListLeast_ + std::max(rows, 0) * leftOutListRow_;
      leftOutList_->SetMinSize(wxSize(PageTextWidth(), list));
    }
  }
  int height = 0;
  if (chrome > 0) {
    for (wxWindow* page : m_pages) height = std::max(height, neededHeight(page) + chrome);
  }
  // The client area's least size: what the pages need, at least the scaled
  // 600 x 500 of the whole window, at most what the screen holds.
  wxSize minimum(width, height);
  minimum.IncTo(baseMinimum_ - screen.frame);
  minimum.DecTo(room);
  SetMinClientSize(minimum);
  // Maximised (or filling the screen) the window manager sizes it.
  if (!resize || SizedByWindowManager(this)) return;
  wxSize size = GetClientSize();
  size.IncTo(minimum);
  size.DecTo(room);
  // Grown to the right or down, it moves back onto the work area, its frame
  // with it. The toolkit places the frame's corner, and sizes the window
  // with the frame it knows of.
  const wxSize outer = size + screen.frame;
  wxPoint at = GetPosition();
  at.x = std::max(screen.area.x, std::min(at.x, screen.area.GetRight() + 1 - outer.x));
  at.y = std::max(screen.area.y, std::min(at.y, screen.area.GetBottom() + 1 - outer.y));
  const wxRect rect(at, size + (GetSize() - GetClientSize()));
  if (rect != GetRect()) SetSize(rect);
}

int MainWindow::ChromeHeight() {
  // The toolkit gives the page it shows a fixed minimum in its own sizer:
  // what the window's sizer needs beyond that is its own.
  wxWindow* page = GetCurrentPage();
  if (page == nullptr || GetSizer() == nullptr) return 0;
  return std::max(GetSizer()->GetMinSize().y - page->GetMinSize().y, 0);
}

void MainWindow::OrderTabsAsShown() {
  // The toolkit makes Next and Cancel before Back and the pages, and Options
  // came last: Tab goes through the page, then the buttons from left to
  // right as they stand.
  optionsButton_->MoveAfterInTabOrder(m_pages.back());
  m_btnPrev->MoveAfterInTabOrder(optionsButton_);
  m_btnNext->MoveAfterInTabOrder(m_btnPrev);
  if (cancelButton_ != nullptr) cancelButton_->MoveAfterInTabOrder(m_btnNext);
}

void MainWindow::UpdateButtons(int index) {
  SetTitle(Brand(_("Vorel Caddiwex")));
  switch (index) {
    case kIntroPage:
    case kProgressPage:
      SetButtonLabel(m_btnNext, _("&Next >"));
      break;
    case kDetailsPage:
      SetButtonLabel(m_btnNext, _("&Generate"));
      break;
    case kResultPage:
      SetButtonLabel(m_btnNext, _("&Finish"));
      break;
    case kRelabelAll:
      SetButtonLabel(m_btnPrev, _("< &Back"));
      if (cancelButton_ != nullptr) SetButtonLabel(cancelButton_, _("&Cancel"));
      SizeWizardButtons();
      RelabelIntroPage(*this, product_);
      RelabelDetailsPage(*this, optionsButton_, product_);
      RelabelResultPage(*this, product_);
      // The date of the last package follows the language too.
      ShowLastPackageTime();
      SetHeaderText(m_textProgress, _("Generating support file, please wait."));
      FitToTexts();
      Layout();
      return;
    default:
      return;
  }
  // Each label has its own width.
  if (buttonRow_ != nullptr) buttonRow_->Layout();
}

void MainWindow::FillLanguageChoice() {
  m_bitmapWelcome->SetBitmap(LoadMaskedBitmap(kLogoBitmapResource, *wxWHITE));
  UiLanguage::fillChoice(*m_comboLanguage);
  SelectCurrentLanguage();
}

void MainWindow::SelectCurrentLanguage() {
  m_language.selectCurrent(*m_comboLanguage);
  ApplyLanguage();
  UpdateButtons(kRelabelAll);
}

void MainWindow::ApplyLanguage() { m_language.apply(); }

void MainWindow::OnLanguageSelected(wxCommandEvent&) {
  m_language.takeSelection(*m_comboLanguage);
  ApplyLanguage();
  UpdateButtons(kRelabelAll);
}

void MainWindow::OnAboutClicked(wxCommandEvent&) { ShowAboutBox(this); }

void MainWindow::OnOpenLink(wxHyperlinkEvent& event) { OpenLink(event); }

void MainWindow::OnOpenWhatNextLink(wxHyperlinkEvent& event) { OpenLink(event); }

void MainWindow::OnOpenLinkFolder(wxHyperlinkEvent& event) { OpenFolderLink(event); }

void MainWindow::OnOpenPrivacyLink(wxHyperlinkEvent& event) { OpenWithDesktop(event, false); }

bool MainWindow::Show(bool show) {
  // GTK maps a dialog before the toolkit initialises it (OnInitDialog): the
  // window is sized and placed first, so that it maps as it stays. Its
  // client area is set last: sized as a whole, the window would be held
  // back by the toolkit until the window manager tells the frame it puts
  // around it, and GTK would then map it where the window manager places
  // new windows, not where it was placed.
  if (show && !baseMinimum_.IsFullySpecified()) {
    SetDpiScaledSize(this, Ui::kMinimumWidth, Ui::kMinimumHeight);
    baseMinimum_ = GetMinSize();
    FitToTexts();
    Centre(wxBOTH);
    SetClientSize(GetClientSize());
  }
  return Ui::MainWindow::Show(show);
}

void MainWindow::OnWizardPageChanged(wxWizardEvent& event) {
  wxWizardPage* page = event.GetPage();
  m_btnPrev->Enable(page != m_pages[kIntroPage]);
  m_btnNext->Enable();
  optionsButton_->Show(page == m_pages[kDetailsPage]);
  int index = -1;
  if (page == m_pages[kIntroPage]) {
    index = kIntroPage;
  } else if (page == m_pages[kDetailsPage]) {
    index = kDetailsPage;
  } else if (page == m_pages[kProgressPage]) {
    m_btnPrev->Disable();
    m_btnNext->Disable();
    // "Send file" comes back here from the result page, which disabled Cancel.
    if (cancelButton_ != nullptr) cancelButton_->Enable();
    job_->setState(UiState::Generating);
    index = kProgressPage;
  } else if (page == m_pages[kResultPage]) {
    m_btnPrev->Disable();
    if (cancelButton_ != nullptr) cancelButton_->Disable();
    index = kResultPage;
  }
  if (index >= 0) UpdateButtons(index);
  event.Skip();
}

void MainWindow::OnWizardPageShown(wxWizardEvent& event) {
  wxWizardPage* page = event.GetPage();
  if (page == m_pages[kDetailsPage]) {
    if (buttonRow_ != nullptr) buttonRow_->Layout();
  } else if (page == m_pages[kProgressPage]) {
    SetCursor(wxCursor(wxCURSOR_WAIT));
    m_gaugeProgress->Pulse();
    pulseTimer_.Start(kPulseMilliseconds);
    StartWorker();
  }
  event.Skip();
}

void MainWindow::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection() || GetCurrentPage() != m_pages[kDetailsPage]) {
    event.Skip();
    return;
  }
  if (IsValidEmail(m_editEmail->GetValue().utf8_string())) {
    SaveSettings();
    event.Skip();
    return;
  }
  wxMessageDialog ask(this, _("The email seems to be invalid - please confirm or correct."),
                      GetTitle(), wxOK | wxCANCEL | wxICON_WARNING);
  ask.SetOKCancelLabels(_("Confirm"), _("Correct"));
  if (ask.ShowModal() == wxID_OK) {
    SaveSettings();
    event.Skip();
  } else {
    event.Veto();
  }
}

void MainWindow::OnWizardCancel(wxWizardEvent& event) {
  if (job_->state() != UiState::Generating) {
    event.Skip();
    return;
  }
  if (cancelButton_ != nullptr) cancelButton_->Disable();
  if (worker_.joinable()) {
    job_->setState(UiState::Stopping);
    SetHeaderText(m_textProgress, _("Stopping, please wait."));
    cancelTimer_.StartOnce(static_cast<int>(cancelDelay_.count()));
    job_->Cancel();
  }
  event.Veto();
}

SupportJobInputs MainWindow::CopyInputs() const {
  SupportJobInputs inputs;
  inputs.email = m_editEmail->GetValue().ToStdWstring();
  inputs.ticket = m_editTicket->GetValue().ToStdWstring();
  inputs.description = m_editDescription->GetValue().ToStdWstring();
  for (const wxString& path : attachments_) inputs.attachments.push_back(path.ToStdWstring());
  // A run after the package is made only uploads it: the pictures are in it
  // already and are not written out again.
  if (!job_->packageMade()) SaveScreenshots(inputs);
  return inputs;
}

void MainWindow::SaveScreenshots(SupportJobInputs& inputs) const {
  if (screenshots_.empty()) return;
  std::uint32_t error = 0;
  std::optional<ScreenshotFolder> folder = ScreenshotFolder::Create(&error);
  if (!folder) {
    log::write_formatted(log::level::error, kSource,
                         "No folder for the screenshots ({}); they are left out of the package",
                         error);
    for (const Screenshot& shot : screenshots_)
      inputs.unsaved.push_back({LeftOut::Kind::Screenshot, shot.name.ToStdWstring(), error});
    return;
  }
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  inputs.screenshotFolder = folder->path();
  for (const Screenshot& shot : screenshots_) {
    // Encoded in memory and written by the folder, which checks every byte:
    // the toolkit's file stream takes a full disk's refusal silently.
    wxMemoryOutputStream png;
    std::wstring path;
    if (shot.bitmap.IsOk() && shot.bitmap.ConvertToImage().SaveFile(png, wxBITMAP_TYPE_PNG)) {
      std::string bytes(png.GetLength(), '\0');
      png.CopyTo(bytes.data(), bytes.size());
      path = folder->Store(shot.name.ToStdWstring(), bytes, error);
    } else {
      error = win::ERROR_INTERNAL_ERROR;
    }
    if (!path.empty()) {
      inputs.screenshots.push_back(path);
    } else {
      log::write_formatted(log::level::error, kSource,
                           "The screenshot \"{}\" could not be saved ({})", shot.name.utf8_string(),
                           error);
      inputs.unsaved.push_back({LeftOut::Kind::Screenshot, shot.name.ToStdWstring(), error});
    }
  }
}

void MainWindow::StartWorker() {
  // One worker at a time: a previous one (done, or finishing late after
  // its grace) is joined first.
  if (worker_.joinable()) worker_.join();
  const long run = ++currentRun_;
  SupportJobInputs inputs = CopyInputs();
  const std::wstring screenshotFolder = inputs.screenshotFolder;
  {
    std::lock_guard lock(workerLock_);
    workerDone_ = false;
  }
  // The run ends where its thread cannot start, for the limit of processes
  // or for memory: the result page says which.
  const auto notStarted = [&](const std::exception& e, std::uint32_t code) {
    log::write_formatted(log::level::error, kSource, "The support job's thread did not start: {}",
                         e.what());
    // No run takes the screenshots away.
    if (!screenshotFolder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(files::native_path(screenshotFolder), ignored);
    }
    {
      std::lock_guard lock(workerLock_);
      workerDone_ = true;
    }
    QueueFinished(code, run, false);
  };
  try {
    worker_ = startWorker_(
        [this, run, inputs = std::move(inputs)]() mutable { RunWorker(run, std::move(inputs)); });
  } catch (const std::system_error& e) {
    notStarted(e, e.code().category() == std::generic_category() ||
                          e.code().category() == std::system_category()
                      ? platform::thread_start_code(e.code().value())
                      : win::ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::bad_alloc& e) {
    notStarted(e, win::ERROR_NOT_ENOUGH_MEMORY);
  }
}

void MainWindow::RunWorker(long run, SupportJobInputs inputs) {
  RunSupportJob(run, std::move(inputs));
  {
    std::lock_guard lock(workerLock_);
    workerDone_ = true;
  }
  workerEnded_.notify_all();
}

std::uint32_t MainWindow::RunSupportJob(long run, SupportJobInputs inputs) {
  return job_->Run(std::move(inputs), [this, run](JobEvent event, std::uint32_t result) {
    switch (event) {
      case JobEvent::BusyCursor:
        CallAfter([this] { SetCursor(wxCursor(wxCURSOR_WAIT)); });
        break;
      case JobEvent::Repaint:
        CallAfter([this] { Refresh(); });
        break;
      case JobEvent::UploadStarted: {
        auto* started = new wxCommandEvent(EVT_UPLOAD_STARTED, 0);
        started->SetExtraLong(run);
        wxQueueEvent(this, started);
        break;
      }
      case JobEvent::Finished:
        QueueFinished(result, run, false);
        break;
    }
  });
}

void MainWindow::QueueFinished(std::uint32_t result, long run, bool fromTimer) {
  auto* finished = new wxCommandEvent(EVT_JOB_FINISHED, 0);
  finished->SetInt(static_cast<int>(result));
  finished->SetExtraLong(run);
  if (fromTimer) finished->SetString(kFromCancelTimer);
  wxQueueEvent(this, finished);
}

void MainWindow::EndJob() noexcept {
  if (!worker_.joinable()) return;
  // Closing while the job still uploads or stops: it is told to stop, so
  // that the join below does not wait for a whole upload.
  if (!JoinWorker(std::chrono::milliseconds(0))) {
    job_->Cancel();
    worker_.join();
  }
}

bool MainWindow::JoinWorker(std::chrono::milliseconds grace) {
  if (!worker_.joinable()) return true;
  std::unique_lock lock(workerLock_);
  if (!workerEnded_.wait_for(lock, grace, [this] { return workerDone_; })) return false;
  lock.unlock();
  worker_.join();
  return true;
}

void MainWindow::StopJobForExit(std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(workerLock_);
    if (workerDone_) return;
  }
  log::write_formatted(log::level::info, kSource, "The session ends: the support job is stopped");
  job_->Cancel();
  std::unique_lock lock(workerLock_);
  if (!workerEnded_.wait_for(lock, bound, [this] { return workerDone_; })) {
    log::write_formatted(log::level::warning, kSource,
                         "The support job has not ended {} ms after the session's end",
                         bound.count());
  }
}

void MainWindow::OnPulse(wxTimerEvent&) { m_gaugeProgress->Pulse(); }

void MainWindow::OnUploadStarted(wxCommandEvent& event) {
  if (event.GetExtraLong() != currentRun_) return;
  SetHeaderText(m_textProgress, _("Uploading support file, please wait."));
  m_pages[kProgressPage]->Layout();
}

void MainWindow::OnJobFinished(wxCommandEvent& event) {
  const long run = event.GetExtraLong();
  const bool fromTimer = event.GetString() == kFromCancelTimer;
  // Only the run the window waits for counts; once its own finished event
  // has come, the cancel timer has nothing more to say.
  if (run != currentRun_ || (fromTimer && finishedRun_ == run)) return;
  if (!fromTimer) {
    finishedRun_ = run;
    cancelTimer_.Stop();
  }
  const std::uint32_t result = static_cast<std::uint32_t>(event.GetInt());
  if (!JoinWorker(workerGrace_)) {
    log::write_formatted(log::level::warning, kSource,
                         "The support job has not ended {} ms after its result {}; it is left "
                         "to finish",
                         workerGrace_.count(), result);
  }
  SetCursor(wxNullCursor);
  pulseTimer_.Stop();
  ShowResult(result);
  if (GetCurrentPage() != m_pages[kResultPage]) ShowPage(m_pages[kResultPage], true);
}

wxString MainWindow::ResultText(std::uint32_t result, const ResultView& view) const {
  if (result != 0 && result != win::ERROR_OPERATION_ABORTED &&
      view.state != UiState::UploadFailed) {
    return wxString::Format(_("Cannot generate support file, error code: %d"),
                            static_cast<int>(result));
  }
  return wxGetTranslation(wxString(FormatResultText(result, view)));
}

void MainWindow::ShowResult(std::uint32_t result) {
  const ResultView view = ApplyResult(job_->state(), result);
  job_->setState(view.state);
  if (view.state == UiState::Failed) {
    leftOutHeading_->Hide();
    leftOutList_->Hide();
    leftOutListHeight_ = 0;
    m_panelResultSpacer->Show();
    // Below the code, what the job could say of the failure (a folder it
    // could not make, with the system's reason), in the user's language.
    wxString text = ResultText(result, view);
    if (const std::optional<platform::path_failure> why = job_->failure()) {
      text += "\n" + wxString::FromUTF8(platform::path_failure_text(*why, [](const char* english) {
                wxString translated = wxGetTranslation(wxString::FromUTF8(english));
                return translated.utf8_string();
              }));
    }
    SetHeaderText(m_textResultThanks, text);
    m_panelResult->Hide();
    FitToTexts();
    Layout();
    m_pages[kResultPage]->Layout();
    return;
  }
  // Without a support-case service nothing can be sent: "Send file" would
  // only run the job again. The page says why the package stayed here and
  // how to send it (Velquist never sends, so its page stays as it is).
  const bool serviceConfigured = job_->uploadConfigured();
  const bool notSent = result == 0 && !view.uploadAttempted && !serviceConfigured && !velquist_;
  // A result after a cancelled one (a job that ended well after its
  // cancel timer) puts the header back.
  m_panelResultSpacer->Hide();
  SetHeaderText(m_textResultThanks,
                notSent ? _("The support file was kept and not sent, because no support-case "
                            "service is configured.")
                        : Brand(_("Thank you for using the Vorel Caddiwex. Please provide us "
                                  "with 'File ID' so we can continue troubleshooting the "
                                  "issue.")));
  m_textFolderLead->SetLabel(notSent ? _("The support file is stored in this folder:")
                                     : _("A copy of the support file is stored in this folder:"));
  // At a large font the sentence can be wider than a small screen.
  WrapBeyond(m_textFolderLead, ScreenTextWidth(this));
  // A failed upload says why, as silent mode does on standard error (a
  // package whose name now leads elsewhere is never sent, for one), in the
  // user's language.
  const wxString why = UploadFailureText(result, view);
  m_textSendHow->Show(notSent || !why.empty());
  // Paths show every character, "&" too; they wrap where they must.
  if (!notSent && !why.empty()) m_textSendHow->SetLabelText(why);
  if (notSent) {
    m_textSendHow->SetLabelText(wxString::Format(
        _("To send it, attach the file to your message to support, or set the support-case "
          "service (\"SupportCaseService\" in section \"Services\" of %s) and make a new "
          "support file."),
        SettingsFile().empty() ? wxString("Support.ini") : wxString(SettingsFile())));
  }
  WrapWithin(m_textSendHow, PageTextWidth());
  const bool offerSend =
      serviceConfigured && (view.state == UiState::UploadFailed ||
                            (result == 0 && !view.uploadAttempted && !AutoSendEnabled(velquist_)));
  m_buttonSendFile->Show(offerSend);
  m_textResult->SetLabelText(ResultText(result, view));
  ShowLeftOut();
  m_panelResult->Show();
  m_panelResult->Layout();
  // The folder's path is shortened to the width the texts leave the window.
  FitToTexts();

  const std::wstring package = job_->packagePath();
  const std::wstring shown = velquist_ ? files::get_directory(package) : package;
  wxClientDC dc(this);
  dc.SetFont(m_linkFolder->GetFont());
  const int width = GetSize().x - 20 * m_border - m_buttonCopyFileName->GetSize().x;
  SetLinkLabel(m_linkFolder,
               wxControl::Ellipsize(wxString(shown), dc, wxELLIPSIZE_MIDDLE, std::max(width, 1)));
  m_linkFolder->SetURL(wxString(FileUrl(shown)));
  m_linkFolder->SetToolTip(wxString(shown));
  m_editFileId->SetValue(wxString(job_->fileId()));
  FitHeightToText(m_editFileId);
  FitWidthToWidest(m_editFileId, kFileIdAlphabet, kFileIdLength);
  m_panelResult->Layout();
  m_pages[kResultPage]->Layout();
}

void MainWindow::ShowLeftOut() {
  std::vector<LeftOut> leftOut = job_->leftOut();
  leftOutHeading_->Show(!leftOut.empty());
  leftOutList_->Show(!leftOut.empty());
  leftOutListHeight_ = 0;
  if (leftOut.empty()) return;
  leftOutHeading_->SetLabelText(wxGetTranslation(kLeftOutHeading));
  // Names and paths whole, each character as it is: the box wraps them
  // where they must, and scrolls. A line is said when the list first needs
  // it (the page's language stays while it shows), its few texts looked up
  // once. It is the text silent mode prints: a byte of a name that is no
  // UTF-8 is one U+FFFD there too. The list shows each name isolated from
  // the words around it, which its direction controls would reorder; the
  // copy holds the names as they are, for a paste to find the files by.
  const std::size_t count = leftOut.size();
  auto items = std::make_shared<const std::vector<LeftOut>>(std::move(leftOut));
  auto translated = std::make_shared<std::map<std::wstring, std::wstring>>();
  const auto line = [items, translated](std::size_t row, bool isolated) {
    const auto translate = [&translated](const wchar_t* english) {
      auto [at, added] = translated->try_emplace(english);
      if (added) at->second = wxGetTranslation(english).ToStdWstring();
      return at->second;
    };
    if (!isolated) return unicode::wide_to_utf8(FormatLeftOut((*items)[row], translate));
    LeftOut shown = (*items)[row];
    shown.name = IsolatedName(shown.name);
    return unicode::wide_to_utf8(FormatLeftOut(shown, translate));
  };
  SetReadingListLines(
      leftOutList_, count, [line](std::size_t row) { return line(row, true); },
      [line](std::size_t row) { return line(row, false); });
  leftOutListHeight_ = ReadingListHeight(leftOutList_, PageTextWidth(), kLeftOutRows);
  leftOutListLeast_ = ReadingListHeight(leftOutList_, PageTextWidth(), kLeftOutLeastRows);
  leftOutListRow_ =
      leftOutListLeast_ - ReadingListHeight(leftOutList_, PageTextWidth(), kLeftOutLeastRows - 1);
  leftOutList_->SetMinSize(wxSize(PageTextWidth(), leftOutListHeight_));
  leftOutList_->InvalidateBestSize();
}

wxString MainWindow::UploadFailureText(std::uint32_t result, const ResultView& view) const {
  if (view.state != UiState::UploadFailed) return {};
  UploadFailure failure = job_->uploadFailure();
  failure.code = result;
  failure.package = job_->packagePath();
  // The upload reads the settings first: when they cannot be read, that is
  // its failure.
  if (const std::optional<platform::settings_problem> problem =
          platform::services_settings_problem();
      problem && problem->code == result) {
    failure.unreadableSettings = platform::services_settings_file();
    failure.settingsRefusal = unicode::utf8_to_wide(problem->refusal);
  }
  return wxString(FormatUploadFailure(
      failure, [](const wchar_t* english) { return wxGetTranslation(english).ToStdWstring(); }));
}

void MainWindow::LoadSettings() {
  m_editEmail->SetValue(wxString(InitialEmail(commandLineEmail_)));
  if (!commandLineDescription_.empty()) m_editDescription->SetValue(commandLineDescription_);
  if (const std::optional<LastPackage> last = FindLastPackage()) {
    m_linkLastFile->SetURL(wxString(last->url));
    lastPackageTime_ = wxDateTime(static_cast<time_t>(last->modified));
    m_linkLastFile->Show();
    m_textLastFile->Show();
    ShowLastPackageTime();
  } else {
    lastPackageTime_ = wxDateTime();
    m_linkLastFile->Hide();
    m_textLastFile->Hide();
  }
}

void MainWindow::ShowLastPackageTime() {
  if (!m_textLastFile->IsShown() || !lastPackageTime_.IsValid()) return;
  m_textLastFile->SetLabel(wxString::Format(_("was generated on %s at %s"),
                                            lastPackageTime_.Format("%x"),
                                            lastPackageTime_.Format("%X")));
}

void MainWindow::SaveSettings() { SaveEmail(m_editEmail->GetValue().ToStdWstring()); }

void MainWindow::OnInsertAtSignClicked(wxCommandEvent&) {
  m_editEmail->WriteText("@");
  // The user goes on typing after the "@".
  FocusKeepingCaret(m_editEmail);
}

void MainWindow::OnAddFilesClicked(wxCommandEvent&) {
  AttachmentsDialog dialog(&attachments_, this);
  dialog.ShowModal();
}

void MainWindow::OnAddScreenshotsClicked(wxCommandEvent&) {
  ScreenshotsDialog dialog(&screenshots_, this);
  dialog.ShowModal();
}

void MainWindow::OnOptionsClicked(wxCommandEvent&) { ShowOptionsDialog(this); }

void MainWindow::OnCopyFileNameClicked(wxCommandEvent&) {
  CopyToClipboard(wxString(job_->packagePath()));
}

void MainWindow::OnCopyFileIdClicked(wxCommandEvent&) { CopyToClipboard(m_editFileId->GetValue()); }

void MainWindow::OnFileIdClicked(wxMouseEvent& event) {
  m_editFileId->SelectAll();
  event.Skip();
}

void MainWindow::OnSendFileClicked(wxCommandEvent&) { ShowPage(m_pages[kProgressPage], false); }

wxSizer* FindContainingSizer(wxWindow* window, wxSizer* root) {
  if (window == nullptr) return nullptr;
  return FindSizerHolding(root,
                          [window](wxSizerItem* item) { return item->GetWindow() == window; });
}

bool CopyToClipboard(const wxString& text) {
  wxClipboardLocker open;
  if (!open) return false;
  wxTheClipboard->SetData(new wxTextDataObject(text));
  wxTheClipboard->Flush();
  return true;
}

}  // namespace vrl
