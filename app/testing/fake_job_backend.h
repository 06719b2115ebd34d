// A backend of the support job for tests: records what the job asks of the
// world, in order, and answers as the test tells it. Single-threaded, except
// that Cancel() may reach TerminateSupport from inside an attempt.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/support_job.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/text/text.h"
#include "platform/held_file.h"

namespace vrl::testing {

// 2024-03-14 09:05:27 UTC.
inline constexpr std::int64_t kMarch14 = 1710407127;
inline constexpr const wchar_t* kGuid = L"0f8fad5b-d9cb-469f-a165-70867728950e";

// Records what the job asks of the world, in order, and answers as told.
class FakeBackend final : public SupportJobBackend {
 public:
  std::uint32_t generateResult = 0;
  // What the engine says of a generation that failed before collecting.
  std::optional<platform::path_failure> failure;
  // Named by the engine as not added (after the package is written).
  std::vector<LeftOut> unadded;
  bool generateThrows = false;
  bool generateRunsShort = false;  // memory ends the generation
  bool storeThrows = false;
  bool startLogThrows = false;
  bool configured = true;
  // One entry per attempt: 0 succeeds, else the code raised.
  std::deque<int> attempts;
  // Set by the test to cancel from inside an attempt.
  std::function<void()> duringSubmit;
  // Set by the test to send the package itself (through the real
  // submission, say) in place of answering from `attempts`.
  std::function<void(const platform::held_file&, upload_observer&)> submit;
  // Set by the test to act once the package is made, before the engine ends.
  std::function<void()> afterPackage;
  std::optional<std::wstring> guid;

  // Read once the run has ended.
  std::vector<std::string> calls;
  std::vector<std::string> usage;
  // Per usage event: its time bound and its stop (empty: none).
  std::vector<std::chrono::milliseconds> usageBounds;
  std::vector<std::function<bool()>> usageStops;
  std::uint32_t flags = 0;
  std::wstring info;
  std::wstring package;
  platform::unique_fd packageFolder;
  std::string packageName;
  std::optional<platform::held_file> made;
  std::vector<std::wstring> screenshotsSeen;

  // Cancel() reaches TerminateSupport from any thread, while the run goes on.
  void Record(std::string call) {
    const std::lock_guard guard(callsLock_);
    calls.push_back(std::move(call));
  }

  std::uint32_t InitSupport() override {
    Record("init");
    return 0;
  }
  void SetPackageFolder(platform::unique_fd folder, const std::wstring& name) override {
    packageFolder = std::move(folder);
    packageName = files::native_path(name);
    package = join_path(platform::folder_path_of(packageFolder.get()), name);
  }
  std::uint32_t GenerateSupportPackage(const std::wstring& infoText,
                                       const std::vector<std::wstring>&,
                                       const std::vector<std::wstring>&,
                                       const std::vector<std::wstring>& screenshots,
                                       std::uint32_t packageFlags,
                                       std::vector<LeftOut>& leftOut) override {
    Record("generate");
    info = infoText;
    flags = packageFlags;
    screenshotsSeen = screenshots;
    for (const auto& s : screenshots) EXPECT_TRUE(std::filesystem::exists(files::native_path(s)));
    // Made as the engine makes it: through the folder's descriptor.
    platform::unique_fd file(::openat(packageFolder.get(), packageName.c_str(),
                                      O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    EXPECT_TRUE(file) << "the package cannot be made";
    EXPECT_EQ(::write(file.get(), "PK", 2), 2);
    made.emplace(platform::unique_fd(::fcntl(packageFolder.get(), F_DUPFD_CLOEXEC, 0)), packageName,
                 std::move(file));
    if (afterPackage) afterPackage();
    if (generateThrows) throw std::runtime_error("not a vrl error");
    if (generateRunsShort) throw std::bad_alloc();
    leftOut.insert(leftOut.end(), unadded.begin(), unadded.end());
    return generateResult;
  }
  std::optional<platform::path_failure> GenerationFailure() override { return failure; }
  std::optional<platform::held_file> TakePackage() override {
    return std::exchange(made, std::nullopt);
  }
  std::uint32_t CleanupSupport() override {
    Record("cleanup");
    return 0;
  }
  void TerminateSupport() override { Record("terminate"); }
  void StoreLastUploadTime() override {
    Record("store");
    if (storeThrows) throw exceptions::error(5, "Access is denied.");
  }
  void StartLog(const std::wstring&, int) override {
    Record("log");
    if (startLogThrows) throw exceptions::error(13, "The data is invalid.");
  }
  void SubmitPackage(const platform::held_file& held, const std::wstring&, const std::wstring&,
                     upload_observer& observer) override {
    Record("submit");
    EXPECT_EQ(held.path(), package);
    if (duringSubmit) duringSubmit();
    if (submit) return submit(held, observer);
    const int code = attempts.empty() ? 0 : attempts.front();
    if (!attempts.empty()) attempts.pop_front();
    if (observer.cancelled()) throw exceptions::error(12017, "cancelled");
    if (code != 0) throw exceptions::error(code, "refused");
  }
  void SendUsageEvent(const wchar_t* action, const wchar_t* label, std::uint32_t value,
                      std::chrono::milliseconds within,
                      const std::function<bool()>& stop) override {
    usage.push_back(to_utf8(action) + "/" + to_utf8(label) + "/" + std::to_string(value));
    usageBounds.push_back(within);
    usageStops.push_back(stop);
  }
  bool UploadConfigured() override { return configured; }
  std::int64_t Now() override { return kMarch14; }
  std::uint64_t Random() override { return next++; }
  std::optional<std::wstring> InstallationGuid() override { return guid; }

  std::uint64_t next = 7;

 private:
  std::mutex callsLock_;
};

}  // namespace vrl::testing
