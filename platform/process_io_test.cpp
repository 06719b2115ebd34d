/*
 * Tests read_process_io against a self/io file that each test writes into its own temporary
 * folder, named after the test and removed afterwards. scoped_host_paths points the proc folder at
 * that folder for as long as it lives.
 */
#include "platform/process_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/host_paths.h"

namespace vrl::platform {
namespace {

class ProcessIo : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(root_ / "self");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // ofstream truncates, so each write replaces the file's whole contents.
  void write(const std::string& text) { std::ofstream(root_ / "self" / "io") << text; }

  std::filesystem::path root_;
};

TEST_F(ProcessIo, ReadsTheFourCountersOfAFixture) {
  write(
      "rchar: 4096\nwchar: 100\nsyscr: 7\nsyscw: 3\nread_bytes: 0\nwrite_bytes: 8192\n"
      "cancelled_write_bytes: 0\n");
  io_counters counters;
  const scoped_host_paths fixture(current_host_paths()->with_proc(root_.string()));
  ASSERT_TRUE(read_process_io(counters));
  EXPECT_EQ(counters.read_operations, 7u);
  EXPECT_EQ(counters.read_bytes, 4096u);
  EXPECT_EQ(counters.write_operations, 3u);
  EXPECT_EQ(counters.write_bytes, 100u);
}

TEST_F(ProcessIo, AMissingOrBrokenFileGivesNoCounters) {
  io_counters counters;
  // Held in an optional so the test can drop the redirect partway through and then read the host's
  // real file.
  std::optional<scoped_host_paths> fixture(std::in_place,
                                           current_host_paths()->with_proc(root_.string()));
  EXPECT_FALSE(read_process_io(counters));
  write("rchar: 1\nwchar: 2\nsyscr: 3\n");
  EXPECT_FALSE(read_process_io(counters));
  write("rchar: x\nwchar: 2\nsyscr: 3\nsyscw: 4\n");
  // A value that does not parse fails the read even when all four keys are present.
  EXPECT_FALSE(read_process_io(counters));
  fixture.reset();
  EXPECT_TRUE(read_process_io(counters));  // the real one
}

}  // namespace
}  // namespace vrl::platform
