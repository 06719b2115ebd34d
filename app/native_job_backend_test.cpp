// The support job over the live engine (NativeSupportJobBackend) and the
// small fixture plan, as the wizard runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/result_text.h"
#include "app/settings.h"
#include "app/support_job.h"
#include "collection/engine/support_engine.h"
#include "core/testing/child_output.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/unicode.h"

namespace vrl {
namespace {

// The extra log paths belong to the log files' step: with "Log files"
// switched off they are not collected, and the result names each as left
// out for that reason.
TEST(NativeJobBackend, ExtraLogPathsAreNamedAsLeftOutWhileTheLogFilesAreSwitchedOff) {
  testing::TempFolder folder;
  folder.write("config/Support.ini", "[Common]\nSystemLog=0\nAutoSend=0\n");
  SetSettingsFile(folder.path("config/Support.ini"));
  const std::wstring log = folder.write("extra/app.log", "app");
  const std::wstring gone = folder.path("extra/gone.log");
  support_fwk::ForgetArchiveNamesForTesting();
  const testing::DefaultLoggerSwap jobLog(nullptr);  // the job starts its own
  SupportJobConfig config;
  config.brandName = L"Vorel";
  config.addLogPaths = {log, gone};
  config.localAppData = folder.path("data");
  SupportJob job(config, NativeSupportJobBackend());
  EXPECT_EQ(job.Run({}), 0u) << job.failureText();
  SetSettingsFile(L"");

  std::vector<std::wstring> lines;
  for (const LeftOut& item : job.leftOut())
    lines.push_back(FormatLeftOut(item, [](const wchar_t* english) { return english; }));
  EXPECT_EQ(lines, (std::vector<std::wstring>{
                       L"Attachment \"" + log + L"\": log files are switched off",
                       L"Attachment \"" + gone + L"\": log files are switched off"}));
  const std::vector<std::string> entries =
      testing::run_child("unzip -Z1 '" + unicode::wide_to_utf8(job.packagePath()) + "'").lines;
  EXPECT_EQ(entries, (std::vector<std::string>{"info/comment.txt", "xmltree.xml"}));
}

}  // namespace
}  // namespace vrl
