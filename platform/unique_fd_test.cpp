/*
 * Tests the descriptor owner on real pipes. A move hands the number over, and move-assigning
 * closes what the target held first. A self-move keeps the descriptor. release() gives it up
 * unclosed, and close() empties the owner and returns 0 even when nothing is held.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace vrl::platform {
namespace {

// F_GETFD fails with -1 on a closed descriptor, so this reports whether the number is still open.
bool OwnerTestFdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Returns the read end owned and puts the raw write end in `other`, which the caller must wrap so
// it is closed.
unique_fd OwnerTestPipeEnd(int& other) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  other = ends[1];
  return unique_fd(ends[0]);
}

TEST(UniqueFd, AMoveHandsTheDescriptorOverAndAnAssignmentClosesWhatWasHeld) {
  int write_end = -1;
  unique_fd first = OwnerTestPipeEnd(write_end);
  const unique_fd writer(write_end);
  const int read_end = first.get();

  unique_fd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), read_end);
  unique_fd& same = second;
  // Moving into itself must not close the descriptor it holds.
  second = std::move(same);  // a self-move keeps it
  EXPECT_TRUE(OwnerTestFdIsOpen(read_end));

  int other_write = -1;
  unique_fd third = OwnerTestPipeEnd(other_write);
  const unique_fd other_writer(other_write);
  const int replaced = third.get();
  third = std::move(second);
  EXPECT_EQ(third.get(), read_end);
  // Holds as long as nothing opens a descriptor between the assignment and this check, which could
  // reuse the number.
  EXPECT_FALSE(OwnerTestFdIsOpen(replaced));
  EXPECT_TRUE(OwnerTestFdIsOpen(read_end));

  const int given_up = third.release();
  EXPECT_FALSE(third);
  EXPECT_TRUE(OwnerTestFdIsOpen(given_up));
  ::close(given_up);
}

TEST(UniqueFd, CloseClosesOnlyWhatItHoldsAndLeavesNothingHeld) {
  int write_end = -1;
  unique_fd reader = OwnerTestPipeEnd(write_end);
  unique_fd writer(write_end);
  const int fd = writer.get();
  EXPECT_EQ(writer.close(), 0);
  EXPECT_FALSE(writer);
  EXPECT_FALSE(OwnerTestFdIsOpen(fd));
  // A second close on an empty owner returns 0 and does not call close.
  EXPECT_EQ(writer.close(), 0);  // nothing held
  EXPECT_TRUE(OwnerTestFdIsOpen(reader.get()));
}

}  // namespace
}  // namespace vrl::platform
