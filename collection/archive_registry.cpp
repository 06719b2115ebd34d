/*
 * Adds files to the single open support package and keeps the registries of stored names, private
 * copies and their folders. AddFileToArchive checks its arguments and opens the source without
 * following a final link. AddSourceToArchive then reserves the stored name in a case-insensitive
 * map, writes the entry under ArchiveAccess, and gives the name back when no entry was written.
 * AddCommentFile writes the text to a temporary file and passes it through AddFileToArchive.
 * CloseAllArchives closes the archive, then drains the copy and folder lists, each under its own
 * lock, deleting what they name.
 */
#include "collection/archive_registry.h"

#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/support_engine.h"
#include "collection/zip_result.h"
#include "collection/zip_writer.h"
#include "core/exceptions.h"
#include "core/file_handle.h"
#include "core/files.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/last_error.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// Each list with its own lock; the objects are never destroyed, so adds on
// threads that outlive main stay harmless.
struct Registries {
  // One mutex per list, so an add that touches names never waits on the copy or folder lists.
  std::mutex namesMutex;
  // Stored name -> the source that took it, for the log of a refusal.
  std::map<std::wstring, std::wstring, nocase::less> names;
  std::mutex foldersMutex;
  std::vector<std::wstring> folders;
  std::mutex copiesMutex;
  std::vector<std::wstring> copies;
};

// The function-local static is initialised once, on first use, even when several threads call at
// once.
Registries& registries() {
  static Registries* const instance = new Registries;
  return *instance;
}

// Null and an empty string both count as absent.
bool isPresent(const wchar_t* text) { return text != nullptr && *text != L'\0'; }

// Takes the name for `source`; false with the source that holds it when it
// was already taken.
bool takeName(const std::wstring& name, const std::wstring& source, std::wstring& holder) {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  // emplace leaves an existing entry untouched. Under nocase::less, "info/A.txt" and "INFO/a.txt"
  // are one key, and the first source is reported.
  const auto [at, taken] = r.names.emplace(name, source);
  if (!taken) holder = at->second;
  return taken;
}

void releaseName(const std::wstring& name) {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  r.names.erase(name);
}

// Any result not listed, write failures among them, becomes ERROR_WRITE_FAULT.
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
  // Missing files are logged at info, everything else at warning; the reason text is chosen from
  // the code.
  const bool missing = code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND;
  const char* why = code == win::ERROR_STOPPED_ON_SYMLINK ? "a symbolic link is not followed"
                    : code == win::ERROR_FILE_INVALID    ? "the name now holds another file"
                    : missing                            ? "no such regular file"
                                                         : "refused";
  log::write_formatted(missing ? log::level::info : log::level::warning, engine_log_source,
                       "'{}' not added from '{}': {} ({})", unicode::wide_to_utf8(name),
                       unicode::wide_to_utf8(source), std::string_view(why), code);
}

}  // namespace

std::uint32_t AddFileToArchive(const wchar_t* temporaryFolder, const wchar_t* entryName,
                               const wchar_t* sourcePath, const wchar_t* archiveFolder,
                               bool /*copyFirst*/) {
  // archiveFolder is the only argument that may be null; it stands for the package root.
  if (!isPresent(temporaryFolder) || !isPresent(entryName) || !isPresent(sourcePath))
    return win::ERROR_INVALID_PARAMETER;
  return AddSourceToArchive(SourceFile::Open(sourcePath, SourceFile::LastLink::refused), entryName,
                            archiveFolder != nullptr ? archiveFolder : L"");
}

std::uint32_t AddSourceToArchive(const SourceFile& source, std::wstring_view entryName,
                                 std::wstring_view archiveFolder) {
  // Folder and entry are joined with no separator added, so a folder ends in one itself, e.g.
  // "info/" + "comment.txt".
  std::wstring name(archiveFolder);
  name += entryName;
  // A source that failed to open is logged and its error returned before any name is taken.
  if (!source) {
    logNotAdded(name, source.path(), source.error());
    return source.error();
  }
  // Registered as the package stores it: names that are not valid UTF-8
  // are stored with U+FFFD, so "a\xff" and "a\xfe" would be one entry.
  const std::wstring stored = unicode::utf8_to_wide(unicode::wide_to_utf8(name));
  std::wstring holder;
  if (!takeName(stored, source.path(), holder)) {
    log::write_formatted(log::level::warning, engine_log_source,
                         "'{}' not added from '{}': the package already holds that name from '{}'",
                         unicode::wide_to_utf8(name), unicode::wide_to_utf8(source.path()),
                         unicode::wide_to_utf8(holder));
    // A duplicate reports 0, the same as a successful add; only the warning tells them apart.
    return 0;
  }

  std::uint32_t code = 0;
  ZipResult result = ZipOk;
  bool entryWritten = false;
  {
    // The block ends ArchiveAccess before logging and releasing the name, so the archive lock is
    // not held alongside the names lock.
    ArchiveAccess access;
    ZipWriter* const archive = access.archive().get();
    if (archive == nullptr) {
      code = win::ERROR_INVALID_HANDLE;
    } else {
      // Whether an entry appeared is judged by the entry count, not by the result, and decides
      // whether the name stays taken.
      const std::size_t before = archive->entryCount();
      result = zip_add_file(archive, name, source);
      entryWritten = archive->entryCount() != before;
    }
  }
  // A ZIP failure is logged at error level. The no-archive case (6) goes to logNotAdded and logs
  // as "refused".
  if (result != ZipOk) {
    code = codeOfZipFailure(result);
    char text[128];
    format_zip_message(result, text);
    log::write_formatted(log::level::error, engine_log_source, "ZIP error: {} ({}), '{}' not added ({})",
                         std::string_view(text), unicode::wide_to_utf8(source.path()),
                         unicode::wide_to_utf8(name), code);
  } else if (code != 0) {
    logNotAdded(name, source.path(), code);
  }
  // A failed add is cut off again, so the name may be tried once more.
  if (!entryWritten) releaseName(stored);
  return code;
}

std::uint32_t AddCommentFile(const wchar_t* text, std::size_t /*length*/) {
  const std::wstring folder = TemporaryFolder();
  std::wstring path;
  try {
    // If making the name throws, path stays empty and nothing is deleted.
    path = files::make_unique_file_name(folder, L"vrl", L"tmp");
    std::string content = "\xEF\xBB\xBF";
    // A length of -1 converts up to the terminating NUL; null text leaves only the byte-order
    // mark.
    if (text != nullptr) content += to_narrow<wchar_t>(text, -1, win::CP_UTF8);
    files::set_file_content(path, content.data(), content.size());
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
    if (!path.empty()) files::delete_file(path);
    return static_cast<std::uint32_t>(e.code());
  }
  const std::uint32_t result =
      AddFileToArchive(folder.c_str(), L"comment.txt", path.c_str(), L"info/", false);
  // The temporary file is deleted whatever the add returned.
  files::delete_file(path);
  return result;
}

std::uint32_t CloseAllArchives() {
  ZipResult result = ZipOk;
  int cause = 0;
  {
    ArchiveAccess access;
    if (access.archive()) {
      // errno is cleared so that `cause` reflects only what close_zip left.
      errno = 0;
      result = close_zip(std::move(access.archive()));
      cause = errno;  // the failed write's, as nothing after it sets errno
    }
  }
  std::uint32_t code = 0;
  if (result != ZipOk) {
    // ENOSPC or EDQUOT becomes ERROR_DISK_FULL; any other failure is mapped like an add's.
    code = cause == ENOSPC || cause == EDQUOT ? win::ERROR_DISK_FULL : codeOfZipFailure(result);
    char text[128];
    format_zip_message(result, text);
    log::write_formatted(log::level::error, engine_log_source, "ZIP error: {} (closing \"{}\")",
                         std::string_view(text), unicode::wide_to_utf8(PackagePath()));
  }
  Registries& r = registries();
  std::vector<std::wstring> copies;
  {
    std::lock_guard<std::mutex> lock(r.copiesMutex);
    // swap empties the registry under the lock; the deletes then run without holding it.
    copies.swap(r.copies);
  }
  for (const std::wstring& copy : copies) files::delete_file(copy);
  std::vector<std::wstring> folders;
  {
    std::lock_guard<std::mutex> lock(r.foldersMutex);
    folders.swap(r.folders);
  }
  // Copies are deleted first, so the folders that held them can be removed.
  for (const std::wstring& folder : folders) files::remove_directory(folder);
  return code;
}

// Clears only the names; registered copies and folders stay.
void ForgetArchiveNamesForTesting() {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  r.names.clear();
}

}  // namespace vrl::support_fwk
