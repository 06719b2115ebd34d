// The /proc parsers and the process source over a fake tree.
#include "platform/proc_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/testing/hardware_test_support.h"

namespace vrl::platform {
namespace {

TEST(ProcStat, Lines) {
  // Fields 3 to 52 of Linux 6: the policy (41) is 2.
  std::string tail = " S 1 1 1 0 -1 4194560 7 0 3 0 500 60 0 0 20 -5 4 0 1000";
  for (int field = 23; field <= 40; ++field) tail += " 0";
  // Fields 23 to 40 are zeros, this value 2 is field 41, and fields 42 to 52 follow, so the line
  // holds 50 numbered fields.
  tail += " 2";
  for (int field = 42; field <= 52; ++field) tail += " 0";
  tail += "\n";
  const struct {
    std::string text;
    bool parses;
    const char* name;
  } cases[] = {
      {"10 (systemd)" + tail, true, "systemd"},
      // The name may hold blanks and parentheses: it ends at the last ")".
      {"10 (a) (b)" + tail, true, "a) (b"},
      {"10 (x) S 1)" + tail, true, "x) S 1"},
      {"10 ()" + tail, true, ""},
      {"10 systemd" + tail, false, nullptr},
      {"10 (x) S 1 1 1 0 -1 4194560 7 0 3 0 500", false, nullptr},
      {"10 (x) S z 1 1 0 -1 4194560 7 0 3 0 500 60 0 0 20 -5 4 0 1000", false, nullptr},
      {"10 (x) SS 1 1 1 0 -1 4194560 7 0 3 0 500 60 0 0 20 -5 4 0 1000", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    proc_stat stat;
    ASSERT_EQ(parse_proc_stat(c.text, stat), c.parses) << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(stat.name, c.name);
  }
  proc_stat stat;
  // The field checks use the name that holds parentheses, so they also show that the numbered
  // fields start after the last ")".
  ASSERT_TRUE(parse_proc_stat("10 (a) (b)" + tail, stat));
  EXPECT_EQ(stat.state, 'S');
  EXPECT_EQ(stat.parent_id, 1);
  EXPECT_EQ(stat.minor_faults, 7u);
  EXPECT_EQ(stat.major_faults, 3u);
  EXPECT_EQ(stat.user_ticks, 500u);
  EXPECT_EQ(stat.system_ticks, 60u);
  EXPECT_EQ(stat.nice, -5);
  EXPECT_EQ(stat.threads, 4);
  EXPECT_EQ(stat.start_ticks, 1000u);
  EXPECT_EQ(stat.policy, 2u);
  // Kernels before 2.6 stop before the policy.
  ASSERT_TRUE(parse_proc_stat("10 (x) S 1 1 1 0 -1 0 7 0 3 0 500 60 0 0 20 -5 4 0 1000\n", stat));
  // The same stat held policy 2 before this call. It is none now because a successful parse
  // replaces the whole struct.
  EXPECT_FALSE(stat.policy);
}

TEST(ProcStatus, Fields) {
  proc_status status;
  parse_proc_status("Name:\tbash\nUid:\t1000\t0\t1000\t1000\nVmHWM:\t    2048 kB\nVmRSS:\t 4 kB\n",
                    status);
  EXPECT_EQ(status.effective_uid, 0u);
  EXPECT_EQ(status.peak_resident_bytes, 2048u * 1024);
  EXPECT_EQ(status.resident_bytes, 4096u);

  proc_status odd;
  // The first number overflows 64 bits. "Uid:\t0" has no effective uid, the line without a colon
  // is skipped, and an empty VmHWM does not parse, so all three stay none.
  parse_proc_status("VmRSS:\t99999999999999999999 kB\nUid:\t0\nno colon\nVmHWM:", odd);
  EXPECT_FALSE(odd.resident_bytes);
  EXPECT_FALSE(odd.effective_uid);
  EXPECT_FALSE(odd.peak_resident_bytes);
}

TEST(ProcessSource, FakeTree) {
  testing::fake_root root;
  root.write("proc/stat", "cpu 1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n");
  root.write("proc/sys/kernel/hostname", "box\n");
  // The first line has no colons and the second has an empty name, so only "bin" (uid 2) can be
  // found. Because the root is fake, no name-service lookup runs for 4242.
  root.write("etc/passwd", "broken line\n:x:7:7::/:/bin/sh\nbin:x:2:2::/:/bin/sh\n");
  root.write("proc/12/stat", "12 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n");
  root.write("proc/3/stat", "3 (y) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n");
  root.write("proc/4/status", "Uid:\t0\t0\t0\t0\n");
  // "self" is not numeric, so list() leaves it out. Folder 4 holds a status but no stat, so it is
  // listed but cannot be read.
  root.write("proc/self/stat", "");
  const process_source source(root.path());
  EXPECT_EQ(source.list(), (std::vector<std::uint32_t>{3, 4, 12}));
  process_record record;
  EXPECT_TRUE(source.read(12, record));
  EXPECT_EQ(record.stat.name, "x");
  // The fake tree has no exe link, so readlink fails and the path is empty.
  EXPECT_EQ(record.exe_path, "");
  EXPECT_FALSE(source.read(4, record));  // gone before its stat was read
  EXPECT_EQ(source.boot_time(), 1700000000);
  EXPECT_EQ(source.host_name(), "box");
  EXPECT_EQ(source.account_name(2), "bin");
  EXPECT_FALSE(source.account_name(7));  // a line without a name
  EXPECT_FALSE(source.account_name(4242));
}

TEST(ProcessPriority, OneTable) {
  const struct {
    std::uint64_t policy;
    int nice;
    std::uint32_t priority_class;
    std::int32_t base;
  } cases[] = {
      {0, -20, 0x80, 13}, {0, -11, 0x80, 13}, {0, -10, 0x8000, 10}, {0, -1, 0x8000, 10},
      {0, 0, 0x20, 8},    {3, 1, 0x4000, 6},  {0, 10, 0x4000, 6},   {0, 11, 0x40, 4},
      {0, 19, 0x40, 4},   {5, -20, 0x40, 4},  {1, 0, 0x100, 24},    {2, 19, 0x100, 24},
      {6, 0, 0x100, 24},
  };
  for (const auto& c : cases) {
    const priority_mapping m = map_priority(c.policy, c.nice);
    EXPECT_EQ(m.priority_class, c.priority_class) << c.policy << " " << c.nice;
    EXPECT_EQ(m.base_priority, c.base) << c.policy << " " << c.nice;
  }
}

}  // namespace
}  // namespace vrl::platform
