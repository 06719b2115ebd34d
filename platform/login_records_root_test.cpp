// The login manager's records as sd-login reads them, made by the test in a
// mount namespace of its own (testing/login_records.h): the sessions that
// have a display with their accounts, and the account a process's control
// group gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/login_records.h"
#include "platform/testing/temp_paths.h"
#include "testing/login_records.h"

namespace vrl::platform {
namespace {

class LoginRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to put records of its own in their place";
    ASSERT_FALSE(dir_.path().empty());
  }
  std::string Records() const { return dir_.path("records"); }

  testing::ScratchFolder dir_{"vrl_login_records_"};
};

std::vector<std::string> Displays() {
  std::vector<std::string> lines;
  for (const login_session_display& session : login_session_displays())
    lines.push_back(session.display + " " + std::to_string(session.uid));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// logind's records of a greeter's session and users' on displays, one not
// in the foreground among them, a text console's session, a closing one
// (logged out, a process of it left) and one whose account cannot be read;
// and no records at all, where the login manager has no folder of sessions.
TEST_F(LoginRecords, TheSessionsOnADisplayAndTheirAccounts) {
  const testing::RecordsRun run = testing::run_with_login_records(
      dir_.path(),
      [&] {
        std::ofstream(Records() + "/sessions/9") << "DISPLAY=:3\nUID=none\n";
        return testing::write_login_session(Records(), "c1", 115, ":0") &&
               testing::write_login_session(Records(), "2", 1001, ":1") &&
               testing::write_login_session(Records(), "3", 1002, "") &&
               testing::write_login_session(Records(), "4", 1003, "localhost:10.0", "online") &&
               testing::write_login_session(Records(), "5", 1004, ":0", "closing");
      },
      Displays);
  if (!run.ran) GTEST_SKIP() << "needs a mount namespace of its own: " << run.why;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{":0 115", ":1 1001", "localhost:10.0 1003"}));
  std::filesystem::remove_all(Records());
  const testing::RecordsRun none = testing::run_with_login_records(
      dir_.path(), [] { return ::rmdir("/run/systemd/sessions") == 0; }, Displays);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.lines, std::vector<std::string>{});
}

// A process in a user's session is that user's; pid 1 (a system manager's,
// or a container's first process) and pid 0, which sd-login would take as
// the calling process, are no one's.
TEST_F(LoginRecords, AProcessInAUsersSessionIsThatUsers) {
  const testing::RecordsRun run = testing::run_with_login_records(
      dir_.path(),
      [&] { return testing::put_in_login_session(::getpid(), 1001, "7", dir_.path("cgroup")); },
      [] {
        std::vector<std::string> lines;
        for (const pid_t pid : {::getpid(), pid_t{1}, pid_t{0}}) {
          const std::optional<uid_t> uid = login_owner_of_process(pid);
          lines.push_back(uid ? std::to_string(*uid) : "none");
        }
        return lines;
      });
  if (!run.ran) GTEST_SKIP() << "needs a mount namespace of its own: " << run.why;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"1001", "none", "none"}));
}

}  // namespace
}  // namespace vrl::platform
