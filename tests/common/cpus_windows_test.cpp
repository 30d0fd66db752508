/*
 * Checks the processor count against the affinity mask of the running process, first as found and
 * then narrowed to one processor.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <bit>

#include "common/cpus.h"

namespace qv {
namespace {

TEST(AvailableCpus, FollowsTheProcessAffinityMask) {
  const HANDLE process = ::GetCurrentProcess();
  DWORD_PTR mask = 0, system_mask = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(process, &mask, &system_mask));
  const unsigned cpus = AvailableCpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(mask))));

  // A process pinned to one processor has one.
  const DWORD_PTR lowest = mask & (~mask + 1);
  // The expression above keeps the lowest set bit: 0b1100 gives 0b0100. The mask is process-wide,
  // hence the restore below.
  ASSERT_TRUE(::SetProcessAffinityMask(process, lowest));
  const unsigned pinned = AvailableCpus();
  ASSERT_TRUE(::SetProcessAffinityMask(process, mask));
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace qv
