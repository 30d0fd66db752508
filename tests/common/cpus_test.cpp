/*
 * Checks how many processors the process may use: a cgroup quota read from a directory tree, and
 * the count that also honours the affinity mask. The quota tests build a small /proc and
 * /sys/fs/cgroup below a temporary root and pass that root to CgroupCpuQuota, so their results
 * don't depend on the machine. The last test runs against the real system, so it can check only
 * bounds there, then pins its own thread to get an exact answer.
 */
#include "common/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace qv {
namespace {

// Mount tables as the kernel writes them: a container's own version 2 hierarchy, a host with
// both versions (the cpu controller on version 1, and an empty version 2 tree beside it), and a
// container whose version 1 mount is the host's group /docker/c1.
constexpr const char* kV2Mount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// In a mountinfo line the fourth field is the group that the mount shows as its root and the fifth
// is the mount point. Here every root is "/", so a group's path is simply appended to the mount
// point. "cpuset" is mounted too, so the controller name must match whole and not by its first
// letters.
constexpr const char* kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Each line is hierarchy, controllers and group; the line "0::" is version 2. The cpuset group
// differs from the cpu group, so reading the wrong line would lead to another folder.
constexpr const char* kHybridSelf =
    "4:cpuset:/\n3:cpu,cpuacct:/user.slice/job\n0::/user.slice/job\n";
// The mount's root is /docker/c1 itself, so that group's files lie directly in /sys/fs/cgroup/cpu,
// with no docker/c1 below it.
constexpr const char* kContainerV1Mount =
    "40 36 0:33 /docker/c1 /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

// One simulated system and the quota expected from it.
struct Case {
  const char* name;
  // Keys have no leading slash because they are joined to the temporary root.
  std::map<std::string, std::string> files;  // below the root the quota is read from
  // Whole processors, or nullopt where no quota applies, which is not the same as a quota of one.
  std::optional<unsigned> cpus;
};

// A quota is the allowed time divided by the period, rounded up and at least 1: 150000 / 100000
// gives 2, and 5000 / 100000 gives 1. Among the group and its ancestors the smallest counts:
// 250000 against 800000 gives 2.5, so 3. The sibling other.scope, at one processor, must not be
// looked at.
TEST(CgroupCpuQuota, ReadsTheTightestQuotaOfTheGroupAndItsAncestors) {
  // Version 1 splits the same numbers over two files, so 50000 over a period of 25000 is 2. Where
  // both versions set a quota, 600000 and 500000 per 100000 give 5. The files under cpuset in the
  // case without a cpu mount would give 1 if that hierarchy were taken for the cpu one.
  const Case cases[] = {
      {"v2, the container's own group",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2, part of a processor rounds up",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "150000 100000\n"}},
       2},
      {"v2, less than one processor is one",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "5000 100000\n"}},
       1},
      {"v2, no quota",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, an ancestor's quota binds the group below it",
       {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}},
       3},
      {"v2, the group's own quota is tighter than its ancestor's",
       {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/user.slice/cpu.max", "800000 100000\n"},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "250000 100000\n"},
        {"sys/fs/cgroup/user.slice/other.scope/cpu.max", "100000 100000\n"}},
       3},
      {"v2, a mount of a subtree reads the group below the mount point",
       {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"proc/self/mountinfo",
         "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/c1/cpu.max", "400000 100000\n"}},
       4},
      {"v2, escaped mount point",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", "30 25 0:26 / /mnt/cgroup\\040root rw - cgroup2 cgroup2 rw\n"},
        {"mnt/cgroup root/cpu.max", "100000 100000\n"}},
       1},
      {"v1 on a host with both versions",
       {{"proc/self/cgroup", kHybridSelf},
        {"proc/self/mountinfo", kHybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "600000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/user.slice/job/cgroup.procs", "1\n"}},
       6},
      {"v1 and v2 both set a quota: the tighter one",
       {{"proc/self/cgroup", kHybridSelf},
        {"proc/self/mountinfo", kHybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "600000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/user.slice/cpu.max", "500000 100000\n"}},
       5},
      {"v1, a quota of -1 is none",
       {{"proc/self/cgroup", kHybridSelf},
        {"proc/self/mountinfo", kHybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 in a container that sees the host's group names",
       {{"proc/self/cgroup", "2:cpu:/docker/c1\n"},
        {"proc/self/mountinfo", kContainerV1Mount},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "25000\n"}},
       2},
      {"v1, a group the mount does not hold is read at the mount point",
       {{"proc/self/cgroup", "2:cpu:/elsewhere/c2\n"},
        {"proc/self/mountinfo", kContainerV1Mount},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"the cpu controller mounted nowhere",
       {{"proc/self/cgroup", kHybridSelf},
        {"proc/self/mountinfo",
         "38 36 0:34 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
        {"sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpuset/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no /proc", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new root for each case, so that no file of an earlier case can supply a quota to a later
    // one.
    testing::TempDir root;
    for (const auto& [path, text] : c.files) root.Write(path, text);
    EXPECT_EQ(CgroupCpuQuota(root.path()), c.cpus) << c.name;
  }
}

// An unreadable quota must come out as none, never as zero or a wrapped number. Separators may be
// a space or a tab and the final newline may be missing, but there must be exactly two positive
// whole numbers.
TEST(CgroupCpuQuota, MalformedQuotaFilesSetNoQuota) {
  // The last two rows mark the limits: a number that does not fit 64 bits is refused, while the
  // largest one that fits is accepted and its quotient is capped at the largest 32-bit unsigned
  // value.
  const struct {
    const char* cpu_max;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"200000 100000", 2},  // no newline
      {"200000\t100000\n", 2},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"200000", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"200000 0\n", std::nullopt},
      {"-200000 100000\n", std::nullopt},
      {"2e5 100000\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt},
      {"99999999999999999999999 1\n", std::nullopt},  // beyond 64 bits
      {"18446744073709551615 1\n", 4294967295u},      // as many as can be counted
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    // The group and mount files stay valid in every round, so only the text of cpu.max decides the
    // result.
    root.Write("proc/self/cgroup", "0::/\n");
    root.Write("proc/self/mountinfo", kV2Mount);
    root.Write("sys/fs/cgroup/cpu.max", c.cpu_max);
    EXPECT_EQ(CgroupCpuQuota(root.path()), c.cpus) << '"' << c.cpu_max << '"';
  }
  // A quota file far larger than two numbers is not read whole, and sets nothing.
  testing::TempDir root;
  root.Write("proc/self/cgroup", "0::/\n");
  root.Write("proc/self/mountinfo", kV2Mount);
  // The text starts with the same two numbers that give 2 in the table above; only the megabyte of
  // spaces behind them makes the difference.
  root.Write("sys/fs/cgroup/cpu.max", "200000 100000" + std::string(1 << 20, ' ') + "\n");
  EXPECT_EQ(CgroupCpuQuota(root.path()), std::nullopt);
}

TEST(AvailableCpus, AtLeastOneAndNoMoreThanTheAffinityMask) {
  cpu_set_t set;
  // Pid 0 means the calling thread. The mask is kept to bound the count and to restore it at the
  // end.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = AvailableCpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
  // The machine running the test may have a quota of its own, which can be lower than the mask's
  // count.
  if (auto quota = CgroupCpuQuota("/")) {
    EXPECT_LE(cpus, *quota);
  }

  // A thread pinned to one processor has one.
  cpu_set_t one;
  // The set is an uninitialized local, so it must be cleared before a bit is added.
  CPU_ZERO(&one);
  // The processor is picked from the current mask, since the system refuses a mask that holds no
  // permitted processor; processor 0 need not be among them.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = AvailableCpus();
  // The old mask comes back before the result is checked, so that later tests in this process are
  // not left on one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace qv
