// The launcher with real children: /bin/sh scripts stand for the tools.
#include "core/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <list>
#include <new>
#include <random>
#include <sstream>
#include <string>

#include "core/exceptions.h"
#include "core/testing/process_watch.h"
#include "platform/testing/allocation_failures.h"

namespace vrl::systools {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

process shell(const std::string& script, std::uint32_t wait_ms) {
  return process({L"/bin/sh", L"-c", std::wstring(script.begin(), script.end())}, wait_ms);
}

// Short limits so that the kill paths run in milliseconds; restored after.
class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = get_launcher_settings();
    launcher_settings quick = saved_;
    quick.kill_grace = milliseconds(100);
    set_launcher_settings(quick);
    dir_ = fs::temp_directory_path() / ("child_process_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    set_launcher_settings(saved_);
    fs::remove_all(dir_);
  }

  void set_ceiling(milliseconds ceiling) {
    launcher_settings s = get_launcher_settings();
    s.ceiling = ceiling;
    set_launcher_settings(s);
  }

  launcher_settings saved_;
  fs::path dir_;
};

// The process is gone and reaped: not even a zombie answers kill(pid, 0).
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits (bounded) until a process that is not our child has ended.
TEST_F(ChildProcess, ExitCodesAndOutput) {
  std::vector<std::uint8_t> out;
  EXPECT_EQ(shell("printf hello; exit 3", infinite_wait).capture_stdout(out).run(), 3u);
  EXPECT_EQ(text(out), "hello");
  // Split by the program's tokenizer; quotes group.
  EXPECT_EQ(run_process(L"/bin/sh -c \"exit 7\"", infinite_wait), 7u);
  // A signal's end reads as the shells show it.
  EXPECT_EQ(shell("kill -9 $$", infinite_wait).run(), 137u);
  out.clear();
  EXPECT_EQ(process(std::vector<std::wstring>{L"/bin/pwd"}, infinite_wait)
                .capture_stdout(out)
                .current_directory(dir_.wstring())
                .run(),
            0u);
  EXPECT_EQ(text(out), dir_.string() + "\n");
}

// A folder named by its descriptor here, whatever its path has become.
TEST_F(ChildProcess, AWorkingDirectoryOpenHereIsReachedThroughItsDescriptor) {
  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const fs::path moved = dir_.string() + ".moved";
  fs::rename(dir_, moved);
  std::vector<std::uint8_t> out;
  std::uint32_t code = ~0u;
  EXPECT_NO_THROW(code = process(std::vector<std::wstring>{L"/bin/pwd"}, infinite_wait)
                             .capture_stdout(out)
                             .current_directory(L"/proc/self/fd/" + std::to_wstring(folder))
                             .run());
  ::close(folder);
  fs::rename(moved, dir_);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(text(out), moved.string() + "\n");
}

TEST_F(ChildProcess, BothStreamsAndInputAtOnce) {
  // The child fills stderr far past a pipe's buffer before it touches its
  // input or stdout: reading the streams one after the other would stall.
  std::vector<std::uint8_t> input(1 << 20);
  std::mt19937 random(21);
  for (auto& b : input) b = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> out, err;
  EXPECT_EQ(shell("head -c 1048576 /dev/zero >&2; cat", infinite_wait)
                .input(input)
                .capture_stdout(out)
                .capture_stderr(err)
                .run(),
            0u);
  EXPECT_EQ(out, input);
  EXPECT_EQ(err, std::vector<std::uint8_t>(1 << 20, 0));
}

TEST_F(ChildProcess, CaptureStopsAtItsLimitWithoutStallingTheChild) {
  launcher_settings s = get_launcher_settings();
  s.capture_limit = 1000;
  set_launcher_settings(s);
  std::vector<std::uint8_t> out{'x'};
  EXPECT_EQ(shell("head -c 1048576 /dev/zero; exit 5", infinite_wait).capture_stdout(out).run(),
            5u);
  EXPECT_EQ(out, std::vector<std::uint8_t>(1000, 0));
}

TEST_F(ChildProcess, AnOutputLimitClosesThePipeAndTheChildIsStillWaitedFor) {
  const struct {
    const char* script;
    std::uint32_t code;
    std::size_t kept;
  } cases[] = {
      {"head -c 10000 /dev/zero; exit 3", 3, 4095},  // the shell goes on after head's EPIPE
      {"exec yes", 128 + SIGPIPE, 4095},             // a writer without end
      {"printf abc; exit 4", 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::uint8_t> out;
    process p = shell(c.script, 10000);
    EXPECT_EQ(p.capture_stdout(out).stdout_limit(4095).run(), c.code);
    EXPECT_EQ(out.size(), c.kept);
    EXPECT_TRUE(reaped(p.info().process_id));
  }
}

TEST_F(ChildProcess, ChildThatIgnoresTermIsKilledAtItsLimitAndReaped) {
  process p = shell("trap '' TERM; while :; do sleep 1; done", 200);
  EXPECT_EQ(p.run(), still_active);
  EXPECT_TRUE(reaped(p.info().process_id));
}

TEST_F(ChildProcess, NoLimitMeansTheCeiling) {
  set_ceiling(milliseconds(200));
  process p = shell("sleep 30", infinite_wait);
  EXPECT_EQ(p.run(), still_active);
  EXPECT_TRUE(reaped(p.info().process_id));
}

TEST_F(ChildProcess, CancelEndsChildAndGrandchildIgnoringTerm) {
  const fs::path pid_file = dir_ / "grandchild";
  const std::string script =
      "trap '' TERM; (trap '' TERM; while :; do sleep 1; done) & echo $! > " + pid_file.string() +
      ".tmp; mv " + pid_file.string() + ".tmp " + pid_file.string() + "; while :; do sleep 1; done";
  std::vector<std::uint8_t> out;
  process p = shell(script, infinite_wait);
  p.capture_stdout(out).cancel_when([&] { return fs::exists(pid_file); });
  EXPECT_EQ(p.run(), still_active);
  EXPECT_TRUE(reaped(p.info().process_id));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::EndsWithin(grandchild, milliseconds(10000)));
}

TEST_F(ChildProcess, DescendantHoldingTheOutputEndsAtTheLimitWithTheChildsCode) {
  std::vector<std::uint8_t> out;
  process p = shell("(trap '' TERM; sleep 30) & exit 4", 300);
  EXPECT_EQ(p.capture_stdout(out).run(), 4u);
  EXPECT_TRUE(reaped(p.info().process_id));
}

TEST_F(ChildProcess, NoWaitReturnsAtOnceAndTheChildIsReapedLater) {
  std::vector<std::uint8_t> out{'k', 'e', 'p', 't'};
  process quick(std::vector<std::wstring>{L"/bin/true"}, no_wait);
  EXPECT_EQ(quick.capture_stdout(out).run(), still_active);
  EXPECT_EQ(text(out), "kept");
  // Held to the ceiling like any run.
  set_ceiling(milliseconds(100));
  process slow = shell("trap '' TERM; sleep 30", no_wait);
  EXPECT_EQ(slow.run(), still_active);
  ASSERT_TRUE(wait_for_background_children(milliseconds(20000)));
  EXPECT_TRUE(reaped(quick.info().process_id));
  EXPECT_TRUE(reaped(slow.info().process_id));
}

// A callback of a child that is not waited for runs on the reaper's thread:
// one that throws (here out of memory) loses its own telling only, and the
// reaper goes on reaping and telling the others.
TEST_F(ChildProcess, AnEndCallbackThatThrowsLeavesTheReaperServingTheOthers) {
  process failing(std::vector<std::wstring>{L"/bin/true"}, no_wait);
  EXPECT_EQ(failing.on_end([](std::uint32_t) { throw std::bad_alloc(); }).run(), still_active);
  ASSERT_TRUE(wait_for_background_children(milliseconds(20000)));
  std::atomic<std::uint32_t> told{0xFFFFFFFF};
  process next = shell("exit 3", no_wait);
  EXPECT_EQ(next.on_end([&](std::uint32_t code) { told = code; }).run(), still_active);
  ASSERT_TRUE(wait_for_background_children(milliseconds(20000)));
  EXPECT_EQ(told.load(), 3u);
  EXPECT_TRUE(reaped(failing.info().process_id));
  EXPECT_TRUE(reaped(next.info().process_id));
}

// Memory that runs short on the reaper's thread, for the room to poll its
// children (more of them than it polled before), delays its round and never
// ends it: those children are still reaped and told.
TEST_F(ChildProcess, TheReaperShortOfMemoryStillReapsAndTellsItsChildren) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  process arming(std::vector<std::wstring>{L"/bin/true"}, no_wait);
  EXPECT_EQ(arming.on_end([](std::uint32_t) { vrl::testing::RefusedAllocation::arm(1); }).run(),
            still_active);
  ASSERT_TRUE(wait_for_background_children(milliseconds(20000)));
  constexpr int kChildren = 12;
  std::atomic<int> told{0};
  std::list<process> children;
  for (int i = 0; i < kChildren; ++i) {
    process& child =
        children.emplace_back(std::vector<std::wstring>{L"/bin/sh", L"-c", L"exit 3"}, no_wait);
    EXPECT_EQ(child.on_end([&](std::uint32_t code) { told += code == 3 ? 1 : 100; }).run(),
              still_active);
  }
  ASSERT_TRUE(wait_for_background_children(milliseconds(20000)));
  EXPECT_EQ(told.load(), kChildren);
  for (process& child : children) EXPECT_TRUE(reaped(child.info().process_id));
}

TEST_F(ChildProcess, DetachedChildHasItsOwnSessionAndOutlivesTheCeiling) {
  set_ceiling(milliseconds(50));
  const fs::path done = dir_ / "done";
  // The child waits on a FIFO until well past the ceiling and its grace.
  const fs::path fifo = dir_ / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  process p =
      shell("read x < " + fifo.string() + "; cut -d' ' -f6 /proc/$$/stat > " + done.string(),
            infinite_wait);
  EXPECT_EQ(p.detached().run(), still_active);
  EXPECT_FALSE(wait_for_background_children(milliseconds(400)));
  const int go = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go, 0);
  ASSERT_EQ(::write(go, "go\n", 3), 3);
  ASSERT_TRUE(wait_for_background_children(milliseconds(20000)));
  pid_t session = 0;
  std::ifstream(done) >> session;
  ::close(go);
  EXPECT_EQ(session, p.info().process_id);
}

TEST_F(ChildProcess, StandardStreamsAreNullAndNoOtherDescriptorIsInherited) {
  // No pipeline: while its first command runs, the shell itself holds the
  // pipe's other end.
  const std::string script = "readlink /proc/$$/fd/0 /proc/$$/fd/2; ls /proc/$$/fd";
  const std::string expected = "/dev/null\n/dev/null\n0\n1\n2\n";
  std::vector<std::uint8_t> out;
  EXPECT_EQ(shell(script, infinite_wait).capture_stdout(out).run(), 0u);
  EXPECT_EQ(text(out), expected);

  // Started with 0 and 2 closed, the pipes must not land on them.
  const int saved_in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int saved_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_err, 0);
  ::close(0);
  ::close(2);
  out.clear();
  std::uint32_t code = 1;
  try {
    code = shell(script, infinite_wait).capture_stdout(out).run();
  } catch (...) {
  }
  ::dup2(saved_in, 0);
  ::dup2(saved_err, 2);
  ::close(saved_in);
  ::close(saved_err);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(text(out), expected);
}

TEST_F(ChildProcess, ProgramNamedByOneOfOurDescriptors) {
  const int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  const std::wstring program = L"/proc/self/fd/" + std::to_wstring(fd);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(
      process({program, L"-c", L"ls /proc/$$/fd; exit 9"}, infinite_wait).capture_stdout(out).run(),
      9u);
  ::close(fd);
  EXPECT_EQ(text(out), "0\n1\n2\n");
}

TEST_F(ChildProcess, ProgramsThatCannotStart) {
  const struct {
    std::vector<std::wstring> arguments;
    int code;
    const char* message;
  } cases[] = {
      {{L"/nonexistent/tool", L"-x"}, 2, "Unable to create process '/nonexistent/tool -x'!"},
      {{L"sh", L"-c", L"true"}, 161, "Unable to create process 'sh -c true'!"},
      {{}, 2, "Unable to create process ''!"},
      {{L"/bin/echo", std::wstring(L"a\0b", 3)}, 87, nullptr},
  };
  for (const auto& c : cases) {
    try {
      process(c.arguments, infinite_wait).run();
      ADD_FAILURE() << c.code;
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), c.code);
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace vrl::systools
