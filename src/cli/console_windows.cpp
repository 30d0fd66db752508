#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <array>
#include <cstdio>

#include "cli/console.h"
#include "common/utf16.h"

namespace qv::cli {

bool IsTerminal(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

std::vector<std::string> ProgramArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(utf16::ToUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const std::wstring wide_name = utf16::FromUtf8(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      // An empty variable is set all the same.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return utf16::ToUtf8(value);
    }
    value.resize(length);  // the size needed, with the terminating null
  }
}

bool StartedOutsideConsole() {
  // A console shared with a shell lists the shell too; one that the system made for a program
  // started from the file manager lists that program alone. No console at all (a service, a
  // program whose output goes to pipes) is not that case.
  std::array<DWORD, 2> processes{};
  return ::GetConsoleProcessList(processes.data(), static_cast<DWORD>(processes.size())) == 1;
}

struct ConsoleSession::Saved {
  struct Output {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
  };
  std::array<Output, 2> outputs;
  UINT code_page = 0;
};

ConsoleSession::ConsoleSession() : saved_(std::make_unique<Saved>()) {
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  // The bytes are UTF-8; a console reads them in its output code page.
  saved_->code_page = ::GetConsoleOutputCP();
  if (saved_->code_page != 0 && saved_->code_page != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
  const std::array<DWORD, 2> kStreams = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < kStreams.size(); ++i) {
    Saved::Output& output = saved_->outputs[i];
    const HANDLE handle = ::GetStdHandle(kStreams[i]);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr ||
        !::GetConsoleMode(handle, &output.mode))
      continue;
    // "\n" still returns the carriage on a console: output processing stays on.
    if (::SetConsoleMode(
            handle, output.mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
      output.handle = handle;
  }
}

ConsoleSession::~ConsoleSession() {
  for (const Saved::Output& output : saved_->outputs) {
    if (output.handle != INVALID_HANDLE_VALUE) ::SetConsoleMode(output.handle, output.mode);
  }
  if (saved_->code_page != 0 && saved_->code_page != CP_UTF8)
    ::SetConsoleOutputCP(saved_->code_page);
}

}  // namespace qv::cli
