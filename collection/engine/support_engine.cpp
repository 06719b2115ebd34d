/*
 * Keeps the support engine's process-wide state in one store that is built on first use and never
 * torn down, with a mutex over its plain fields. InitSupport copies the product folders, loads the
 * plan resource and resets the shared record, and only then marks the engine initialised.
 * TerminateSupport sets the cancel flag and CleanupSupport closes archives and clears the flag.
 * The package location comes either as a path or as an open folder descriptor with a name;
 * OpenPackageFolder turns whichever was given into a descriptor and a native file name. The
 * getters read their field under the mutex.
 */
#include "collection/engine/support_engine.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/generation_failure.h"
#include "collection/engine/internal/engine_state.h"
#include "collection/engine/log_source.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/process/resources.h"
#include "core/text/text.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win32.h"
#include "product/product_keys.h"
#include "product/settings/settings_module.h"

namespace vrl::support_fwk {
namespace {

// The Unix epoch in FILETIME units; StoreLastUploadTime adds it to the clock's ticks so the stored
// value is the FILETIME that the header promises.
constexpr std::int64_t unix_epoch_filetime = 116444736000000000;

struct EngineStore {
  std::mutex mutex;  // guards everything below but `state` and `initialised`
  SupportEngineState state;
  std::atomic<bool> initialised{false};
  XmlNode plan;
  std::wstring programFolder;
  std::wstring dataFolder;
  std::wstring packagePath;
  platform::unique_fd packageFolder;  // the job's, when it gave one
  std::string packageName;            // in packageFolder
  std::optional<platform::held_file> madePackage;
  // The plan's resource id, read by InitSupport under the mutex; SetPlanResourceForTesting changes
  // it.
  std::uint16_t planId = 200;
};

// Made in place, never destroyed: item threads and at-exit actions may
// still reach it, and EngineState() answers without allocating.
EngineStore& store() noexcept {
  alignas(EngineStore) static unsigned char storage[sizeof(EngineStore)];
  // A function-local static is initialised once even when threads race, and the placement new into
  // static bytes means no destructor is queued at exit.
  static EngineStore* const instance = new (storage) EngineStore;
  return *instance;
}

// A failed lookup leaves that folder empty, and both folders are stored together under one lock.
void copyProductFolders(EngineStore& s) {
  // Each on its own: the run goes on with what was found.
  std::wstring program;
  std::wstring data;
  try {
    program = get_current_product_program_folder();
  } catch (const exceptions::error&) {
  }
  try {
    data = get_current_product_data_folder();
  } catch (const exceptions::error&) {
  }
  // The lock is taken only after both lookups, so neither lookup runs while the mutex is held.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.programFolder = std::move(program);
  s.dataFolder = std::move(data);
}

XmlNode loadPlan(std::uint16_t id) {
  const std::vector<std::uint8_t> bytes = files::load_resource(id, L"XML");
  // The resource bytes are taken as UTF-8 and widened before parsing.
  const std::wstring text = to_wide<char>(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<std::ptrdiff_t>(bytes.size()), win::CP_UTF8);
  int parseError = 0;
  XmlNode plan = XmlNode::parseString(std::wstring_view(text), &parseError);
  // An empty plan would let every category run as if it had no items.
  if (plan.isEmpty())
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_DATA),
                            "the collection plan does not parse (error {})", parseError);
  return plan;
}

}  // namespace

std::uint32_t InitSupport() {
  EngineStore& s = store();
  if (s.initialised.load()) return win::ERROR_ALREADY_INITIALIZED;
  // The folders are copied even when the plan then fails to load, though the engine stays
  // uninitialised in that case.
  copyProductFolders(s);
  log::log_stream(log::level::info, engine_log_source) << "InitSupport";
  try {
    std::uint16_t id;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // The id is copied out and the lock is dropped, so the resource load and parse run without
      // holding the mutex.
      id = s.planId;
    }
    XmlNode plan = loadPlan(id);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.plan = std::move(plan);
    }
    // The record is reset only after the plan is stored, so a failed load leaves the earlier
    // counters as they were.
    s.state.filesAdded.exchange(0);
    s.state.cancel.exchange(0);
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
    return static_cast<std::uint32_t>(e.code());
  }
  // The flag is set last, so IsSupportInitialised turns true only once the plan, folders and
  // record are in place.
  s.initialised.store(true);
  return 0;
}

std::uint32_t TerminateSupport() {
  log::log_stream(log::level::info, engine_log_source) << "Terminating";
  // Only the flag is touched and no mutex is taken, so a call from the UI thread never blocks.
  store().state.cancel.exchange(1);
  return 0;
}

std::uint32_t CleanupSupport() {
  EngineStore& s = store();
  if (!s.initialised.load()) return win::ERROR_NOT_READY;
  log::log_stream(log::level::info, engine_log_source) << "Cleaning";
  // Archives are closed before the flag is cleared, so the engine reads as initialised until they
  // are shut.
  CloseAllArchives();
  s.initialised.store(false);
  return 0;
}

void StoreLastUploadTime() { StoreLastUploadTime(settings::GetSettingsModule().get()); }

void StoreLastUploadTime(settings::ISettingsModule* module) {
  // The time is taken before the module check, but it is only used when a module is present.
  const std::int64_t now = platform::system_clock_ticks() + unix_epoch_filetime;
  if (module == nullptr) {
    log::log_stream(log::level::warning, engine_log_source)
        << "The last upload time is not stored: no settings module";
    return;
  }
  const int code =
      module->SetInt64(settings::MakePropertyPath(settings::PredefinedStore::settings, L"Support",
                                                  L"BetaSupportLastUpload"),
                       now);
  // A non-zero code is logged and not thrown, so a failed write does not reach the caller.
  if (code != 0)
    log::log_exception(engine_log_source,
                       exceptions::error(code, "The last upload time could not be stored"));
}

bool IsSupportInitialised() noexcept { return store().initialised.load(); }

SupportEngineState& EngineState() noexcept { return store().state; }

void SetPackagePath(std::wstring path) {
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.packagePath = std::move(path);
  // Dropping any folder descriptor and name makes OpenPackageFolder split this path instead.
  s.packageFolder.reset();
  s.packageName.clear();
}

void SetPackageFolder(platform::unique_fd folder, std::wstring name) {
  std::wstring path = platform::folder_path_of(folder.get());
  // The root gets no second slash: folder "/" with "p.zip" gives "/p.zip", and "/tmp" gives
  // "/tmp/p.zip".
  if (path != L"/") path += L'/';
  path += name;
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.packagePath = std::move(path);
  s.packageFolder = std::move(folder);
  s.packageName = files::native_path(name);
}

platform::unique_fd OpenPackageFolder(std::string& name) {
  EngineStore& s = store();
  std::wstring folder;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.packageFolder) {
      name = s.packageName;
      // A close-on-exec duplicate is returned, so the store keeps its own descriptor for later
      // calls.
      return platform::unique_fd(::fcntl(s.packageFolder.get(), F_DUPFD_CLOEXEC, 0));
    }
    // For example, "/tmp/a.zip" gives folder "/tmp" and name "a.zip", "/a.zip" gives "/" and
    // "a.zip", and "a.zip" gives "." and "a.zip".
    const std::size_t slash = s.packagePath.find_last_of(L'/');
    folder = slash == std::wstring::npos ? std::wstring(L".")
             : slash == 0                ? std::wstring(L"/")
                                         : s.packagePath.substr(0, slash);
    name = files::native_path(slash == std::wstring::npos ? s.packagePath
                                                          : s.packagePath.substr(slash + 1));
  }
  // The folder is opened after the lock is released.
  platform::unique_fd fd(
      ::open(files::native_path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    using sentence = platform::path_failure::sentence;
    // A missing folder or a non-folder part of the path becomes ERROR_PATH_NOT_FOUND; any other
    // errno is converted, set as the last error and thrown.
    if (err == ENOENT || err == ENOTDIR)
      throw generation_failure(
          static_cast<int>(win::ERROR_PATH_NOT_FOUND),
          {sentence::package_folder_missing, files::native_path(folder), {}, err});
    const win::DWORD code = win::error_from_errno(err);
    win::set_last_error(code);
    throw generation_failure(static_cast<int>(code),
                             {sentence::use_package_folder, files::native_path(folder), {}, err});
  }
  return fd;
}

void SetMadePackage(std::optional<platform::held_file> package) {
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.madePackage = std::move(package);
}

std::optional<platform::held_file> TakeMadePackage() {
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Exchanging in nullopt hands the package out once; a second call gets none.
  return std::exchange(s.madePackage, std::nullopt);
}

std::wstring PackagePath() {
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.packagePath;
}

XmlNode PlanDocument() {
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.plan;
}

std::wstring ProductProgramFolder() {
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.programFolder;
}

std::wstring ProductDataFolder() {
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.dataFolder;
}

// This takes effect at the next InitSupport, which is where planId is read.
void SetPlanResourceForTesting(std::uint16_t id) noexcept {
  EngineStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.planId = id;
}

}  // namespace vrl::support_fwk
