#include "common/unique_fd.h"

#include <gtest/gtest.h>
#include <unistd.h>  // the C runtime's descriptor calls on Windows too

#include <cstdio>

namespace qv {
namespace {

// dup and close exist on both systems, fcntl and /dev/null on one only.
int OpenOne() { return ::dup(::fileno(stderr)); }

bool IsOpen(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  ::close(copy);
  return true;
}

TEST(UniqueFd, ClosesExactlyOnceWhateverTheOwnerDoes) {
  int raw = OpenOne();
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  int kept = OpenOne();
  {
    UniqueFd owner(kept);
    EXPECT_EQ(owner.Release(), kept);
  }
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);

  int replaced = OpenOne();
  int other = OpenOne();
  UniqueFd owner(replaced);
  owner.Reset(other);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(IsOpen(other));
  EXPECT_FALSE(owner);
  EXPECT_EQ(owner.Close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace qv
