/*
 * Implements RunContext. A generation's context owns its archive and unsaved-file list through
 * ownParts_, while the fallback built by CurrentRun refers to parts placed in static storage.
 * g_current holds the installed run: ScopedRun swaps a run in and puts the previous one back, and
 * CurrentRun reads g_current or falls back. The unsaved list is guarded by its mutex, and an
 * atomic flag lets NoteSaved skip the lock while nothing has been noted.
 */
#include "collection/engine/run_context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "collection/engine/internal/engine_state.h"
#include "collection/engine/internal/run_archive.h"

namespace vrl::support_fwk {
namespace {

// Null while no ScopedRun is alive. It is atomic because any thread may read it.
std::atomic<const RunContext*> g_current{nullptr};

}  // namespace

struct RunContext::Unsaved {
  std::mutex mutex;
  std::vector<UnaddedFile> files;  // guarded by mutex
  // Whether `files` may hold anything: every add asks, so it asks this first.
  std::atomic<bool> any{false};
  std::atomic<bool> unexpected{false};
};

struct RunContext::Parts {
  internal::RunArchive archive;
  Unsaved unsaved;
};

// ownParts_ is declared before archive_ and unsaved_, so both references bind to a Parts that has
// already been constructed.
RunContext::RunContext(std::wstring temporaryFolder, SupportEngineState& state,
                       std::wstring productProgramFolder, std::wstring productDataFolder)
    : temporaryFolder_(std::move(temporaryFolder)),
      state_(state),
      productProgramFolder_(std::move(productProgramFolder)),
      productDataFolder_(std::move(productDataFolder)),
      ownParts_(std::make_unique<Parts>()),
      archive_(ownParts_->archive),
      unsaved_(ownParts_->unsaved) {}

// This constructor leaves ownParts_ null and the folders empty; the caller keeps `parts` alive.
RunContext::RunContext(Parts& parts, SupportEngineState& state) noexcept
    : state_(state), archive_(parts.archive), unsaved_(parts.unsaved) {}

RunContext::RunContext(std::wstring temporaryFolder, std::wstring productProgramFolder,
                       std::wstring productDataFolder)
    : RunContext(std::move(temporaryFolder), EngineState(), std::move(productProgramFolder),
                 std::move(productDataFolder)) {}

RunContext::~RunContext() = default;

std::function<bool()> RunContext::CancelCheck() const {
  // The lambda captures the state record rather than `this`, so the check stays valid after the
  // context is gone.
  return [state = &state_] { return state->Cancelled(); };
}

// A name that is noted twice keeps its first reason. For example, 112 followed by 1117 for the
// same name keeps 112.
void RunContext::NoteUnsaved(std::wstring name, std::uint32_t reason) const {
  const std::lock_guard lock(unsaved_.mutex);
  std::vector<UnaddedFile>& files = unsaved_.files;
  const auto same = [&](const UnaddedFile& file) { return file.path == name; };
  if (std::find_if(files.begin(), files.end(), same) == files.end())
    files.push_back({std::move(name), reason});
  unsaved_.any.store(true);
}

void RunContext::NoteSaved(const std::wstring& name) const {
  if (!unsaved_.any.load()) return;
  const std::lock_guard lock(unsaved_.mutex);
  std::erase_if(unsaved_.files, [&](const UnaddedFile& file) { return file.path == name; });
}

// A copy is returned under the lock, so the caller can use it while other threads keep noting.
std::vector<UnaddedFile> RunContext::UnsavedFiles() const {
  const std::lock_guard lock(unsaved_.mutex);
  return unsaved_.files;
}

void RunContext::NoteUnexpectedFailure() const noexcept { unsaved_.unexpected.store(true); }

bool RunContext::MetUnexpectedFailure() const noexcept { return unsaved_.unexpected.load(); }

files::temp_file RunContext::NewIntermediateFile() const {
  return files::make_temp_file(temporaryFolder_, L"vrl", L"tmp");
}

const RunContext& CurrentRun() noexcept {
  if (const RunContext* run = g_current.load()) return *run;
  // Made in place, never destroyed: a cancel check or an add may come from
  // any thread at any time, exit included.
  using Parts = RunContext::Parts;
  // Parts must be constructed before RunContext, which binds references into it. The static
  // initialisation of `instance` runs once, even when several threads call this function first at
  // the same time.
  alignas(Parts) static unsigned char parts[sizeof(Parts)];
  alignas(RunContext) static unsigned char outside[sizeof(RunContext)];
  static const RunContext* const instance =
      new (outside) RunContext(*new (parts) Parts, EngineState());
  return *instance;
}

// exchange returns the run that was installed before, so nested ScopedRuns restore their runs in
// reverse order.
ScopedRun::ScopedRun(const RunContext& run) noexcept : previous_(g_current.exchange(&run)) {}

ScopedRun::~ScopedRun() { g_current.store(previous_); }

}  // namespace vrl::support_fwk
