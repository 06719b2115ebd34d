#include "collection/archive_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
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
#include "core/random.h"
#include "core/text.h"
#include "platform/last_error.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

using Copier = std::function<bool(const std::wstring&, const std::wstring&)>;

// Each list with its own lock; the objects are never destroyed, so adds on
// threads that outlive main stay harmless.
struct Registries {
  std::mutex namesMutex;
  std::set<std::wstring, nocase::less> names;
  std::mutex foldersMutex;
  std::vector<std::wstring> folders;
  std::mutex copiesMutex;
  std::vector<std::wstring> copies;
  Copier copier;  // set by tests only, while no add runs
};

Registries& registries() {
  static Registries* const instance = new Registries;
  return *instance;
}

bool isPresent(const wchar_t* text) { return text != nullptr && *text != L'\0'; }

// Takes the name; false when it was already taken.
bool takeName(const std::wstring& name) {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  return r.names.insert(name).second;
}

void releaseName(const std::wstring& name) {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  r.names.erase(name);
}

// A new private folder "vrl<16 hex digits>.tmp" in `parent`, made
// exclusively: a name that is taken, even by a link, leads to a new draw.
// Empty with the last error set when it cannot be made.
std::wstring makeCopyFolder(const std::wstring& parent) {
  if (!files::create_directories(parent)) return {};
  std::wstring base = parent;
  if (base.back() != L'/') base.push_back(L'/');
  for (;;) {
    std::wstring folder = base + L"vrl" + vrl::wformat(L"{:016x}", random::next_u64()) + L".tmp";
    if (::mkdir(files::native_path(folder).c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) {
      win::set_last_error_from_errno();
      return {};
    }
  }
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

}  // namespace

std::uint32_t AddFileToArchive(const wchar_t* temporaryFolder, const wchar_t* entryName,
                               const wchar_t* sourcePath, const wchar_t* archiveFolder,
                               bool copyFirst) {
  if (!isPresent(temporaryFolder) || !isPresent(entryName) || !isPresent(sourcePath))
    return win::ERROR_INVALID_PARAMETER;
  const std::wstring source = sourcePath;
  struct stat st {};
  if (::stat(files::native_path(source).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return win::ERROR_FILE_NOT_FOUND;

  const std::wstring_view entry = entryName;
  // Registered as the package stores it: "health\x" and "health/x" are one entry.
  std::wstring name = (archiveFolder != nullptr ? std::wstring(archiveFolder) : L"") +
                      std::wstring(entry);
  std::replace(name.begin(), name.end(), L'\\', L'/');
  if (!takeName(name)) return 0;

  Registries& r = registries();
  std::wstring copy;
  if (copyFirst) {
    // The copy lives directly in its folder; a folder part would also let
    // the name reach outside it.
    if (entry.find_first_of(L"/\\") != std::wstring_view::npos) {
      releaseName(name);
      return win::ERROR_PATH_NOT_FOUND;
    }
    const std::wstring folder = makeCopyFolder(temporaryFolder);
    if (folder.empty()) {
      const std::uint32_t code = win::get_last_error();
      releaseName(name);
      return code;
    }
    {
      std::lock_guard<std::mutex> lock(r.foldersMutex);
      r.folders.push_back(folder);
    }
    copy = folder + L"/" + std::wstring(entry);
    const bool copied = r.copier ? r.copier(source, copy) : files::copy_file(source, copy);
    if (!copied) {
      const std::uint32_t code = win::get_last_error();
      files::delete_file(copy);  // a copier may have left part of it
      releaseName(name);
      return code;
    }
    std::lock_guard<std::mutex> lock(r.copiesMutex);
    r.copies.push_back(copy);
  }
  const std::wstring& file = copyFirst ? copy : source;

  std::uint32_t code = 0;
  ZipResult result = ZipOk;
  bool entryWritten = false;
  {
    ArchiveAccess access;
    ZipWriter* const archive = access.archive().get();
    if (archive == nullptr) {
      code = win::ERROR_INVALID_HANDLE;
    } else {
      const std::size_t before = archive->entryCount();
      result = zip_add_file(archive, name, file);
      entryWritten = archive->entryCount() != before;
    }
  }
  if (result != ZipOk) {
    code = codeOfZipFailure(result);
    char text[128];
    format_zip_message(result, text);
    log::write_formatted(log::level::error, engine_log_source, "ZIP error: {} ({})",
                         std::string_view(text), unicode::wide_to_utf8(file));
  }
  // A failed add is cut off again, so the name may be tried once more.
  if (!entryWritten) releaseName(name);
  if (copyFirst) files::delete_file(copy);
  return code;
}

std::uint32_t AddCommentFile(const wchar_t* text, std::size_t /*length*/) {
  const std::wstring folder = TemporaryFolder();
  std::wstring path;
  try {
    path = files::make_unique_file_name(folder, L"vrl", L"tmp");
    std::string content = "\xEF\xBB\xBF";
    if (text != nullptr) content += to_narrow<wchar_t>(text, -1, win::CP_UTF8);
    files::set_file_content(path, content.data(), content.size());
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
    if (!path.empty()) files::delete_file(path);
    return static_cast<std::uint32_t>(e.code());
  }
  const std::uint32_t result =
      AddFileToArchive(folder.c_str(), L"comment.txt", path.c_str(), L"info\\", false);
  files::delete_file(path);
  return result;
}

std::uint32_t CloseAllArchives() {
  ZipResult result = ZipOk;
  int cause = 0;
  {
    ArchiveAccess access;
    if (access.archive()) {
      errno = 0;
      result = close_zip(std::move(access.archive()));
      cause = errno;  // the failed write's, as nothing after it sets errno
    }
  }
  std::uint32_t code = 0;
  if (result != ZipOk) {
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
    copies.swap(r.copies);
  }
  for (const std::wstring& copy : copies) files::delete_file(copy);
  std::vector<std::wstring> folders;
  {
    std::lock_guard<std::mutex> lock(r.foldersMutex);
    folders.swap(r.folders);
  }
  for (const std::wstring& folder : folders) files::remove_directory(folder);
  return code;
}

void ForgetArchiveNamesForTesting() {
  Registries& r = registries();
  std::lock_guard<std::mutex> lock(r.namesMutex);
  r.names.clear();
}

void SetFileCopierForTesting(Copier copier) { registries().copier = std::move(copier); }

}  // namespace vrl::support_fwk
