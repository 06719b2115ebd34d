// The support job over the live engine (NativeSupportJobBackend) and the
// small fixture plan, as the wizard runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/result_text.h"
#include "app/settings.h"
#include "app/support_job.h"
#include "collection/engine/support_engine.h"
#include "core/files/files.h"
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

// Whatever ran short while the package was made, beyond the files it
// names, is said on one line of its own, with what ran short.
TEST(NativeJobBackend, WhatRanShortIsOneLineBesideTheFilesNamed) {
  const struct {
    int error;
    const wchar_t* line;
  } cases[] = {
      {EMFILE,
       L"Other files: the limit of open files may have kept some of them out; the log names "
       L"each failure"},
      {ENOMEM,
       L"Other files: memory that ran short may have kept some of them out; the log names each "
       L"failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::TempFolder folder;
    folder.write("config/Support.ini", "[Common]\nAutoSend=0\n");
    SetSettingsFile(folder.path("config/Support.ini"));
    folder.write("extra/app.log", "app");
    const std::wstring extra = folder.path("extra");
    files::detail::set_open_directory_fault_ForTesting(
        [&](const std::wstring& path) { return path == extra ? c.error : 0; });
    support_fwk::ForgetArchiveNamesForTesting();
    const testing::DefaultLoggerSwap jobLog(nullptr);  // the job starts its own
    SupportJobConfig config;
    config.brandName = L"Vorel";
    config.addLogPaths = {extra};
    config.localAppData = folder.path("data");
    SupportJob job(config, NativeSupportJobBackend());
    EXPECT_EQ(job.Run({}), 0u) << job.failureText();
    files::detail::set_open_directory_fault_ForTesting({});
    SetSettingsFile(L"");

    std::vector<std::wstring> lines;
    for (const LeftOut& item : job.leftOut())
      lines.push_back(FormatLeftOut(item, [](const wchar_t* english) { return english; }));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with(L"Attachment \"" + extra + L"\": ")) << lines.front();
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(lines.size(), 2u);
  }
}

}  // namespace
}  // namespace vrl
