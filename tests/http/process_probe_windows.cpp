// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include "http/process_probe.h"

namespace qv::http::testing {

namespace fs = std::filesystem;

const bool kOpenTempFilesHaveNames = true;

int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snapshot);
  return n;
}

// A file opened with FILE_FLAG_DELETE_ON_CLOSE keeps its name until its last handle closes.
int OpenTempFilesIn(const fs::path& dir) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace qv::http::testing
