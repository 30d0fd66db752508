/*
 * Runs another program without a console window and returns its standard output, or an error when
 * it cannot start, overruns its time or size limit or ends with a status other than 0. FindProgram
 * resolves a name with the PATHEXT extensions and turns down what RefuseBatchFile rejects.
 * CaptureOutput builds the command line, hands the child one pipe end and the null device, then
 * alternates between emptying the pipe and short waits for the process. A single deadline holds
 * for the whole run, and the exit status is read only after the process has ended.
 */
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "appdev/command.h"
#include "appdev/windows_command_line.h"
#include "cli/commands/program_output.h"
#include "common/utf16.h"

namespace qv::cli {

namespace {

// Longest PATHEXT value read, its null included; a longer one is ignored for the default.
constexpr DWORD kMaxPathExtensions = 4096;

// Owns one Windows handle and closes it on scope exit or Reset. Both null and INVALID_HANDLE_VALUE
// stand for no handle, since Windows calls differ in which of them they use; Reset may be called
// repeatedly.
struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Handle() { Reset(); }
  void Reset() {
    if (value != INVALID_HANDLE_VALUE && value != nullptr) ::CloseHandle(value);
    value = INVALID_HANDLE_VALUE;
  }
};

Error LastError(std::string_view what) {
  return Errorf("{}: Windows error {}", what, ::GetLastError());
}

}  // namespace

Result<std::string> FindProgram(const std::string& name,
                                const std::optional<std::string>& search_path) {
  std::string extensions(appdev::kDefaultPathExtensions);
  wchar_t value[kMaxPathExtensions];
  const DWORD n = ::GetEnvironmentVariableW(L"PATHEXT", value, kMaxPathExtensions);
  // The call returns 0 for an unset variable and the needed size, null included, for a value that
  // does not fit. A result below the buffer size is therefore the length of a complete value: 4095
  // characters still fit, while 4096 give 4097 and keep the default.
  if (n > 0 && n < kMaxPathExtensions) extensions = utf16::ToUtf8(std::wstring_view(value, n));
  std::optional<std::string> found;
  if (search_path) found = appdev::FindOnPath(name, *search_path, extensions);
  if (!found) return Fail(Errorf("{} not found", name));
  // A program that was found but may not be run gives its own error, not "not found".
  if (auto runnable = appdev::RefuseBatchFile(*found); !runnable) return Fail(runnable.error());
  return *found;
}

Result<std::string> CaptureOutput(const std::string& program, std::vector<std::string> args) {
  // The first word is the program's own name, so `front()` and `begin() + 1` below need at least
  // one element.
  if (args.empty()) args.push_back(program);
  auto command_line = appdev::WindowsCommandLine(
      args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
  if (!command_line) return Fail(command_line.error());
  // TRUE makes the handles created with it inheritable, which a handle must be to stand in the
  // child's handle list. The read end loses that flag again below.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle read_end, write_end, null_device;
  if (!::CreatePipe(&read_end.value, &write_end.value, &inheritable, 0)) {
    return Fail(LastError("pipe"));
  }
  ::SetHandleInformation(read_end.value, HANDLE_FLAG_INHERIT, 0);
  null_device.value =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
  if (null_device.value == INVALID_HANDLE_VALUE) return Fail(LastError("NUL"));

  // Only these two handles go to the child, whatever else is inheritable in this process.
  HANDLE inherited[] = {write_end.value, null_device.value};
  // The first call has no buffer and only reports the size needed.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The list lives in this buffer and refers to `inherited`, so both must last until the list is
  // deleted.
  auto storage = std::make_unique<char[]>(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return Fail(LastError("starting " + program));
  }
  STARTUPINFOEXW startup{};
  // The size of the extended structure, to match EXTENDED_STARTUPINFO_PRESENT; the attribute list
  // would not be taken up otherwise.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.value;
  startup.StartupInfo.hStdOutput = write_end.value;
  startup.StartupInfo.hStdError = null_device.value;
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION process{};
  const BOOL started =
      ::CreateProcessW(utf16::FromUtf8(program).c_str(), command_line->data(), nullptr, nullptr,
                       TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &startup.StartupInfo, &process);
  ::DeleteProcThreadAttributeList(attributes);
  // The child's copy is the only writer left: its end is our end of file.
  write_end.Reset();
  null_device.Reset();
  if (!started) return Fail(LastError("starting " + program));
  Handle process_handle, thread_handle;
  process_handle.value = process.hProcess;
  thread_handle.value = process.hThread;

  // An anonymous pipe cannot be waited on with a time-out: what it holds is looked at between
  // short waits for the process.
  constexpr DWORD kPollMs = 10;
  std::string output;
  std::optional<Error> cut_off;
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  char buffer[4096];
  bool ended = false;
  for (;;) {
    DWORD available = 0;
    // Peeking takes nothing out of the pipe. It fails once the pipe is empty and its last writer
    // has gone, which is the normal end of output.
    if (!::PeekNamedPipe(read_end.value, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available > 0) {
      DWORD n = 0;
      // Asking for no more than is available keeps the read from blocking: 10000 waiting bytes are
      // taken as 4096, 4096 and 1808.
      if (!::ReadFile(read_end.value, buffer, std::min<DWORD>(available, sizeof buffer), &n,
                      nullptr)) {
        break;
      }
      output.append(buffer, n);
      // Output of exactly the limit is accepted; the check comes after the append, so the excess
      // is held briefly before it is dropped.
      if (output.size() > kMaxProgramOutput) {
        cut_off = Errorf("{} wrote more than {} bytes", program, kMaxProgramOutput);
        break;
      }
      continue;
    }
    // Once the process has ended, what it left in the pipe is read before the end.
    if (ended) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      cut_off = Errorf("{} gave no answer within {} s", program, kProgramTimeout.count());
      break;
    }
    ended = ::WaitForSingleObject(process.hProcess, kPollMs) == WAIT_OBJECT_0;
  }
  // A process that closed its output may still run: it gets what is left of the time.
  if (!cut_off && !ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative rest becomes 0, as the unsigned conversion would turn it into a very long wait.
    const DWORD wait_ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    if (::WaitForSingleObject(process.hProcess, wait_ms) != WAIT_OBJECT_0) {
      cut_off = Errorf("{} gave no answer within {} s", program, kProgramTimeout.count());
    }
  }
  // Termination only begins here; the wait that follows sees it through. Without a cut-off the
  // process has already ended and that wait returns at once.
  if (cut_off) ::TerminateProcess(process.hProcess, 1);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  if (cut_off) return Fail(*cut_off);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  if (status != 0) return Fail(Errorf("{} ended with status {:#x}", program, status));
  return output;
}

}  // namespace qv::cli
