// The collection engine's entry points and its process-wide state.
//
// The support job runs one package per process: InitSupport, then it sets
// the package path, then GenerateSupportPackage, then CleanupSupport.
// TerminateSupport may come from the UI thread at any time. The entry points
// answer Win32 codes instead of throwing for their own conditions.
//
// The state behind them (the plan, the product folders, the package path
// and temporary folder of the run) is guarded by one internal lock, so any
// thread may read it. The open archive is reached only through
// ArchiveAccess, which holds the archive lock (one static mutex, never
// destroyed) while it lives; hold no other engine lock inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collection/engine/support_engine_state.h"
#include "collection/engine/xml_node.h"
#include "collection/zip/zip_writer.h"
#include "core/log/log.h"

namespace vrl::settings {
class ISettingsModule;
}

namespace vrl::support_fwk {

// The source record of every log line of the engine.
inline constexpr log::source_record engine_log_source = log::make_source("support_fwk");

// Loads and parses the plan (resource "XML" 200), copies the product's
// folders, resets the shared record and marks the engine initialised.
// 1247 when it already is; the code of a failed plan load otherwise (13
// for a plan that does not parse), the engine then staying uninitialised.
std::uint32_t InitSupport();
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
// Writes the package at PackagePath(): the comment (when `infoText` is not
// null or empty), the plan's categories and steps that `packageFlags`
// selects, the extra log files, attachments, screenshots and the log file
// last. A failing step is logged with its name in parentheses and the run
// goes on. Results:
//   0    at least one file went in, no cancel
//   21   the engine is not initialised
//   3    the package's folder does not exist (no package is made)
//   575  the package file cannot be created (an existing one included), or
//        the run's folder cannot be made beside it
//   18   nothing went in: the package file is deleted again
//   995  TerminateSupport came during the run and something went in
//   112, 29  the package could not be closed whole (a full disk: 112; any
//        other write failure: 29): the file is deleted, since no zip
//        reader would open it (also after a cancel, which answers 995)
// The run works in a folder of its own beside the package (RunFolder:
// "CaddiwexTmp-<16 hex digits>", 0700, reached through its descriptor),
// which TemporaryFolder() names while the run lasts; the folder goes at the
// end with whatever is left in it. No run uses or removes another's. The
// package is created exclusively, never through a link, through the
// descriptor of its folder. The caller's thread; TerminateSupport from any
// other.
std::uint32_t GenerateSupportPackage(const wchar_t* infoText,
                                     const std::vector<std::wstring>& logPaths,
                                     const std::vector<std::wstring>& attachments,
                                     const std::vector<std::wstring>& screenshots,
                                     std::uint32_t packageFlags);
// Logs "Terminating" and sets the cancel flag; never waits. Any thread.
std::uint32_t TerminateSupport();
// Closes the archive, removes the temporary copies and clears the
// initialised flag; 21 when the engine was not initialised.
std::uint32_t CleanupSupport();
// Stores the current time as a FILETIME at
// "avcfg://settings/Support/BetaSupportLastUpload" through the process's
// settings module. A failed write and a missing module (exit has taken it)
// are logged; the settings module's exceptions pass through.
void StoreLastUploadTime();
// The same through `module` (null: none).
void StoreLastUploadTime(settings::ISettingsModule* module);

bool IsSupportInitialised() noexcept;
// The record shared with the zip writer and the collectors.
SupportEngineState& EngineState() noexcept;

// The package path the support job writes before generating.
void SetPackagePath(std::wstring path);
std::wstring PackagePath();
// The run's temporary folder: during a generation "/proc/self/fd/<n>" of
// its private folder (which means that folder in this process only), empty
// again once the generation ends.
void SetTemporaryFolder(std::wstring path);
std::wstring TemporaryFolder();
// The plan of the last successful InitSupport; kept after CleanupSupport.
XmlNode PlanDocument();
// Copies taken by InitSupport; empty when the product could not say.
std::wstring ProductProgramFolder();
std::wstring ProductDataFolder();

// The open archive under the archive lock. Null while no package is open.
class ArchiveAccess {
 public:
  ArchiveAccess();
  // Publishes the archive as it is left (see Current).
  ~ArchiveAccess();
  ArchiveAccess(const ArchiveAccess&) = delete;
  ArchiveAccess& operator=(const ArchiveAccess&) = delete;

  std::unique_ptr<ZipWriter>& archive() noexcept;

  // The open archive as the last access left it, without the lock (which
  // a large entry may hold for long). Only a pointer: whoever uses it must
  // know by other means that the archive is not closed meanwhile (the
  // archive registry counts its adds under way, and closing waits for them).
  static ZipWriter* Current() noexcept;

 private:
  std::lock_guard<std::mutex> lock_;
};

// Makes InitSupport load the plan from ("XML", id) instead of 200. Tests
// only; not while InitSupport runs.
void SetPlanResourceForTesting(std::uint16_t id) noexcept;

}  // namespace vrl::support_fwk
