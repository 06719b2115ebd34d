#include "collection/engine/archive_registry.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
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
#include "platform/unicode.h"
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
// under the lock. Sets `written` when an entry went in, and `code` to 6
// when the archive was taken away meanwhile (only tests do that).
ZipResult addToArchive(const RunContext& run, const ArchiveInFlight& inFlight,
                       const std::wstring& name, const SourceFile& source, bool& written,
                       std::uint32_t& code) {
  ZipWriter* const writer = inFlight.writer();
  written = false;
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
  } else if (result == ZipOk) {
    result = writer->Append(prepared);
    SetLastZipWriterResult(result);
  } else {
    SetLastZipWriterResult(result);
  }
  written = writer->entryCount() != before;
  return result;
}

std::uint32_t codeOfZipFailure(ZipResult result) {
  switch (result) {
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
                                 std::wstring_view entryName, std::wstring_view archiveFolder) {
  std::wstring name(archiveFolder);
  name += entryName;
  if (!source) {
    logNotAdded(name, source.path(), source.error());
    return source.error();
  }
  // Registered as the package stores it: names that are not valid UTF-8
  // are stored with U+FFFD, so "a\xff" and "a\xfe" would be one entry.
  const std::wstring stored = unicode::utf8_to_wide(unicode::wide_to_utf8(name));
  std::string holder;
  if (!takeName(stored, source.path(), holder)) {
    log::write_formatted(log::level::warning, engine_log_source,
                         "'{}' not added from '{}': the package already holds that name from '{}'",
                         unicode::wide_to_utf8(name), unicode::wide_to_utf8(source.path()), holder);
    return 0;
  }

  std::uint32_t code = 0;
  ZipResult result = ZipOk;
  bool entryWritten = false;
  {
    const ArchiveInFlight archive(run.archive());
    if (archive.writer() == nullptr) {
      code = win::ERROR_INVALID_HANDLE;
    } else {
      result = addToArchive(run, archive, name, source, entryWritten, code);
    }
  }
  if (result != ZipOk) {
    code = codeOfZipFailure(result);
    char text[128];
    format_zip_message(result, text);
    log::write_formatted(log::level::error, engine_log_source,
                         "ZIP error: {} ({}), '{}' not added ({})", std::string_view(text),
                         unicode::wide_to_utf8(source.path()), unicode::wide_to_utf8(name), code);
  } else if (code != 0) {
    logNotAdded(name, source.path(), code);
  }
  // A failed add is cut off again, so the name may be tried once more.
  if (!entryWritten) releaseName(stored);
  return code;
}

std::uint32_t AddCommentFile(const wchar_t* text) {
  const RunContext& run = CurrentRun();
  std::wstring path;
  try {
    path = files::make_unique_file_name(run.temporaryFolder(), L"vrl", L"tmp");
    std::string content = "\xEF\xBB\xBF";
    if (text != nullptr) content += to_narrow<wchar_t>(text, -1, win::CP_UTF8);
    files::set_file_content(path, content.data(), content.size());
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
    if (!path.empty()) files::delete_file(path);
    return static_cast<std::uint32_t>(e.code());
  }
  const std::uint32_t result = AddSourceToArchive(
      run, SourceFile::Open(path, SourceFile::LastLink::refused), L"comment.txt", L"info/");
  files::delete_file(path);
  return result;
}

std::uint32_t CloseAllArchives() {
  const RunContext& run = CurrentRun();
  // Callers end their adding threads first, so these waits are short or
  // nothing: adds under way end whole, then the archive is taken away, and
  // any add that still saw it ends before it is closed.
  ArchiveInFlight::WaitForNone(run.archive());
  std::unique_ptr<ZipWriter> archive = std::move(ArchiveAccess(run).archive());
  ArchiveInFlight::WaitForNone(run.archive());
  ZipResult result = ZipOk;
  int cause = 0;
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
