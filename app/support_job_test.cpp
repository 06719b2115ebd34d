#include "app/support_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/settings.h"
#include "app/testing/fake_job_backend.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/testing/capturing_logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "platform/testing/ini_lock_holder.h"
#include "platform/testing/stale_errno.h"
#include "platform/win32.h"

namespace vrl {
namespace {

using testing::FakeBackend;
using testing::kGuid;
using testing::TempFolder;

class SupportJobTest : public ::testing::Test {
 protected:
  SupportJobTest() { SetSettingsFile(dir_.path("config/Support.ini")); }
  ~SupportJobTest() override { SetSettingsFile({}); }

  SupportJobConfig Config() const {
    SupportJobConfig config;
    config.brandName = L"Vorel";
    config.localAppData = dir_.path("data");
    return config;
  }
  void Settings(const std::string& common) {
    dir_.write("config/Support.ini", "[Common]\n" + common);
  }
  std::string Stored(const wchar_t* key) const {
    return to_utf8(platform::read_profile_value(L"Common", key, SettingsFile()).value_or(L"-"));
  }
  static bool Exists(const std::wstring& path) {
    return std::filesystem::exists(files::native_path(path));
  }

  TempFolder dir_;
  FakeBackend backend_;
};

TEST_F(SupportJobTest, FlagsFollowTheStoredOptionsTheBrandAndSilentMode) {
  struct Case {
    const char* name;
    std::string settings;
    bool velquist;
    bool silent;
    std::uint32_t flags;
    const char* logLine;
  };
  const Case cases[] = {
      {"no keys, brand 1", "", false, false, 0x1 | 0x2 | 0x4 | 0x20 | 0x40,
       "Options flags: info,logs,minidumps,uiresources,autosend"},
      {"brand 4, every key 1", "SystemInfo=1\nSystemLog=1\nMinidumps=1\nFulldupms=1\nAutoSend=1\n",
       true, false, 0x1 | 0x2 | 0x4 | 0x8 | 0x20,
       "Options flags: info,logs,minidumps,fulldumps,uiresources"},
      {"silent with info and logs off", "SystemInfo=0\nSystemLog=0\nMinidumps=0\nAutoSend=0\n",
       false, true, 0x1 | 0x2 | 0x20 | 0x100, "Options flags: info,logs,uiresources,silentmode"},
      {"everything off", "SystemInfo=0\nSystemLog=0\nMinidumps=0\nAutoSend=0\n", false, false, 0,
       "Options flags: none"},
      {"a stored 7 counts as on", "SystemLog=7\nSystemInfo=0\nMinidumps=0\nAutoSend=0\n", false,
       false, 0x2 | 0x20, "Options flags: logs,uiresources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.settings);
    auto logger = std::make_shared<testing::CapturingLogger>();
    testing::DefaultLoggerSwap swap(logger);
    FakeBackend backend;
    SupportJobConfig config = Config();
    config.velquist = c.velquist;
    config.silent = c.silent;
    config.forceUpload = true;
    SupportJob job(config, backend);
    EXPECT_EQ(job.Run({}), 0u);
    EXPECT_EQ(backend.flags, c.flags);
    const auto texts = logger->texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.logLine), texts.end());
    if (c.velquist) {
      EXPECT_TRUE(backend.usage.empty());
      EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "submit"), 0);
    }
  }
}

TEST_F(SupportJobTest, UploadAttemptsRetryOnceAndRecordTheOutcome) {
  struct Case {
    const char* name;
    std::deque<int> attempts;
    std::uint32_t result;
    int posts;
    int stored;
    std::vector<std::string> usage;
    UiState state;
  };
  const Case cases[] = {
      {"first fails, second succeeds",
       {12002, 0},
       0,
       2,
       1,
       {"GeneratingPackage/Start/0", "UploadingPackage/Start/0", "UploadingPackage/End (success)/0",
        "GeneratingPackage/End (success)/0"},
       UiState::Uploading},
      {"both fail",
       {12152, 12152},
       12152,
       2,
       0,
       {"GeneratingPackage/Start/0", "UploadingPackage/Start/0",
        "UploadingPackage/End (fail)/12152", "GeneratingPackage/End (fail)/12152"},
       UiState::Uploading},
      {"first succeeds",
       {0},
       0,
       1,
       1,
       {"GeneratingPackage/Start/0", "UploadingPackage/Start/0", "UploadingPackage/End (success)/0",
        "GeneratingPackage/End (success)/0"},
       UiState::Uploading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings("");
    FakeBackend backend;
    backend.attempts = c.attempts;
    std::vector<JobEvent> events;
    SupportJob job(Config(), backend, [&](JobEvent e, std::uint32_t) { events.push_back(e); });
    EXPECT_EQ(job.Run({}), c.result);
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "submit"), c.posts);
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "store"), c.stored);
    EXPECT_EQ(backend.usage, c.usage);
    EXPECT_EQ(job.state(), c.state);
    EXPECT_TRUE(Exists(job.packagePath()));
    EXPECT_EQ(Stored(L"LatestPackage"), to_utf8(job.packagePath()));
    EXPECT_EQ(job.lastError().empty(), c.attempts.front() == 0);
    EXPECT_EQ(events, (std::vector<JobEvent>{JobEvent::BusyCursor, JobEvent::Repaint,
                                             JobEvent::UploadStarted, JobEvent::Finished}));
  }
}

// What an upload's failure says beyond its code (the proxy's, and its host)
// is kept for the result page; the last attempt's counts, so one that says
// nothing more leaves nothing of an earlier one.
TEST_F(SupportJobTest, TheLastUploadAttemptsCauseAndProxyAreKept) {
  using cause = upload_failure::cause;
  const upload_failure proxy{cause::proxy_not_reached, "proxy.example"};
  struct Case {
    const char* name;
    std::vector<std::optional<upload_failure>> attempts;  // none: a plain error
    UploadFailure::Cause kept;
    const wchar_t* host;
  };
  const Case cases[] = {
      {"the proxy twice", {proxy, proxy}, UploadFailure::Cause::ProxyNotReached, L"proxy.example"},
      {"the proxy, then a plain error", {proxy, std::nullopt}, UploadFailure::Cause::Other, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings("");
    FakeBackend backend;
    std::size_t attempt = 0;
    backend.duringSubmit = [&] {
      const std::optional<upload_failure> failure = c.attempts.at(attempt++);
      if (!failure) throw exceptions::error(12029, "refused");
      throw upload_error(12029, "refused", *failure);
    };
    SupportJob job(Config(), backend);
    EXPECT_EQ(job.Run({}), 12029u);
    EXPECT_EQ(attempt, 2u);
    EXPECT_EQ(job.uploadFailure().cause, c.kept);
    EXPECT_EQ(job.uploadFailure().proxy, c.host);
  }
}

// Every cause a failed upload gives reaches the result with what it names:
// the proxy's host, setting and value, and the status of the proxy or the
// service. None is taken for another or for none.
TEST_F(SupportJobTest, EachCauseOfAFailedUploadIsKeptWithWhatItNames) {
  using cause = upload_failure::cause;
  using Cause = UploadFailure::Cause;
  const std::pair<cause, Cause> causes[] = {
      {cause::other, Cause::Other},
      {cause::proxy_unreadable, Cause::ProxyUnreadable},
      {cause::proxy_ambiguous, Cause::ProxyAmbiguous},
      {cause::proxy_not_resolved, Cause::ProxyNotResolved},
      {cause::proxy_not_reached, Cause::ProxyNotReached},
      {cause::proxy_refused, Cause::ProxyRefused},
      {cause::proxy_failed, Cause::ProxyFailed},
      {cause::proxy_login_refused, Cause::ProxyLoginRefused},
      {cause::proxy_login_wanted, Cause::ProxyLoginWanted},
      {cause::proxy_login_unsupported, Cause::ProxyLoginUnsupported},
      {cause::proxy_silent, Cause::ProxySilent},
      {cause::proxy_not_tls, Cause::ProxyNotTls},
      {cause::proxy_broke_off, Cause::ProxyBrokeOff},
      {cause::proxy_certificate, Cause::ProxyCertificate},
      {cause::service_not_resolved, Cause::ServiceNotResolved},
      {cause::not_tls, Cause::NotTls},
      {cause::description_refused, Cause::DescriptionRefused},
      {cause::service_failed, Cause::ServiceFailed},
  };
  for (const auto& [given, kept] : causes) {
    SCOPED_TRACE(static_cast<int>(given));
    Settings("");
    FakeBackend backend;
    backend.duringSubmit = [given = given] {
      throw upload_error(12030, "failed",
                         {given, "proxy.example", "http://proxy.example:3128", "https_proxy", 407});
    };
    SupportJob job(Config(), backend);
    EXPECT_EQ(job.Run({}), 12030u);
    const UploadFailure failure = job.uploadFailure();
    EXPECT_EQ(failure.cause, kept);
    EXPECT_EQ(failure.proxy, L"proxy.example");
    EXPECT_EQ(failure.proxyValue, L"http://proxy.example:3128");
    EXPECT_EQ(failure.proxyVariable, L"https_proxy");
    EXPECT_EQ(failure.status, 407);
  }
}

TEST_F(SupportJobTest, CancelledGenerationDeletesThePackageButACancelledUploadKeepsIt) {
  Settings("");
  {
    SCOPED_TRACE("generation");
    FakeBackend backend;
    backend.generateResult = win::ERROR_OPERATION_ABORTED;
    SupportJob job(Config(), backend);
    EXPECT_EQ(job.Run({}), 995u);
    EXPECT_FALSE(Exists(job.packagePath()));
    EXPECT_FALSE(job.packageKept());
    EXPECT_EQ(Stored(L"LatestPackage"), "-");
    EXPECT_FALSE(job.ranOnce());
  }
  {
    SCOPED_TRACE("upload");
    FakeBackend backend;
    SupportJob job(Config(), backend);
    backend.duringSubmit = [&] { job.Cancel(); };
    EXPECT_EQ(job.Run({}), 995u);
    // One attempt: the cancelled transfer is not tried again.
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "submit"), 1);
    EXPECT_TRUE(Exists(job.packagePath()));
    EXPECT_TRUE(job.packageKept());
    EXPECT_EQ(Stored(L"LatestPackage"), to_utf8(job.packagePath()));
    EXPECT_EQ(job.state(), UiState::Uploading);
  }
}

TEST_F(SupportJobTest, EveryUsageEventEndsWithinASecondOfACancel) {
  Settings("");
  std::chrono::steady_clock::time_point cancelledAt;
  SupportJob job(Config(), backend_);
  backend_.duringSubmit = [&] {
    // The event in flight at the cancel stops with it; its own bound is
    // the event's ten seconds.
    ASSERT_EQ(backend_.usage.back(), "UploadingPackage/Start/0");
    ASSERT_TRUE(backend_.usageStops.back());
    EXPECT_FALSE(backend_.usageStops.back()());
    cancelledAt = std::chrono::steady_clock::now();
    job.Cancel();
    EXPECT_TRUE(backend_.usageStops.back()());
  };
  EXPECT_EQ(job.Run({}), 995u);
  const bool secondPassed =
      std::chrono::steady_clock::now() - cancelledAt >= std::chrono::seconds(1);
  std::vector<std::string> expected{"GeneratingPackage/Start/0", "UploadingPackage/Start/0",
                                    "UploadingPackage/End (fail)/995",
                                    "GeneratingPackage/End (fail)/995"};
  // A loaded machine can spend the whole second before the job reports the
  // cancel; the events that then find nothing left of it are rightly dropped.
  if (secondPassed && backend_.usage.size() < expected.size())
    expected.resize(std::max<std::size_t>(backend_.usage.size(), 2));
  EXPECT_EQ(backend_.usage, expected);
  ASSERT_EQ(backend_.usageBounds.size(), expected.size());
  EXPECT_EQ(backend_.usageBounds[1], std::chrono::seconds(10));
  // The events that report the cancel share what is left of its second.
  if (expected.size() > 2) {
    EXPECT_LE(backend_.usageBounds[2], std::chrono::seconds(1));
    EXPECT_FALSE(backend_.usageStops[2]);
  }
  if (expected.size() > 3) {
    EXPECT_LE(backend_.usageBounds[3], backend_.usageBounds[2]);
  }
}

TEST_F(SupportJobTest, ACancelEndsTheWaitsForASettingsFileAnotherProgramHoldsLocked) {
  Settings("");
  // The installer's lock while it rewrites the file.
  std::optional<testing::IniLockHolder> installer;
  installer.emplace(files::native_path(SettingsFile()), true);
  ASSERT_TRUE(installer->locked());
  // Far longer than the test may take: only the cancel ends the waits.
  platform::set_profile_lock_timeout_ForTesting(std::chrono::hours(1));
  const std::uint64_t before = platform::lock_waits_ForTesting();
  SupportJob job(Config(), backend_);
  std::future<std::uint32_t> run = std::async(std::launch::async, [&] { return job.Run({}); });
  for (int i = 0; i < 60000 && platform::lock_waits_ForTesting() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  job.Cancel();
  const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the cancel did not end the wait for the lock";
  // Let go, so that a wait the cancel missed ends and the test with it.
  if (!ended) installer.reset();
  run.wait();
  // The one wait the cancel ended: none of the later reads and writes of
  // the run waited.
  EXPECT_EQ(platform::lock_waits_ForTesting(), before + 1);
  // The next run waits again.
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(20));
  if (ended) {
    EXPECT_EQ(platform::read_profile_value(L"Common", L"AutoSend", SettingsFile()), std::nullopt);
    EXPECT_EQ(win::get_last_error(), win::ERROR_LOCK_VIOLATION);
    EXPECT_EQ(platform::lock_waits_ForTesting(), before + 2);
  }
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(5000));
  platform::reset_lock_waits();
}

TEST_F(SupportJobTest, ARelativeReportFolderIsMadeAbsoluteBeforeThePackageIsNamed) {
  Settings("");
  dir_.mkdir("reports");
  const std::filesystem::path relative =
      std::filesystem::relative(dir_.native("reports"), std::filesystem::current_path());
  for (const std::string& folder : {relative.string(), "./" + relative.string() + "/."}) {
    SCOPED_TRACE(folder);
    FakeBackend backend;
    SupportJobConfig config = Config();
    config.reportFolder = files::wide_path(folder);
    SupportJob job(config, backend);
    ASSERT_EQ(job.Run({}), 0u);
    EXPECT_EQ(files::get_directory(job.packagePath()),
              files::wide_path(std::filesystem::canonical(dir_.native("reports")).string()));
    EXPECT_EQ(backend.package, job.packagePath());
    EXPECT_EQ(Stored(L"LatestPackage"), to_utf8(job.packagePath()));
  }
}

// ".." is taken from where a link leads, as the system takes it, and a
// folder that does not exist is an error even when ".." would leave it.
TEST_F(SupportJobTest, TheReportFolderIsResolvedAsTheSystemResolvesIt) {
  Settings("");
  dir_.mkdir("deep/target");
  dir_.mkdir("here");
  dir_.write("here/file", "x");
  std::filesystem::create_symlink(dir_.native("deep/target"), dir_.native("here/link"));
  const std::wstring deep =
      files::wide_path(std::filesystem::canonical(dir_.native("deep")).string());
  struct Case {
    std::string folder;
    std::uint32_t result;
    std::wstring packageFolder;  // empty: no package is named
  };
  const Case cases[] = {
      {dir_.native("here/link/.."), 0, deep},
      {dir_.native("here/link/../target/"), 0, deep + L"/target"},
      {dir_.native("here/missing/.."), win::ERROR_PATH_NOT_FOUND, L""},
      {dir_.native("here/missing"), win::ERROR_PATH_NOT_FOUND, L""},
      {dir_.native("here/file"), win::ERROR_PATH_NOT_FOUND, L""},
      {dir_.native("here/file/.."), win::ERROR_PATH_NOT_FOUND, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Settings("");
    FakeBackend backend;
    SupportJobConfig config = Config();
    config.reportFolder = files::wide_path(c.folder);
    SupportJob job(config, backend);
    EXPECT_EQ(job.Run({}), c.result);
    if (c.packageFolder.empty()) {
      EXPECT_EQ(job.packagePath(), L"");
      EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "generate"), 0);
      EXPECT_EQ(Stored(L"LatestPackage"), "-");
      continue;
    }
    EXPECT_EQ(files::get_directory(job.packagePath()), c.packageFolder);
    EXPECT_EQ(backend.package, job.packagePath());
    EXPECT_TRUE(Exists(job.packagePath()));
    EXPECT_EQ(Stored(L"LatestPackage"), to_utf8(job.packagePath()));
  }
}

TEST_F(SupportJobTest, ACancelBeforeInitSupportStillReachesTheEngine) {
  Settings("");
  SupportJob job(Config(), backend_);
  job.Cancel();
  backend_.generateResult = win::ERROR_OPERATION_ABORTED;
  EXPECT_EQ(job.Run({}), 995u);
  const auto init = std::find(backend_.calls.begin(), backend_.calls.end(), "init");
  ASSERT_NE(init, backend_.calls.end());
  EXPECT_EQ(*(init + 1), "terminate");
}

TEST_F(SupportJobTest, ALaterRunOnlyUploadsTheSamePackage) {
  Settings("AutoSend=0\n");
  SupportJob job(Config(), backend_);
  SupportJobInputs first;
  first.email = L"a@b.example";
  first.description = L"slow";
  ASSERT_EQ(job.Run(first), 0u);
  EXPECT_EQ(std::count(backend_.calls.begin(), backend_.calls.end(), "submit"), 0);
  const std::wstring package = job.packagePath();
  const std::wstring id = job.fileId();
  backend_.calls.clear();
  backend_.usage.clear();

  ASSERT_EQ(job.Run(first), 0u);
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"submit", "store", "cleanup"}));
  EXPECT_EQ(backend_.flags & kPackageAutoSend, 0u);  // the first run's flags
  EXPECT_EQ(job.packagePath(), package);
  EXPECT_EQ(job.fileId(), id);
  EXPECT_EQ(backend_.usage, (std::vector<std::string>{"UploadingPackage/Start/0",
                                                      "UploadingPackage/End (success)/0",
                                                      "GeneratingPackage/End (success)/0"}));
}

TEST_F(SupportJobTest, AForeignExceptionEndsTheRunWith1359AfterTheCleanup) {
  Settings("");
  backend_.generateThrows = true;
  SupportJob job(Config(), backend_);
  EXPECT_EQ(job.Run({}), 1359u);
  ASSERT_FALSE(backend_.calls.empty());
  EXPECT_EQ(backend_.calls.back(), "cleanup");
  EXPECT_FALSE(job.ranOnce());
  EXPECT_EQ(backend_.usage.back(), "GeneratingPackage/End (fail)/1359");
}

// The package the engine made before memory ended it goes: the run says it
// made none.
TEST_F(SupportJobTest, MemoryThatEndsTheRunIsItsError8AfterTheCleanup) {
  Settings("");
  backend_.generateRunsShort = true;
  SupportJob job(Config(), backend_);
  EXPECT_EQ(job.Run({}), win::ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_FALSE(backend_.calls.empty());
  EXPECT_EQ(backend_.calls.back(), "cleanup");
  EXPECT_FALSE(job.ranOnce());
  EXPECT_EQ(backend_.usage.back(), "GeneratingPackage/End (fail)/8");
  EXPECT_FALSE(Exists(backend_.package));
}

// The window that hears of the end may have no memory to queue it: the run
// ends all the same, with its own result (the wizard's worker thread would
// end the process with anything that left it).
TEST_F(SupportJobTest, AnEndThatMemoryKeepsFromBeingHeardStillEndsTheRun) {
  Settings("");
  SupportJob job(Config(), backend_, [](JobEvent event, std::uint32_t) {
    if (event == JobEvent::Finished) throw std::bad_alloc();
  });
  std::uint32_t result = 1;
  EXPECT_NO_THROW(result = job.Run({}));
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(job.ranOnce());
}

TEST_F(SupportJobTest, AThrowingUploadTimeStoreLeavesSuccessAndOnePost) {
  Settings("");
  backend_.storeThrows = true;
  SupportJob job(Config(), backend_);
  EXPECT_EQ(job.Run({}), 0u);
  EXPECT_EQ(std::count(backend_.calls.begin(), backend_.calls.end(), "submit"), 1);
  EXPECT_EQ(backend_.usage[2], "UploadingPackage/End (success)/0");
}

TEST_F(SupportJobTest, WithoutAServiceTheJobKeepsThePackageAndSucceedsWithoutUploading) {
  Settings("");
  backend_.configured = false;
  SupportJob job(Config(), backend_);
  EXPECT_EQ(job.Run({}), 0u);
  EXPECT_EQ(std::count(backend_.calls.begin(), backend_.calls.end(), "submit"), 0);
  EXPECT_NE(job.state(), UiState::Uploading);
  EXPECT_TRUE(job.uploadNotConfigured());
  EXPECT_TRUE(Exists(job.packagePath()));
}

// Renames the package the backend made away in its folder, as the folder's
// owner could.
void TakeAway(FakeBackend& backend) {
  EXPECT_EQ(::renameat(backend.packageFolder.get(), backend.packageName.c_str(),
                       backend.packageFolder.get(), "taken-away"),
            0);
}

// A package that nothing sends (no service, or no upload wanted) and that
// its folder's owner renamed away ends the run as its upload would: 1006,
// said in words, and the name is neither kept nor taken for the package.
TEST_F(SupportJobTest, APackageRenamedAwayThatNothingSendsEndsTheRunWith1006) {
  for (const char* settings : {"", "AutoSend=0\n"}) {
    SCOPED_TRACE(settings);
    Settings(settings);
    FakeBackend backend;
    backend.configured = false;
    backend.afterPackage = [&backend] { TakeAway(backend); };
    SupportJob job(Config(), backend);
    EXPECT_EQ(job.Run({}), win::ERROR_FILE_INVALID);
    EXPECT_FALSE(job.packageKept());
    EXPECT_EQ(job.failureText(), "The package '" + files::native_path(job.packagePath()) +
                                     "' is no longer the file this run made; nothing was sent");
    EXPECT_EQ(Stored(L"LatestPackage"), "-");
    EXPECT_EQ(backend.usage.back(), "GeneratingPackage/End (fail)/1006");
  }
  // An upload answers for the name itself: what it sent, through the file
  // the run holds, stands.
  Settings("");
  FakeBackend backend;
  backend.afterPackage = [&backend] { TakeAway(backend); };
  SupportJob job(Config(), backend);
  EXPECT_EQ(job.Run({}), 0u);
  EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "submit"), 1);
  EXPECT_FALSE(job.packageKept());
  EXPECT_EQ(job.failureText(), "");
}

TEST_F(SupportJobTest, PackageNameCarriesTheTimeTheFileIdAndTheGuidChecksum) {
  Settings("");
  backend_.guid = kGuid;
  SupportJobConfig config = Config();
  config.reportFolder = dir_.mkdir("reports");
  SupportJob job(config, backend_);
  SupportJobInputs inputs;
  inputs.email = L"a@b.example";
  inputs.ticket = L"T-1";
  inputs.description = L"line one\nline two";
  ASSERT_EQ(job.Run(inputs), 0u);
  config.reportFolder = files::wide_path(
      std::filesystem::canonical(files::native_path(config.reportFolder)).string());
  const std::string name = to_utf8(files::get_file_name(job.packagePath()));
  ASSERT_EQ(name.size(), 34u) << name;
  EXPECT_EQ(name.substr(0, 14), "20240314_0905_");
  EXPECT_EQ(name.substr(19), "_3179862174.zip");
  for (const char c : name.substr(14, 5)) EXPECT_TRUE(std::isdigit(c) || std::isupper(c)) << name;
  EXPECT_EQ(name.substr(14, 5), to_utf8(job.fileId()));
  EXPECT_EQ(files::get_directory(job.packagePath()), config.reportFolder);
  EXPECT_EQ(backend_.info, L"email: a@b.example\r\nticket: T-1\r\ncomment: line one\nline two");
  EXPECT_EQ(PackageNumberOfGuid(L"{0f8fad5b-d9cb-469f-a165-70867728950e}"),
            PackageNumberOfGuid(L"{0f8fad5b-d9cb-469f-a165-70867728950"));
}

TEST_F(SupportJobTest, TheWorkFolderAndItsParentsAreMadePrivateOnAFreshAccount) {
  Settings("");
  SupportJobConfig config = Config();
  config.localAppData = dir_.path("fresh/share");
  SupportJob job(config, backend_);
  ASSERT_EQ(job.Run({}), 0u);
  const std::string work = dir_.native("fresh/share/VorelSupport");
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(files::get_directory(job.packagePath()), files::wide_path(work));
}

// Folders that nobody may write in, root included, while it lives (the
// immutable attribute); ok() is false where they cannot be marked so (an
// account without CAP_LINUX_IMMUTABLE, a file system without the attribute).
class UnwritableFolders {
 public:
  explicit UnwritableFolders(std::vector<std::string> folders) : folders_(std::move(folders)) {
    for (const std::string& folder : folders_) ok_ = ok_ && Mark(folder, true);
  }
  ~UnwritableFolders() {
    for (const std::string& folder : folders_) Mark(folder, false);
  }
  UnwritableFolders(const UnwritableFolders&) = delete;
  UnwritableFolders& operator=(const UnwritableFolders&) = delete;
  bool ok() const { return ok_; }

 private:
  static bool Mark(const std::string& folder, bool immutable) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    marked = marked && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return marked;
  }

  const std::vector<std::string> folders_;
  bool ok_ = true;
};

TEST_F(SupportJobTest,
       AWorkFolderThatCannotBeMadeFallsBackToTheDataFolderOrFailsNamingPathAndReason) {
  Settings("");
  dir_.write("file", "");
  dir_.write("data/VorelSupport", "");
  dir_.mkdir("locked/VorelSupport");
  const UnwritableFolders locked({dir_.native("locked/VorelSupport"), dir_.native("locked")});
  struct Case {
    const char* name;
    std::wstring localAppData;
    std::uint32_t result;
    std::wstring packageFolder;  // when made
    std::string failureText;
    // Every allocation leaves ENOMEM in errno, as under a limit of memory.
    bool staleErrno = false;
    bool locked = false;  // in the folders nobody may write in
  } cases[] = {
      {"a file in its place: the data folder", dir_.path("data"), 0, dir_.path("data"), ""},
      {"its parent below a file", dir_.path("file/share"), win::error_from_errno(ENOTDIR), L"",
       "Cannot make the work folder \"" + dir_.native("file/share/VorelSupport") +
           "\": Not a directory."},
      {"its parent below a file, with ENOMEM left by each allocation", dir_.path("file/share"),
       win::error_from_errno(ENOTDIR), L"",
       "Cannot make the work folder \"" + dir_.native("file/share/VorelSupport") +
           "\": Not a directory.",
       true},
      {"a data and work folder nobody may write in, with ENOMEM left by each allocation",
       dir_.path("locked"), win::error_from_errno(EPERM), L"",
       "Cannot write in the work folder \"" + dir_.native("locked/VorelSupport") +
           "\": Operation not permitted.",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.locked && !locked.ok()) continue;  // needs CAP_LINUX_IMMUTABLE
    std::optional<platform::testing::allocations_leave_enomem> stale;
    if (c.staleErrno) {
      stale.emplace();
      if (!stale->usable()) continue;  // needs the sanitizers' allocator hooks
    }
    SupportJobConfig config = Config();
    config.localAppData = c.localAppData;
    FakeBackend backend;
    SupportJob job(config, backend);
    EXPECT_EQ(job.Run({}), c.result);
    EXPECT_EQ(job.failureText(), c.failureText);
    if (c.result == 0) {
      EXPECT_EQ(files::get_directory(job.packagePath()), c.packageFolder);
    } else {
      EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "generate"), 0);
      EXPECT_EQ(job.packagePath(), L"");
    }
  }
}

TEST_F(SupportJobTest, ScreenshotsGoInAPrivateFolderThatIsRemovedAfterTheGeneration) {
  Settings("");
  testing::ScopedEnv tmp("TMPDIR", dir_.native());
  std::optional<ScreenshotFolder> folder = ScreenshotFolder::Create();
  ASSERT_TRUE(folder);
  struct stat st {};
  ASSERT_EQ(::lstat(files::native_path(folder->path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(files::get_directory(folder->path()), files::get_temp_directory());
  SupportJobInputs inputs;
  inputs.screenshotFolder = folder->path();
  for (const wchar_t* name : {L"a: b", L"a/ b"}) {
    inputs.screenshots.push_back(folder->PathFor(name));
    std::ofstream(files::native_path(inputs.screenshots.back())) << "png";
  }
  // Both names sanitise to the same stem: one file, handed twice.
  EXPECT_EQ(inputs.screenshots[0], inputs.screenshots[1]);
  SupportJob job(Config(), backend_);
  ASSERT_EQ(job.Run(inputs), 0u);
  EXPECT_EQ(backend_.screenshotsSeen.size(), 2u);
  EXPECT_FALSE(Exists(folder->path()));
}

// Whatever ends a run, the folder of the screenshots it was given is gone
// with it: a run that fails before its generation, and a later run that only
// uploads the package already made.
TEST_F(SupportJobTest, EveryRunRemovesTheScreenshotFolderItWasGiven) {
  Settings("AutoSend=0\n");
  testing::ScopedEnv tmp("TMPDIR", dir_.native());
  struct Case {
    const char* name;
    bool startLogThrows;
    bool generatedBefore;
    std::uint32_t result;
  };
  for (const Case c : {Case{"the run fails before its generation", true, false, 1359},
                       Case{"a later run only uploads", false, true, 0}}) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    SupportJob job(Config(), backend);
    if (c.generatedBefore) {
      ASSERT_EQ(job.Run({}), 0u);
    }
    backend.startLogThrows = c.startLogThrows;
    std::optional<ScreenshotFolder> folder = ScreenshotFolder::Create();
    ASSERT_TRUE(folder);
    SupportJobInputs inputs;
    inputs.screenshotFolder = folder->path();
    inputs.screenshots.push_back(folder->PathFor(L"shot one"));
    std::ofstream(files::native_path(inputs.screenshots.back())) << "png";
    EXPECT_EQ(job.Run(inputs), c.result);
    EXPECT_FALSE(Exists(folder->path()));
  }
}

TEST(SanitizeFileName, ReplacesForbiddenCharactersAndShrinksRuns) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"a*b?c\\d/e:f\"g<h>i|j", L"a_b_c_d_e_f_g_h_i_j"},
      {L"  many    blanks  ", L"many blanks"},
      {L"a----b", L"a-b"},
      {L"a::b", L"a_b"},  // "__" shrinks after the replacement
      {L"Screenshot 1", L"Screenshot 1"},
      // Dots at the start would hide the file once unpacked.
      {L"..", L""},
      {L".hidden", L"hidden"},
      {L". .. x.y..", L"x.y.."},
      // Blanks and invisible characters at the ends go like plain blanks.
      {L"\u00a0\u200bname\u2060\ufeff\u3000", L"name"},
      {L"\u200e.\u00a0.name", L"name"},
      // A pasted line break or tab is never part of a file name.
      {L"first line\nsecond line", L"first line second line"},
      {L"tab\there\r\n", L"tab here"},
      {L"bell\x07 del\x7f c1\x85 ls\u2028ps\u2029", L"bell del c1 ls ps"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SanitizeFileName(in), out) << to_utf8(in);
}

TEST(ScreenshotName, ControlCharactersBecomeBlanksAndBlankNamesAreEmpty) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"crash", L"crash"},
      {L"  error  box ", L"error  box"},
      {L"first line\nsecond line", L"first line second line"},
      {L"\ttab\there\r\n", L"tab here"},
      {L"   ", L""},
      {L"\n\t \r", L""},
      {L"\u2028", L""},
      {L"", L""},
      // Every Unicode blank and every character drawn as nothing counts as
      // a blank: at the ends they go, alone they are no name.
      {L"\u00a0\u00a0\u00a0", L""},
      {L"\u200b", L""},
      {L"\u200c\u200d\u2060\ufeff", L""},
      {L"\u200e\u200f\u202a\u202e\u2066\u2069\u061c", L""},
      {L"\u1680\u2000\u200a\u202f\u205f\u3000\u0085\u00ad", L""},
      {L"\u3164\ufe0f\U000e0041\u034f", L""},
      {L"\u2800", L""},  // the blank Braille pattern
      {L"\u2800crash\u2800", L"crash"},
      {L"\u00a0error\u00a0box\u200b", L"error\u00a0box"},
      {L"\u200ba\u200bb", L"a\u200bb"},
      // The picture form of an emoji keeps its selector, which alone is
      // nothing.
      {L"\u2764\ufe0f\u200b", L"\u2764\ufe0f"},
      {L"\u2764\u200b\ufe0f", L"\u2764"},
      // Dots and blanks alone leave no file name.
      {L"..", L""},
      {L" . \u00a0. ", L""},
      {L"..hidden", L"..hidden"},
      {L"v1.2", L"v1.2"},
      // Nor do characters that read as dots: full-width, small and
      // ideographic full stops, dot leaders, the ellipsis, middle dots.
      {L"\uff0e\uff0e", L""},
      {L"\u2024\u2024", L""},
      {L"\u2025", L""},
      {L"\u2026", L""},
      {L"\ufe52 \u3002\uff61", L""},
      {L"\u00b7\u30fb\u2e31\u22c5", L""},
      {L".\uff0e.", L""},
      {L"\uff0e\uff0ehidden", L"\uff0e\uff0ehidden"},
      {L"\u2026later", L"\u2026later"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ScreenshotName(in), out) << to_utf8(in);
}

std::wstring Repeat(std::wstring_view text, std::size_t times) {
  std::wstring out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The file system takes 255 bytes of a name: the stem loses whole
// characters, whatever their UTF-8 length, and the tail stays.
TEST(FitFileName, CutsTheStemToWholeCharactersAndKeepsTheTail) {
  const std::wstring cyrillic = Repeat(L"\u0436", 130);  // "ж", 2 bytes each
  const std::wstring euro = Repeat(L"\u20ac", 90);       // "€", 3 bytes each
  const std::wstring emoji = Repeat(L"\U0001F600", 70);  // 4 bytes each
  struct Case {
    const char* name;
    std::wstring stem;
    std::wstring tail;
    std::wstring fitted;
  };
  const Case cases[] = {
      {"fits as it is", L"Error box", L".png", L"Error box.png"},
      {"exactly 255 bytes", std::wstring(251, L'a'), L".png", std::wstring(251, L'a') + L".png"},
      {"ASCII cut to 255 bytes", std::wstring(300, L'a'), L".png",
       std::wstring(251, L'a') + L".png"},
      {"two-byte letters: 125 and an odd byte left over", cyrillic, L".png",
       Repeat(L"\u0436", 125) + L".png"},
      {"three-byte characters", euro, L".png", Repeat(L"\u20ac", 83) + L".png"},
      {"four-byte characters", emoji, L".png", Repeat(L"\U0001F600", 62) + L".png"},
      {"a number with the extension", cyrillic, L" (12).png",
       Repeat(L"\u0436", 123) + L" (12).png"},
      {"blanks left at the cut go", std::wstring(250, L'a') + L"  bcd", L".png",
       std::wstring(250, L'a') + L".png"},
      {"ASCII after multi-byte letters", Repeat(L"\u0436", 123) + L"abcdefghij", L".png",
       Repeat(L"\u0436", 123) + L"abcde" + L".png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring fitted = FitFileName(c.stem, c.tail);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(files::native_path(fitted).size(), kMaxFileNameBytes);
  }
  EXPECT_EQ(FitFileName(L"abcdef", L".png", 8), L"abcd.png");
}

TEST(ScreenshotFileName, SanitisesNumbersAndFits) {
  // "ошибка " thirty times.
  const std::wstring longName = Repeat(L"\u043e\u0448\u0438\u0431\u043a\u0430 ", 30);
  const std::pair<std::wstring, std::wstring> cases[] = {
      {ScreenshotFileName(L"a/b: c?"), L"a_b_ c_.png"},
      {ScreenshotFileName(L"Error box", 1), L"Error box.png"},
      {ScreenshotFileName(L"Error box", 2), L"Error box (2).png"},
      {ScreenshotFileName(L"..hidden"), L"hidden.png"},
      {ScreenshotFileName(L"..", 2), L"_ (2).png"},
      // 13 bytes a word: 19 words and two letters fill 251 bytes.
      {ScreenshotFileName(longName),
       Repeat(L"\u043e\u0448\u0438\u0431\u043a\u0430 ", 19) + L"\u043e\u0448" + L".png"},
      // 247 bytes end on a blank, which goes.
      {ScreenshotFileName(longName, 3), Repeat(L"\u043e\u0448\u0438\u0431\u043a\u0430 ", 18) +
                                            L"\u043e\u0448\u0438\u0431\u043a\u0430" + L" (3).png"},
  };
  for (const auto& [made, expected] : cases) EXPECT_EQ(made, expected) << to_utf8(expected);
}

// Pictures of one name get numbers; a long name is cut to fit, and the
// numbered one still fits beside the first.
TEST_F(SupportJobTest, StoredScreenshotsAreNumberedAndFitTheFileSystem) {
  testing::ScopedEnv tmp("TMPDIR", dir_.native());
  std::optional<ScreenshotFolder> folder = ScreenshotFolder::Create();
  ASSERT_TRUE(folder);
  const std::wstring longName = Repeat(L"\u0436", 300);
  struct Case {
    std::wstring name;
    std::wstring file;
  };
  const Case cases[] = {
      {L"Error box", L"Error box.png"},
      {L"Error box", L"Error box (2).png"},
      {L"Error: box", L"Error_ box.png"},
      {longName, Repeat(L"\u0436", 125) + L".png"},
      {longName, Repeat(L"\u0436", 123) + L" (2).png"},
  };
  for (const Case& c : cases) {
    std::uint32_t error = 99;
    const std::wstring path = folder->Store(c.name, "picture", error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(path, join_path(folder->path(), c.file));
    struct stat st {};
    ASSERT_EQ(::stat(files::native_path(path).c_str(), &st), 0) << to_utf8(c.file);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 7);
  }
  std::error_code ignored;
  std::filesystem::remove_all(files::native_path(folder->path()), ignored);
}

// A folder that cannot take the file: no path, the code, and nothing left.
TEST_F(SupportJobTest, AScreenshotThatCannotBeWrittenLeavesNoFile) {
  testing::ScopedEnv tmp("TMPDIR", dir_.native());
  std::optional<ScreenshotFolder> folder = ScreenshotFolder::Create();
  ASSERT_TRUE(folder);
  std::filesystem::remove(files::native_path(folder->path()));
  std::uint32_t error = 0;
  EXPECT_EQ(folder->Store(L"shot", "picture", error), L"");
  EXPECT_EQ(error, win::error_from_errno(ENOENT));
}

// The screenshots the window could not save come first, then what the
// engine could not add; a cancelled package leaves nothing to name, and a
// new generation starts afresh.
TEST_F(SupportJobTest, WhatWasLeftOutIsKeptForTheResultAndNotAfterACancel) {
  Settings("AutoSend=0\n");
  const LeftOut unsaved{LeftOut::Kind::Screenshot, L"error box", win::ERROR_DISK_FULL};
  const LeftOut missing{LeftOut::Kind::Attachment, L"/home/ann/notes.txt",
                        win::ERROR_FILE_NOT_FOUND};
  struct Case {
    const char* name;
    std::uint32_t result;
    std::vector<LeftOut> expected;
  };
  const Case cases[] = {
      {"made", 0, {unsaved, missing}},
      {"failed beside a kept package", 112, {unsaved, missing}},
      {"cancelled", 995, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.generateResult = c.result;
    backend.unadded = {missing};
    SupportJob job(Config(), backend);
    SupportJobInputs inputs;
    inputs.unsaved = {unsaved};
    EXPECT_EQ(job.Run(inputs), c.result);
    const std::vector<LeftOut> left = job.leftOut();
    ASSERT_EQ(left.size(), c.expected.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(left[i].kind, c.expected[i].kind);
      EXPECT_EQ(left[i].name, c.expected[i].name);
      EXPECT_EQ(left[i].code, c.expected[i].code);
    }
    if (c.result != 0) {
      // The next run generates again, with nothing left out this time.
      backend.generateResult = 0;
      backend.unadded.clear();
      EXPECT_EQ(job.Run({}), 0u);
      EXPECT_TRUE(job.leftOut().empty());
    }
  }
}

}  // namespace
}  // namespace vrl
