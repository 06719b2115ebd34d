#include "collection/engine/run_context.h"

#include <atomic>
#include <utility>

#include "collection/engine/internal/engine_state.h"
#include "collection/engine/internal/run_archive.h"

namespace vrl::support_fwk {
namespace {

std::atomic<const RunContext*> g_current{nullptr};

// Never destroyed: a cancel check or an add may come from any thread at
// any time, exit included.
const RunContext& noRun() {
  static const RunContext* const instance = new RunContext(L"");
  return *instance;
}

}  // namespace

RunContext::RunContext(std::wstring temporaryFolder, SupportEngineState& state,
                       std::wstring productProgramFolder, std::wstring productDataFolder)
    : temporaryFolder_(std::move(temporaryFolder)),
      state_(state),
      productProgramFolder_(std::move(productProgramFolder)),
      productDataFolder_(std::move(productDataFolder)),
      archive_(std::make_unique<internal::RunArchive>()) {}

RunContext::RunContext(std::wstring temporaryFolder, std::wstring productProgramFolder,
                       std::wstring productDataFolder)
    : RunContext(std::move(temporaryFolder), EngineState(), std::move(productProgramFolder),
                 std::move(productDataFolder)) {}

RunContext::~RunContext() = default;

std::function<bool()> RunContext::CancelCheck() const {
  return [state = &state_] { return state->Cancelled(); };
}

files::temp_file RunContext::NewIntermediateFile() const {
  return files::temp_file(files::make_unique_file_name(temporaryFolder_, L"vrl", L"tmp"));
}

const RunContext& CurrentRun() noexcept {
  const RunContext* run = g_current.load();
  return run != nullptr ? *run : noRun();
}

ScopedRun::ScopedRun(const RunContext& run) noexcept : previous_(g_current.exchange(&run)) {}

ScopedRun::~ScopedRun() { g_current.store(previous_); }

}  // namespace vrl::support_fwk
