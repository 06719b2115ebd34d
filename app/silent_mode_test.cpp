#include "app/silent_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>

#include "app/cmd_line_args.h"
#include "app/settings.h"
#include "app/testing/fake_job_backend.h"
#include "core/files/file_handle.h"
#include "core/testing/temp_folder.h"
#include "platform/error_messages.h"
#include "platform/unicode.h"

namespace vrl {
namespace {

using testing::FakeBackend;
using testing::TempFolder;

TEST(SilentMode, ArgumentsReachTheCommandLineParserIntact) {
  const std::vector<std::string> values = {
      "two  blanks",
      "a \"quoted\" word",
      "C:\\trailing\\",
      "\\\\\"",
      "\xff\xfe not UTF-8",
      "",
      "tab\there",
      "-silent",
      "ends with \\\\\"\\\\",
      "\xc3\xa9t\xc3\xa9",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::string program = "/opt/my tools/caddiwex";
    const char* argv[] = {program.c_str(), "-ReportPath", value.c_str(), "-addlogpath",
                          value.c_str(),   "-email",      value.c_str(), "-silent"};
    CmdLineArgs args;
    args.parse(CommandLineOfArgv(8, argv));
    EXPECT_EQ(files::native_path(args.reportPath()), value);
    ASSERT_EQ(args.addLogPaths().size(), 1u);
    EXPECT_EQ(args.addLogPaths()[0], unicode::path_to_wide(value));
    EXPECT_EQ(args.email(), unicode::path_to_wide(value));
    EXPECT_TRUE(args.silent());
  }
}

class SilentReportTest : public ::testing::Test {
 protected:
  SilentReportTest() {
    SetSettingsFile(dir_.path("config/Support.ini"));
    dir_.write("config/Support.ini", "[Common]\n");
  }
  ~SilentReportTest() override { SetSettingsFile({}); }

  SupportJobConfig Config() const {
    SupportJobConfig config;
    config.brandName = L"Vorel";
    config.localAppData = dir_.path("data");
    config.silent = true;
    return config;
  }

  TempFolder dir_;
};

TEST_F(SilentReportTest, OutputAndExitCodeFollowTheOutcome) {
  struct Case {
    const char* name;
    std::uint32_t generate;
    std::deque<int> attempts;
    bool configured;
    bool autoSend;
    std::string out;
    int exitCode;
    bool package;
    bool fileId;
    std::string error;  // the failure line's start; empty: none
    // The engine's, of a failed generation.
    std::optional<platform::path_failure> failure = {};
  };
  const Case cases[] = {
      {"uploaded", 0, {0}, true, true, "Support file was uploaded\n", 0, true, true, ""},
      {"upload refused",
       0,
       {12029, 12029},
       true,
       true,
       "Upload of support file failed\n",
       2,
       true,
       false,
       "Error 12029: refused"},
      {"AutoSend off", 0, {}, true, false, "Support file was created\n", 0, true, false, ""},
      {"no service", 0, {}, false, true, "Support file was created\n", 0, true, false, ""},
      {"archive not creatable",
       575,
       {},
       true,
       true,
       "Cannot generate support file, error code: 575\n",
       1,
       false,
       false,
       "Error 575: "},
      {"no private folder for the run",
       575,
       {},
       true,
       true,
       "Cannot generate support file, error code: 575\n",
       1,
       false,
       false,
       "Error 575: The temporary folder '/media/stick/tmp' is not private\n",
       platform::path_failure{platform::path_failure::sentence::temporary_not_private,
                              "/media/stick/tmp"}},
      {"generation cancelled",
       995,
       {},
       true,
       true,
       "Operation aborted by user.\n",
       1,
       false,
       false,
       "Error 995: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("config/Support.ini", c.autoSend ? "[Common]\n" : "[Common]\nAutoSend=0\n");
    FakeBackend backend;
    backend.generateResult = c.generate;
    backend.failure = c.failure;
    backend.attempts = c.attempts;
    backend.configured = c.configured;
    SupportJob job(Config(), backend);
    const SilentReport report = MakeSilentReport(job, job.Run({}));
    EXPECT_EQ(report.out, c.out);
    EXPECT_EQ(report.exitCode, c.exitCode);
    const std::string packageLine = "Package: " + files::native_path(job.packagePath()) + "\n";
    EXPECT_EQ(report.err.find(packageLine) != std::string::npos, c.package) << report.err;
    EXPECT_EQ(report.err.find("File ID: " + to_utf8(job.fileId()) + "\n") != std::string::npos,
              c.fileId)
        << report.err;
    EXPECT_EQ(report.err.find("SupportCaseService") != std::string::npos, !c.configured)
        << report.err;
    if (c.error.empty())
      EXPECT_EQ(report.err.find("Error "), std::string::npos) << report.err;
    else
      EXPECT_NE(report.err.find(c.error), std::string::npos) << report.err;
  }
}

// What the package could not take is named on standard error beside the
// package, and changes neither the result nor the exit code.
TEST_F(SilentReportTest, WhatWasLeftOutIsNamedOnStandardError) {
  FakeBackend backend;
  backend.configured = false;
  backend.unadded = {{LeftOut::Kind::Attachment, L"/var/log/app/gone.log", 2},
                     {LeftOut::Kind::Attachment, L"/root/secret.log", 5}};
  SupportJob job(Config(), backend);
  const SilentReport report = MakeSilentReport(job, job.Run({}));
  EXPECT_EQ(report.out, "Support file was created\n");
  EXPECT_EQ(report.exitCode, 0);
  EXPECT_NE(report.err.find("Left out of the support file: Attachment \"/var/log/app/gone.log\": "
                            "the file does not exist\n"
                            "Left out of the support file: Attachment \"/root/secret.log\": the "
                            "file may not be read\n"),
            std::string::npos)
      << report.err;

  FakeBackend whole;
  SupportJob complete(Config(), whole);
  EXPECT_EQ(MakeSilentReport(complete, complete.Run({})).err.find("Left out"), std::string::npos);
}

TEST(CancelSignalWatcher, SigtermAndSigintReachTheCallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          BlockCancelSignals();
          std::promise<int> seen;
          CancelSignalWatcher watcher([&](int s) { seen.set_value(s); });
          ::kill(::getpid(), signal);
          std::future<int> f = seen.get_future();
          if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ::_exit(3);
          ::_exit(f.get() == signal ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vrl
