#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/frame.h>
#include <wx/gauge.h>

#include "app/wizard/caddiwex.h"
#include "app/wizard/testing/display_test.h"

namespace vrl {
namespace {

using StartUpTest = testing::DisplayTest;

// The wizard's process switches the toolkit's assertions off before the
// toolkit starts: a check that fails inside the toolkit must not stop the
// user with its debugging dialog. (The tests' own handler turns such a
// check into a test failure.)
TEST_F(StartUpTest, AToolkitCheckThatFailsReachesNoHandlerOnceTheProgramIsPrepared) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "gauge");
  auto* gauge = new wxGauge(frame, wxID_ANY, 100);
  frame->Show();
  const wxAssertHandler_t tests = wxSetAssertHandler(nullptr);
  wxSetAssertHandler(tests);

  PrepareWizardProcess();
  // Beyond the gauge's range: the toolkit's own check fails.
  gauge->SetValue(1000);
  const wxAssertHandler_t prepared = wxSetAssertHandler(tests);
  EXPECT_EQ(prepared, nullptr);
}

}  // namespace
}  // namespace vrl
