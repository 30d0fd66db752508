// A child for the process tests, built for each system, so that the same cases run on both:
//   child args A...      prints each argument as [A]; on Windows the command line is split both
//                        by the C runtime and by CommandLineToArgvW, and they must agree
//   child STEP...        runs the steps in order:
//     out:TEXT err:TEXT  writes TEXT and a line feed to standard output or error
//     exit:N             ends with status N
//     sleep:MS           sleeps
//     close-out          closes standard output and goes on
//     close-err          closes standard error and goes on
//     stdin              reads standard input to its end and prints "stdin:<bytes read>"
//     env                prints each environment entry on a line of its own
//     cwd                prints the working folder
//     tick:FILE          appends a byte to FILE every 10 ms, for ever
//     await:FILE         waits until FILE holds something
//     flood              writes "y" to standard output for ever
//     spawn:STEP,STEP    starts a copy of itself with those steps, sharing its output, and
//                        does not wait for it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

#ifdef _WIN32
std::string Utf8(std::wstring_view text) {
  if (text.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The arguments as both parsers of the command line see them; empty when they disagree.
std::optional<std::vector<std::string>> Arguments(int argc, wchar_t** argv) {
  int count = 0;
  wchar_t** shell = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> by_shell;
  for (int i = 0; i < count; ++i) by_shell.push_back(Utf8(shell[i]));
  LocalFree(shell);
  std::vector<std::string> by_runtime;
  for (int i = 0; i < argc; ++i) by_runtime.push_back(Utf8(argv[i]));
  if (by_shell.size() > 1) by_shell[0] = by_runtime.empty() ? "" : by_runtime[0];
  if (by_shell != by_runtime) return std::nullopt;
  return by_runtime;
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) entries.push_back(Utf8(e));
  FreeEnvironmentStringsW(block);
  return entries;
}

// The C runtime may hold a copy of the standard handle of its own: both go.
void CloseStream(FILE* stream, DWORD which) {
  std::fflush(stream);
  HANDLE given = GetStdHandle(which);
  HANDLE runtime = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  _close(_fileno(stream));
  if (given != runtime) CloseHandle(given);
  SetStdHandle(which, nullptr);
}
void CloseOut() { CloseStream(stdout, STD_OUTPUT_HANDLE); }
void CloseErr() { CloseStream(stderr, STD_ERROR_HANDLE); }

void SpawnCopy(const std::string& steps) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  std::size_t start = 0;
  while (start <= steps.size()) {
    auto comma = steps.find(',', start);
    line += L" \"" + Wide(steps.substr(start, comma - start)) + L"\"";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION info{};
  if (CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &info)) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
}
#else
std::optional<std::vector<std::string>> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

void CloseOut() {
  std::fflush(stdout);
  close(STDOUT_FILENO);
}

void CloseErr() {
  std::fflush(stderr);
  close(STDERR_FILENO);
}

void SpawnCopy(const std::string& steps) {
  std::vector<std::string> args{"/proc/self/exe"};
  std::size_t start = 0;
  while (start <= steps.size()) {
    auto comma = steps.find(',', start);
    args.push_back(steps.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
}
#endif

int Run(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "args") {
    std::string out;
    for (std::size_t i = 2; i < args.size(); ++i) out += "[" + args[i] + "]";
    Write(stdout, out);
    return 0;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") {
      Write(stdout, value + "\n");
    } else if (verb == "err") {
      Write(stderr, value + "\n");
    } else if (verb == "exit") {
      return std::atoi(value.c_str());
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
    } else if (verb == "close-out") {
      CloseOut();
    } else if (verb == "close-err") {
      CloseErr();
    } else if (verb == "stdin") {
      std::size_t total = 0;
      char buffer[256];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin)) total += n;
      Write(stdout, "stdin:" + std::to_string(total) + "\n");
    } else if (verb == "env") {
      for (const auto& entry : Environment()) Write(stdout, entry + "\n");
    } else if (verb == "cwd") {
      const auto folder = std::filesystem::current_path().u8string();
      Write(stdout, std::string(folder.begin(), folder.end()) + "\n");
    } else if (verb == "tick") {
      while (true) {
        std::ofstream(std::filesystem::u8path(value), std::ios::app) << '.';
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (verb == "flood") {
      const std::string lines(64 * 1024, 'y');
      while (true) Write(stdout, lines);
    } else if (verb == "await") {
      std::error_code error;
      while (std::filesystem::file_size(std::filesystem::u8path(value), error) == 0 || error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (verb == "spawn") {
      SpawnCopy(value);
    } else {
      Write(stderr, "unknown step " + step + "\n");
      return 2;
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // The same bytes as on POSIX: no carriage return before each line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  auto args = Arguments(argc, argv);
  if (!args) {
    Write(stderr, "the C runtime and CommandLineToArgvW split the command line differently\n");
    return 3;
  }
  return Run(*args);
}
#else
int main(int argc, char** argv) { return Run(*Arguments(argc, argv)); }
#endif
