// Processes on Windows: CreateProcessW with a command line the C runtime splits back into the
// argument list, a Unicode environment block, overlapped named pipes for the output streams
// and a Job object per process, closed (and so ended) with the command.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "appdev/command.h"
#include "appdev/windows_command_line.h"
#include "common/log.h"
#include "common/utf16.h"
#include "common/windows_error.h"

namespace qv::appdev {
namespace {

// How often a blocked read or wait looks at its stop request.
constexpr DWORD kPollMillis = 100;
// Longest command line CreateProcessW takes, its terminating null included.
constexpr std::size_t kMaxCommandLine = 32767;
// What each output pipe holds before the child's writes wait; also the most read from it once
// the process has ended.
constexpr DWORD kPipeBuffer = 64 * 1024;

const Error kAlreadyFinished("os: process already finished");
const Error kNotStarted("exec: not started");

Error LastError(std::string_view call) {
  return Errorf("{}: {}", call, WindowsErrorText(GetLastError()));
}

// An owned kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~Handle() { Reset(); }
  HANDLE Get() const { return h_; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void Reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

bool StartsWithKey(std::string_view entry, std::string_view key) {
  if (entry.size() <= key.size() || entry[key.size()] != '=') return false;
  return EqualsIgnoringCase(utf16::FromUtf8(entry.substr(0, key.size())), utf16::FromUtf8(key));
}

std::optional<std::string> ValueOf(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& entry : env) {
    if (StartsWithKey(entry, key)) return entry.substr(key.size() + 1);
  }
  return std::nullopt;
}

bool IsFile(const std::string& name) {
  std::error_code error;
  return std::filesystem::is_regular_file(PathFromUtf8(name), error);
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    auto at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The files `base` may name: itself when its extension is one of `extensions`, else itself
// with each of them appended, as the command interpreter tries them.
std::vector<std::string> Candidates(const std::string& base, std::string_view extensions) {
  std::vector<std::string> exts;
  for (auto& e : Split(extensions, ';')) {
    if (!e.empty()) exts.push_back(std::move(e));
  }
  const auto name_start = base.find_last_of("\\/:") + 1;
  const auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > name_start) {
    const std::wstring ext = utf16::FromUtf8(std::string_view(base).substr(dot));
    for (const auto& e : exts) {
      if (EqualsIgnoringCase(ext, utf16::FromUtf8(e))) return {base};
    }
  }
  std::vector<std::string> out;
  for (const auto& e : exts) out.push_back(base + e);
  return out;
}

bool HasSeparator(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

// The file CreateProcessW is to run for `name`, through the PATH and PATHEXT of `env`.
Result<std::string> ResolveProgram(const std::string& name, const std::vector<std::string>& env) {
  const std::string extensions =
      ValueOf(env, "PATHEXT").value_or(std::string(kDefaultPathExtensions));
  auto find = [&]() -> std::optional<std::string> {
    if (name.empty()) return std::nullopt;
    if (!HasSeparator(name)) return FindOnPath(name, PathOf(env), extensions);
    if (IsFile(name)) return name;
    for (const auto& candidate : Candidates(name, extensions)) {
      if (IsFile(candidate)) return candidate;
    }
    return std::nullopt;
  };
  const std::optional<std::string> found = find();
  if (!found) return Fail(Errorf("exec: \"{}\": executable file not found", name));
  if (auto runnable = RefuseBatchFile(*found); !runnable) return Fail(runnable.error());
  return *found;
}

// One argument as the C runtime and CommandLineToArgvW read it back: quoted when it is empty
// or holds a blank or a quote, each quote escaped, and backslashes doubled where they precede
// a quote (the closing one included).
void AppendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line.push_back(*it);
  }
  line.push_back(L'"');
}

}  // namespace

Result<std::wstring> WindowsCommandLine(const std::string& program,
                                        const std::vector<std::string>& args) {
  // The program's name is read up to the next quote, without escapes; a file name cannot hold
  // a quote anyway.
  if (program.find('"') != std::string::npos) {
    return Fail(Errorf("exec: \"{}\": a program name cannot hold a quote", program));
  }
  std::wstring line = L"\"" + utf16::FromUtf8(program) + L"\"";
  for (const auto& arg : args) {
    line.push_back(L' ');
    AppendQuoted(line, utf16::FromUtf8(arg));
  }
  if (line.size() + 1 > kMaxCommandLine) {
    return Fail(Errorf("exec: a command line of {} characters exceeds {}", line.size() + 1,
                       kMaxCommandLine));
  }
  return line;
}

// Each entry ended by a null, then one more null.
std::wstring WindowsEnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  auto add = [&block](std::string_view entry) {
    if (entry.find('\0') != std::string_view::npos || entry.empty()) return;
    block += utf16::FromUtf8(entry);
    block.push_back(L'\0');
  };
  for (const auto& entry : env) add(entry);
  if (!ValueOf(env, "SystemRoot")) {
    wchar_t root[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    if (n > 0 && n < MAX_PATH) add("SystemRoot=" + utf16::ToUtf8(std::wstring_view(root, n)));
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

namespace {

std::atomic<unsigned long> pipe_serial{0};

// An output pipe: our end reads with overlapped I/O (so that a read can wait beside the
// process's end and a stop request), the child's end is an inheritable handle for writing.
Result<std::pair<Handle, Handle>> OutputPipe() {
  const std::wstring name =
      utf16::FromUtf8(fmt::format("\\\\.\\pipe\\quorvane-{}-{}-{}", GetCurrentProcessId(),
                                  pipe_serial.fetch_add(1), GetTickCount64()));
  Handle ours(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, nullptr));
  if (!ours) return Fail(LastError("CreateNamedPipeW"));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle theirs(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs) return Fail(LastError("CreateFileW pipe"));
  return std::pair{std::move(ours), std::move(theirs)};
}

Result<Handle> NullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(LastError("CreateFileW NUL"));
  return h;
}

}  // namespace

std::string ExitText(int status) {
  return "exit status " + std::to_string(static_cast<std::uint32_t>(status));
}

std::optional<std::string> FindOnPath(const std::string& name, std::string_view path,
                                      std::string_view extensions) {
  for (std::string dir : Split(path, ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;  // unlike POSIX, an empty entry is no folder
    if (!dir.ends_with('\\') && !dir.ends_with('/')) dir += '\\';
    for (const auto& candidate : Candidates(dir + name, extensions)) {
      if (IsFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

Status RefuseBatchFile(const std::string& program) {
  // The system strips trailing dots and blanks from a file name: "x.bat. " is x.bat.
  std::string_view name = program;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < name.find_last_of("\\/:") + 1) return {};
  const std::wstring ext = utf16::FromUtf8(name.substr(dot));
  if (!EqualsIgnoringCase(ext, L".bat") && !EqualsIgnoringCase(ext, L".cmd")) return {};
  return Fail(Errorf(
      "exec: \"{}\": batch files are not run; name a program file (.exe), e.g. the python.exe "
      "of a virtual environment through VIRTUAL_ENV",
      program));
}

std::string LookPath(const std::string& name, std::string_view path) {
  if (name.empty() || HasSeparator(name)) return name;
  return FindOnPath(name, path).value_or(name);
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    entries.push_back(utf16::ToUtf8(e));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::string PathOf(const std::vector<std::string>& env) {
  return ValueOf(env, "PATH").value_or("");
}

// The process handle, readable once the process has ended; shared by the command and the
// streams of its output, which may outlive it.
struct ExecCommand::ProcessEnd {
  std::atomic<HANDLE> process{nullptr};
  ~ProcessEnd() {
    if (HANDLE h = process.load()) CloseHandle(h);
  }
};

namespace {

// The stream of one output pipe. It ends with the process rather than with the pipe: a child
// the process left behind may hold the pipe open for ever. What the process wrote before it
// ended is still delivered.
class PipeStream final : public ByteStream {
 public:
  PipeStream(Handle pipe, std::shared_ptr<ExecCommand::ProcessEnd> end)
      : pipe_(std::move(pipe)),
        end_(std::move(end)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeStream() override { CancelPending(); }

  std::optional<std::size_t> Read(char* buffer, std::size_t size, std::stop_token stop) override {
    if (!event_) return std::nullopt;
    while (!stop.stop_requested()) {
      if (held_begin_ < held_end_) return Deliver(buffer, size);
      if (at_end_) return 0;
      if (!pending_ && !Issue()) return at_end_ ? std::optional<std::size_t>(0) : std::nullopt;
      if (!pending_) continue;  // completed at once
      if (draining_) {
        // The process has ended: take what the pipe holds now, and no more than it can hold.
        if (WaitForSingleObject(event_.Get(), 0) != WAIT_OBJECT_0) CancelPending();
        if (!Complete()) return std::nullopt;
        if (held_begin_ == held_end_) at_end_ = true;
        continue;
      }
      HANDLE process = end_ ? end_->process.load() : nullptr;
      // The process first, so that a child that keeps writing cannot keep the stream going.
      HANDLE waits[2] = {process, event_.Get()};
      DWORD count = process != nullptr ? 2 : 1;
      DWORD got =
          WaitForMultipleObjects(count, process != nullptr ? waits : waits + 1, FALSE, kPollMillis);
      if (got == WAIT_TIMEOUT) continue;
      if (got == WAIT_FAILED) return std::nullopt;
      if (process != nullptr && got == WAIT_OBJECT_0) {
        draining_ = true;
        continue;
      }
      if (!Complete()) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  std::size_t Deliver(char* buffer, std::size_t size) {
    std::size_t n = std::min(size, held_end_ - held_begin_);
    std::copy_n(held_.data() + held_begin_, n, buffer);
    held_begin_ += n;
    return n;
  }

  // Starts a read into held_; false on an error (at_end_ when the writers have all gone).
  bool Issue() {
    if (draining_ && drain_left_ == 0) {
      at_end_ = true;
      return false;
    }
    held_begin_ = held_end_ = 0;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.Get();
    ResetEvent(event_.Get());
    DWORD want = draining_ ? std::min<DWORD>(drain_left_, kPipeBuffer) : kPipeBuffer;
    if (ReadFile(pipe_.Get(), held_.data(), want, nullptr, &overlapped_)) {
      pending_ = true;  // done already; Complete takes the count
      return Complete();
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    if (error == ERROR_BROKEN_PIPE) at_end_ = true;
    return false;
  }

  // Takes the outcome of the pending read, waiting for it; false on an error other than the end.
  bool Complete() {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(pipe_.Get(), &overlapped_, &n, TRUE);
    pending_ = false;
    if (!ok) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) {
        at_end_ = true;
        return true;
      }
      if (error != ERROR_OPERATION_ABORTED) return false;
      n = 0;
    }
    held_begin_ = 0;
    held_end_ = n;
    if (draining_) drain_left_ -= std::min<DWORD>(drain_left_, n);
    if (draining_ && n == 0) at_end_ = true;
    return true;
  }

  void CancelPending() {
    if (!pending_) return;
    CancelIoEx(pipe_.Get(), &overlapped_);
    DWORD n = 0;
    // The read may have completed meanwhile; its bytes are then taken by Complete.
    if (WaitForSingleObject(event_.Get(), INFINITE) == WAIT_OBJECT_0) {
      GetOverlappedResult(pipe_.Get(), &overlapped_, &n, FALSE);
    }
  }

  Handle pipe_;
  std::shared_ptr<ExecCommand::ProcessEnd> end_;
  Handle event_;
  OVERLAPPED overlapped_{};
  std::array<char, kPipeBuffer> held_{};
  std::size_t held_begin_ = 0;
  std::size_t held_end_ = 0;
  bool pending_ = false;
  bool draining_ = false;
  bool at_end_ = false;
  DWORD drain_left_ = kPipeBuffer;
};

}  // namespace

struct ExecCommand::State {
  Status Spawn(const ExecCommand& command, HANDLE out, HANDLE err);
  Result<std::shared_ptr<ByteStream>> MakePipe(Handle& child_end);
  bool EndedLocked() const {
    return started && WaitForSingleObject(end->process.load(), 0) == WAIT_OBJECT_0;
  }
  // Ends the process and whatever it started (its job). Caller holds mutex.
  void KillLocked() {
    if (!started) return;
    if (job) {
      TerminateJobObject(job.Get(), kKilledExitCode);
    } else {
      TerminateProcess(end->process.load(), kKilledExitCode);
    }
  }
  int ExitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(end->process.load(), &code);
    return static_cast<int>(code);
  }

  Handle stdout_child;  // write ends handed to the child, closed after the start
  Handle stderr_child;

  std::mutex mutex;  // guards the state below
  bool started = false;
  // Kill-on-close: the process and what it started end when the command goes, or the program.
  Handle job;
  std::shared_ptr<ProcessEnd> end = std::make_shared<ProcessEnd>();
};

ExecCommand::ExecCommand(std::string name, std::vector<std::string> args)
    : name_(std::move(name)), args_(std::move(args)), state_(std::make_unique<State>()) {}

ExecCommand::~ExecCommand() = default;

Result<std::shared_ptr<ByteStream>> ExecCommand::State::MakePipe(Handle& child_end) {
  std::lock_guard lock(mutex);
  if (started) return Fail("exec: pipe requested after process started");
  if (child_end) return Fail("exec: pipe already requested");
  auto pipe = OutputPipe();
  if (!pipe) return Fail(pipe.error());
  child_end = std::move(pipe->second);
  return std::make_shared<PipeStream>(std::move(pipe->first), end);
}

Result<std::shared_ptr<ByteStream>> ExecCommand::StdoutPipe() {
  return state_->MakePipe(state_->stdout_child);
}
Result<std::shared_ptr<ByteStream>> ExecCommand::StderrPipe() {
  return state_->MakePipe(state_->stderr_child);
}

std::pair<int, int> ExecCommand::ChildStreams() const { return {-1, -1}; }

Status ExecCommand::State::Spawn(const ExecCommand& command, HANDLE out, HANDLE err) {
  std::lock_guard lock(mutex);
  if (started) return Fail("exec: already started");
  const std::vector<std::string> env = command.Environment();
  auto program = ResolveProgram(command.name_, env);
  if (!program) return Fail(program.error());
  auto line = WindowsCommandLine(command.name_, command.args_);
  if (!line) return Fail(line.error());
  std::vector<std::string> argv_text{command.name_};
  argv_text.insert(argv_text.end(), command.args_.begin(), command.args_.end());
  log::Debug("starting command", {{"path", *program}, {"args", argv_text}});

  auto input = NullDevice(GENERIC_READ);
  if (!input) return Fail(input.error());
  Handle null_out;
  if (out == nullptr || err == nullptr) {
    auto opened = NullDevice(GENERIC_WRITE);
    if (!opened) return Fail(opened.error());
    null_out = std::move(*opened);
    if (out == nullptr) out = null_out.Get();
    if (err == nullptr) err = null_out.Get();
  }
  // Only these reach the child, not every inheritable handle of the program (the server's
  // sockets, another command's pipes being made at the same time).
  std::vector<HANDLE> inherited{input->Get(), out};
  if (err != out) inherited.push_back(err);
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_space(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_space.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail(LastError("InitializeProcThreadAttributeList"));
  }
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { DeleteProcThreadAttributeList(list); }
  } attribute_list{attrs};
  // Without the list every inheritable handle of ours would reach the child.
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail(LastError("UpdateProcThreadAttribute"));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->Get();
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attrs;

  std::wstring application = utf16::FromUtf8(*program);
  std::wstring block;
  if (command.env_set_) block = WindowsEnvironmentBlock(env);
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(application.c_str(), line->data(), nullptr, nullptr, TRUE, flags,
                                command.env_set_ ? block.data() : nullptr, nullptr,
                                &startup.StartupInfo, &info);
  const DWORD create_error = GetLastError();
  if (!created) {
    return Fail(Errorf("exec: \"{}\": {}", command.name_, WindowsErrorText(create_error)));
  }
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  Handle new_job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (new_job &&
      SetInformationJobObject(new_job.Get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits) &&
      AssignProcessToJobObject(new_job.Get(), process.Get())) {
    job = std::move(new_job);
  } else {
    // Without a job the process is still stopped, but what it starts may outlive it.
    log::Debug("process runs without a job object", {{"error", LastError("job").Message()}});
  }
  ResumeThread(thread.Get());
  end->process.store(process.Release());
  started = true;
  return {};
}

Status ExecCommand::Start() {
  auto started = state_->Spawn(*this, state_->stdout_child.Get(), state_->stderr_child.Get());
  ReleaseChildStreams();
  return started;
}

void ExecCommand::ReleaseChildStreams() {
  // The child holds its own copies; ours must go so the reader sees the end of the stream.
  state_->stdout_child.Reset();
  state_->stderr_child.Reset();
}

void ExecCommand::AdoptProcessEnd(int pidfd) { static_cast<void>(pidfd); }

Status ExecCommand::Output(std::string& captured, std::stop_token stop) {
  State& s = *state_;
  auto pipe = OutputPipe();
  if (!pipe) return Fail(pipe.error());
  // One pipe for both streams keeps their writes in the order they happened.
  auto started = s.Spawn(*this, pipe->second.Get(), pipe->second.Get());
  pipe->second.Reset();
  PipeStream stream(std::move(pipe->first), s.end);
  if (!started) return Fail(started.error());
  std::function<void()> kill = [&s] {
    std::lock_guard lock(s.mutex);
    s.KillLocked();
  };
  // Runs at once when the request came before the start.
  std::stop_callback on_stop(stop, kill);
  Status read = CaptureOutput(stream, stop, kill, captured);
  WaitForSingleObject(s.end->process.load(), INFINITE);
  int status = 0;
  {
    std::lock_guard lock(s.mutex);
    // What the process started and left behind goes with it.
    if (s.job) TerminateJobObject(s.job.Get(), kKilledExitCode);
    status = s.ExitCode();
  }
  if (!read) return read;
  if (status != 0) return Fail(ExitText(status));
  return {};
}

Status ExecCommand::Kill() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.started) return Fail(kNotStarted);
  if (s.EndedLocked()) return Fail(kAlreadyFinished);
  s.KillLocked();
  // Ended once this returns, as the caller's next step (a new run) expects.
  WaitForSingleObject(s.end->process.load(), INFINITE);
  return {};
}

void ExecCommand::Terminate(std::chrono::milliseconds grace) {
  // A console process has no request to end that reaches it alone (a console event goes to
  // every process on the console, this program too): it is ended with its job at once.
  static_cast<void>(grace);
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.started || s.EndedLocked()) return;
  s.KillLocked();
  WaitForSingleObject(s.end->process.load(), INFINITE);
}

std::optional<std::string> ExecCommand::Wait(std::stop_token stop) {
  State& s = *state_;
  HANDLE process = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (!s.started) return std::nullopt;
    process = s.end->process.load();
  }
  while (!stop.stop_requested()) {
    // The time-out only bounds how late a stop request is seen.
    if (WaitForSingleObject(process, kPollMillis) == WAIT_OBJECT_0) return ExitText(s.ExitCode());
  }
  return std::nullopt;
}

}  // namespace qv::appdev
