// Root's support job with a package folder of another user's ("nobody"),
// who acts in a process of its own while the run goes on.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/settings.h"
#include "app/support_job.h"
#include "app/testing/fake_job_backend.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "platform/private_profile.h"
#include "platform/win32.h"

namespace vrl {
// Named: the test files of a folder are built together.
namespace support_job_root {
namespace {

constexpr uid_t kNobody = 65534;
constexpr char kTheirs[] = "their own file\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// As nobody, in a process of its own: writes a file of theirs in `folder`
// and renames it over `name`. Whether it did.
bool PutTheirFileOver(const std::string& folder, const std::string& name) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(1);
    const std::string made = folder + "/theirs.tmp";
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const ssize_t size = sizeof kTheirs - 1;
    if (fd < 0 || ::write(fd, kTheirs, size) != size || ::close(fd) != 0) ::_exit(2);
    ::_exit(::rename(made.c_str(), (folder + "/" + name).c_str()) == 0 ? 0 : 3);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

class SupportJobRoot : public ::testing::Test {
 protected:
  SupportJobRoot() { SetSettingsFile(dir_.path("config/Support.ini")); }
  ~SupportJobRoot() override { SetSettingsFile({}); }

  testing::TempFolder dir_;
};

// Once the package is made, the owner of its folder puts a regular file of
// theirs under its name, as the package is: a cancelled run's clean-up
// leaves their file alone, and a finished run neither keeps nor records it
// as the package, and ends with 1006.
TEST_F(SupportJobRoot, AFileAnotherUserPutsUnderThePackagesNameIsNeverTakenForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir_.native().c_str(), 0755);
  dir_.write("config/Support.ini", "[Common]\n");
  const std::string theirs = dir_.native("theirs");
  struct Case {
    const char* what;
    std::uint32_t result;
    std::uint32_t outcome;
  } cases[] = {
      {"a cancelled run", win::ERROR_OPERATION_ABORTED, win::ERROR_OPERATION_ABORTED},
      {"a finished run", 0, win::ERROR_FILE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.mkdir("theirs");
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    testing::FakeBackend backend;
    backend.configured = false;
    backend.generateResult = c.result;
    bool put = false;
    backend.afterPackage = [&] { put = PutTheirFileOver(theirs, backend.packageName); };
    SupportJobConfig config;
    config.brandName = L"Vorel";
    config.localAppData = dir_.path("data");
    config.reportFolder = files::wide_path(theirs);
    SupportJob job(config, backend);

    EXPECT_EQ(job.Run({}), c.outcome);
    ASSERT_TRUE(put) << "cannot act as uid " << kNobody;
    const std::string package = theirs + "/" + backend.packageName;
    EXPECT_EQ(ReadFile(package), kTheirs);
    struct stat st {};
    ASSERT_EQ(::lstat(package.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_FALSE(job.packageKept());
    EXPECT_EQ(platform::read_profile_value(L"Common", L"LatestPackage", SettingsFile()),
              std::nullopt);
    std::filesystem::remove_all(theirs);
  }
}

}  // namespace
}  // namespace support_job_root
}  // namespace vrl
