/*
 * Carries out the plan's "enumerate" item: EnumerateAction reads the item's attributes and hands
 * the path to a file listing, a folder listing or a registry export. Each path is expanded through
 * Environment and must name an absolute, existing folder other than "/". The listing is then added
 * to the run's package under the folder MirrorFolder gives. Registry paths are parsed by
 * RegistryInfo and sent, once per view the key exists in, to ExportRegistryKey, which notes
 * memory-related failures with the run before rethrowing. A file listing can be followed by
 * CheckZipFile, which only logs.
 */
#include "collection/actions/enumerate.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "collection/actions/copy_files.h"
#include "collection/actions/file_list.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/item_failure.h"
#include "collection/engine/log_source.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/registry_info.h"
#include "collection/engine/run_context.h"
#include "collection/zip/zip_reader.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/process/os_version.h"
#include "core/registry/registry.h"
#include "core/registry/registry_export.h"
#include "core/text/text.h"
#include "platform/environment_user.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "product/product_info.h"

namespace vrl::support_fwk {
namespace {

// Error code logged when "source" names none of the three kinds.
constexpr int kPlanError = 120;

// The path as the plan gives it, expanded, with doubled "/" collapsed.
std::wstring expandedPath(const std::wstring& path) {
  // The loop keeps a '/' only when the last kept character is not one. With a root of "/r",
  // "%ROOT%//install/" becomes "/r//install/" and then "/r/install/"; a trailing slash stays.
  const std::wstring expanded = Environment::instance()->expandPath(path.c_str());
  std::wstring out;
  out.reserve(expanded.size());
  for (const wchar_t c : expanded)
    if (c != L'/' || out.empty() || out.back() != L'/') out += c;
  return out;
}

// An existing folder other than "/" itself, which is never listed, given
// by its absolute path (a relative one would name the working folder's).
bool isListableFolder(const std::wstring& path) {
  // Empty, relative and "/" paths are refused here, before any file system call.
  if (path.empty() || path.front() != L'/' || path == L"/") return false;
  const std::string native = files::native_path(path);
  struct stat info {};
  // stat is tried only once the reach reports ok. A path that cannot be stat'ed, or that is not a
  // folder, gives false.
  const platform::environment_reach reach(native);
  return reach.ok() && ::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Adds `content` as archiveFolder/name, a file of the run's own (through
// the run's own folder, not the user's shared temporary folder: a name
// planted there must not cost the run its reports), then runs `afterAdded`.
void addReport(const std::string& content, const wchar_t* name, const std::wstring& archiveFolder,
               const std::function<void()>& afterAdded = {}) {
  AddOwnFile(CurrentRun(), name, archiveFolder, content);
  // Runs only after AddOwnFile returns, so nothing follows a report that could not be added.
  if (afterAdded) afterAdded();
}

// Only the four predefined hives have names. Any other handle gives nullptr, which exportEntry and
// ExportRegistryKey treat as an unknown hive.
const wchar_t* hiveName(win::HKEY hive) {
  if (hive == win::HKEY_CLASSES_ROOT) return L"HKEY_CLASSES_ROOT";
  if (hive == win::HKEY_CURRENT_USER) return L"HKEY_CURRENT_USER";
  if (hive == win::HKEY_LOCAL_MACHINE) return L"HKEY_LOCAL_MACHINE";
  if (hive == win::HKEY_USERS) return L"HKEY_USERS";
  return nullptr;
}

bool existsInView(win::HKEY hive, const std::wstring& keyPath, const std::wstring& valueName,
                  std::uint32_t view) {
  const registry::key key(registry::key_path(hive, view, 0, keyPath));
  // A path naming a value looks for that value, so a key that exists without it is not exported.
  return valueName.empty() ? key.exists() : registry::value_exists(key, valueName);
}

}  // namespace

void Files::enumerateFiles(const std::wstring& path, const std::optional<std::wstring>& mask) {
  // "%Empty%." with an empty variable expands to ".", one character, and returns at the length
  // check below.
  std::wstring folder = expandedPath(path);
  // Too short to be a folder of the machine's: a variable that expanded to
  // nothing would otherwise list the working folder.
  if (folder.size() < 4) return;
  try {
    // If the path cannot be made absolute, the expanded text is kept as it is, and a relative
    // result is then refused by isListableFolder.
    folder = files::get_absolute_path(folder);
  } catch (const exceptions::error&) {
  }
  if (!isListableFolder(folder)) return;
  // An absent mask means every file. The rows of each mask are appended in the order the masks are
  // given.
  const std::vector<std::wstring> masks =
      mask ? split_string(*mask, L";", false, true) : std::vector<std::wstring>{L"*"};
  std::vector<FileListEntry> rows;
  for (const std::wstring& one : masks) {
    log::log_stream(log::level::info, engine_log_source)
        << "enumerateFiles '" << join_path(folder, one) << "'";
    std::vector<FileListEntry> found = ListFilesWithDigests(folder, one);
    std::move(found.begin(), found.end(), std::back_inserter(rows));
  }
  // The archive check runs only after the report is added, only for the one brand, and only when
  // "BackupStorage" appears in the path with exactly that case.
  addReport(WriteFileList(rows), L"filelist.txt", MirrorFolder(folder), [&] {
    if (get_product_info().brand == Brand::velquist &&
        folder.find(L"BackupStorage") != std::wstring::npos)
      CheckZipFile(folder, kBackupManifestName);
  });
}

void Dirs::enumerate(const std::wstring& path, bool includeSubfolders) {
  // Unlike the file listing, this has no length check and does not make the path absolute, so any
  // relative path is refused.
  const std::wstring folder = expandedPath(path);
  if (!isListableFolder(folder)) return;
  std::vector<std::string> lines;
  files::detail::enum_directory_impl(
      folder, L"*",
      [&](const std::wstring& directory, const files::find_data& entry) {
        // Only entries with the folder attribute are kept; the tests show that a symbolic link to
        // a folder is not among them. A folder that cannot be read is passed over and logged with
        // the "dirlist" prefix.
        if ((entry.attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0)
          lines.push_back(to_utf8(join_path(directory, entry.name)));
      },
      includeSubfolders, false, PassOverUnreadableFolders("dirlist"));
  // Lines are joined with CR LF and no trailing break, so a folder without subfolders gives an
  // empty report.
  addReport(join_strings(lines, "\r\n"), L"dirlist.txt", MirrorFolder(folder));
}

void EnumerateRegistry(const std::wstring& path) {
  // Worked out once per process, on the first call. If the check fails, the system counts as
  // 32-bit, so only the default view is exported.
  static const bool is64bit = [] {
    try {
      return environment::os_version::is_64bit_system();
    } catch (const exceptions::error&) {
      return false;
    }
  }();
  const std::wstring expanded = Environment::instance()->expandPath(path.c_str());
  log::log_stream(log::level::info, engine_log_source) << "enumerateRegistry '" << expanded << "'";
  const RegistryInfo info(expanded);
  const win::HKEY hive = info.hive();
  // Both views are used only on a 64-bit system, outside HKCR and HKCU, and for a key path that
  // begins with "software" in any case. For example, HKLM\SOFTWARE\Vendor\Product existing in both
  // views gives two exports, while HKCU\SOFTWARE\User gives one from view 0.
  if (is64bit && hive != win::HKEY_CLASSES_ROOT && hive != win::HKEY_CURRENT_USER &&
      nocase::istarts_with(info.keyPath(), L"software")) {
    // The 64-bit view comes first. Each view is exported only where the key, or the named value,
    // exists in it.
    for (const std::uint32_t view : {win::KEY_WOW64_64KEY, win::KEY_WOW64_32KEY})
      if (existsInView(hive, info.keyPath(), info.valueName(), view))
        ExportRegistryKey(hive, info.keyPath(), view);
  } else if (existsInView(hive, info.keyPath(), info.valueName(), 0)) {
    ExportRegistryKey(hive, info.keyPath(), 0);
  }
}

namespace {

// The archive folder and the entry name of an export (ExportRegistryKey).
std::pair<std::wstring, std::wstring> exportEntry(win::HKEY hive, const std::wstring& keyPath,
                                                  std::uint32_t view) {
  // Example: HKLM, "SOFTWARE\Vendor\Product", 32-bit view. The name is "Product.reg" and the
  // folder starts as "Registry\HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\". The third '\' is the one
  // after SOFTWARE, so "\Wow6432Node" goes in there, and the slashes are then turned to '/'.
  const wchar_t* root = hiveName(hive);
  if (root == nullptr) throw exceptions::error(-1, "keyPath");
  std::wstring name = files::get_file_name(keyPath) + L".reg";
  std::wstring archiveFolder =
      L"Registry\\" + files::get_directory(std::wstring(root) + L"\\" + keyPath) + L"\\";
  if (view == win::KEY_WOW64_32KEY) {
    // Registry\HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\...: before the third "\".
    std::size_t at = 0;
    // A path with fewer than three '\' gets no insertion. For "SOFTWARE\Only32" the third is the
    // trailing one, which gives ".../SOFTWARE/Wow6432Node/".
    int found = 0;
    while (found < 3 && (at = archiveFolder.find(L'\\', at + 1)) != std::wstring::npos) ++found;
    if (found == 3) archiveFolder.insert(at, L"\\Wow6432Node");
  }
  std::replace(archiveFolder.begin(), archiveFolder.end(), L'\\', L'/');
  return {std::move(archiveFolder), std::move(name)};
}

}  // namespace

void ExportRegistryKey(win::HKEY hive, const std::wstring& keyPath, std::uint32_t view) {
  std::string content;
  try {
    const registry::export_request request(hive, view, 0, keyPath, true);
    // The tests show that the content begins with the UTF-16 little-endian byte order mark.
    content = registry::reg_file_content(&request, 1);
  } catch (...) {
    // An export that memory kept from being made is named, as a report is
    // (item_failure.h); a key that went meanwhile is the log's alone.
    if (const std::uint32_t reason = ReasonOfFailure(std::current_exception());
        reason != 0 && hiveName(hive) != nullptr) {
      const auto [archiveFolder, name] = exportEntry(hive, keyPath, view);
      CurrentRun().NoteUnsaved(unicode::utf8_to_wide(unicode::wide_to_utf8(archiveFolder + name)),
                               reason);
    }
    // The exception is rethrown whether or not it was noted, so the item still fails.
    throw;
  }
  // The entry is worked out only once the content exists, so the package never gets a name without
  // content.
  const auto [archiveFolder, name] = exportEntry(hive, keyPath, view);
  AddOwnFile(CurrentRun(), name, archiveFolder, content);
}

void CheckZipFile(const std::wstring& folder, const std::wstring& entryName) {
  // Like the listings, this refuses relative paths, "/" and anything that is not a folder.
  const std::wstring expanded = expandedPath(folder);
  if (!isListableFolder(expanded)) return;
  std::vector<std::wstring> archives;
  try {
    files::detail::enum_directory_impl(
        expanded, L"*",
        [&](const std::wstring& directory, const files::find_data& entry) {
          // Reparse points and system-attribute entries are skipped. The tests show that nested
          // archives are collected and a named pipe is not.
          if ((entry.attributes &
               (win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_SYSTEM)) == 0)
            archives.push_back(join_path(directory, entry.name));
        },
        true, true);
  } catch (const exceptions::error& e) {
    // Paths gathered before the listing failed are still checked below.
    log::log_exception(engine_log_source, e);  // the check never fails its item
  }
  for (const std::wstring& path : archives) {
    ZipReaderPtr reader = open_zip(path);
    // A file that is not a readable zip, such as a text file, is logged and skipped.
    if (!reader) {
      log::log_stream(log::level::info, engine_log_source)
          << "Zip file '" << path << "' could not be opened for a check";
      continue;
    }
    bool found = false;
    ZipEntry entry;
    // Index -1 returns an entry whose index holds the entry count. The loop stops at the first
    // name equal to entryName, compared whole and with case, so "Manifest.json" and
    // "dir/manifest.json" do not match. An entry that cannot be read counts as no match.
    if (get_zip_item(*reader, -1, entry) == ZR_OK) {
      const std::int64_t count = entry.index;
      for (std::int64_t i = 0; i < count && !found; ++i)
        found = get_zip_item(*reader, i, entry) == ZR_OK && entry.name == entryName;
    }
    // The reader is closed before the result is logged, whether or not the entry was found.
    close_zip(std::move(reader));
    log::log_stream(log::level::info, engine_log_source)
        << "Zip file '" << path << "' '" << (found ? "passed" : "did not pass") << "' the check";
  }
}

void EnumerateAction(const XmlNode& item) {
  const std::wstring* source = item.getAttribute(L"source");
  const std::wstring* path = item.getAttribute(L"path");
  // A missing path becomes empty, which every kind of listing rejects without a report.
  const std::wstring where = path != nullptr ? *path : std::wstring();
  // "source" is compared exactly, so "Files" falls through to the logged plan error, which is not
  // thrown.
  if (source != nullptr && *source == L"files") {
    const std::wstring* mask = item.getAttribute(L"mask");
    // An absent mask and an empty one differ: absent lists every file, while the tests show that
    // empty gives a list holding only the byte order mark.
    Files::enumerateFiles(where, mask ? std::optional<std::wstring>(*mask) : std::nullopt);
  } else if (source != nullptr && *source == L"dirs") {
    const std::wstring* subfolders = item.getAttribute(L"includeSubfolders");
    // "true" in any case turns on subfolders; any other value, or none, turns them off.
    Dirs::enumerate(where, subfolders != nullptr && nocase::iequals(*subfolders, L"true"));
  } else if (source != nullptr && *source == L"registry") {
    EnumerateRegistry(where);
  } else {
    log::log_exception(engine_log_source,
                       exceptions::error(kPlanError, "XmlProcessor::enumerateAction"));
  }
}

void RegisterEnumerateAction(DispatchTables& tables) {
  tables.AddAction(L"enumerate", true,
                   [](XmlProcessor&, const XmlNode& item, cNode*) -> std::unique_ptr<cNode> {
                     // Returns no child node: the action adds only package entries.
                     EnumerateAction(item);
                     return nullptr;
                   });
}

}  // namespace vrl::support_fwk
