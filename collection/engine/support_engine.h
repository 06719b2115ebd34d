// The collection engine as the application sees it: the entry points of a
// support package, the flags that choose its parts, and the little that the
// program's start-up and its tests need besides.
//
// The support job runs one package per process: InitSupport, then it sets
// the package path, then GenerateSupportPackage, then CleanupSupport.
// TerminateSupport may come from the UI thread at any time. The entry points
// answer Win32 codes instead of throwing for their own conditions.
//
// Nothing of the engine's state is reached from here: the plan, the product
// folders and the progress record live in collection/engine/internal/, and
// a generation hands its actions and collectors a RunContext of its own
// (collection/engine/run_context.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_messages.h"
#include "platform/held_file.h"
#include "platform/shortages.h"
#include "platform/unique_fd.h"

namespace vrl::settings {
class ISettingsModule;
}

namespace vrl::support_fwk {

// Loads and parses the plan (resource "XML" 200), copies the product's
// folders, resets the shared record and marks the engine initialised.
// 1247 when it already is; the code of a failed plan load otherwise (13
// for a plan that does not parse), the engine then staying uninitialised.
std::uint32_t InitSupport();
// A file that a run could not put into the package: its path as given (or
// its name in the package, see UnaddedFiles) and the Win32 code of why.
struct UnaddedFile {
  std::wstring path;
  // 0 where `logFilesOff` says why.
  std::uint32_t code = 0;
  // An extra log path not collected because the log files, whose step it
  // belongs to, are switched off.
  bool logFilesOff = false;
};
struct UnaddedFiles {
  std::vector<UnaddedFile> attachments;
  std::vector<UnaddedFile> screenshots;
  // Extra log paths that gave nothing: a named file that cannot be opened,
  // a folder that cannot be listed; each of them when the log files are
  // switched off (`logFilesOff`).
  std::vector<UnaddedFile> logPaths;
  // Files the package lacks because the run could not save or make them
  // (RunContext::NoteUnsaved gives the codes of why): those the run itself
  // makes for the package (the comment, the item tree, a report, a listing,
  // a tool's output) that it could not write or whose work failed, and any
  // file, copied ones too, that the package's disk refused (but the
  // attachments and screenshots above). `path` is the file's name in the
  // package. Files the machine lacks are not here.
  std::vector<UnaddedFile> ownFiles;
  // What ran short while the run worked (platform/shortages.h), and whether
  // its work met an error of a kind it does not expect: the package may lack
  // files besides those named above.
  platform::shortage_counts shortages;
  bool unexpectedFailures = false;
};
// The bits of PackageFlags that GenerateSupportPackage reads (0x40 is the
// caller's own).
enum PackageFlag : std::uint32_t {
  PackageInfo = 0x1,
  PackageLogs = 0x2,
  PackageMinidumps = 0x4,
  PackageFullDumps = 0x8,  // also makes every record of the archive Zip64
  PackageEmUpdateStats = 0x10,
  PackageUiResources = 0x20,
  PackageSilent = 0x100,
};
// Writes the package at the path SetPackagePath gave: the comment (when
// `infoText` is not null or empty), the plan's categories and steps that
// `packageFlags` selects, the extra log files, attachments, screenshots and
// the log file last. A failing step is logged with its name in parentheses
// and the run goes on. Results:
//   0    at least one file went in, no cancel
//   21   the engine is not initialised
//   3    the package's folder does not exist (no package is made)
//   575  the package file cannot be created or locked (an existing one
//        included), or no private folder can be made for the run
//        (GenerationFailure())
//   80, 1006  the package could not take its final name: another file took
//        it meanwhile (80), or its temporary name was moved (1006); it is
//        deleted
//   18   nothing went in: the package file is deleted again; where its
//        disk refused what was to go in, GenerationFailure() says why
//   995  TerminateSupport came during the run and something went in
//   112, 29  the package could not be closed whole or flushed (a full
//        disk: 112; any other write failure: 29): the file is deleted,
//        since no zip reader would open it (also after a cancel, which
//        answers 995); GenerationFailure() names it where the system gave
//        a reason
// The run works in a folder of its own ("CaddiwexTmp-<16 hex digits>",
// 0700, reached through its descriptor as "/proc/self/fd/<n>"): beside the
// package where the package's folder is the run's user's alone, else in the
// run's private temporary folder (collection/engine/run_folder.h). It goes
// at the end with whatever is left in it; the folders that killed runs of
// the same user left in that place go at the start. No run uses or removes
// a live run's or another user's. The package is written under a temporary
// name beside its final one, created exclusively and never through a link,
// through the descriptor of its folder, and takes the final name only when
// closed whole (package_file.h); the temporary packages that ended runs of
// the user left in the folder go first. The caller's thread;
// TerminateSupport from any other.
//
// A file the user chose (an attachment, a screenshot, an extra log path)
// that does not go in is logged and, where `unadded` is given, named there
// with the code of why, and so is a file the package lacks for lack of
// space or an I/O error (UnaddedFiles::ownFiles); the extra log paths are
// named there when `packageFlags` switch the log files off. The run's
// result does not change for any of them.
std::uint32_t GenerateSupportPackage(const wchar_t* infoText,
                                     const std::vector<std::wstring>& logPaths,
                                     const std::vector<std::wstring>& attachments,
                                     const std::vector<std::wstring>& screenshots,
                                     std::uint32_t packageFlags, UnaddedFiles* unadded = nullptr);
// Why the last GenerateSupportPackage failed where it could not make or
// use a folder or the package (the package's folder is missing, the
// package cannot be created, locked, written whole or named there, or no
// folder for the run could be made): the folder and the system's reason
// (platform::path_failure_text words it); none after a run that failed
// otherwise or not at all. Any thread.
std::optional<platform::path_failure> GenerationFailure();
// Logs "Terminating" and sets the cancel flag; never waits. Any thread.
std::uint32_t TerminateSupport();
// Logs "Cleaning", closes the current run's archive if one is still open
// (CloseAllArchives; a failed close is logged there, not answered here) and
// clears the initialised flag; 0, or 21 when the engine was not
// initialised.
std::uint32_t CleanupSupport();
// Stores the current time as a FILETIME at
// "avcfg://settings/Support/BetaSupportLastUpload" through the process's
// settings module. A failed write and a missing module (exit has taken it)
// are logged; the settings module's exceptions pass through.
void StoreLastUploadTime();
// The same through `module` (null: none).
void StoreLastUploadTime(settings::ISettingsModule* module);

// The package path the support job writes before generating; its folder
// is opened when the generation starts.
void SetPackagePath(std::wstring path);
// The package's folder, which the support job opened before anything is
// collected, and the package's file name in it: the run's folder, the
// package and every later step go through this descriptor, whatever is
// renamed meanwhile. Replaces what SetPackagePath gave.
void SetPackageFolder(platform::unique_fd folder, std::wstring name);
// The package the last GenerateSupportPackage made (its results 0 and 995),
// held open under its final name, its path being where the folder's
// descriptor led when it took that name; none after a generation that made
// none. Leaves the engine without it.
std::optional<platform::held_file> TakeMadePackage();

// For the program's start-up (app/program_init.cpp), in the order it uses
// them: builds the table of operating-system names of the plan's "os"
// filters and registers its destruction as an exit hook (later calls do
// nothing); the exit hook of the plan variables' environment, which the
// start-up registers with the C runtime.
void init_os_string_ids();
void EnvironmentExitHook();

// Forgets every name added to a package; the names otherwise stay for the
// process, which makes one package. Tests only, for processes that run the
// engine more than once; not while adds run.
void ForgetArchiveNamesForTesting();

}  // namespace vrl::support_fwk
