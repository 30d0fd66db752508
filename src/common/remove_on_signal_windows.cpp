#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/panic.h"
#include "common/remove_on_signal.h"
#include "common/utf16.h"

namespace qv {
namespace {

// Read by the handler, which the system runs on a thread of its own and may still be running
// when the handler has been taken away: every use holds g_lock.
SRWLOCK g_lock = SRWLOCK_INIT;
std::wstring g_path;

class Locked {
 public:
  Locked() { ::AcquireSRWLockExclusive(&g_lock); }
  ~Locked() { ::ReleaseSRWLockExclusive(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Ctrl-C, Ctrl-Break and the console window closing end the process by default; the file goes
// first, then the next handler (in the end the system's, which ends the process) takes over.
// The file is deleted only if every open handle of it shares deletion; a handle that does not
// keeps it.
BOOL WINAPI RemoveAndPassOn(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      Locked locked;
      if (!g_path.empty()) ::DeleteFileW(g_path.c_str());
      break;
    }
    default: break;
  }
  return FALSE;
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const char* name) {
  Locked locked;
  if (!g_path.empty()) throw Panic("one RemoveOnSignal at a time");
  if (std::strpbrk(name, "/\\:") != nullptr || *name == '\0')
    throw Panic("RemoveOnSignal: not a file name");
  // Absolute, so that the handler removes the right file wherever the process has moved since.
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(PathFromUtf8(name), error);
  if (error) throw Panic("RemoveOnSignal: no working directory");
  g_path = path.wstring();
  ::SetConsoleCtrlHandler(RemoveAndPassOn, TRUE);
}

RemoveOnSignal::~RemoveOnSignal() {
  ::SetConsoleCtrlHandler(RemoveAndPassOn, FALSE);
  Locked locked;
  g_path.clear();
}

}  // namespace qv
