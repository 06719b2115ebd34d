// What a test process (testing/test_process.cpp) leaves in the suite's
// temporary folders: nothing when it is killed, as CTest kills a test past
// its time limit; what it left when it ends, so that the suite names it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/temp_paths.h"
#include "testing/deletion_watch.h"
#include "testing/test_process_probe.h"

namespace vrl::testing {
namespace {

// The files the X server of display `display` (":N") keeps while it runs:
// its socket, and its lock where it made one. Empty for another display.
std::vector<std::string> ServerFiles(const std::string& display) {
  if (display.size() < 2 || display[0] != ':' ||
      display.find_first_not_of("0123456789", 1) != std::string::npos)
    return {};
  const std::string number = display.substr(1);
  std::vector<std::string> files{"/tmp/.X11-unix/X" + number};
  if (std::filesystem::exists("/tmp/.X" + number + "-lock"))
    files.push_back("/tmp/.X" + number + "-lock");
  return files;
}

bool HaveXvfb() { return output_of("command -v Xvfb") != ""; }

// Killed as CTest kills a test past its time limit, with every process
// below it, or as Ctrl+C or a supervisor kills it, with its process group:
// a test run as it is, and a display test run on an X server of its own
// (where Xvfb is installed; without it the script runs the test as it is),
// whose server goes too.
TEST(TestProcess, AKilledTestLeavesNothingInTheTemporaryFolders) {
  struct Case {
    const char* what;
    std::vector<std::string> launcher;
    bool group;  // else the tree
  } const cases[] = {
      {"a test killed with its tree", {}, false},
      {"a test killed with its group", {}, true},
      {"a display test killed with its tree", {VRL_TESTING_DIR "/with_private_display.sh"}, false},
      {"a display test killed with its group", {VRL_TESTING_DIR "/with_private_display.sh"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchFolder temp("vrl-probe-"), memory("vrl-probe-");
    ASSERT_FALSE(temp.path().empty());
    ASSERT_FALSE(memory.path().empty());
    TestProcessProbe probe(temp.path(), memory.path(), {"hold"}, c.launcher, c.group);
    ASSERT_TRUE(probe.ready());
    // Its files are in folders of its own, one in each.
    EXPECT_THAT(entries_below(temp.path()), ::testing::SizeIs(2));
    EXPECT_THAT(entries_below(memory.path()), ::testing::SizeIs(2));
    const std::vector<std::string> server = !c.launcher.empty() && HaveXvfb()
                                                ? ServerFiles(probe.display())
                                                : std::vector<std::string>{};
    if (!c.launcher.empty() && HaveXvfb()) {
      ASSERT_THAT(server, ::testing::Not(::testing::IsEmpty()))
          << "display \"" << probe.display() << "\"";
      EXPECT_TRUE(std::filesystem::exists(server[0])) << server[0];
    }
    // Watched before the kill: the next server to start may take the number
    // and make files of those names again.
    std::vector<std::unique_ptr<DeletionWatch>> serverGoes;
    for (const std::string& file : server)
      serverGoes.push_back(std::make_unique<DeletionWatch>(file));
    if (c.group) {
      probe.kill_group();
    } else {
      probe.kill();
    }
    EXPECT_TRUE(comes_true([&] {
      return entries_below(temp.path()).empty() && entries_below(memory.path()).empty();
    })) << ::testing::PrintToString(entries_below(temp.path()))
        << " left";
    for (std::size_t i = 0; i < server.size(); ++i) {
      EXPECT_TRUE(serverGoes[i]->deleted(std::chrono::seconds(30))) << server[i] << " left";
    }
  }
}

// A display test killed in its first moments, while its script starts the
// X server (CTest's time limit or a signal to its group can come then):
// stopped at each point of that start, then killed with its tree or its
// group, it leaves nothing in the temporary folders, and no file of a
// server.
TEST(TestProcess, ADisplayTestKilledAsItsServerStartsLeavesNothing) {
  if (!HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed: the script runs a test as it is";
  for (const std::string point : {"folder", "server"}) {
    for (const bool group : {false, true}) {
      SCOPED_TRACE("stopped at \"" + point + "\", killed with its " + (group ? "group" : "tree"));
      const ScratchFolder temp("vrl-probe-"), memory("vrl-probe-");
      ASSERT_FALSE(temp.path().empty());
      ASSERT_FALSE(memory.path().empty());
      TestProcessProbe probe(temp.path(), memory.path(), {"hold"},
                             {VRL_TESTING_DIR "/with_private_display.sh"}, group,
                             {"VRL_DISPLAY_PAUSE=" + point});
      ASSERT_EQ(probe.said().rfind("paused " + point, 0), 0u) << probe.said();
      // The server's folder is there: its FIFOs, its log.
      EXPECT_THAT(entries_below(temp.path()), ::testing::Not(::testing::IsEmpty()));
      std::vector<std::string> server;
      if (point == "server") {
        const std::string said = probe.said();
        server = ServerFiles(said.substr(said.rfind(' ') + 1, said.size() - said.rfind(' ') - 2));
        ASSERT_THAT(server, ::testing::Not(::testing::IsEmpty())) << said;
      }
      if (group) {
        probe.kill_group();
      } else {
        probe.kill();
      }
      EXPECT_TRUE(comes_true([&] {
        return entries_below(temp.path()).empty() && entries_below(memory.path()).empty();
      })) << ::testing::PrintToString(entries_below(temp.path()))
          << " left";
      for (const std::string& file : server) {
        EXPECT_TRUE(comes_true([&] { return !std::filesystem::exists(file); })) << file << " left";
      }
    }
  }
}

// A test that ends: its folders stay only with what it left in them, and a
// display test's X server is gone by the time its script has ended.
TEST(TestProcess, ATestThatEndsLeavesWhatItLeftForTheSuiteToName) {
  struct Case {
    const char* mode;
    std::size_t left;  // entries in each folder
    std::vector<std::string> launcher;
  } const cases[] = {{"clean", 0, {}},
                     {"leave", 2, {}},
                     {"clean", 0, {VRL_TESTING_DIR "/with_private_display.sh"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher.empty() ? "a test" : "a display test");
    const ScratchFolder temp("vrl-probe-"), memory("vrl-probe-");
    TestProcessProbe probe(temp.path(), memory.path(), {c.mode}, c.launcher);
    ASSERT_TRUE(probe.ready()) << c.mode;
    const std::vector<std::string> server = !c.launcher.empty() && HaveXvfb()
                                                ? ServerFiles(probe.display())
                                                : std::vector<std::string>{};
    if (!c.launcher.empty() && HaveXvfb()) {
      ASSERT_THAT(server, ::testing::Not(::testing::IsEmpty())) << probe.display();
    }
    // Watched before it ends: the next server to start may take the number
    // and make files of those names again.
    std::vector<std::unique_ptr<DeletionWatch>> serverGoes;
    for (const std::string& file : server)
      serverGoes.push_back(std::make_unique<DeletionWatch>(file));
    EXPECT_EQ(probe.wait(), 0) << c.mode;
    // Its own folders go as it ends, when they are empty.
    EXPECT_EQ(entries_below(temp.path()).size(), c.left) << c.mode;
    EXPECT_EQ(entries_below(memory.path()).size(), c.left) << c.mode;
    // Its server's files are gone by then.
    for (std::size_t i = 0; i < server.size(); ++i)
      EXPECT_TRUE(serverGoes[i]->deleted(std::chrono::milliseconds(0))) << server[i];
  }
}

// The suite names and removes the namespaces of the labs that tests left
// (testing/left_labs.sh): a lab sits in the folder of the test process that
// made it, or anywhere deeper in the suite's folder.
TEST(TestProcess, TheLabsLeftBehindAreNamedAtAnyDepth) {
  const ScratchFolder suite("vrl-probe-");
  ASSERT_FALSE(suite.path().empty());
  for (const char* record :
       {"vrl-lab-a/vrl-top", "vrl-p10-b/vrl-lab-c/vrl-in-a-test",
        "vrl-p10-b/vrl-lab-d/vrl-in-a-test", "vrl-p10-b/vrl-p11-e/vrl-lab-f/vrl-deep",
        "vrl-p10-b/not-a-lab/vrl-other", "vrl-p10-b/vrl-lab-c/inside/vrl-other"}) {
    const std::filesystem::path path = suite.path() + "/" + record;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).put('\n');
  }
  int status = -1;
  const std::string named =
      output_of(std::string(VRL_TESTING_DIR "/left_labs.sh '") + suite.path() + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(named, "vrl-deep\nvrl-in-a-test\nvrl-top\n");
}

}  // namespace
}  // namespace vrl::testing
