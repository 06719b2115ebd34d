// The engine as the user it serves runs it: not root. Each test forks a
// child that drops to the unprivileged user "nobody" and collects into a
// package of its own; the parent (root) reads the package back.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "collection/actions/enumerate.h"
#include "collection/engine/archive_registry.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/package_entries.h"
#include "collection/testing/test_run.h"
#include "core/testing/temp_folder.h"

namespace vrl::support_fwk {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kCannotDrop = 120;

// Runs `body` in a child that dropped every privilege; its result, or
// kCannotDrop.
int runAsNobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(kCannotDrop);
    int result = 1;
    try {
      result = body();
    } catch (...) {
      result = 2;
    }
    ::_exit(result);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A folder tree an ordinary user may read, but for one subfolder.
class OrdinaryUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(folder_.native().c_str(), 0755);
    folder_.write("logs/a.log", "a");
    folder_.write("logs/sub/s.log", "s");
    folder_.write("logs/private/p.log", "p");
    for (const char* name : {"logs", "logs/sub", "logs/private"})
      ::chmod(folder_.native(name).c_str(), 0755);
    // As /var/log/private on Debian.
    ::chmod(folder_.native("logs/private").c_str(), 0700);
    folder_.mkdir("work");
    ASSERT_EQ(::chown(folder_.native("work").c_str(), kNobody, kNobody), 0);
  }

  // Runs `collect` as nobody into work/package.zip; the child's result.
  int collectAsNobody(const std::function<void()>& collect, const std::string& mustLog) {
    return runAsNobody([&] {
      testing::EngineLog log;
      testing::TestRun run(folder_.path("work"));
      if (OpenArchive(run.run(), folder_.path("work/package.zip"), false) != ZipOk) return 3;
      collect();
      CloseAllArchives();
      return log.has("cannot be read (5), passed over", mustLog) ? 0 : 4;
    });
  }

  std::vector<std::string> entryNames() {
    std::vector<std::string> names;
    for (const auto& entry :
         testing::read_package_entries(folder_.native("work/package.zip"), folder_.native("list")))
      names.push_back(entry.first.substr(folder_.native().size() - 1));
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempFolder folder_;
};

TEST_F(OrdinaryUserTest, FileAndFolderListsPassOverAnUnreadableSubfolder) {
  const std::wstring path = folder_.path("logs");
  const int result = collectAsNobody(
      [&] {
        EnumerateAction(XmlNode::parseString(
            L"<item action=\"enumerate\" source=\"files\" path=\"" + path + L"\"/>"));
        EnumerateAction(XmlNode::parseString(L"<item action=\"enumerate\" source=\"dirs\" path=\"" +
                                             path + L"\" includeSubfolders=\"true\"/>"));
      },
      folder_.native("logs/private"));
  if (result == kCannotDrop) GTEST_SKIP() << "cannot drop to uid " << kNobody;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(entryNames(), (std::vector<std::string>{"/logs/dirlist.txt", "/logs/filelist.txt"}));
}

// The machine's own /var/log, where Debian keeps /var/log/private at 0700.
TEST_F(OrdinaryUserTest, TheMachinesLogFolderIsListedWithoutWhatItCannotRead) {
  struct stat st {};
  if (::stat("/var/log/private", &st) != 0 || (st.st_mode & 0007) != 0)
    GTEST_SKIP() << "no /var/log/private closed to others on this machine";
  const int result = collectAsNobody(
      [] {
        EnumerateAction(XmlNode::parseString(
            L"<item action=\"enumerate\" source=\"files\" path=\"/var/log\"/>"));
      },
      "/var/log/private");
  if (result == kCannotDrop) GTEST_SKIP() << "cannot drop to uid " << kNobody;
  EXPECT_EQ(result, 0);
  const testing::PackageEntries entries =
      testing::read_package_entries(folder_.native("work/package.zip"), folder_.native("list"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "var/log/filelist.txt");
}

}  // namespace
}  // namespace vrl::support_fwk
