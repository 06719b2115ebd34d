// The support job over the live engine (NativeSupportJobBackend) and the
// small fixture plan, as the wizard runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/result_text.h"
#include "app/settings.h"
#include "app/silent_mode.h"
#include "app/support_job.h"
#include "collection/engine/internal/engine_state.h"
#include "collection/engine/job_table.h"
#include "collection/engine/support_engine.h"
#include "core/exceptions.h"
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

// An item that dies of an error no collector raises (a library's) may have
// kept out files that no one can name: the run's result says so on a line of
// its own, in the silent text and in what the result page lists. A
// collector's own error (a source that is not there) is the log's alone. The
// item is the job of the package tests' plan.
TEST(NativeJobBackend, AnItemThatDiesOfALibrarysErrorIsOneLineOfTheResult) {
  const std::wstring line =
      L"Other files: an unexpected error may have kept some of them out; the log names each "
      L"failure";
  const struct {
    const char* what;
    std::function<void()> fail;
    bool told;
  } cases[] = {
      {"a library's error", [] { throw std::runtime_error("a library's own"); }, true},
      {"a collector's own error", [] { throw exceptions::error(2, "not there"); }, false},
  };
  support_fwk::SetPlanResourceForTesting(201);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    folder.write("config/Support.ini", "[Common]\nAutoSend=0\n");
    SetSettingsFile(folder.path("config/Support.ini"));
    EXPECT_TRUE(
        support_fwk::SetJobForTesting(L"systemInfo", [&](support_fwk::cNode*) { c.fail(); }));
    support_fwk::ForgetArchiveNamesForTesting();
    const testing::DefaultLoggerSwap jobLog(nullptr);  // the job starts its own
    SupportJobConfig config;
    config.brandName = L"Vorel";
    config.localAppData = folder.path("data");
    SupportJob job(config, NativeSupportJobBackend());
    const std::uint32_t result = job.Run({});
    support_fwk::SetJobForTesting(L"systemInfo", {});
    SetSettingsFile(L"");
    EXPECT_EQ(result, 0u) << job.failureText();

    std::vector<std::wstring> lines;
    for (const LeftOut& item : job.leftOut())
      lines.push_back(FormatLeftOut(item, [](const wchar_t* english) { return english; }));
    EXPECT_EQ(lines, c.told ? std::vector<std::wstring>{line} : std::vector<std::wstring>{});
    const std::string err = MakeSilentReport(job, result).err;
    EXPECT_EQ(err.find(unicode::wide_to_utf8(std::wstring(kLeftOutHeading) + L" " + line) + "\n") !=
                  std::string::npos,
              c.told)
        << err;
  }
  support_fwk::SetPlanResourceForTesting(200);
}

}  // namespace
}  // namespace vrl
