#include "collection/engine/archive_registry.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "collection/engine/internal/archive_names.h"
#include "collection/engine/internal/engine_state.h"
#include "collection/engine/internal/run_archive.h"
#include "collection/engine/log_source.h"
#include "collection/engine/support_engine.h"
#include "collection/zip/zip_result.h"
#include "collection/zip/zip_writer.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// The names of the process's package. Never destroyed, so adds on threads
// that outlive main stay harmless.
struct Registries {
  std::mutex namesMutex;
  internal::ArchiveNames names;
};

Registries& registries() {
  static Registries* const instance = new Registries;
  return *instance;
}

bool isPresent(const wchar_t* text) { return text != nullptr && *text != L'\0'; }

// Takes the name for `source`; false with the source that holds it when it
// was already taken.
bool takeName(const std::wstring& name, const std::wstring& source, std::string& holder) {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  return r.names.Take(name, source, holder);
}

}  // namespace

bool PackageHolds(std::wstring_view name) {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  return r.names.Holds(name);
}

namespace {

void releaseName(const std::wstring& name) {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  r.names.Release(name);
}

// The run's open archive for one add, kept open until the add ends. Taken
// without the archive lock, so an add never waits for the lock before its
// own reading and compressing.
class ArchiveInFlight {
 public:
  explicit ArchiveInFlight(internal::RunArchive& archive) : archive_(archive) {
    // Counted before the archive is looked at: closing takes the archive
    // away, then waits until no add counted can still hold it.
    archive_.inFlight.fetch_add(1);
    writer_ = archive_.published.load();
  }
  ~ArchiveInFlight() {
    {
      std::lock_guard<std::mutex> lock(archive_.flightMutex);
      archive_.inFlight.fetch_sub(1);
    }
    archive_.flightEnded.notify_all();
  }
  ArchiveInFlight(const ArchiveInFlight&) = delete;
  ArchiveInFlight& operator=(const ArchiveInFlight&) = delete;

  // Null when no archive was open.
  ZipWriter* writer() const noexcept { return writer_; }
  // Whether this add is the only one under way, and no batch of adds
  // is running that would follow it.
  bool alone() const noexcept {
    return archive_.inFlight.load() <= 1 && archive_.batches.load() == 0;
  }

  // Waits until no add of `archive` is under way.
  static void WaitForNone(internal::RunArchive& archive) {
    std::unique_lock<std::mutex> lock(archive.flightMutex);
    archive.flightEnded.wait(lock, [&] { return archive.inFlight.load() == 0; });
  }

 private:
  internal::RunArchive& archive_;
  ZipWriter* writer_ = nullptr;
};

// Writes `source` into the open archive `writer` as `name`: read and
// compressed here, outside the archive lock, and appended under it; a large
// entry nobody waits behind, or one that would only be copied, streams
// under the lock. Sets `written` when an entry went in, `writeError` to the
// errno of the archive's disk where it refused the entry, and `code` to 6
// when the archive was taken away meanwhile (only tests do that).
ZipResult addToArchive(const RunContext& run, const ArchiveInFlight& inFlight,
                       const std::wstring& name, const SourceFile& source, bool& written,
                       int& writeError, std::uint32_t& code) {
  ZipWriter* const writer = inFlight.writer();
  written = false;
  writeError = 0;
  ZipResult result = ZipOk;
  PreparedZipEntry prepared;
  bool stream = writer->PrefersStreaming(name, source, inFlight.alone());
  if (!stream) {
    result = writer->Prepare(name, source, prepared);
    // A spill file that cannot be made (a full disk, say) leaves streaming.
    stream = result == ZipWriteFailed;
  }
  ArchiveAccess access(run);
  if (access.archive().get() != writer) {
    code = win::ERROR_INVALID_HANDLE;
    return ZipOk;
  }
  const std::size_t before = writer->entryCount();
  if (stream) {
    result = zip_add_file(writer, name, source);
    writeError = writer->writeError();
  } else if (result == ZipOk) {
    result = writer->Append(prepared);
    SetLastZipWriterResult(result);
    writeError = writer->writeError();
  } else {
    SetLastZipWriterResult(result);
  }
  written = writer->entryCount() != before;
  return result;
}

}  // namespace

std::uint32_t UnsavedReason(int error) noexcept {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return win::ERROR_DISK_FULL;
    case EIO:
      return win::ERROR_IO_DEVICE;
    case EFBIG:
      return win::ERROR_FILE_TOO_LARGE;
    case EMFILE:
    case ENFILE:
      return win::ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return win::ERROR_NOT_ENOUGH_MEMORY;
    default:
      return 0;
  }
}

std::uint32_t UnsavedReasonOfCode(std::uint32_t code) noexcept {
  switch (code) {
    case win::ERROR_DISK_FULL:
    case win::ERROR_HANDLE_DISK_FULL:
      return win::ERROR_DISK_FULL;
    case win::ERROR_FILE_TOO_LARGE:
    case win::ERROR_TOO_MANY_OPEN_FILES:
    case win::ERROR_NO_PROC_SLOTS:
      return code;
    case win::ERROR_NOT_ENOUGH_MEMORY:
    case win::ERROR_OUTOFMEMORY:
      return win::ERROR_NOT_ENOUGH_MEMORY;
    default:
      return 0;
  }
}

namespace {

// The code of a failed add: why the archive's disk refused it (`writeError`)
// where that is a lack of space or an I/O error, else what failed.
std::uint32_t codeOfZipFailure(ZipResult result, int writeError = 0) {
  if (const std::uint32_t reason = UnsavedReason(writeError)) return reason;
  switch (result) {
    case ZipNoMemory:
      return win::ERROR_NOT_ENOUGH_MEMORY;
    case ZipBadArguments:
      return win::ERROR_FILENAME_EXCED_RANGE;
    case ZipOpenFailed:
      return win::ERROR_OPEN_FAILED;
    case ZipReadFailed:
      return win::ERROR_READ_FAULT;
    default:
      return win::ERROR_WRITE_FAULT;
  }
}

// Missing files are common (optional logs) and worth less than a refusal.
void logNotAdded(const std::wstring& name, const std::wstring& source, std::uint32_t code) {
  const bool missing = code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND;
  const char* why = code == win::ERROR_STOPPED_ON_SYMLINK ? "a symbolic link is not followed"
                    : code == win::ERROR_FILE_INVALID     ? "the name now holds another file"
                    : code == win::ERROR_INVALID_FUNCTION ? "not a regular file"
                    : missing                             ? "no such file"
                                                          : "refused";
  log::write_formatted(missing ? log::level::info : log::level::warning, engine_log_source,
                       "'{}' not added from '{}': {} ({})", unicode::wide_to_utf8(name),
                       unicode::wide_to_utf8(source), std::string_view(why), code);
}

}  // namespace

namespace {

ZipResult openArchive(const RunContext& run, std::unique_ptr<ZipWriter> writer) {
  if (!writer) return LastZipWriterResult();
  if (!run.temporaryFolder().empty()) writer->SetSpillFolder(run.temporaryFolder());
  ArchiveAccess(run).archive() = std::move(writer);
  return ZipOk;
}

}  // namespace

ZipResult OpenArchive(const RunContext& run, const std::wstring& path, bool zip64) {
  return openArchive(run, create_zip(path, nullptr, zip64, &run.state()));
}

ZipResult OpenArchive(const RunContext& run, files::file_handle file, bool zip64) {
  SetLastZipWriterResult(file.valid() ? ZipOk : ZipOpenFailed);
  if (!file.valid()) return ZipOpenFailed;
  return openArchive(run, ZipWriter::OnFile(std::move(file), zip64, &run.state()));
}

std::uint32_t AddFileToArchive(const wchar_t* entryName, const wchar_t* sourcePath,
                               const wchar_t* archiveFolder) {
  if (!isPresent(entryName) || !isPresent(sourcePath)) return win::ERROR_INVALID_PARAMETER;
  return AddSourceToArchive(CurrentRun(),
                            SourceFile::Open(sourcePath, SourceFile::LastLink::refused), entryName,
                            archiveFolder != nullptr ? archiveFolder : L"");
}

std::uint32_t AddSourceToArchive(const RunContext& run, const SourceFile& source,
                                 std::wstring_view entryName, std::wstring_view archiveFolder,
                                 UnsavedNamedBy namedBy) {
  std::wstring name(archiveFolder);
  name += entryName;
  if (!source) {
    logNotAdded(name, source.path(), source.error());
    // A file the machine has, which the run had no descriptor left to open.
    if (const std::uint32_t reason = UnsavedReasonOfCode(source.error());
        reason == win::ERROR_TOO_MANY_OPEN_FILES && namedBy == UnsavedNamedBy::run)
      run.NoteUnsaved(unicode::utf8_to_wide(unicode::wide_to_utf8(name)), reason);
    return source.error();
  }
  // Registered as the package stores it: names that are not valid UTF-8
  // are stored with U+FFFD, so "a\xff" and "a\xfe" would be one entry.
  const std::wstring stored = unicode::utf8_to_wide(unicode::wide_to_utf8(name));
  std::uint32_t code = 0;
  ZipResult result = ZipOk;
  bool taken = false;
  bool entryWritten = false;
  int writeError = 0;
  try {
    std::string holder;
    if (!takeName(stored, source.path(), holder)) {
      log::write_formatted(
          log::level::warning, engine_log_source,
          "'{}' not added from '{}': the package already holds that name from '{}'",
          unicode::wide_to_utf8(name), unicode::wide_to_utf8(source.path()), holder);
      return 0;
    }
    taken = true;
    const ArchiveInFlight archive(run.archive());
    if (archive.writer() == nullptr) {
      code = win::ERROR_INVALID_HANDLE;
    } else {
      result = addToArchive(run, archive, name, source, entryWritten, writeError, code);
    }
  } catch (const std::bad_alloc&) {
    // Memory the add itself needed (its name's place, the texts it makes)
    // keeps the entry out as surely as its compressor's.
    result = ZipNoMemory;
  }
  if (result != ZipOk) {
    code = codeOfZipFailure(result, writeError);
    char text[128];
    format_zip_message(result, text);
    log::write_formatted(log::level::error, engine_log_source,
                         "ZIP error: {} ({}), '{}' not added ({})", std::string_view(text),
                         unicode::wide_to_utf8(source.path()), unicode::wide_to_utf8(name), code);
  } else if (code != 0) {
    logNotAdded(name, source.path(), code);
  }
  if (entryWritten) {
    run.NoteSaved(stored);
  } else {
    // The first refusal of the package's disk (0 leaves it as it is).
    int none = 0;
    run.archive().refused.compare_exchange_strong(none, writeError);
    // Noted before the name is given back: an add of that name that then
    // goes in finds the note and takes it off again.
    const std::uint32_t reason =
        result == ZipNoMemory ? win::ERROR_NOT_ENOUGH_MEMORY : UnsavedReason(writeError);
    try {
      if (reason != 0 && namedBy == UnsavedNamedBy::run) run.NoteUnsaved(stored, reason);
    } catch (...) {
      if (taken) releaseName(stored);
      throw;
    }
    // A failed add is cut off again, so the name may be tried once more.
    if (taken) releaseName(stored);
  }
  return code;
}

std::uint32_t AddOwnFile(const RunContext& run, std::wstring_view entryName,
                         std::wstring_view archiveFolder, std::string_view content) {
  std::wstring name(archiveFolder);
  name += entryName;
  const std::string shown = unicode::wide_to_utf8(name);
  // Outside a generation there is no folder: never fall back to "/".
  if (run.temporaryFolder().empty())
    throw exceptions::error(win::ERROR_PATH_NOT_FOUND, "No temporary folder for '{}'!",
                            unicode::wide_to_utf8(entryName));
  // The file as the package would name it, where the run cannot write it.
  const auto unsaved = [&](int error) {
    if (const std::uint32_t reason = UnsavedReason(error))
      run.NoteUnsaved(unicode::utf8_to_wide(shown), reason);
  };
  files::temp_file file;
  try {
    file = run.NewIntermediateFile();
  } catch (const exceptions::error& e) {
    // Its Win32 code is all that is left of the errno.
    if (const std::uint32_t reason = UnsavedReasonOfCode(static_cast<std::uint32_t>(e.code())))
      run.NoteUnsaved(unicode::utf8_to_wide(shown), reason);
    throw;
  }
  // A full disk may take part of the file, or all of it and refuse it only
  // when it is closed.
  int error = 0;
  {
    errno = 0;
    platform::unique_fd fd(
        ::open(files::native_path(file.path()).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !platform::write_all(fd.get(), content.data(), content.size()))
      error = errno != 0 ? errno : EIO;
    if (fd && fd.close() != 0 && error == 0) error = errno != 0 ? errno : EIO;
  }
  if (error != 0) {
    unsaved(error);
    throw exceptions::error(static_cast<int>(win::error_from_errno(error)),
                            "Unable to write '{}' for '{}'", files::native_path(file.path()),
                            shown);
  }
  return AddSourceToArchive(run, SourceFile::Open(file.path(), SourceFile::LastLink::refused),
                            entryName, archiveFolder);
}

std::uint32_t AddCommentFile(const wchar_t* text) {
  try {
    std::string content = "\xEF\xBB\xBF";
    if (text != nullptr) content += to_narrow<wchar_t>(text, -1, win::CP_UTF8);
    return AddOwnFile(CurrentRun(), L"comment.txt", L"info/", content);
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
    return static_cast<std::uint32_t>(e.code());
  }
}

std::uint32_t CloseAllArchives() {
  int cause = 0;
  return CloseAllArchives(cause);
}

std::uint32_t CloseAllArchives(int& cause) {
  const RunContext& run = CurrentRun();
  // Callers end their adding threads first, so these waits are short or
  // nothing: adds under way end whole, then the archive is taken away, and
  // any add that still saw it ends before it is closed.
  ArchiveInFlight::WaitForNone(run.archive());
  std::unique_ptr<ZipWriter> archive = std::move(ArchiveAccess(run).archive());
  ArchiveInFlight::WaitForNone(run.archive());
  ZipResult result = ZipOk;
  cause = 0;
  if (archive) {
    errno = 0;
    result = close_zip(std::move(archive));
    cause = errno;  // the failed write's, as nothing after it sets errno
  }
  std::uint32_t code = 0;
  if (result != ZipOk) {
    code = cause == ENOSPC || cause == EDQUOT ? win::ERROR_DISK_FULL : codeOfZipFailure(result);
    char text[128];
    format_zip_message(result, text);
    log::write_formatted(log::level::error, engine_log_source, "ZIP error: {} (closing \"{}\")",
                         std::string_view(text), unicode::wide_to_utf8(PackagePath()));
  }
  return code;
}

ArchiveAddsAhead::ArchiveAddsAhead(const RunContext& run) : run_(run) {
  run_.archive().batches.fetch_add(1);
}
ArchiveAddsAhead::~ArchiveAddsAhead() { run_.archive().batches.fetch_sub(1); }

void ForgetArchiveNamesForTesting() {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  r.names.Clear();
}

}  // namespace vrl::support_fwk
