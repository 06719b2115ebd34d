// How a refused thread start is told apart: the ceilings of processes and
// threads read over a fake machine, and the cause each answer gives.
#include "platform/internal/thread_refusal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/hardware_test_support.h"

namespace vrl::platform::internal {
namespace {

// A machine of 200 tasks under threads-max 10000, pid_max 32768, and a
// cgroup of its own without a pids limit, with each case's changes.
TEST(ThreadRefusal, ACeilingIsNearWhatItCountsAndNowhereElse) {
  constexpr uid_t kUser = 1000;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t tasks;  // the user's RLIMIT_NPROC, where it holds
    bool near;
  } cases[] = {
      {"nothing limited", {}, UINT64_MAX, false},
      // 9 of the user's own threads, beside 150 of another user's.
      {"the user's tasks far below their limit", {}, 40, false},
      {"the user's tasks at their limit", {}, 9, true},
      {"the user's tasks within a sixteenth and 2 of it", {}, 11, true},
      {"the user's tasks just beyond that", {}, 12, false},
      {"the machine's tasks near threads-max",
       {{"proc/sys/kernel/threads-max", "205\n"}},
       UINT64_MAX,
       true},
      {"the machine's tasks near pid_max",
       {{"proc/sys/kernel/pid_max", "201\n"}},
       UINT64_MAX,
       true},
      {"the unified cgroup's pids.max",
       {{"sys/fs/cgroup/user/app/pids.max", "50\n"}},
       UINT64_MAX,
       true},
      {"a pids.max above it", {{"sys/fs/cgroup/user/pids.max", "48\n"}}, UINT64_MAX, true},
      {"a far pids.max", {{"sys/fs/cgroup/user/pids.max", "4000\n"}}, UINT64_MAX, false},
      {"a pids.max without its count",
       {{"sys/fs/cgroup/user/app/pids.max", "50\n"}, {"sys/fs/cgroup/user/app/pids.current", ""}},
       UINT64_MAX,
       false},
      {"the pids controller of the first hierarchy",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/x\n3:pids:/user/app\n0::/user/app\n"},
        {"sys/fs/cgroup/pids/user/app/pids.max", "48\n"},
        {"sys/fs/cgroup/pids/user/app/pids.current", "47\n"}},
       UINT64_MAX,
       true},
      {"another controller's group of the first hierarchy",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/x\n0::/user/app\n"},
        {"sys/fs/cgroup/pids/x/pids.max", "48\n"},
        {"sys/fs/cgroup/pids/x/pids.current", "47\n"}},
       UINT64_MAX,
       false},
      {"no loadavg: the user's tasks are counted all the same", {{"proc/loadavg", ""}}, 9, true},
      {"a machine that shows nothing", {{"proc", ""}, {"sys", ""}}, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::fake_root root;
    root.write("proc/loadavg", "0.10 0.20 0.30 2/200 4321\n");
    root.write("proc/sys/kernel/threads-max", "10000\n");
    root.write("proc/sys/kernel/pid_max", "32768\n");
    root.write("proc/41/status",
               "Name:\tsh\nUmask:\t0022\nState:\tS\nUid:\t1000\t1000\t1000\t1000\n"
               "Gid:\t1000\t1000\t1000\t1000\nThreads:\t1\n");
    // Its effective user is the user's: RLIMIT_NPROC counts the real one.
    root.write("proc/42/status", "Name:\tsu\nUid:\t0\t1000\t0\t0\nThreads:\t150\n");
    root.write("proc/43/status", "Name:\tcaddiwex\nUid:\t1000\t1000\t1000\t1000\nThreads:\t8\n");
    root.write("proc/self/cgroup", "0::/user/app\n");
    root.write("sys/fs/cgroup/user/app/pids.current", "47\n");
    root.write("sys/fs/cgroup/user/pids.current", "47\n");
    root.write("sys/fs/cgroup/user/app/pids.max", "max\n");
    for (const auto& [file, text] : c.files) {
      if (text.empty()) {
        root.remove(file);
      } else {
        root.write(file, text);
      }
    }
    process_limits limits;
    limits.tasks = c.tasks;
    limits.uid = kUser;
    limits.memory_limited = true;
    EXPECT_EQ(task_ceiling_near(host_paths().below(root.path()), limits), c.near);
  }
}

// A ceiling that is near tells the limit of processes, which also refuses
// the start of a thread whose stack would fit; otherwise a limit of memory
// tells memory; without one, the system's EAGAIN stands.
TEST(ThreadRefusal, MemoryIsToldOnlyUnderALimitOfItWithNoCeilingNear) {
  EXPECT_EQ(refused_start_cause(true, true), EAGAIN);
  EXPECT_EQ(refused_start_cause(false, true), ENOMEM);
  EXPECT_EQ(refused_start_cause(false, false), EAGAIN);
  EXPECT_EQ(refused_start_cause(true, false), EAGAIN);
}

}  // namespace
}  // namespace vrl::platform::internal
