// The program in silent mode as an ordinary user ("nobody") on the
// machine's own folders: the user's paths are taken as the system takes
// them, and a standard output whose reader is gone costs the job nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"

namespace vrl {
namespace {

constexpr uid_t kNobody = 65534;

struct UserOutcome {
  int exitCode = -1;
  int signal = 0;
  std::string err;
};

class SilentProgramAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    ::chmod(dir_.native().c_str(), 0755);
    for (const char* folder : {"config", "data", "tmp", "registry", "reports", "reports/deep",
                               "reports/deep/target"})
      Owned(folder);
    std::filesystem::create_symlink(dir_.native("reports/deep/target"),
                                    dir_.native("reports/link"));
    for (const char* file : {"logs/100%done%/x.log", "logs/a*b/x.log", "logs/a*b/sub/z.log",
                             "logs/aXb/w.log"})
      dir_.write(file, file);
    for (const char* folder : {"logs", "logs/100%done%", "logs/a*b", "logs/a*b/sub", "logs/aXb"})
      ::chmod(dir_.native(folder).c_str(), 0755);
  }

  void Owned(const char* folder) {
    dir_.mkdir(folder);
    ASSERT_EQ(::chown(dir_.native(folder).c_str(), kNobody, kNobody), 0);
  }

  // Runs the program as nobody with standard output a pipe nobody reads.
  UserOutcome Run(const std::vector<std::string>& options) const {
    return Run(options,
               {"HOME=" + dir_.native("data"), "XDG_CONFIG_HOME=" + dir_.native("config"),
                "XDG_DATA_HOME=" + dir_.native("data")},
               true);
  }
  // The same with `home` (HOME and XDG variables), as nobody or as root.
  UserOutcome Run(const std::vector<std::string>& options, const std::vector<std::string>& home,
                  bool asNobody) const {
    std::vector<std::string> args = {CADDIWEX_TEST_PROGRAM_PATH};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env = home;
    for (const std::string more : {"TMPDIR=" + dir_.native("tmp"),
                                   "VRL_REGISTRY_ROOT=" + dir_.native("registry"),
                                   std::string("PATH=/usr/bin:/bin")})
      env.push_back(more);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    UserOutcome outcome;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return outcome;
    ::close(out[0]);
    const std::string errPath = dir_.native("stderr");
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0 ||
          (asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                        ::setresuid(kNobody, kNobody, kNobody) != 0)))
        ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    ::close(in);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
      if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    }
    std::ifstream text(errPath, std::ios::binary);
    std::stringstream read;
    read << text.rdbuf();
    outcome.err = read.str();
    return outcome;
  }

  std::vector<std::string> Packages(const char* folder) const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.native(folder)))
      if (e.path().extension() == ".zip") found.push_back(e.path().string());
    return found;
  }

  testing::TempFolder dir_;
};

TEST_F(SilentProgramAsUser, ReportAndLogPathsAreTakenAsTheSystemTakesThem) {
  dir_.write("config/Support.ini", "[Common]\nAutoSend=0\n");
  ::chown(dir_.native("config/Support.ini").c_str(), kNobody, kNobody);
  const UserOutcome made =
      Run({"-silent", "-reportpath", dir_.native("reports/link/.."), "-addlogpath",
           dir_.native("logs/100%done%"), "-addlogpath", dir_.native("logs/a*b")});
  EXPECT_EQ(made.signal, 0) << "the closed standard output ended the process";
  EXPECT_EQ(made.exitCode, 0) << made.err;
  // Beside the link's target, where the system resolves "link/..".
  const std::vector<std::string> packages = Packages("reports");
  ASSERT_EQ(packages.size(), 1u) << made.err;
  const std::string deep = std::filesystem::canonical(dir_.native("reports/deep")).string();
  EXPECT_EQ(std::filesystem::path(packages[0]).parent_path().string(), deep);
  EXPECT_NE(made.err.find("Package: " + packages[0] + "\n"), std::string::npos) << made.err;
  std::vector<std::string> entries =
      testing::run_child("unzip -Z1 '" + packages[0] + "' | grep '/logs/'").lines;
  const std::string logs = dir_.native("logs").substr(1);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{logs + "/100%done%/x.log", logs + "/a*b/x.log"}));

  // A folder that does not exist, which ".." would leave.
  const UserOutcome missing =
      Run({"-silent", "-reportpath", dir_.native("reports/missing/..")});
  EXPECT_EQ(missing.signal, 0);
  EXPECT_EQ(missing.exitCode, 1) << missing.err;
  EXPECT_NE(missing.err.find("Error 3: "), std::string::npos) << missing.err;
  EXPECT_EQ(Packages("reports").size(), 1u);
}

// The folders below `folder` with their owners, one "path uid" each.
std::vector<std::string> FolderOwners(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      found.push_back(e.path().string().substr(folder.size()) + " " + std::to_string(st.st_uid));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// sudo -E and su -p keep the user's home: what root makes there stays the
// user's to use.
TEST_F(SilentProgramAsUser, ARootRunInTheUsersHomeLeavesItsFoldersToTheUserWhoseRunsThenSucceed) {
  Owned("home");  // a fresh account: no .config, no .local
  const std::string home = dir_.native("home");
  const UserOutcome root = Run({"-silent"}, {"HOME=" + home}, false);
  ASSERT_EQ(root.exitCode, 0) << root.err;
  const std::string nobody = " " + std::to_string(kNobody);
  const std::vector<std::string> folders = FolderOwners(home);
  EXPECT_EQ(folders, (std::vector<std::string>{"/.config" + nobody, "/.local" + nobody,
                                               "/.local/share" + nobody,
                                               "/.local/share/VorelSupport" + nobody}));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.config/Support.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  const UserOutcome user = Run({"-silent"}, {"HOME=" + home}, true);
  EXPECT_EQ(user.exitCode, 0) << user.err;
  EXPECT_EQ(Packages("home").size(), 2u) << user.err;
}

TEST_F(SilentProgramAsUser, AWorkFolderTheUserCannotUseIsNamedWithTheSystemsReason) {
  // What a root run of an older version left in the user's home.
  Owned("home");
  const std::string home = dir_.native("home");
  for (const char* folder : {"/.local", "/.local/share", "/.local/share/VorelSupport"})
    ASSERT_EQ(::mkdir((home + folder).c_str(), 0700), 0);
  const UserOutcome user = Run({"-silent"}, {"HOME=" + home}, true);
  EXPECT_EQ(user.exitCode, 1) << user.err;
  EXPECT_NE(user.err.find("Error 5: Cannot make the work folder \"" + home +
                          "/.local/share/VorelSupport\": Permission denied.\n"),
            std::string::npos)
      << user.err;
}

}  // namespace
}  // namespace vrl
