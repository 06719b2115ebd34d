// The login manager's records as sd-login reads them, made by the test in a
// mount namespace of its own (testing/login_records.h): an account's
// displays from its own list of sessions, read so that a display text its
// owner set cannot pass for more, whether any session is recorded, and the
// account a process's control group gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The displays of each of `uids`, a line each: "<uid>: <display> <display>".
std::vector<std::string> DisplaysOf(const std::vector<uid_t>& uids) {
  std::vector<std::string> lines;
  for (const uid_t uid : uids) {
    std::vector<std::string> displays = login_displays_of(uid);
    std::sort(displays.begin(), displays.end());
    std::string line = std::to_string(uid) + ":";
    for (const std::string& display : displays) line += " " + display;
    lines.push_back(line);
  }
  return lines;
}

// An account's displays are those of the sessions its own list holds that
// are not closing, on a display, not in the foreground too; each record as
// logind writes what its owner set: a display text with a line break (a
// second UID line after it), a quote, a backslash at its end or a control
// character reads as none. Another account's session whose record says it
// is the first account's is not in that account's list, nor its own; a
// listed session whose record names another account counts for neither.
TEST_F(LoginRecords, AnAccountsDisplaysComeFromItsOwnListAsItsRecordsWereWritten) {
  const testing::RecordsRun run = testing::run_with_login_records(
      dir_.path(),
      [&] {
        const std::string records = Records();
        const bool written =
            testing::write_login_session(records, "2", 1001, ":1") &&
            testing::write_login_session(records, "3", 1001, "localhost:10.0", "online") &&
            testing::write_login_session(records, "4", 1001, ":4", "closing") &&
            testing::write_login_session(records, "5", 1001, "") &&
            testing::write_login_session(records, "6", 1001, ":6\nUID=1001") &&
            testing::write_login_session(records, "7", 1001, ":7\x1b") &&
            testing::write_login_session(records, "8", 1001, "\":8") &&
            testing::write_login_session(records, "9", 1001, ":9\\") &&
            testing::write_login_session(records, "c1", 1002, ":3\nUID=1001") &&
            testing::write_login_session(records, "10", 1003, ":10");
        std::ofstream(records + "/users/1004") << "NAME=user1004\nONLINE_SESSIONS=10\n";
        return written;
      },
      [] {
        return DisplaysOf({1001, 1002, 1003, 1004, 1005});
      });
  if (!run.ran) GTEST_SKIP() << "needs a mount namespace of its own: " << run.why;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"1001: :1 localhost:10.0", "1002:", "1003: :10",
                                                 "1004:", "1005:"}));
}

// Records are kept where any session is recorded, a closing one or a text
// console's too, and where whether one is cannot be told; not where none
// is, nor where the login manager has no folder of sessions.
TEST_F(LoginRecords, RecordsAreKeptWhereAnySessionIsRecorded) {
  const auto kept = [] { return std::vector<std::string>{login_records_kept() ? "kept" : "none"}; };
  const struct {
    const char* what;
    std::function<bool()> make;
    const char* said;
  } cases[] = {
      {"no session", [] { return true; }, "none"},
      {"a closing session",
       [this] { return testing::write_login_session(Records(), "4", 1001, ":4", "closing"); },
       "kept"},
      {"a text console's", [this] { return testing::write_login_session(Records(), "c2", 0, ""); },
       "kept"},
      {"no folder of sessions", [] { return ::rmdir("/run/systemd/sessions") == 0; }, "none"},
      {"sessions that cannot be listed",
       [] {
         return ::rmdir("/run/systemd/sessions") == 0 &&
                static_cast<bool>(std::ofstream("/run/systemd/sessions") << "1\n");
       },
       "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Records());
    const testing::RecordsRun run = testing::run_with_login_records(dir_.path(), c.make, kept);
    if (!run.ran) GTEST_SKIP() << "needs a mount namespace of its own: " << run.why;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines, std::vector<std::string>{c.said});
  }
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
