// A stand-in for the Python interpreter that init asks for its version, built for each system so
// that the same cases run on both. Named "python" ("python.exe") in a folder of its own, it
// follows the lines of the file that QV_PYTHON_STEPS names, in order:
//   out:TEXT err:TEXT   writes TEXT and a line feed to standard output or error
//   args:A B            ends with status 9 unless its arguments after its name are exactly these
//   exit:N              ends with status N
//   sleep:MS            sleeps
//   flood               writes "Python 3.11.4" lines to standard output for ever
//   spawn-sleep:MS      starts a copy of itself that sleeps, sharing its output, and goes on
// Without that file it ends with status 8.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::filesystem::path Self() {
#ifdef _WIN32
  std::wstring path(MAX_PATH, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// A copy of itself with "--sleep MS", its output this process's, not waited for.
bool SpawnSleeper(const std::string& ms) {
#ifdef _WIN32
  std::wstring line =
      L"\"" + Self().wstring() + L"\" --sleep " + std::wstring(ms.begin(), ms.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
    return false;
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  return true;
#else
  const std::string self = Self().string();
  std::string flag = "--sleep";
  std::string value = ms;
  char* argv[] = {const_cast<char*>(self.c_str()), flag.data(), value.data(), nullptr};
  pid_t pid = 0;
  return ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
    return 0;
  }
#ifdef _WIN32
  // The bytes as written: no "\r" before "\n".
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
#endif
  const char* steps_file = std::getenv("QV_PYTHON_STEPS");
  if (steps_file == nullptr) return 8;
  std::ifstream steps(steps_file, std::ios::binary);
  if (!steps) return 8;
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  for (std::string step; std::getline(steps, step);) {
    const std::size_t colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (name == "out") {
      Write(stdout, value + "\n");
    } else if (name == "err") {
      Write(stderr, value + "\n");
    } else if (name == "args") {
      if (args != value) return 9;
    } else if (name == "exit") {
      return std::stoi(value);
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
    } else if (name == "flood") {
      for (;;) Write(stdout, "Python 3.11.4\n");
    } else if (name == "spawn-sleep") {
      if (!SpawnSleeper(value)) return 7;
    } else {
      return 6;
    }
  }
  return 0;
}
