// Child processes of the tests on Windows: CreateProcessW with three anonymous pipes, a thread
// reading each output pipe, and a Job object through which the time-out ends the child with
// everything it started.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "appdev/command.h"
#include "appdev/windows_command_line.h"
#include "common/utf16.h"
#include "common/windows_error.h"
#include "support/process.h"

namespace qv::testing {
namespace {

// What a child ended by the time-out exits with: the status a SIGKILL gives on POSIX.
constexpr UINT kTimedOutExitCode = 137;
// Bytes taken from an output pipe at a time.
constexpr DWORD kReadChunk = 64 * 1024;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  ~Handle() { Close(); }
  HANDLE Get() const { return h_; }
  HANDLE* Out() { return &h_; }
  void Close() {
    if (h_ != nullptr) CloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

[[noreturn]] void Throw(const std::string& call) {
  throw std::runtime_error(call + " failed: " + WindowsErrorText(GetLastError()));
}

// Our end stays ours: only the child's end may be inherited.
std::pair<Handle, Handle> Pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!CreatePipe(read_end.Out(), write_end.Out(), &inheritable, 0)) Throw("CreatePipe");
  Handle& ours = child_reads ? write_end : read_end;
  if (!SetHandleInformation(ours.Get(), HANDLE_FLAG_INHERIT, 0)) Throw("SetHandleInformation");
  return child_reads ? std::pair{std::move(write_end), std::move(read_end)}
                     : std::pair{std::move(read_end), std::move(write_end)};
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// This program's environment with `extra` added; Windows compares names without letter case,
// so an entry of `extra` replaces one spelt otherwise.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (const std::string& entry : appdev::InheritedEnvironment()) {
    // Entries of the drives' working folders ("=C:=C:\x") start with "=".
    const std::string key = Lower(entry.substr(0, entry.find('=', 1)));
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const auto& e) { return Lower(e.first) == key; });
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  auto [in_ours, in_child] = Pipe(true);
  auto [out_ours, out_child] = Pipe(false);
  auto [err_ours, err_child] = Pipe(false);

  auto line = appdev::WindowsCommandLine(program, args);
  if (!line) throw std::runtime_error(line.error().Message());
  const std::wstring env_block =
      appdev::WindowsEnvironmentBlock(ChildEnvironment(options.extra_env));
  std::wstring folder;
  if (options.working_directory) folder = utf16::FromUtf8(*options.working_directory);

  // Only the three pipe ends reach the child, not whatever else of ours is inheritable.
  HANDLE inherited[] = {in_child.Get(), out_child.Get(), err_child.Get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_space(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_space.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    Throw("InitializeProcThreadAttributeList");
  }
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { DeleteProcThreadAttributeList(list); }
  } attribute_list{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    Throw("UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_child.Get();
  startup.StartupInfo.hStdOutput = out_child.Get();
  startup.StartupInfo.hStdError = err_child.Get();
  startup.lpAttributeList = attrs;

  // No kill-on-close: like a process group on POSIX, what the child leaves behind lives on
  // unless the time-out ends it.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.Get()) Throw("CreateJobObjectW");
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts escapes it.
  if (!CreateProcessW(nullptr, line->data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                      const_cast<wchar_t*>(env_block.data()),
                      folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    Throw("CreateProcessW of " + program);
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (!AssignProcessToJobObject(job.Get(), process.Get())) {
    TerminateProcess(process.Get(), kTimedOutExitCode);
    Throw("AssignProcessToJobObject");
  }
  ResumeThread(thread.Get());
  in_child.Close();
  out_child.Close();
  err_child.Close();
  const int pid = static_cast<int>(info.dwProcessId);

  ProcessResult result;
  auto drain = [&](HANDLE pipe, std::string& sink, bool report) {
    std::vector<char> buffer(kReadChunk);
    DWORD n = 0;
    // Fails with ERROR_BROKEN_PIPE once every holder of the write end has closed it.
    while (ReadFile(pipe, buffer.data(), kReadChunk, &n, nullptr) && n > 0) {
      sink.append(buffer.data(), n);
      if (report && options.on_output) options.on_output(pid, sink);
    }
  };
  std::thread out_reader(drain, out_ours.Get(), std::ref(result.out), true);
  std::thread err_reader(drain, err_ours.Get(), std::ref(result.err), false);

  // The time-out ends the whole tree, which also ends a write below that the child never reads
  // and the reads that its descendants hold open.
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    if (!finished_changed.wait_until(lock, deadline, [&] { return finished; })) {
      TerminateJobObject(job.Get(), kTimedOutExitCode);
    }
  });

  const std::string& input = options.stdin_text;
  for (std::size_t written = 0; written < input.size();) {
    DWORD n = 0;
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(input.size() - written, kReadChunk));
    if (!WriteFile(in_ours.Get(), input.data() + written, chunk, &n, nullptr)) break;
    written += n;
  }
  in_ours.Close();
  out_reader.join();
  err_reader.join();
  WaitForSingleObject(process.Get(), INFINITE);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_changed.notify_one();
  watchdog.join();

  DWORD code = 0;
  GetExitCodeProcess(process.Get(), &code);
  // A crash's status (0xC0000005 and the like) reads as a negative number.
  result.status = static_cast<int>(code);
  return result;
}

}  // namespace qv::testing
