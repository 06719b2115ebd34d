// The support job: turns the user's texts, attachments and screenshots into a
// support package through the collection engine, uploads it when asked,
// records the outcome in "Support.ini" and sends usage events.
//
// One SupportJob serves the whole process. Its first Run() generates (and
// perhaps uploads); a Run() after a successful generation only uploads the
// same package under the same File ID. Run() works on the calling thread (the
// wizard's worker, or the main thread in silent mode) and touches no window:
// what the window must hear (busy cursor, repaint, upload started, finished)
// goes to the event callback on that same thread, and the window turns it
// into queued events. Inputs are copied by the caller, on its own thread,
// before each Run(). Cancel() may come from any thread at any time.
//
// Everything outside the job (engine, submission, usage events, the clock,
// random numbers, the product identity, the log) is reached through
// SupportJobBackend, so tests drive the job without a machine to collect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result_text.h"
#include "platform/error_messages.h"
#include "platform/held_file.h"
#include "platform/unique_fd.h"
#include "submission/submission.h"

namespace vrl {

class SupportJobBackend {
 public:
  virtual ~SupportJobBackend() = default;

  // The collection engine (collection/engine/support_engine.h).
  virtual std::uint32_t InitSupport() = 0;
  // The package's folder, opened by the job, and the package's name in it.
  virtual void SetPackageFolder(platform::unique_fd folder, const std::wstring& name) = 0;
  virtual std::uint32_t GenerateSupportPackage(const std::wstring& infoText,
                                               const std::vector<std::wstring>& logPaths,
                                               const std::vector<std::wstring>& attachments,
                                               const std::vector<std::wstring>& screenshots,
                                               std::uint32_t flags,
                                               std::vector<LeftOut>& leftOut) = 0;
  // Why the last generation failed with a folder or the package: the folder
  // and the system's reason; none when it failed otherwise.
  virtual std::optional<platform::path_failure> GenerationFailure() { return std::nullopt; }
  // The package the generation made, held open; none when it made none.
  virtual std::optional<platform::held_file> TakePackage() = 0;
  virtual std::uint32_t CleanupSupport() = 0;
  virtual void TerminateSupport() = 0;
  virtual void StoreLastUploadTime() = 0;
  // The program's log in the work folder, open in `folder` (the job's
  // descriptor; the log holds its own), `workFolder` its path when opened.
  virtual void StartLog(const std::wstring& workFolder, int folder) = 0;

  // Raises vrl::exceptions::error on failure; its observer's cancel ends the
  // upload with 12017.
  // Sends the file `package` holds, never what its name leads to now.
  virtual void SubmitPackage(const platform::held_file& package, const std::wstring& email,
                             const std::wstring& ticket, upload_observer& observer) = 0;
  // Result ignored: usage events never change the job's outcome. The event
  // takes at most `within` (its own bounds are longer) and ends as soon as
  // `stop` (empty: never) answers true.
  virtual void SendUsageEvent(const wchar_t* action, const wchar_t* label, std::uint32_t value,
                              std::chrono::milliseconds within,
                              const std::function<bool()>& stop) = 0;
  // Whether a support-case service is configured at all.
  virtual bool UploadConfigured() = 0;

  // Seconds since 1970, UTC.
  virtual std::int64_t Now() = 0;
  virtual std::uint64_t Random() = 0;
  // The installation GUID text when the product identity is loaded.
  virtual std::optional<std::wstring> InstallationGuid() = 0;
};

// The live backend: the collection engine, the submission client, the usage
// collector, the system clock, the random pool and SetupInfo.
SupportJobBackend& NativeSupportJobBackend();

// What the job takes from the command line, the product and the folders.
struct SupportJobConfig {
  bool velquist = false;
  std::wstring brandName;  // of the product descriptor; names the work folder
  bool silent = false;
  bool forceUpload = false;  // "-ftp"
  std::vector<std::wstring> addLogPaths;
  std::wstring reportFolder;  // empty: the work folder; a relative one is made absolute
  std::wstring localAppData;  // $XDG_DATA_HOME
};

// The command line, the product and $XDG_DATA_HOME of this process.
SupportJobConfig ProcessSupportJobConfig();

// The texts and files of one run, copied from the window beforehand.
struct SupportJobInputs {
  std::wstring email;
  std::wstring ticket;
  std::wstring description;
  std::vector<std::wstring> attachments;
  // Pictures already saved in the screenshot folder (ScreenshotFolder).
  std::vector<std::wstring> screenshots;
  // Removed after the generation, or at the end of a run that makes none;
  // may be empty.
  std::wstring screenshotFolder;
  // Screenshots that could not be saved, so that the run reports them with
  // what the package's making leaves out.
  std::vector<LeftOut> unsaved;
};

enum class JobEvent { BusyCursor, Repaint, UploadStarted, Finished };

// A folder for one run's screenshots: a fresh folder, made exclusively with
// mode 0700 inside the program's private temporary folder and named after a
// random GUID. The window stores each picture with Store(); the job removes
// the folder with its contents after the generation (at the latest at the
// end of the run).
class ScreenshotFolder {
 public:
  // None when the folder cannot be made (the screenshots are then left out);
  // `error` then holds the Win32 code of why.
  static std::optional<ScreenshotFolder> Create(std::uint32_t* error = nullptr);
  const std::wstring& path() const noexcept { return path_; }
  // The folder + ScreenshotFileName(name, number).
  std::wstring PathFor(std::wstring_view name, unsigned number = 1) const;
  // Writes `bytes` as a new file named after `name` (the first of
  // ScreenshotFileName's numbers not yet taken, mode 0600) and returns its
  // path. A file that cannot be written whole is removed again: the result
  // is then empty and `error` holds the Win32 code (112 for a full disk).
  std::wstring Store(std::wstring_view name, std::string_view bytes, std::uint32_t& error) const;

 private:
  explicit ScreenshotFolder(std::wstring path) : path_(std::move(path)) {}
  std::wstring path_;
};

// The name of a screenshot as the user typed or pasted it, made a name:
// control characters (line breaks, tabs and the like) become blanks, and
// blanks at either end go, where every space separator and every character
// drawn as nothing (a zero-width space, a bidi mark) counts as a blank.
// Empty when nothing else is left, or nothing but dots and blanks (no file
// name), full-width dots and dot leaders counting as dots: such a name is
// refused like an empty one.
std::wstring ScreenshotName(std::wstring_view typed);

// A screenshot's name as a file-name stem: the characters * ? \ / : " < > |
// become "_", control characters blanks, runs of "  ", "--" and "__" shrink
// to one, blanks at the ends go (as ScreenshotName counts them), and so do
// dots at its start, so that no file is hidden.
std::wstring SanitizeFileName(std::wstring_view name);

// The longest file name a Linux file system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// `stem` + `tail` shortened to at most `maxBytes` bytes of UTF-8: the stem
// loses whole characters from its end (and blanks left at its end), the
// tail stays whole.
std::wstring FitFileName(std::wstring_view stem, std::wstring_view tail,
                         std::size_t maxBytes = kMaxFileNameBytes);
// The file name of a screenshot: SanitizeFileName(name) ("_" where that
// leaves nothing), " (n)" for a number above 1, ".png", fitted to
// kMaxFileNameBytes.
std::wstring ScreenshotFileName(std::wstring_view name, unsigned number = 1);

// The package number of an installation GUID text: CRC-32 of "{" + the first
// 36 characters + "}" in a zero-filled 39-unit UTF-16LE buffer.
std::uint32_t PackageNumberOfGuid(std::wstring_view guid);
// A File ID: kFileIdLength characters drawn from kFileIdAlphabet.
inline constexpr std::wstring_view kFileIdAlphabet = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::size_t kFileIdLength = 5;
// "YYYYMMDD_HHMM_<File ID>_<number>" of a UTC time in seconds since 1970.
std::wstring PackageName(std::int64_t utcSeconds, std::wstring_view fileId, std::uint32_t number);

class SupportJob {
 public:
  using EventCallback = std::function<void(JobEvent event, std::uint32_t result)>;

  SupportJob(SupportJobConfig config, SupportJobBackend& backend, EventCallback onEvent = {});
  SupportJob(const SupportJob&) = delete;
  SupportJob& operator=(const SupportJob&) = delete;

  // One run; returns the Win32 result (0, 995 cancelled, else a failure) and
  // reports it with JobEvent::Finished. Never throws: an exception that
  // escapes a step is logged and ends the run with 1359 after the engine's
  // clean-up. Not concurrently with itself.
  std::uint32_t Run(SupportJobInputs inputs);

  // The program's log started in the work folder as a run starts it (the
  // folder made where missing, the data folder in its place where it
  // cannot be used; neither: no log), for a run that ends before any job:
  // what was logged so far reaches the file.
  void StartLog();

  // Stops a running generation or upload; the run then ends with 995. Every
  // request of the run ends within a second of it: the upload's at once, a
  // usage event in flight at once, and the closing usage events that still
  // report the outcome share what is left of that second; a wait for the
  // lock of a settings file (platform/file_lock.h) at once too. Any thread;
  // no effect on a run that has already ended. The end of a run also
  // forgets the files it found locked, so that the next run waits for them
  // again.
  void Cancel();

  // Read after Run() returned (or from the run's own thread). The package's
  // path is where the package was when it took its name.
  std::wstring packagePath() const;
  // Whether the run made a package and its name still led to it when the
  // run ended (checked once, then kept: what the run printed and recorded
  // follows from that one check). A package that nothing sent and that is
  // no longer under its name ends the run with 1006 (failure() says so),
  // as its upload would have.
  bool packageKept() const;
  std::wstring fileId() const;
  bool ranOnce() const noexcept { return ranOnce_.load(); }
  UiState state() const noexcept { return state_.load(); }
  void setState(UiState state) noexcept { state_.store(state); }
  // The message of the last failed upload attempt; empty when there is none.
  std::string lastError() const;
  // What the last failed upload attempt said beyond its code: its cause and
  // the proxy it went through (code and package left unset); Other when
  // there is none.
  UploadFailure uploadFailure() const;
  // Why the last run failed where a step can say it: the path and the
  // system's reason of a folder it could not make or use (the work folder,
  // the package's folder, the run's folder) or of the package it could not
  // create, write whole or name there, or the package no longer under its
  // name; none otherwise.
  std::optional<platform::path_failure> failure() const;
  // failure() in English (silent mode's words); empty when there is none.
  std::string failureText() const;
  // An upload was due but no support-case service is configured, so the
  // package was kept without one.
  bool uploadNotConfigured() const noexcept { return uploadNotConfigured_.load(); }
  // Whether a support-case service is configured, so that an upload can be
  // tried: asked anew at each call, as the settings file may change. Any
  // thread.
  bool uploadConfigured() const { return backend_.UploadConfigured(); }
  // What the user chose that the package made by the last generation does
  // not hold: the screenshots that could not be saved, then the files the
  // generation could not add. Empty after a cancelled generation.
  std::vector<LeftOut> leftOut() const;

 private:
  struct Observer;
  std::uint32_t Generate(SupportJobInputs& inputs, std::uint32_t flags);
  // `tried`: whether a support-case service was configured, so that the
  // upload (and its check of the package's name) ran.
  std::uint32_t Upload(const SupportJobInputs& inputs, bool& tried);
  // The folder the run works in, opened once; every later step in it goes
  // through `folder`, never back to `path`, whose name another user may
  // have turned into a link meanwhile.
  struct WorkFolder {
    std::wstring path;
    platform::unique_fd folder;
  };
  // The work folder, made where missing; the data folder itself when the
  // work folder cannot be made or written. None, with `code` and the
  // failure set, when neither can.
  std::optional<WorkFolder> PrepareWorkFolder(std::uint32_t& code);
  // The package's file name in `folder`, also kept as the path.
  std::wstring NamePackage(const std::wstring& folder);
  void UsageEvent(const wchar_t* action, const wchar_t* label, std::uint32_t value);
  void Notify(JobEvent event, std::uint32_t result);

  const SupportJobConfig config_;
  SupportJobBackend& backend_;
  const EventCallback onEvent_;
  std::atomic<bool> cancel_{false};
  // When Cancel() came, in steady-clock nanoseconds.
  std::atomic<std::int64_t> cancelledAt_{0};
  std::atomic<bool> ranOnce_{false};
  std::atomic<UiState> state_{UiState::Idle};
  std::atomic<bool> uploadNotConfigured_{false};
  mutable std::mutex lock_;
  std::wstring packagePath_;  // guarded by lock_
  // The package the generation made; set and used on the run's thread,
  // read under lock_ elsewhere.
  std::optional<platform::held_file> package_;
  bool kept_ = false;                              // guarded by lock_
  std::wstring fileId_;                            // guarded by lock_
  std::string lastError_;                          // guarded by lock_
  UploadFailure uploadFailure_;                    // guarded by lock_
  std::optional<platform::path_failure> failure_;  // guarded by lock_
  std::vector<LeftOut> leftOut_;                   // guarded by lock_
};

}  // namespace vrl
