// A program for the silent job's tests: the job's end and its report as
// silent mode runs them (SupportJob::Run, PrintSilentRunReport) over a
// backend of its own that makes the package in a folder, names one file as
// left out, has no service to send to and no worker threads, so that its
// allocations come in the same order every time. Linked with
// testing/failing_allocations.cpp. Arguments: a folder of the test's,
// "kept" or "moved" (the package is renamed "taken-away" once made, so
// that the run ends with 1006), and "count" or n.
//   count  runs the job and its report (to /dev/null) and prints "<s>
//          <g> <e>": the allocations made before the job starts, once the
//          package is made, and once the report is printed
//   n      runs it with every allocation refused from the n-th since
//          main() was entered on; the report goes to standard output and
//          error as silent mode prints it, and the exit code is its
//
// The package is made in "<folder>/reports", the work folder is below
// "<folder>/data".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "app/silent_mode.h"
#include "app/support_job.h"
#include "core/files/file_handle.h"
#include "platform/held_file.h"
#include "platform/shortages.h"
#include "platform/unique_fd.h"
#include "platform/win32.h"
#include "testing/failing_allocations.h"

namespace {

using namespace vrl;

// The allocations counted once the package was made.
std::uint64_t g_madeAt = 0;

class Backend final : public SupportJobBackend {
 public:
  explicit Backend(bool moved) : moved_(moved) {}

  std::uint32_t InitSupport() override { return 0; }
  void SetPackageFolder(platform::unique_fd folder, const std::wstring& name) override {
    folder_ = std::move(folder);
    name_ = files::native_path(name);
  }
  std::uint32_t GenerateSupportPackage(const std::wstring&, const std::vector<std::wstring>&,
                                       const std::vector<std::wstring>&,
                                       const std::vector<std::wstring>&, std::uint32_t,
                                       std::vector<LeftOut>& leftOut) override {
    platform::unique_fd file(::openat(folder_.get(), name_.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || ::write(file.get(), "PK", 2) != 2) return win::ERROR_WRITE_FAULT;
    // As the engine's: a package whose holder memory cannot make goes.
    try {
      made_.emplace(platform::unique_fd(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0)), name_,
                    std::move(file));
    } catch (...) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
      throw;
    }
    if (moved_) ::renameat(folder_.get(), name_.c_str(), folder_.get(), "taken-away");
    leftOut.push_back({LeftOut::Kind::OwnFile, L"health/Report.txt", win::ERROR_DISK_FULL});
    g_madeAt = testing::allocations_counted();
    return 0;
  }
  std::optional<platform::held_file> TakePackage() override {
    return std::exchange(made_, std::nullopt);
  }
  std::uint32_t CleanupSupport() override { return 0; }
  void TerminateSupport() override {}
  void StoreLastUploadTime() override {}
  void StartLog(const std::wstring&, int) override {}
  void SubmitPackage(const platform::held_file&, const std::wstring&, const std::wstring&,
                     upload_observer&) override {}
  void SendUsageEvent(const wchar_t*, const wchar_t*, std::uint32_t, std::chrono::milliseconds,
                      const std::function<bool()>&) override {}
  bool UploadConfigured() override { return false; }
  std::int64_t Now() override { return 1710407127; }
  std::uint64_t Random() override { return next_++; }
  std::optional<std::wstring> InstallationGuid() override { return std::nullopt; }

 private:
  platform::unique_fd folder_;
  std::string name_;
  std::optional<platform::held_file> made_;
  std::uint64_t next_ = 7;
  const bool moved_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 126;
  const std::string folder = argv[1];
  const bool moved = std::string(argv[2]) == "moved";
  const std::string mode = argv[3];
  // As the program's start does.
  platform::note_failed_allocations();
  SetSettingsFile(files::wide_path(folder + "/config/Support.ini"));
  SupportJobConfig config;
  config.brandName = L"Vorel";
  config.silent = true;
  config.localAppData = files::wide_path(folder + "/data");
  config.reportFolder = files::wide_path(folder + "/reports");
  Backend backend(moved);
  SupportJob job(config, backend);
  if (mode == "count") {
    const std::uint64_t start = testing::allocations_counted();
    const platform::unique_fd nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    PrintSilentRunReport(job, job.Run({}), nowhere.get(), nowhere.get());
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(g_madeAt),
                static_cast<unsigned long long>(testing::allocations_counted()));
    return 0;
  }
  const std::uint64_t from = std::strtoull(mode.c_str(), nullptr, 10);
  const std::uint64_t counted = testing::allocations_counted();
  if (from <= counted) return 126;
  testing::refuse_allocations_from(from - counted - 1);
  const std::uint32_t result = job.Run({});
  return PrintSilentRunReport(job, result, STDOUT_FILENO, STDERR_FILENO);
}
