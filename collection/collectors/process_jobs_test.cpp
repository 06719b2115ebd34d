// The process list from a fake /proc, and from the machine itself.
#include "collection/collectors/process_jobs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/hardware_test_support.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

using platform::testing::fake_root;

// The fields the tests vary, each placed at its Linux position by stat_line. Times are clock
// ticks, which the expectations read at 100 per second: a user time of 500 shows as 5 s.
struct stat_fields {
  std::string name;
  int parent = 1;
  std::uint64_t minor_faults = 0, major_faults = 0, user = 0, system = 0;
  int nice = 0, threads = 1;
  std::uint64_t start = 0, policy = 0;
};

// A full stat line of 52 fields, as Linux 6 writes it.
std::string stat_line(int pid, const stat_fields& f) {
  // The name goes between the parentheses unchanged, so a name holding ") (" checks that the
  // fields after it are still found.
  std::string line = std::to_string(pid) + " (" + f.name + ") S " + std::to_string(f.parent) +
                     " 1 1 0 -1 4194560 " + std::to_string(f.minor_faults) + " 0 " +
                     std::to_string(f.major_faults) + " 0 " + std::to_string(f.user) + " " +
                     std::to_string(f.system) + " 0 0 20 " + std::to_string(f.nice) + " " +
                     std::to_string(f.threads) + " 0 " + std::to_string(f.start);
  // Fields 23 to 40 are zero; field 41, the scheduling policy, follows, then zeros up to field 52.
  for (int field = 23; field <= 40; ++field) line += " 0";
  line += " " + std::to_string(f.policy);
  for (int field = 42; field <= 52; ++field) line += " 0";
  return line + "\n";
}

std::string status_text(int euid, bool memory) {
  // The second Uid value is the effective uid, which names the owner. VmHWM and VmRSS in kB become
  // the peak and current working set in bytes, so 2048 kB becomes 2097152.
  std::string text = "Name:\tx\nUid:\t0\t" + std::to_string(euid) + "\t0\t0\n";
  if (memory) text += "VmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n";
  return text;
}

// One line per leaf: "name=display text", "[status]" when set, ":size" for
// the sizes that matter.
std::vector<std::string> describe(const cNode& folder) {
  std::vector<std::string> lines;
  for (const auto& child : folder.Children()) {
    const auto* leaf = dynamic_cast<const cLeaf*>(child.get());
    std::string line = unicode::wide_to_utf8(child->ShortDesc().value_or(L""));
    if (leaf != nullptr && leaf->HasValue()) {
      line += "=" + unicode::wide_to_utf8(leaf->FormatValue().value_or(L"?"));
      // Only Int32Value leaves whose size is not 4 show it, which picks out the 8-byte
      // PageFaultCount.
      if (leaf->ValueType() == Int32Value && leaf->ValueSize() != 4) {
        line += ":" + std::to_string(leaf->ValueSize());
      }
    }
    // A status of -1 is not shown, so only leaves given a status, such as error leaves, print one.
    if (child->Status() != -1) line += "[" + std::to_string(child->Status()) + "]";
    lines.push_back(line);
  }
  return lines;
}

class ProcessJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same formula as CollectProcesses. ms_ is the sub-second part of now, which the
    // whole-second boot time cannot cancel.
    now_ = static_cast<std::uint64_t>(platform::system_clock_ticks() + win::FILETIME_UNIX_EPOCH);
    const std::int64_t now_s = platform::system_clock_ticks() / 10'000'000;
    ms_ = static_cast<int>((platform::system_clock_ticks() % 10'000'000) / 10'000);
    // Started 1 day, 2 h, 3 min and 4 s ago (and the milliseconds of now).
    root_.write("proc/stat", "cpu 1 2 3 4\nbtime " + std::to_string(now_s - 93784 - 10) + "\n");
    // Supplies the box in owner names such as \\box\root.
    root_.write("proc/sys/kernel/hostname", "box\n");
    root_.write("etc/passwd",
                "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
    // A non-numeric entry under proc, which must not become a process folder.
    root_.write("proc/self/stat", "not a process");
  }

  // A negative euid writes no status file and a null exe writes no exe link. This models processes
  // whose files cannot be read.
  void add(int pid, const stat_fields& f, int euid, bool memory, const char* exe) {
    const std::string dir = "proc/" + std::to_string(pid);
    root_.write(dir + "/stat", stat_line(pid, f));
    if (euid >= 0) root_.write(dir + "/status", status_text(euid, memory));
    if (exe) std::filesystem::create_symlink(exe, root_.path() + "/" + dir + "/exe");
  }

  platform::manual_clock clock_;
  fake_root root_;
  std::uint64_t now_ = 0;
  int ms_ = 0;
};

TEST_F(ProcessJob, EntriesFromFakeProc) {
  stat_fields tool{.name = "a) (b",
                   .minor_faults = 7,
                   .major_faults = 3,
                   .user = 500,
                   .threads = 4,
                   .start = 1000};
  // The folder takes the file name of the exe link, space included.
  add(10, tool, 1000, true, "/usr/bin/my tool");
  // With no exe link, the folder is named from the stat name instead.
  add(2, {.name = "kthreadd", .parent = 0, .start = 1000}, 0, false, nullptr);
  // Gone after its stat was read: what was read stays.
  add(30, {.name = "late", .nice = 5, .start = 1000}, -1, false, "/bin/late");
  // Gone before its stat: left out.
  root_.write("proc/40/cmdline", "");
  add(50, {.name = "stranger", .nice = -20, .start = 1000, .policy = 5}, 4242, true, "/bin/x");
  // Policy 1 is SCHED_FIFO, here with a negative nice value.
  add(60, {.name = "rt", .nice = -3, .start = 1000, .policy = 1}, 0, false, "/bin/rt");

  cFolder list;
  SupportEngineState engine;
  ASSERT_EQ(CollectProcesses(&list, engine, platform::process_source(root_.path())), 1);
  EXPECT_EQ(list.Status(), 0);
  // The self entry and pid 40 are skipped. The folders come in ascending PID order, although pid
  // 10 was written before pid 2.
  ASSERT_EQ(list.Children().size(), 5u);
  // Milliseconds are padded to two digits, matching the {:02} in RunningTimeText.
  const std::string running =
      "Running time=0:00:01:02:03:04:" + (ms_ < 10 ? std::string("0") : "") + std::to_string(ms_) +
      " (YYYY:MM:DD:HH:MM:SS:MS)";
  const std::string zero_cpu = "01/01/1601  00:00:00:00";

  EXPECT_EQ(*list.Children()[0]->ShortDesc(), L"kthreadd");
  EXPECT_EQ(
      describe(*list.Children()[0]),
      (std::vector<std::string>{
          "Process owner=\\\\box\\root", "Priority class=NORMAL_PRIORITY_CLASS", "Process ID=2",
          "CPU usage (kernel time)=" + zero_cpu, "CPU usage (user time)=" + zero_cpu, running,
          "Thread count=1", "Parent process ID=0", "Priority base=8"}));

  EXPECT_EQ(*list.Children()[1]->ShortDesc(), L"my tool");
  // PageFaultCount is 7 minor plus 3 major faults; only this entry has memory leaves, since its
  // status file has VmHWM and VmRSS.
  EXPECT_EQ(
      describe(*list.Children()[1]),
      (std::vector<std::string>{
          "Process owner=\\\\box\\alice", "Priority class=NORMAL_PRIORITY_CLASS",
          "PageFaultCount=10:8", "PeakWorkingSetSize (B)=2097152", "WorkingSetSize (B)=1048576",
          "QuotaPeakPagedPoolUsage (B)=0", "QuotaPagedPoolUsage (B)=0",
          "QuotaPeakNonPagedPoolUsage (B)=0", "QuotaNonPagedPoolUsage (B)=0", "PagefileUsage (B)=0",
          "PeakPagefileUsage (B)=0", "Process ID=10", "CPU usage (kernel time)=" + zero_cpu,
          "CPU usage (user time)=01/01/1601  00:00:05:00", running, "Thread count=4",
          "Parent process ID=1", "Priority base=8"}));

  EXPECT_EQ(*list.Children()[2]->ShortDesc(), L"late");
  // Without a status file the owner is empty, but the stat fields stay; nice 5 maps to
  // BELOW_NORMAL.
  EXPECT_EQ(describe(*list.Children()[2])[0], "Process owner=");
  EXPECT_EQ(describe(*list.Children()[2])[1], "Priority class=BELOW_NORMAL_PRIORITY_CLASS");
  EXPECT_EQ(describe(*list.Children()[2])[2], "Process ID=30");

  // An unknown uid has no owner; SCHED_IDLE wins over the nice value.
  EXPECT_EQ(*list.Children()[3]->ShortDesc(), L"x");
  EXPECT_EQ(describe(*list.Children()[3])[0], "Process owner=");
  EXPECT_EQ(describe(*list.Children()[3])[1], "Priority class=IDLE_PRIORITY_CLASS");
  EXPECT_EQ(describe(*list.Children()[3]).back(), "Priority base=4");

  // SCHED_FIFO maps to REALTIME with a base of 24.
  EXPECT_EQ(describe(*list.Children()[4])[1], "Priority class=REALTIME_PRIORITY_CLASS");
  EXPECT_EQ(describe(*list.Children()[4]).back(), "Priority base=24");
}

TEST_F(ProcessJob, UnreadPriorityAndTimesGetTheirErrorLeaves) {
  // No boot time: the creation time cannot be placed. A stat cut after its
  // start time (an old kernel's) has no scheduling policy.
  root_.write("proc/stat", "cpu 1 2 3 4\n");
  // Only 22 fields, ending at the start time.
  root_.write("proc/7/stat", "7 (t) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1000\n");
  root_.write("proc/7/status", status_text(0, false));
  cFolder list;
  SupportEngineState engine;
  ASSERT_EQ(CollectProcesses(&list, engine, platform::process_source(root_.path())), 1);
  ASSERT_EQ(list.Children().size(), 1u);
  // Both failed reads carry 13 as value and as status. The priority base is 0 here although nice
  // is 0.
  EXPECT_EQ(
      describe(*list.Children()[0]),
      (std::vector<std::string>{
          "Process owner=\\\\box\\root", "Priority class reading Error=13[13]", "Process ID=7",
          "CPU usage (kernel time)=01/01/1601  00:00:00:00",
          "CPU usage (user time)=01/01/1601  00:00:00:00", "GetProcessTimes reading Error=13[13]",
          "Thread count=1", "Parent process ID=1", "Priority base=0"}));
}

TEST_F(ProcessJob, CancelAndMissingProc) {
  add(1, {.name = "init"}, 0, false, "/sbin/init");
  cFolder list;
  SupportEngineState engine;
  // Cancel is set before the call, so no folder is added, yet the result is 1 and the status 0.
  engine.cancel = 1;
  EXPECT_EQ(CollectProcesses(&list, engine, platform::process_source(root_.path())), 1);
  EXPECT_EQ(list.Status(), 0);
  EXPECT_TRUE(list.Children().empty());

  engine.cancel = 0;
  cFolder none;
  // A missing proc directory makes the listing fail: the result is 0 and the status is
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CollectProcesses(&none, engine, platform::process_source(root_.path() + "/nowhere")),
            0);
  EXPECT_EQ(none.Status(), static_cast<int>(win::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CollectProcesses(nullptr, engine, platform::process_source(root_.path())), 0);
}

TEST(ProcessTexts, FlagsAndTimes) {
  EXPECT_EQ(PriorityClassText(0x8000 | 0x20 | 0x1),
            L"ABOVE_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS");
  EXPECT_EQ(PriorityClassText(0x1), L"");
  // FILETIME units per millisecond.
  constexpr std::uint64_t ms = 10'000;
  EXPECT_EQ(CpuTimeText(5'000 * ms), L"01/01/1601  00:00:05:00");
  // 61,007 ms is 1 min 1 s 7 ms.
  EXPECT_EQ(CpuTimeText(61'007 * ms), L"01/01/1601  00:01:01:07");
  const std::uint64_t age = ((((24 + 2) * 60 + 3) * 60 + 4) * 1000 + 5) * ms;
  EXPECT_EQ(RunningTimeText(1'000'000, 1'000'000 + age),
            L"0:00:01:02:03:04:05 (YYYY:MM:DD:HH:MM:SS:MS)");
  // A creation after now gives zero, not a wrapped huge age.
  EXPECT_EQ(RunningTimeText(5, 3), L"0:00:00:00:00:00:00 (YYYY:MM:DD:HH:MM:SS:MS)");
}

// Reads the real /proc, so the results depend on the machine running the test.
TEST(ProcessQueries, TheTestsOwnProcess) {
  const platform::process_source source;
  const auto entries = systools::EnumerateProcesses({}, source);
  const auto self = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.process_id == static_cast<std::uint32_t>(::getpid());
  });
  ASSERT_NE(self, entries.end());
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(self->image_path, unicode::path_to_wide(exe));
  EXPECT_EQ(self->exe_name, unicode::path_to_wide(std::filesystem::path(exe).filename().string()));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(self->user_name, L"\\\\" + unicode::path_to_wide(host) + L"\\" +
                                 unicode::path_to_wide(::getpwuid(::geteuid())->pw_name));
  EXPECT_EQ(systools::GetProcessUserName(self->process_id, source), self->user_name);
  EXPECT_TRUE(self->times_read);
  EXPECT_GT(self->memory.WorkingSetSize, 0u);
  // Found by name in other letter case.
  std::wstring upper = self->exe_name;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  const auto by_name = systools::EnumerateProcesses(upper, source);
  EXPECT_TRUE(std::any_of(by_name.begin(), by_name.end(),
                          [&](const auto& e) { return e.process_id == self->process_id; }));
}

}  // namespace
}  // namespace vrl::support_fwk
