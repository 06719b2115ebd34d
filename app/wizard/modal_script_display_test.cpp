// The display tests' modal script (testing/display_test.h) as a failing test
// meets it: a step that fails while a dialog it opened is still shown
// modally ends that dialog's loop too, so that the test fails at once
// instead of hanging until CTest kills it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>

#include <chrono>
#include <string>

#include "app/wizard/testing/display_test.h"

namespace vrl {
namespace {

using testing::ModalScript;

class ModalScriptTest : public testing::DisplayTest {};

TEST_F(ModalScriptTest, AStepThatNeverBecomesReadyEndsTheDialogsShownAboveItsOwn) {
  auto* outer = new wxDialog(nullptr, wxID_ANY, "outer");
  // Unscripted: nothing but the failing step of the outer script ends it.
  auto* nested = new wxDialog(outer, wxID_ANY, "nested");
  int nestedAnswer = 0;
  int outerAnswer = 0;
  ::testing::TestPartResultArray failures;
  {
    ModalScript script(*outer);
    script
        .Then("the nested dialog opened",
              [&] { wxTheApp->CallAfter([&] { nestedAnswer = nested->ShowModal(); }); })
        .When(
            "the nested dialog is shown", [&] { return nested->IsModal(); }, [] {})
        .Patience(std::chrono::milliseconds(0))
        .When(
            "a condition that never holds", [] { return false; }, [] {});
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    outerAnswer = outer->ShowModal();
    testing::RunPendingEvents();
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message())
                .find("\"a condition that never holds\" never became ready"),
            std::string::npos)
      << failures.GetTestPartResult(0).message();
  EXPECT_EQ(nestedAnswer, wxID_ABORT);
  EXPECT_EQ(outerAnswer, wxID_ABORT);
  EXPECT_FALSE(nested->IsModal());
  outer->Destroy();
  testing::RunPendingEvents();
}

}  // namespace
}  // namespace vrl
