// The launcher's children that run as another user: what the kernel holds
// of them, and the switches it refuses. Root switches to "nobody".
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/exceptions.h"
#include "core/process/child_process.h"
#include "core/testing/capabilities.h"
#include "core/testing/temp_folder.h"
#include "platform/shortages.h"

// File-local names of their own: test files share a translation unit in
// batches.
namespace vrl::systools::child_as_user_test {
namespace {

constexpr uid_t kNobody = 65534;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The line of /proc/<pid>/status that starts with `field`, as the kernel
// writes it.
std::string status_line(const std::string& status, const std::string& field) {
  const std::size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return {};
  return status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

TEST(ChildAsUserTest, TheChildHoldsTheUsersIdsAndGroupsAloneNoCapabilityAndTheGivenEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root may switch users";
  const platform::fs_identity user{kNobody, 65533, {65533, 100}};
  std::vector<std::uint8_t> status, environment;
  process reader(std::vector<std::wstring>{L"/bin/cat", L"/proc/self/status"}, infinite_wait);
  reader.as_user(user).environment({"PATH=/usr/bin:/bin"}).capture_stdout(status);
  ASSERT_EQ(reader.run(), 0u);
  const std::string lines = "\n" + text(status);
  EXPECT_EQ(status_line(lines, "Uid"), "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(status_line(lines, "Gid"), "Gid:\t65533\t65533\t65533\t65533");
  EXPECT_EQ(status_line(lines, "Groups"), "Groups:\t100 65533 ");
  EXPECT_EQ(status_line(lines, "CapPrm"), "CapPrm:\t0000000000000000");
  EXPECT_EQ(status_line(lines, "CapEff"), "CapEff:\t0000000000000000");

  process env(std::vector<std::wstring>{L"/usr/bin/env"}, infinite_wait);
  env.as_user(user).environment({"HOME=/nonexistent", "LANG=C.UTF-8"}).capture_stdout(environment);
  ASSERT_EQ(env.run(), 0u);
  EXPECT_EQ(text(environment), "HOME=/nonexistent\nLANG=C.UTF-8\n");

  // No descriptor of root's reaches the user's program, not even one the
  // process inherited without close-on-exec.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  std::vector<std::uint8_t> descriptors;
  process lister(std::vector<std::wstring>{L"/bin/sh", L"-c",
                                           L"readlink /proc/$$/fd/0 /proc/$$/fd/2; ls /proc/$$/fd"},
                 infinite_wait);
  lister.as_user(user).capture_stdout(descriptors);
  const std::uint32_t code = lister.run();
  ::close(inherited);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(text(descriptors), "/dev/null\n/dev/null\n0\n1\n2\n");
}

// Where the kernel refuses a part of the switch, or the child would keep
// root's capabilities past it (and so could become root again), nothing
// runs and the start says so. Each case in a child of this test, which
// gives up what the case takes away.
TEST(ChildAsUserTest, ARefusedSwitchRunsNothingAndSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root may switch users";
  testing::TempFolder dir;
  ::chmod(dir.native().c_str(), 0755);
  dir.mkdir("shared");
  ::chmod(dir.native("shared").c_str(), 0777);
  struct Case {
    const char* name;
    bool (*prepare)();
  };
  const Case cases[] = {
      {"without CAP_SETUID", [] { return testing::drop_capabilities({CAP_SETUID}); }},
      {"without CAP_SETGID", [] { return testing::drop_capabilities({CAP_SETGID}); }},
      {"keeping its capabilities past the switch",
       [] { return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ran = dir.native("shared/ran");
    const std::wstring command = L"/bin/touch " + files::wide_path(ran);
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      std::string report = "prepared";
      if (c.prepare()) {
        process child(command, infinite_wait);
        child.as_user({kNobody, kNobody, {kNobody}});
        try {
          child.run();
          report = "started";
        } catch (const exceptions::error& e) {
          report = std::string(child.identity_refused() ? "refused: " : "failed: ") + e.what() +
                   " (" + std::strerror(child.start_error()) + ")";
        }
      } else {
        report = std::string("not prepared: ") + std::strerror(errno);
      }
      (void)!::write(said[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(said[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(said[0]);
    ::waitpid(test, nullptr, 0);
    EXPECT_EQ(report, "refused: Unable to take the rights of uid 65534 for process '/bin/touch " +
                          ran + "'! (Operation not permitted)");
    EXPECT_FALSE(std::filesystem::exists(ran));
    std::filesystem::remove(ran);
  }
}

// A process the limit of processes refuses is told as such (and noted as
// what ran short); a program that is not there is told as missing, limit or
// not. In a child of an account no other process uses, at the lowest limit.
TEST(ChildAsUserTest, AProcessTheLimitRefusesIsToldAsSuchUnlessItsProgramIsNotThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root may switch users";
  const uid_t alone = 0x7ffd0000u + static_cast<uid_t>(::getpid() & 0xffff);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit one{1, 1};
    if (::setgroups(0, nullptr) != 0 || ::setresgid(alone, alone, alone) != 0 ||
        ::setresuid(alone, alone, alone) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0)
      ::_exit(100);
    // Each wrong answer sets its bit of the exit code.
    int wrong = 0;
    const auto code_of = [](const wchar_t* program) {
      try {
        process p(std::vector<std::wstring>{program}, infinite_wait);
        return static_cast<int>(p.run());
      } catch (const exceptions::error& e) {
        return e.code();
      }
    };
    const platform::shortage_counts before = platform::shortages();
    if (code_of(L"/nonexistent/tool") != 2) wrong |= 1;
    if (platform::shortages().since(before).any()) wrong |= 2;
    if (code_of(L"/bin/true") != 89) wrong |= 4;
    if (platform::shortages().since(before)[platform::shortage::processes] == 0) wrong |= 8;
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "cannot set the child up";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a missing program was not told as missing";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a missing program was noted as what ran short";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the refused process was not told as such";
  EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "the refused process was not noted";
}

}  // namespace
}  // namespace vrl::systools::child_as_user_test
