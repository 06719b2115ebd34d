/*
 * Tests of the engine's lifecycle: the codes InitSupport and CleanupSupport return, the plan that
 * init loads, the shared record that init resets and TerminateSupport flags from another thread,
 * the run's paths, the product folders and the stored last upload time. A test may leave the
 * engine initialised or point the plan at another resource. The fixture's destructor undoes both
 * before the next test.
 */
#include "collection/engine/support_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "collection/engine/internal/engine_state.h"
#include "collection/engine/run_context.h"
#include "collection/testing/engine_log.h"
#include "platform/clock.h"
#include "platform/win32.h"
#include "product/settings/settings_module.h"
#include "testing/installed_product.h"

namespace vrl::support_fwk {
namespace {

// Each test starts from an engine that is not initialised.
class SupportEngineTest : public ::testing::Test {
 protected:
  // Cleanup's result is ignored because it answers ERROR_NOT_READY when the test left the engine
  // uninitialised. Setting the plan resource back to 200 undoes tests that point it elsewhere.
  ~SupportEngineTest() override {
    CleanupSupport();
    SetPlanResourceForTesting(200);
  }
};

// A second init must fail without touching the loaded plan. The plan handle stays the same node
// even after cleanup, and a second cleanup is refused like one without init.
TEST_F(SupportEngineTest, InitLoadsThePlanOnceAndRefusesASecondInit) {
  testing::EngineLog log;
  ASSERT_EQ(InitSupport(), 0u);
  EXPECT_TRUE(IsSupportInitialised());
  const XmlNode plan = PlanDocument();
  ASSERT_FALSE(plan.isEmpty());
  EXPECT_NE(plan.createXmlString().find(L"<item shortDesc=\"Fixture\""), std::wstring::npos);
  EXPECT_TRUE(log.has("[info", "InitSupport"));

  EXPECT_EQ(InitSupport(), win::ERROR_ALREADY_INITIALIZED);
  EXPECT_TRUE(PlanDocument().sameNode(plan));  // nothing changed

  EXPECT_EQ(CleanupSupport(), 0u);
  EXPECT_FALSE(IsSupportInitialised());
  EXPECT_TRUE(log.has("[info", "Cleaning"));
  EXPECT_TRUE(PlanDocument().sameNode(plan));  // the plan outlives cleanup
  EXPECT_EQ(CleanupSupport(), win::ERROR_NOT_READY);
}

TEST_F(SupportEngineTest, CleanupWithoutInitIsNotReady) {
  EXPECT_EQ(CleanupSupport(), win::ERROR_NOT_READY);
}

// The failed init logs the resource number and leaves nothing half-initialised, so switching back
// to resource 200 lets the next init succeed.
TEST_F(SupportEngineTest, AMissingPlanReturnsItsCodeAndLeavesTheEngineUninitialised) {
  testing::EngineLog log;
  SetPlanResourceForTesting(4711);
  EXPECT_EQ(InitSupport(), win::ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_FALSE(IsSupportInitialised());
  EXPECT_TRUE(log.has("[error", "4711"));
  EXPECT_EQ(CleanupSupport(), win::ERROR_NOT_READY);

  SetPlanResourceForTesting(200);
  EXPECT_EQ(InitSupport(), 0u);
}

TEST_F(SupportEngineTest, InitResetsTheSharedRecordAndTerminateSetsTheFlagFromAnyThread) {
  // Both fields are dirtied before init so the checks below show that InitSupport clears them.
  EngineState().filesAdded = 7;
  EngineState().cancel = 1;
  ASSERT_EQ(InitSupport(), 0u);
  EXPECT_EQ(EngineState().filesAdded.load(), 0u);
  EXPECT_FALSE(EngineState().Cancelled());

  testing::EngineLog log;
  // Starts non-zero so the check after join shows that the thread's result was stored; join also
  // makes that write visible here.
  std::uint32_t result = 99;
  std::thread ui([&] { result = TerminateSupport(); });
  ui.join();
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(EngineState().Cancelled());
  EXPECT_TRUE(log.has("[info", "Terminating"));

  // The flag stays until the next run's InitSupport.
  ASSERT_EQ(CleanupSupport(), 0u);
  EXPECT_TRUE(EngineState().Cancelled());
  ASSERT_EQ(InitSupport(), 0u);
  EXPECT_FALSE(EngineState().Cancelled());
}

// A path of over 5000 characters must pass through SetPackagePath and a RunContext unchanged.
TEST_F(SupportEngineTest, PathsOfTheRunHaveNoLengthLimit) {
  const std::wstring longPath = L"/tmp/" + std::wstring(5000, L'p') + L".zip";
  SetPackagePath(longPath);
  EXPECT_EQ(PackagePath(), longPath);
  const RunContext run(longPath + L"-tmp", EngineState());
  EXPECT_EQ(run.temporaryFolder(), longPath + L"-tmp");
}

TEST_F(SupportEngineTest, InitCopiesTheProductFolders) {
  // The installed-product fixture is created before InitSupport, since init takes the folders at
  // that moment.
  testing::InstalledProduct product(testing::product_variant::installer);
  ASSERT_EQ(InitSupport(), 0u);
  EXPECT_EQ(ProductProgramFolder(), product.program_folder());
  EXPECT_EQ(ProductDataFolder(), product.data_folder());
}

TEST_F(SupportEngineTest, StoreLastUploadTimeWritesOneFiletimeNearNow) {
  testing::InstalledProduct product(testing::product_variant::installer);
  // The stored value must lie between two clock readings taken around the call, both shifted by
  // `epoch` into the scale the setting is compared in.
  constexpr std::int64_t epoch = 116444736000000000;
  const std::int64_t before = platform::system_clock_ticks() + epoch;
  StoreLastUploadTime();
  const std::int64_t after = platform::system_clock_ticks() + epoch;
  const auto module = settings::GetSettingsModule();
  ASSERT_NE(module, nullptr);
  const std::int64_t stored =
      module->GetInt64ByText(L"avcfg://settings/Support/BetaSupportLastUpload", 0);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
}

TEST_F(SupportEngineTest, StoreLastUploadTimeLogsAFailedWriteAndAMissingModule) {
  testing::EngineLog log;
  // A store with no file behind it refuses every write.
  caddiwex_settings::detail::SettingsModule nowhere(caddiwex_settings::AvSettings(L"", L""));
  StoreLastUploadTime(&nowhere);
  EXPECT_TRUE(log.has("[error", "The last upload time could not be stored")) << log.text();
  // A null module is not treated as a failed write; it is logged only as a warning.
  StoreLastUploadTime(nullptr);
  EXPECT_TRUE(log.has("[warning", "no settings module")) << log.text();
}

}  // namespace
}  // namespace vrl::support_fwk
