#include "app/support_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <variant>

#include "app/cmd_line_args.h"
#include "app/settings.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/log/log.h"
#include "core/random.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/environment_user.h"
#include "platform/error_messages.h"
#include "platform/file_lock.h"
#include "platform/http_status.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "product/product_info.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");
constexpr std::uint32_t kInternalError = win::ERROR_INTERNAL_ERROR;
constexpr std::uint32_t kAborted = win::ERROR_OPERATION_ABORTED;
constexpr int kUploadAttempts = 2;
// Usage events that start after a cancel share this much time.
constexpr std::chrono::milliseconds kCancelGrace{1000};
// What bounds a usage event otherwise: its own limits.
constexpr std::chrono::milliseconds kUsageEventBound{10000};

std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using Sentence = platform::path_failure::sentence;

// The package's folder, opened once: links and ".." are taken as the
// system takes them, and whatever is renamed in its place later changes
// nothing for the run. The work folder (`opened`, not -1) is the one the run
// holds, never opened by name again. None, with `code` set and `why` naming
// the folder and the system's reason, when it is no folder that exists or
// may be opened (or it cannot be named through its descriptor).
platform::unique_fd OpenPackageFolder(const std::wstring& folder, int opened, std::uint32_t& code,
                                      platform::path_failure& why) {
  code = 0;
  const std::string native = files::native_path(folder);
  platform::unique_fd fd(opened >= 0 ? ::fcntl(opened, F_DUPFD_CLOEXEC, 0)
                                     : ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int error = fd ? 0 : errno;
  Sentence sentence = Sentence::open_package_folder;
  // The package's path is told and kept as where the descriptor leads,
  // which only /proc can say.
  if (fd &&
      (!platform::descriptor_path(fd.get(), error) || platform::folder_path_of(fd.get()).empty())) {
    sentence = Sentence::reach_package_folder;
    if (error == 0) error = ENOENT;
  }
  if (error == 0) return fd;
  code = error == ENOENT || error == ENOTDIR ? win::ERROR_PATH_NOT_FOUND
                                             : win::error_from_errno(error);
  why = {sentence, native, {}, error};
  log::write_formatted(log::level::error, kSource, "{} ({})", platform::path_failure_text(why),
                       code);
  return {};
}

void RemoveTree(const std::wstring& path) {
  std::error_code ignored;
  std::filesystem::remove_all(files::native_path(path), ignored);
}

// Removes a folder (none when empty) with its contents at the end of its scope.
struct FolderRemover {
  const std::wstring& folder;
  ~FolderRemover() {
    if (!folder.empty()) RemoveTree(folder);
  }
};

// Runs one step of the job's closing part, where nothing may escape.
template <typename Step>
void Guarded(const char* what, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    log::write_formatted(log::level::error, kSource, "{} failed: {}", what, e.what());
  } catch (...) {
    log::write_formatted(log::level::error, kSource, "{} failed", what);
  }
}

// What a failed upload attempt says beyond its code.
UploadFailure UploadFailureOf(const exceptions::error& e) {
  UploadFailure failure;
  const auto* upload = dynamic_cast<const upload_error*>(&e);
  if (upload == nullptr) return failure;
  using cause = upload_failure::cause;
  using Cause = UploadFailure::Cause;
  switch (upload->failure().why) {
    case cause::proxy_unreadable:
      failure.cause = Cause::ProxyUnreadable;
      break;
    case cause::proxy_ambiguous:
      failure.cause = Cause::ProxyAmbiguous;
      break;
    case cause::proxy_not_resolved:
      failure.cause = Cause::ProxyNotResolved;
      break;
    case cause::proxy_not_reached:
      failure.cause = Cause::ProxyNotReached;
      break;
    case cause::proxy_refused:
      failure.cause = Cause::ProxyRefused;
      break;
    case cause::proxy_failed:
      failure.cause = Cause::ProxyFailed;
      break;
    case cause::proxy_login_refused:
      failure.cause = Cause::ProxyLoginRefused;
      break;
    case cause::proxy_login_wanted:
      failure.cause = Cause::ProxyLoginWanted;
      break;
    case cause::proxy_login_unsupported:
      failure.cause = Cause::ProxyLoginUnsupported;
      break;
    case cause::proxy_silent:
      failure.cause = Cause::ProxySilent;
      break;
    case cause::proxy_not_tls:
      failure.cause = Cause::ProxyNotTls;
      break;
    case cause::proxy_broke_off:
      failure.cause = Cause::ProxyBrokeOff;
      break;
    case cause::proxy_certificate:
      failure.cause = Cause::ProxyCertificate;
      break;
    case cause::service_not_resolved:
      failure.cause = Cause::ServiceNotResolved;
      break;
    case cause::not_tls:
      failure.cause = Cause::NotTls;
      break;
    case cause::description_refused:
      failure.cause = Cause::DescriptionRefused;
      break;
    case cause::service_failed:
      failure.cause = Cause::ServiceFailed;
      break;
    case cause::other:
      break;
  }
  failure.proxy = unicode::utf8_to_wide(upload->failure().proxy_host);
  failure.proxyValue = unicode::utf8_to_wide(upload->failure().proxy_value);
  failure.proxyVariable = unicode::utf8_to_wide(upload->failure().proxy_variable);
  failure.status = upload->failure().status;
  return failure;
}

}  // namespace

// ---- Names ------------------------------------------------------------------------

namespace {

// C0 and C1 controls, and the line and paragraph separators, which a name
// must not hold: a file name with a line break breaks every listing of it.
bool IsControl(wchar_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// What shows as nothing or as a blank: controls, every space separator,
// the invisible format characters (zero-width spaces and joiners, bidi
// marks, the byte-order mark, soft hyphen, tags) and the other characters
// a font draws as nothing (fillers, variation selectors, the blank Braille
// pattern). A name of these alone
// looks empty, and one that ends in them hides where it ends.
bool IsBlank(wchar_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0020, 0x0020},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
      {0x061C, 0x061C},   {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x2000, 0x200F},   {0x202A, 0x202F},   {0x205F, 0x206F},
      {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  if (IsControl(c)) return true;
  const auto code = static_cast<char32_t>(c);
  for (const auto& [first, last] : kRanges) {
    if (code >= first && code <= last) return true;
  }
  return false;
}

// What reads as a dot or a row of dots: the full stop, its full-width,
// small and ideographic forms, the dot leaders and the ellipsis, and the
// middle and raised dots. A name of these alone reads as "." or "..".
bool LooksLikeDots(wchar_t c) {
  static constexpr char32_t kDots[] = {
      0x002E, 0x00B7, 0x0387, 0x0701, 0x0702, 0x2024, 0x2025, 0x2026, 0x2027, 0x2219,
      0x22C5, 0x2E31, 0x2E33, 0x3002, 0x30FB, 0xA4F8, 0xFE52, 0xFF0E, 0xFF61, 0xFF65,
  };
  return std::find(std::begin(kDots), std::end(kDots), static_cast<char32_t>(c)) != std::end(kDots);
}

// `name` without the blanks at its ends, and without dots at its start
// where `dots` says so (a file name that starts with "." is hidden).
std::wstring TrimBlanks(std::wstring_view name, bool dots) {
  std::size_t first = 0;
  while (first < name.size() && (IsBlank(name[first]) || (dots && name[first] == L'.'))) ++first;
  std::size_t end = name.size();
  while (end > first && IsBlank(name[end - 1])) {
    // A variation selector belongs to the character before it (the
    // picture form of an emoji): after a visible one it stays.
    const wchar_t c = name[end - 1];
    const bool selector = (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
    if (selector && end - 1 > first && !IsBlank(name[end - 2])) break;
    --end;
  }
  return std::wstring(name.substr(first, end - first));
}

}  // namespace

std::wstring ScreenshotName(std::wstring_view typed) {
  std::wstring out = TrimBlanks(typed, false);
  for (wchar_t& c : out) {
    if (IsControl(c)) c = L' ';
  }
  // Dots and blanks alone leave no file name, nor a name that reads as one.
  if (std::all_of(out.begin(), out.end(), [](wchar_t c) { return IsBlank(c) || LooksLikeDots(c); }))
    return {};
  return out;
}

std::wstring SanitizeFileName(std::wstring_view name) {
  std::wstring out(name);
  for (wchar_t& c : out) {
    if (std::wstring_view(L"*?\\/:\"<>|").find(c) != std::wstring_view::npos) c = L'_';
    if (IsControl(c)) c = L' ';
  }
  for (const std::wstring_view pair :
       {std::wstring_view(L"  "), std::wstring_view(L"--"), std::wstring_view(L"__")}) {
    for (std::size_t at; (at = out.find(pair)) != std::wstring::npos;) out.erase(at, 1);
  }
  return TrimBlanks(out, true);
}

std::uint32_t PackageNumberOfGuid(std::wstring_view guid) {
  std::wstring text = L"{" + std::wstring(guid.substr(0, 36)) + L"}";
  std::string bytes = unicode::wide_to_utf16le(text);
  bytes.resize(39 * 2, '\0');
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                            reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
}

std::wstring PackageName(std::int64_t utcSeconds, std::wstring_view fileId, std::uint32_t number) {
  const std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return vrl::wformat(L"{}{:02}{:02}_{:02}{:02}_{}_{}", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, fileId, number);
}

std::wstring FitFileName(std::wstring_view stem, std::wstring_view tail, std::size_t maxBytes) {
  // Measured as the file system gets the name.
  std::wstring name(stem);
  name += tail;
  std::size_t stemLength = stem.size();
  while (stemLength > 0 && files::native_path(name).size() > maxBytes) {
    name.erase(--stemLength, 1);
    // A cut that ends the stem in blanks would leave them before the tail.
    while (stemLength > 0 && name[stemLength - 1] == L' ') name.erase(--stemLength, 1);
  }
  return name;
}

std::wstring ScreenshotFileName(std::wstring_view name, unsigned number) {
  const std::wstring tail = number > 1 ? L" (" + std::to_wstring(number) + L").png" : L".png";
  const std::wstring stem = SanitizeFileName(name);
  // An empty stem would make a hidden ".png".
  return FitFileName(stem.empty() ? L"_" : stem, tail);
}

std::optional<ScreenshotFolder> ScreenshotFolder::Create(std::uint32_t* error) {
  try {
    std::wstring path = join_path(files::get_temp_directory(), guid_to_string(random::make_guid()));
    // mkdir fails on anything already there, a planted link included.
    if (::mkdir(files::native_path(path).c_str(), 0700) != 0) {
      if (error != nullptr) *error = win::error_from_errno(errno);
      return std::nullopt;
    }
    return ScreenshotFolder(std::move(path));
  } catch (const exceptions::error& e) {
    log::log_exception(kSource, e);
    if (error != nullptr)
      *error = e.code() != 0 ? static_cast<std::uint32_t>(e.code()) : kInternalError;
    return std::nullopt;
  }
}

std::wstring ScreenshotFolder::PathFor(std::wstring_view name, unsigned number) const {
  return join_path(path_, ScreenshotFileName(name, number));
}

std::wstring ScreenshotFolder::Store(std::wstring_view name, std::string_view bytes,
                                     std::uint32_t& error) const {
  error = 0;
  // Names need not be unique; their files must be.
  for (unsigned number = 1;; ++number) {
    const std::wstring path = PathFor(name, number);
    const std::string native = files::native_path(path);
    const int fd =
        ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = win::error_from_errno(errno);
      return {};
    }
    // A full disk may take part of the picture, or none of it and report so
    // only when the file is closed: either way the file goes.
    bool whole = platform::write_all(fd, bytes.data(), bytes.size());
    int failure = whole ? 0 : errno;
    if (::close(fd) != 0 && whole) {
      whole = false;
      failure = errno;
    }
    if (whole) return path;
    ::unlink(native.c_str());
    error = failure != 0 ? win::error_from_errno(failure) : kInternalError;
    return {};
  }
}

// ---- The job ----------------------------------------------------------------------

SupportJobConfig ProcessSupportJobConfig() {
  const std::shared_ptr<CmdLineArgs> args = CmdLineArgs::instance();
  SupportJobConfig config;
  config.velquist = IsVelquistBrand();
  config.brandName = get_product_info().brand_name;
  config.silent = args->silent();
  config.forceUpload = args->upload();
  config.addLogPaths = args->addLogPaths();
  config.reportFolder = args->reportPath();
  config.localAppData = files::get_special_folder(win::CSIDL_LOCAL_APPDATA);
  return config;
}

// ---- The job run ----------------------------------------------------------------------

struct SupportJob::Observer : upload_observer {
  explicit Observer(const std::atomic<bool>& cancel) : cancel_(cancel) {}
  bool cancelled() override { return cancel_.load(); }
  const std::atomic<bool>& cancel_;
};

SupportJob::SupportJob(SupportJobConfig config, SupportJobBackend& backend, EventCallback onEvent)
    : config_(std::move(config)), backend_(backend), onEvent_(std::move(onEvent)) {}

std::wstring SupportJob::packagePath() const {
  std::lock_guard lock(lock_);
  return packagePath_;
}

std::wstring SupportJob::fileId() const {
  std::lock_guard lock(lock_);
  return fileId_;
}

std::vector<LeftOut> SupportJob::leftOut() const {
  std::lock_guard lock(lock_);
  return leftOut_;
}

bool SupportJob::packageKept() const {
  std::lock_guard lock(lock_);
  return kept_;
}

std::string SupportJob::lastError() const {
  std::lock_guard lock(lock_);
  return lastError_;
}

UploadFailure SupportJob::uploadFailure() const {
  std::lock_guard lock(lock_);
  return uploadFailure_;
}

std::optional<platform::path_failure> SupportJob::failure() const {
  std::lock_guard lock(lock_);
  return failure_;
}

std::string SupportJob::failureText() const {
  const std::optional<platform::path_failure> why = failure();
  return why ? platform::path_failure_text(*why) : std::string();
}

void SupportJob::Cancel() {
  std::int64_t none = 0;
  cancelledAt_.compare_exchange_strong(none, SteadyNow());
  cancel_.store(true);
  // Waits for a file lock (a settings file another program holds) end too.
  platform::cancel_lock_waits();
  backend_.TerminateSupport();
}

void SupportJob::Notify(JobEvent event, std::uint32_t result) {
  if (onEvent_) onEvent_(event, result);
}

void SupportJob::UsageEvent(const wchar_t* action, const wchar_t* label, std::uint32_t value) {
  if (config_.velquist) return;
  if (!cancel_.load()) {
    backend_.SendUsageEvent(action, label, value, kUsageEventBound,
                            [this] { return cancel_.load(); });
    return;
  }
  // After a cancel the outcome is still reported, within what is left of
  // the grace.
  const std::int64_t since = SteadyNow() - cancelledAt_.load();
  const auto left = kCancelGrace - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::nanoseconds(since));
  if (left > std::chrono::milliseconds(0)) backend_.SendUsageEvent(action, label, value, left, {});
}

std::uint32_t SupportJob::Run(SupportJobInputs inputs) {
  // The screenshots' folder goes with the run, whatever ends it: a run that
  // fails before its generation or only uploads has it too. A generation
  // removes it as soon as the package holds the pictures.
  const FolderRemover screenshots{inputs.screenshotFolder};
  std::uint32_t result = 0;
  bool generationCancelled = false;
  // Whether an upload was tried, which answers for the package's name itself.
  bool uploadTried = false;
  {
    std::lock_guard lock(lock_);
    failure_.reset();
    kept_ = false;
  }
  try {
    std::uint32_t flags = ReadOptionFlags(config_.silent, config_.velquist);
    if (ranOnce_.load()) flags |= kPackageAutoSend;
    log::write_formatted(log::level::info, kSource, "Options flags: {}", OptionFlagNames(flags));
    if (!ranOnce_.load()) {
      result = Generate(inputs, flags);
      generationCancelled = result == kAborted;
    }
    if (result == 0) {
      ranOnce_.store(true);
      Notify(JobEvent::Repaint, 0);
      const bool wanted = (flags & kPackageAutoSend) != 0 || config_.forceUpload;
      if (!config_.velquist && wanted) result = Upload(inputs, uploadTried);
    }
  } catch (const std::bad_alloc& e) {
    // Memory that ran short is told as such, wherever it ended the run.
    log::write_formatted(log::level::error, kSource, "The support job failed: {}", e.what());
    result = win::ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception& e) {
    log::write_formatted(log::level::error, kSource, "The support job failed: {}", e.what());
    result = kInternalError;
  } catch (...) {
    log::write_formatted(log::level::error, kSource, "The support job failed");
    result = kInternalError;
  }
  // What follows ends the run whatever ran short meanwhile: each step
  // that may need memory is guarded. An exception may have left the archive
  // open: the clean-up closes it.
  Guarded("Cleanup", [&] { backend_.CleanupSupport(); });
  // Decided once: what is kept as the latest package, printed and answered
  // follows from it. A package nothing sent that is no longer under its
  // name ends the run as its upload would have.
  const bool kept = !generationCancelled && package_ && package_->named();
  if (result == 0 && package_ && !kept && !uploadTried) {
    try {
      require_package_named(*package_);
    } catch (const exceptions::error& e) {
      log::write_formatted(log::level::error, kSource, "{}", e.what());
      result = static_cast<std::uint32_t>(e.code());
      Guarded("Naming the replaced package", [&] {
        platform::path_failure why{
            Sentence::package_replaced, files::native_path(package_->path()), {}, 0};
        std::lock_guard lock(lock_);
        failure_ = std::move(why);
      });
    } catch (const std::bad_alloc&) {
      // The package is not under its name, and memory ran short to say so.
      result = win::ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  {
    std::lock_guard lock(lock_);
    kept_ = kept;
  }
  if (generationCancelled) {
    // Only the file the run made: whatever stands under its name now is
    // someone else's.
    Guarded("Deleting the package", [&] {
      if (package_) package_->remove();
    });
  } else if (kept) {
    Guarded("Recording the package", [&] { WriteLatestPackage(packagePath()); });
  }
  Guarded("Usage event", [&] {
    UsageEvent(L"GeneratingPackage", result == 0 ? L"End (success)" : L"End (fail)", result);
  });
  cancel_.store(false);
  cancelledAt_.store(0);
  // The next run waits again, also for a file found locked in this one.
  platform::reset_lock_waits();
  Guarded("Telling the end", [&] { Notify(JobEvent::Finished, result); });
  return result;
}

namespace {

// `folder` made where missing (as create_directories makes it) and opened
// once, when the job may create files in it; else what failed, as the work
// folder's failure: the path and the system's reason.
std::variant<platform::unique_fd, platform::path_failure> MakeUsableFolder(
    const std::wstring& folder) {
  const std::string native = files::native_path(folder);
  errno = 0;
  platform::unique_fd opened = files::create_and_open_directory(folder);
  if (!opened) {
    // Taken before the failure's record copies the path.
    const int error = errno != 0 ? errno : EIO;
    return platform::path_failure{Sentence::make_work_folder, native, {}, error};
  }
  // Root with another user's environment: that user must be able to write
  // there, as the walk had to be able to open it.
  const platform::environment_reach reach(native);
  if (!reach.ok() || ::faccessat(opened.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;
    return platform::path_failure{Sentence::write_work_folder, native, {}, error};
  }
  return opened;
}

}  // namespace

std::optional<SupportJob::WorkFolder> SupportJob::PrepareWorkFolder(std::uint32_t& code) {
  const std::wstring work = join_path(config_.localAppData, config_.brandName + L"Support");
  // On a fresh account the data folder itself may be missing: made 0700.
  auto made = MakeUsableFolder(work);
  if (auto* folder = std::get_if<platform::unique_fd>(&made))
    return WorkFolder{work, std::move(*folder)};
  std::optional<platform::path_failure> why = std::get<platform::path_failure>(std::move(made));
  auto data = MakeUsableFolder(config_.localAppData);
  if (auto* folder = std::get_if<platform::unique_fd>(&data)) {
    log::write_formatted(log::level::warning, kSource, "{} The data folder is used instead.",
                         platform::path_failure_text(*why));
    return WorkFolder{config_.localAppData, std::move(*folder)};
  }
  log::write_formatted(log::level::error, kSource, "{}", platform::path_failure_text(*why));
  code = why->error == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::error_from_errno(why->error);
  std::lock_guard lock(lock_);
  failure_ = std::move(why);
  return std::nullopt;
}

void SupportJob::StartLog() {
  std::uint32_t failure = 0;
  const std::optional<WorkFolder> workFolder = PrepareWorkFolder(failure);
  if (workFolder) backend_.StartLog(workFolder->path, workFolder->folder.get());
}

std::wstring SupportJob::NamePackage(const std::wstring& folder) {
  const std::int64_t now = backend_.Now();
  std::uint32_t number = static_cast<std::uint32_t>(backend_.Random());
  if (std::optional<std::wstring> guid = backend_.InstallationGuid(); guid && !guid->empty())
    number = PackageNumberOfGuid(*guid);
  std::wstring id;
  for (std::size_t i = 0; i < kFileIdLength; ++i)
    id += kFileIdAlphabet[backend_.Random() % kFileIdAlphabet.size()];
  std::wstring name = PackageName(now, id, number) + L".zip";
  std::lock_guard lock(lock_);
  fileId_ = id;
  packagePath_ = join_path(folder, name);
  return name;
}

std::uint32_t SupportJob::Generate(SupportJobInputs& inputs, std::uint32_t flags) {
  {
    std::lock_guard lock(lock_);
    leftOut_.clear();
  }
  UsageEvent(L"GeneratingPackage", L"Start", 0);
  std::uint32_t failure = 0;
  const std::optional<WorkFolder> workFolder = PrepareWorkFolder(failure);
  if (!workFolder) return failure;
  const std::wstring& work = workFolder->path;
  backend_.StartLog(work, workFolder->folder.get());
  backend_.InitSupport();
  // InitSupport clears the engine's cancel flag: a cancel that came before
  // it must reach the engine again.
  if (cancel_.load()) backend_.TerminateSupport();
  // The folder is opened before anything is collected, and the run goes
  // only through that descriptor. The package path printed and kept as
  // "LatestPackage" is never relative: it is where that descriptor led when
  // the package took its name.
  std::uint32_t code = 0;
  platform::path_failure why;
  platform::unique_fd folder = config_.reportFolder.empty()
                                   ? OpenPackageFolder(work, workFolder->folder.get(), code, why)
                                   : OpenPackageFolder(config_.reportFolder, -1, code, why);
  if (!folder) {
    std::lock_guard lock(lock_);
    failure_ = std::move(why);
    return code;
  }
  const std::wstring name = NamePackage(platform::folder_path_of(folder.get()));
  backend_.SetPackageFolder(std::move(folder), name);
  Notify(JobEvent::BusyCursor, 0);

  const std::wstring info = L"email: " + inputs.email + L"\r\nticket: " + inputs.ticket +
                            L"\r\ncomment: " + inputs.description;
  const FolderRemover screenshots{inputs.screenshotFolder};
  std::vector<LeftOut> leftOut = inputs.unsaved;
  std::uint32_t result = 0;
  try {
    result = backend_.GenerateSupportPackage(info, config_.addLogPaths, inputs.attachments,
                                             inputs.screenshots, flags, leftOut);
  } catch (...) {
    // A package made before the failure is none of the run's: the run
    // fails as one that made none.
    if (std::optional<platform::held_file> made = backend_.TakePackage()) made->remove();
    throw;
  }
  // A cancelled package is deleted: nothing of it is left out.
  if (result == kAborted) leftOut.clear();
  std::optional<platform::held_file> made = backend_.TakePackage();
  std::lock_guard lock(lock_);
  leftOut_ = std::move(leftOut);
  if (result != 0) failure_ = backend_.GenerationFailure();
  if (made) packagePath_ = made->path();
  package_ = std::move(made);
  return result;
}

std::uint32_t SupportJob::Upload(const SupportJobInputs& inputs, bool& tried) {
  tried = false;
  if (!backend_.UploadConfigured()) {
    uploadNotConfigured_.store(true);
    log::write_formatted(log::level::info, kSource,
                         "No support-case service is configured; the package stays at \"{}\"",
                         unicode::wide_to_utf8(packagePath()));
    return 0;
  }
  tried = true;
  state_.store(UiState::Uploading);
  Notify(JobEvent::UploadStarted, 0);
  UsageEvent(L"UploadingPackage", L"Start", 0);
  Observer observer(cancel_);
  std::uint32_t result = 0;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    log::write_formatted(log::level::info, kSource, "Uploading to Brennix (#{}) ...", attempt);
    try {
      if (!package_)
        throw exceptions::error(static_cast<int>(win::ERROR_FILE_NOT_FOUND),
                                "The run made no package to send");
      backend_.SubmitPackage(*package_, inputs.email, inputs.ticket, observer);
    } catch (const exceptions::error& e) {
      log::write_formatted(log::level::error, kSource, "Brennix client: {}", e.what());
      {
        std::lock_guard lock(lock_);
        lastError_ = e.what();
        uploadFailure_ = UploadFailureOf(e);
      }
      result = static_cast<std::uint32_t>(e.code());
      // A cancelled upload is not tried again.
      if (cancel_.load()) {
        result = kAborted;
        break;
      }
      continue;
    }
    result = 0;
    // The package is on the service: failing to note the time (an ordinary
    // user cannot write the product's store) must not send it twice.
    Guarded("Storing the upload time", [&] { backend_.StoreLastUploadTime(); });
    log::write_formatted(log::level::info, kSource, "Files were successfully uploaded to Brennix.");
    break;
  }
  UsageEvent(L"UploadingPackage", result == 0 ? L"End (success)" : L"End (fail)", result);
  return result;
}

}  // namespace vrl
