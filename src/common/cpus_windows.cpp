#include <windows.h>

#include <bit>

#include "common/cpus.h"

namespace qv {

// The processors of the process's affinity mask. A process that spans processor groups (more
// than 64 processors) has a mask for one group only; it may use every active processor then.
unsigned SystemCpus() {
  const HANDLE process = ::GetCurrentProcess();
  USHORT groups = 0;
  if (!::GetProcessGroupAffinity(process, &groups, nullptr) &&
      ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && groups > 1) {
    return ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  }
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(process, &process_mask, &system_mask) && process_mask != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
  return ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
}

}  // namespace qv
