// The support job over the live engine (NativeSupportJobBackend) and the
// small fixture plan, as the wizard runs it, on a disk the test mounts in a
// mount namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/result_text.h"
#include "app/settings.h"
#include "app/support_job.h"
#include "collection/engine/support_engine.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "testing/netns.h"

namespace vrl {
namespace {

// The package's folder is open to others, so the run works in the private
// temporary folder, whose disk is full: the files the run makes for the
// package (the comment with the user's address, the item tree) cannot be
// written there. The result the wizard
// shows names each with why.
TEST(NativeJobBackendRoot, FilesTheRunCannotWriteForItsPackageAreNamedAsLeftOut) {
  testing::TempFolder folder;
  folder.mkdir("tmp");
  folder.mkdir("open");
  ::chmod(folder.native("open").c_str(), 0777);
  const testing::IsolatedRun run = testing::run_in_private_mounts(
      [&] {
        return ::mount("tmpfs", folder.native("tmp").c_str(), "tmpfs", 0, "size=64k,mode=1777") ==
                   0 &&
               testing::fill_disk(folder.native("tmp"));
      },
      [&] {
        ::setenv("TMPDIR", folder.native("tmp").c_str(), 1);
        folder.write("config/Support.ini", "[Common]\nAutoSend=0\n");
        SetSettingsFile(folder.path("config/Support.ini"));
        support_fwk::ForgetArchiveNamesForTesting();
        const testing::DefaultLoggerSwap jobLog(nullptr);  // the job starts its own
        SupportJobConfig config;
        config.brandName = L"Vorel";
        config.reportFolder = folder.path("open");
        config.localAppData = folder.path("data");
        SupportJob job(config, NativeSupportJobBackend());
        SupportJobInputs inputs;
        inputs.email = L"ann@host.test";
        if (job.Run(inputs) != 0) return 2;
        std::vector<std::wstring> lines;
        for (const LeftOut& item : job.leftOut())
          lines.push_back(FormatLeftOut(item, [](const wchar_t* english) { return english; }));
        std::sort(lines.begin(), lines.end());
        const std::vector<std::wstring> expected = {
            L"File \"info/comment.txt\": there was no space left to save it",
            L"File \"xmltree.xml\": there was no space left to save it"};
        if (lines != expected) {
          for (const std::wstring& line : lines) std::fprintf(stderr, "%ls\n", line.c_str());
          return 3;
        }
        return 0;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl
