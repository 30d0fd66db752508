/*
 * Checks that an owned file descriptor is closed when its owner ends, resets or closes it, and
 * stays open when it is moved or released.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

// F_GETFD only reads the descriptor's flags, and fails if the number is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverTheOwnerDoes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    // Two moves have happened, and neither emptied owner may have closed it.
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  { UniqueFd owner(kept); EXPECT_EQ(owner.Release(), kept); }
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);

  int replaced = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd owner(replaced);
  // Reset closes the old descriptor and takes over the new one.
  owner.Reset(other);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(IsOpen(other));
  EXPECT_FALSE(owner);
  EXPECT_EQ(owner.Close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace qv
