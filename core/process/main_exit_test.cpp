#include "core/process/main_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/notice_recorder.h"

namespace vrl::main::impl {
namespace {

TEST(ExitList, RunsNewestFirstReportsAThrowingEntryAndGoesOn) {
  testing::NoticeRecorder notices;
  exit_list list;
  std::vector<std::string> ran;
  list.push([&] { ran.push_back("first pushed"); });
  list.push([&] { throw std::runtime_error("store entry failed"); });
  list.push([&] {
    ran.push_back("last pushed");
    list.push([&] { ran.push_back("pushed while running"); });
  });
  list.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"last pushed", "pushed while running", "first pushed"}));
  EXPECT_EQ(notices.taken(),
            std::vector<std::string>{"Atexit action throws exception! | store entry failed"});

  ran.clear();
  list.run();  // empty now
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace vrl::main::impl
