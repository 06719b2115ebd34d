#include "collection/engine/package_assembly.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/generation_failure.h"
#include "collection/engine/internal/engine_state.h"
#include "collection/engine/internal/run_archive.h"
#include "collection/engine/item_failure.h"
#include "collection/engine/item_tree.h"
#include "collection/engine/log_source.h"
#include "collection/engine/package_file.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/run_context.h"
#include "collection/engine/run_folder.h"
#include "collection/engine/support_engine.h"
#include "collection/engine/xml_processor.h"
#include "collection/zip/source_file.h"
#include "core/digest/sha1.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/log/application_log.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/environment_strings.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// The first child of `parent` named `name`, compared without case.
XmlNode childNamed(const XmlNode& parent, std::wstring_view name) {
  for (int i = 0; i < parent.childCount(); ++i) {
    XmlNode child = parent.child(i);
    const std::wstring* childName = child.name();
    if (childName != nullptr && nocase::iequals(*childName, name)) return child;
  }
  return {};
}

XmlNode categoryOf(const XmlNode& planRoot, const wchar_t* category) {
  return planRoot.isEmpty() ? XmlNode() : planRoot.getChildNodeWithAttribute(category);
}

// The whole host name; empty when the system does not tell.
std::wstring computerName() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return unicode::utf8_to_wide(names.nodename);
}

// The step's name with the code. A line that memory cannot make is left
// out: what ran short is told with the run's result.
void logStepFailure(const char* step, int code) noexcept {
  try {
    log::log_exception(engine_log_source, exceptions::error(code, std::string("(") + step + ")"));
  } catch (const std::bad_alloc&) {
  }
}

// Runs one step so that nothing it throws ends the run: its error is
// logged, then the step's name with the code (-1 for errors outside the
// engine's family).
template <typename Step>
void runStep(const char* name, Step&& step) {
  try {
    const std::uint32_t code = step();
    if (code != 0) logStepFailure(name, static_cast<int>(code));
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
    logStepFailure(name, e.code());
    ReasonOfFailure(std::current_exception());  // what ran short is told with the result
  } catch (const std::exception& e) {
    log::log_exception(engine_log_source, e);
    logStepFailure(name, -1);
    // What the step had still to add is told with the run's result.
    if (ReasonOfFailure(std::current_exception()) == win::ERROR_UNHANDLED_EXCEPTION)
      CurrentRun().NoteUnexpectedFailure();
  }
}

constexpr char kHashFailed[] = "Computing hash failed.";

// The digest of the file opened once; a listed file must still be the one
// listed.
std::string sha1OfFile(const RunContext& run, const std::wstring& path, SourceFile::LastLink link,
                       const FileIdentity* listed) {
  const SourceFile source = SourceFile::Open(path, link, listed);
  // Windows cannot read a view of zero bytes.
  if (!source || source.information().size == 0) return kHashFailed;
  root::sha1_context context{};
  std::vector<std::uint8_t> piece(64 * 1024);
  std::uint64_t offset = 0;
  for (;;) {
    // A cancel never waits for the rest of a large file.
    if (run.Cancelled()) return kHashFailed;
    const std::ptrdiff_t got = platform::read_at(source.fd(), offset, piece.data(), piece.size());
    if (got < 0) return kHashFailed;
    if (got == 0) break;
    root::sha1_update(context, piece.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  std::uint8_t digest[20];
  root::sha1_final(context, digest);
  return unicode::wide_to_utf8(bytes_to_hex(digest, sizeof digest, true));
}

void appendListingLine(const RunContext& run, std::string& text, const std::wstring& path,
                       SourceFile::LastLink link, const FileIdentity* listed = nullptr) {
  // Names are outside data: what does not decode becomes U+FFFD.
  text += unicode::wide_to_utf8(path);
  text += " - ";
  text += sha1OfFile(run, path, link, listed);
  text += "\r\n";
}

// The file name with " (n)" before its extension.
std::wstring numberedName(const std::wstring& name, unsigned n) {
  const std::size_t dot = name.find_last_of(L'.');
  const std::wstring suffix = vrl::wformat(L" ({})", n);
  if (dot == std::wstring::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Adds each of `paths` under `archiveFolder`; those that do not go in are
// appended to `unadded` (when given) with the code of why.
void addUserFiles(const RunContext& run, const std::vector<std::wstring>& paths,
                  const wchar_t* archiveFolder, std::vector<UnaddedFile>* unadded,
                  SourceFile::NamedBy namedBy) {
  std::set<std::wstring> seenPaths;
  std::set<std::wstring, nocase::less> usedNames;
  for (const std::wstring& path : paths) {
    std::uint32_t code = 0;
    try {
      if (!seenPaths.insert(path).second) continue;
      const std::wstring name = files::get_file_name(path);
      if (name.empty())
        throw exceptions::error(static_cast<int>(win::ERROR_INVALID_NAME),
                                "no file name in '" + to_utf8(path) + "'");
      std::wstring entry = name;
      for (unsigned n = 2; usedNames.count(entry) != 0; ++n) entry = numberedName(name, n);
      usedNames.insert(entry);
      // The user chose the file: a link is followed, as its dialog did.
      code = AddSourceToArchive(
          run, SourceFile::Open(path, SourceFile::LastLink::followed, nullptr, namedBy), entry,
          archiveFolder, UnsavedNamedBy::caller);
    } catch (const exceptions::error& e) {
      log::log_exception(engine_log_source, e);
      code = e.code() != 0 ? static_cast<std::uint32_t>(e.code()) : win::ERROR_INTERNAL_ERROR;
    }
    // A cancelled run keeps nothing to report: the package goes.
    if (code != 0 && unadded != nullptr && !run.Cancelled()) unadded->push_back({path, code});
  }
}

}  // namespace

std::uint32_t GenerateInfo(const XmlNode& planRoot, bool silent) {
  const RunContext& run = CurrentRun();
  auto root = std::make_unique<cNode>();
  const std::wstring computer = computerName();
  root->SetShortDesc(computer.c_str());
  {
    XmlProcessor processor(run, silent, root.get());
    const XmlNode category = categoryOf(planRoot, L"info");
    if (!category.isEmpty()) processor.processChildren(category);
  }
  if (run.Cancelled()) return 0;
  std::string text;
  try {
    text = root->XmlFile();
  } catch (...) {
    // The tree's text could not be made (memory); the add names what it
    // could not write.
    const std::uint32_t reason = ReasonOfFailure(std::current_exception());
    run.NoteUnsaved(L"xmltree.xml", reason != 0 ? reason : win::ERROR_UNHANDLED_EXCEPTION);
    throw;
  }
  AddOwnFile(run, L"xmltree.xml", L"", text);
  return 0;
}

std::uint32_t GenerateLogs(const XmlNode& planRoot, const std::vector<std::wstring>& logPaths,
                           std::vector<UnaddedFile>* unadded) {
  // Its workers also share the extra paths' files.
  XmlProcessor processor(CurrentRun(), false, nullptr);
  const XmlNode category = categoryOf(planRoot, L"logs");
  if (!category.isEmpty()) processor.processChildren(category);
  const DispatchTables::UserPathCopy copyUserPath = DispatchTables::Get().userPathCopy();
  for (const std::wstring& path : logPaths) {
    try {
      // Made absolute first: the package mirrors absolute folders. The
      // user's path is literal, never plan syntax.
      copyUserPath(files::get_absolute_path(path), processor);
    } catch (const exceptions::error& e) {
      log::log_exception(engine_log_source, e);
      if (unadded != nullptr && !processor.run().Cancelled()) {
        const int code = e.code() != 0 ? e.code() : static_cast<int>(win::ERROR_INTERNAL_ERROR);
        unadded->push_back({path, static_cast<std::uint32_t>(code)});
      }
    }
  }
  return 0;
}

void GenerateMinidumps(const XmlNode& planRoot) {
  XmlProcessor processor(CurrentRun(), false, nullptr);
  const XmlNode category = categoryOf(planRoot, L"minidumps");
  if (!category.isEmpty()) processor.processChildren(category);
}

std::uint32_t GetFullDumpPath(std::wstring& path) {
  path.clear();
  win::HKEY key{};
  win::LSTATUS status = win::reg_open_key(win::HKEY_LOCAL_MACHINE,
                                          L"System\\CurrentControlSet\\Control\\CrashControl", 0,
                                          win::KEY_QUERY_VALUE, &key);
  if (status != 0) return static_cast<std::uint32_t>(status);
  win::DWORD type = 0;
  win::DWORD size = 0;
  status = win::reg_query_value(key, L"DumpFile", &type, nullptr, &size);
  std::string bytes;
  // The value may grow between the two reads; the store then says so.
  while (status == 0 || status == win::ERROR_MORE_DATA) {
    if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) {
      status = win::ERROR_DATATYPE_MISMATCH;
      break;
    }
    bytes.assign(size, '\0');
    status = win::reg_query_value(key, L"DumpFile", &type, bytes.data(), &size);
    if (status == 0) {
      bytes.resize(size);
      if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) status = win::ERROR_DATATYPE_MISMATCH;
      break;
    }
  }
  win::reg_close_key(key);
  if (status != 0) return static_cast<std::uint32_t>(status);
  path = unicode::utf16le_path_to_wide(bytes);
  const std::size_t end = path.find(L'\0');
  if (end != std::wstring::npos) path.resize(end);
  return 0;
}

std::uint32_t GenerateFullDump() {
  std::wstring path;
  const std::uint32_t code = GetFullDumpPath(path);
  if (code != 0) return code;
  const std::wstring expanded = win::expand_environment_strings(path);
  // The machine's configuration names the file: a link is followed.
  return AddSourceToArchive(CurrentRun(),
                            SourceFile::Open(expanded, SourceFile::LastLink::followed),
                            L"FullMemoryDump.dmp", L"");
}

std::uint32_t GenerateEmUpdateStats() {
  files::temp_file stats;
  try {
    stats = CurrentRun().NewIntermediateFile();
  } catch (const exceptions::error& e) {
    // 112 is only a full disk (no space or no inode left): the file is named.
    if (e.code() == static_cast<int>(win::ERROR_DISK_FULL))
      CurrentRun().NoteUnsaved(L"EmUpdateStats.txt", win::ERROR_DISK_FULL);
    throw;
  }
  DispatchTables::Get().statisticsWriter()(stats.path());
  AddFileToArchive(L"EmUpdateStats.txt", stats.path().c_str(), nullptr);
  return 0;
}

std::string UiResourcesListing(const RunContext& run) {
  const std::wstring& programFolder = run.productProgramFolder();
  std::string text;
  // Without a product there is no folder: joined to nothing, the names
  // would read whatever the working folder holds.
  if (programFolder.empty() || programFolder.front() != L'/') {
    log::log_stream(log::level::info, engine_log_source)
        << "UiResources: no product program folder, nothing is listed";
    return text;
  }
  for (const wchar_t* name : {L"resources", L"gui_resources"}) {
    std::wstring folder = programFolder;
    path_appender::append(folder, name);
    std::vector<std::pair<std::wstring, FileIdentity>> listed;
    try {
      files::detail::enum_directory_impl(
          folder, L"*",
          [&](const std::wstring& directory, const files::find_data& entry) {
            if ((entry.attributes &
                 (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
              listed.emplace_back(join_path(directory, entry.name),
                                  FileIdentity{entry.device, entry.inode});
          },
          true, true);
    } catch (const exceptions::error& e) {
      // A folder that is missing or cannot be read is left out whole.
      log::log_exception(engine_log_source, e);
      listed.clear();
    }
    for (const auto& [path, identity] : listed)
      appendListingLine(run, text, path, SourceFile::LastLink::refused, &identity);
  }
  for (const wchar_t* name : {L"libcef.dll", L"Skelvane.dll"}) {
    std::wstring path = programFolder;
    path_appender::append(path, name);
    appendListingLine(run, text, path, SourceFile::LastLink::followed);
  }
  return text;
}

std::uint32_t GenerateUIResources() {
  const RunContext& run = CurrentRun();
  const std::string text = UiResourcesListing(run);

  std::wstring cefLog;
  try {
    cefLog = files::get_special_folder(win::CSIDL_APPDATA);
  } catch (const exceptions::error&) {
  }
  if (!cefLog.empty()) {
    path_appender::append(cefLog, L"VOREL Software/Vorel/log");
    path_appender::append(cefLog, L"cef_log.txt");
    AddFileToArchive(L"cef_log.txt", cefLog.c_str(), L"Resources/");
  }
  AddOwnFile(run, L"UiResources.txt", L"Resources/", text);
  return 0;
}

void AddAttachmentsAndScreenshots(const std::vector<std::wstring>& attachments,
                                  const std::vector<std::wstring>& screenshots,
                                  UnaddedFiles* unadded) {
  const RunContext& run = CurrentRun();
  // The attachments the user chose are opened with the rights of the user
  // who started the run; the screenshots are the program's own files.
  addUserFiles(run, attachments, L"attachments/", unadded ? &unadded->attachments : nullptr,
               SourceFile::NamedBy::user);
  addUserFiles(run, screenshots, L"screenshots/", unadded ? &unadded->screenshots : nullptr,
               SourceFile::NamedBy::plan);
}

namespace {

// The extra log paths belong to the log files' step: with it switched off
// they are named, each once, as not collected for that reason.
void nameSwitchedOff(const std::vector<std::wstring>& logPaths, std::vector<UnaddedFile>& unadded) {
  std::set<std::wstring> named;
  for (const std::wstring& path : logPaths)
    if (named.insert(path).second) unadded.push_back({path, 0, true});
}

// Why the last generation failed with a folder or the package; see
// GenerationFailure().
struct LastFailure {
  std::mutex mutex;
  std::optional<platform::path_failure> failure;
};

LastFailure& lastFailure() {
  static LastFailure* const last = new LastFailure;
  return *last;
}

void setFailure(std::optional<platform::path_failure> failure) {
  LastFailure& last = lastFailure();
  const std::lock_guard lock(last.mutex);
  last.failure = std::move(failure);
}

// The generation proper, in `run`, installed as the current run by the
// caller, into `package`, which takes its final name when it is whole.
std::uint32_t generateIn(const RunContext& run, PackageFile& package, const wchar_t* infoText,
                         const std::vector<std::wstring>& logPaths,
                         const std::vector<std::wstring>& attachments,
                         const std::vector<std::wstring>& screenshots, std::uint32_t packageFlags,
                         UnaddedFiles* unadded) {
  const XmlNode plan = PlanDocument();
  XmlNode planRoot = plan.isEmpty() ? XmlNode() : childNamed(plan, L"root");
  runStep("Variables", [&] {
    const XmlNode variables = planRoot.isEmpty() ? XmlNode() : childNamed(planRoot, L"variables");
    for (int i = 0; i < variables.childCount(); ++i) DefineVariable(variables.child(i));
    return 0u;
  });

  // Entries too large for memory wait in the run's own folder.
  if (OpenArchive(run, package.Output(PackagePath()), (packageFlags & PackageFullDumps) != 0) !=
      ZipOk)
    return win::ERROR_APP_INIT_FAILURE;

  if (infoText != nullptr && *infoText != L'\0')
    runStep("AddCommentFile", [&] {
      AddCommentFile(infoText);
      return 0u;
    });
  if (packageFlags & PackageInfo)
    runStep("GenerateInfo",
            [&] { return GenerateInfo(planRoot, (packageFlags & PackageSilent) != 0); });
  if (packageFlags & PackageLogs)
    runStep("GenerateLogs", [&] {
      return GenerateLogs(planRoot, logPaths, unadded ? &unadded->logPaths : nullptr);
    });
  else if (unadded != nullptr)
    nameSwitchedOff(logPaths, unadded->logPaths);
  if (packageFlags & PackageMinidumps)
    runStep("GenerateMinidumps", [&] {
      GenerateMinidumps(planRoot);
      return 0u;
    });
  if (packageFlags & PackageFullDumps) runStep("GenerateFulldumps", GenerateFullDump);
  if (packageFlags & PackageEmUpdateStats) runStep("GenerateEmUpdateStats", GenerateEmUpdateStats);
  if (packageFlags & PackageUiResources) runStep("GenerateUIResources", GenerateUIResources);
  runStep("AddAttachmentsAndScreenshots", [&] {
    AddAttachmentsAndScreenshots(attachments, screenshots, unadded);
    return 0u;
  });

  log::log_stream(log::level::info, engine_log_source) << "End generating support package";
  runStep("AddLogFile", [&] {
    const std::wstring logFile = log::GetLogFilePath();
    if (logFile.empty()) {
      // The program's log could not be opened: the package says it lacks it.
      if (const std::uint32_t failure = log::application_log_failure(); failure != 0)
        run.NoteUnsaved(files::wide_path(log::kApplicationLogName), failure);
      return 0u;
    }
    // The files this run's lines went to, through the logger's own
    // descriptors: the log's name may lead to another run's file by now,
    // which moved this one away in a folder they share, and lines from
    // before a rotation are in the file that went to ".old". Entries take
    // the log's own name whatever name the file has now (a new log that
    // could not take it yet still has a temporary one).
    const std::wstring name = files::wide_path(log::kApplicationLogName);
    // A descriptor that could not be had: none were left, or the file went.
    const auto add = [&](platform::unique_fd own, const std::wstring& entry, int missing) {
      const std::uint32_t added =
          own ? AddSourceToArchive(run, SourceFile::Adopt(std::move(own), logFile), entry, L"")
              : win::error_from_errno(missing);
      if (added != 0) run.NoteUnsaved(entry, added);
      return added;
    };
    // The newest earlier file is ".old", those before it ".old.2" and so on.
    std::vector<platform::unique_fd> earlier = log::DuplicateEarlierLogFiles();
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      const std::size_t age = earlier.size() - i;
      add(std::move(earlier[i]), age == 1 ? name + L".old" : vrl::wformat(L"{}.old.{}", name, age),
          EMFILE);
    }
    errno = 0;
    platform::unique_fd own = log::DuplicateLogFile();
    const int missing = errno != 0 ? errno : EBADF;
    return add(std::move(own), name, missing);
  });

  const std::uint32_t added = run.state().filesAdded.load();
  const bool cancelled = run.Cancelled();
  int closeError = 0;
  const std::uint32_t closed = CloseAllArchives(closeError);
  if (added == 0) {
    // Where the package's disk refused what was to go in, or even the empty
    // package's end, the user is told why nothing did.
    const int refused = closed != 0 ? closeError : run.archive().refused.load();
    if (refused != 0) setFailure(package.Unwritten(refused));
    package.Discard();
    return win::ERROR_NO_MORE_FILES;
  }
  // A zip without its whole directory opens nowhere: it never takes the
  // package's name.
  const std::uint32_t named = closed != 0 ? closed : package.Finish();
  // What the user is told: the package, its folder and the system's reason.
  const int error = closed != 0 ? closeError : package.finishError();
  if (named != 0 && error != 0) setFailure(package.Unwritten(error));
  if (named != 0) package.Discard();
  SetMadePackage(package.Take());
  if (cancelled) return win::ERROR_OPERATION_ABORTED;
  return named;
}

}  // namespace

std::optional<platform::path_failure> GenerationFailure() {
  LastFailure& last = lastFailure();
  const std::lock_guard lock(last.mutex);
  return last.failure;
}

std::uint32_t GenerateSupportPackage(const wchar_t* infoText,
                                     const std::vector<std::wstring>& logPaths,
                                     const std::vector<std::wstring>& attachments,
                                     const std::vector<std::wstring>& screenshots,
                                     std::uint32_t packageFlags, UnaddedFiles* unadded) {
  if (!IsSupportInitialised()) return win::ERROR_NOT_READY;
  const std::wstring packagePath = PackagePath();
  log::write_formatted(log::level::info, engine_log_source,
                       "Start generating support package: \"{}\"",
                       unicode::wide_to_utf8(packagePath));

  setFailure(std::nullopt);
  SetMadePackage(std::nullopt);
  std::optional<RunFolder> runFolder;
  std::optional<PackageFile> package;
  try {
    // Opened once: whatever is renamed in its place later changes nothing.
    std::string packageName;
    const platform::unique_fd folder = OpenPackageFolder(packageName);
    ClearDeadPackages(folder.get());
    package.emplace(folder, packageName);
    runFolder.emplace(folder.get());
  } catch (const exceptions::error& e) {
    // What the user is told: the folder or the package, and why.
    if (const auto* failure = dynamic_cast<const generation_failure*>(&e))
      setFailure(failure->failure());
    log::log_exception(engine_log_source, e);
    log::log_exception(engine_log_source, exceptions::error(e.code(), "Cannot create directory"));
    // A folder that cannot be worked in cannot take the package either.
    return e.code() == static_cast<int>(win::ERROR_PATH_NOT_FOUND) ? win::ERROR_PATH_NOT_FOUND
                                                                   : win::ERROR_APP_INIT_FAILURE;
  }
  std::uint32_t result;
  const platform::shortage_counts shortagesBefore = platform::shortages();
  {
    const RunContext run(runFolder->path(), EngineState(), ProductProgramFolder(),
                         ProductDataFolder());
    const ScopedRun current(run);
    result = generateIn(run, *package, infoText, logPaths, attachments, screenshots, packageFlags,
                        unadded);
    if (unadded != nullptr) {
      unadded->ownFiles = run.UnsavedFiles();
      unadded->shortages = platform::shortages().since(shortagesBefore);
      unadded->unexpectedFailures = run.MetUnexpectedFailure();
    }
    // The run ends before its folder goes: the folder's descriptor number
    // is reused afterwards.
  }
  runFolder->Remove();
  return result;
}

}  // namespace vrl::support_fwk
