// Test helper: a run of the test's own, installed as the current run while
// it lives: its folder (none by default), its progress record (files added,
// cancel; its own unless the engine's is asked for) and product folders,
// and its package once opened. What the engine's functions reach through
// CurrentRun() is this run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "collection/engine/archive_registry.h"
#include "collection/engine/run_context.h"
#include "collection/engine/support_engine_state.h"

namespace vrl::testing {

class TestRun {
 public:
  // Over a progress record of its own.
  explicit TestRun(std::wstring temporaryFolder = {}, std::wstring productProgramFolder = {},
                   std::wstring productDataFolder = {})
      : run_(std::move(temporaryFolder), ownState_, std::move(productProgramFolder),
             std::move(productDataFolder)),
        current_(run_) {}
  // Over the engine's own progress record, as a generation's run is, so that
  // TerminateSupport reaches it. Whoever cancels clears the flag again.
  struct EngineRecord {};
  TestRun(EngineRecord, std::wstring temporaryFolder)
      : run_(std::move(temporaryFolder)), current_(run_) {}
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

  const support_fwk::RunContext& run() const { return run_; }
  support_fwk::SupportEngineState& state() { return run_.state(); }

  // Creates the package at `path` and opens it for the run's adds.
  void OpenPackage(const std::wstring& path) {
    EXPECT_EQ(support_fwk::OpenArchive(run_, path, false), support_fwk::ZipOk);
  }

 private:
  support_fwk::SupportEngineState ownState_;
  support_fwk::RunContext run_;
  support_fwk::ScopedRun current_;
};

}  // namespace vrl::testing
