#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

#include "common/cpus.h"

namespace qv {

// The processors of this thread's affinity mask, bounded by its control group's quota.
unsigned SystemCpus() {
  // The mask must be at least as large as the kernel's; this many CPUs is beyond any machine.
  constexpr std::size_t kMaxCpus = 1 << 16;
  unsigned cpus = 0;
  for (std::size_t n = 1024; n <= kMaxCpus && cpus == 0; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    const bool got = sched_getaffinity(0, size, set) == 0;
    const int error = errno;
    if (got) cpus = static_cast<unsigned>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    if (!got && error != EINVAL) break;
  }
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (auto quota = CgroupCpuQuota("/")) cpus = std::min(cpus, *quota);
  return cpus;
}

}  // namespace qv
