/*
 * Runs, as root, two tasks on one thread whose work switches the file-system user and keeps it,
 * and checks that the thread's own identity is back after each run.
 */
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <thread>

#include "core/testing/notice_recorder.h"
#include "platform/thread.h"
#include "tasks/task.h"
#include "tasks/testing/fake_tasks_module.h"

namespace vrl::tasklib {
namespace {

TEST(LeftoverIdentity, EveryTaskThatLeavesOneIsRevertedAndTheFirstIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::install_fake_tasks_module();
  vrl::testing::NoticeRecorder notices;
  std::thread([] {
    for (const char* name : {"vrl::scan::first", "second"}) {
      auto task = detail::make_task(name, [] {
        setfsuid(65534);  // the work takes another user's file access and keeps it
        return 0;
      });
      task->run(true);
      EXPECT_FALSE(platform::get_thread_identity().own) << name;
    }
  }).join();
  // Only the first leftover is reported, naming the task with its colons turned into dots.
  EXPECT_EQ(notices.taken(), std::vector<std::string>{"Still Impersonated-vrl.scan.first"});
}

}  // namespace
}  // namespace vrl::tasklib
