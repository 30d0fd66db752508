#pragma once

#include <filesystem>
#include <optional>

namespace qv {

/// Processors this process may keep busy at once, to size thread pools by: those it may run
/// on (its affinity), fewer when a CPU quota grants less time than that. At least 1.
unsigned AvailableCpus();

/// The system's part of AvailableCpus, one implementation per system: the processors of the
/// process's affinity (on Linux bounded by its control group's quota); 0 when it cannot tell.
unsigned SystemCpus();

/// The CPU quota of the Linux control group this process is in, as whole processors rounded
/// up, read from the files below `root` ("/" on a live system, a folder of fixtures in tests):
/// /proc/self/cgroup and /proc/self/mountinfo locate the group, and the tightest of its and its
/// ancestors' cpu.max (version 2) or cpu.cfs_quota_us over cpu.cfs_period_us (version 1) is the
/// quota. Nullopt when none applies; files that are missing or malformed set no quota.
std::optional<unsigned> CgroupCpuQuota(const std::filesystem::path& root);

}  // namespace qv
