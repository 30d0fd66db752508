#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "appdev/command.h"
#include "appdev/spawn_posix.h"
#include "common/log.h"

extern char** environ;

namespace qv::appdev {
namespace {

// How often a blocked read looks at its stop request, and how often Terminate looks for the end.
constexpr int kReadPollMillis = 100;
constexpr auto kTerminatePoll = std::chrono::milliseconds(10);

std::string ErrnoText(int err) { return std::strerror(err); }

// The most a pipe holds when its size cannot be asked; the kernel's default is 64 KiB.
constexpr std::size_t kAssumedPipeCapacity = 1024 * 1024;

std::size_t PipeCapacity(int fd) {
  int size = fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : kAssumedPipeCapacity;
}

}  // namespace

// Readable once the process has ended (a pidfd), -1 before the start or where the kernel has
// none. Shared by the command and the streams of its output, which may outlive it.
struct ExecCommand::ProcessEnd {
  std::atomic<int> fd{-1};
  ~ProcessEnd() {
    if (int f = fd.load(); f >= 0) close(f);
  }
};

namespace {

// The stream of one output pipe. It ends with the process rather than with the pipe: a child
// the process left behind, inside its group or not, may hold the pipe open for ever. What the
// process wrote before it ended is still delivered.
class FdStream final : public ByteStream {
 public:
  FdStream(int fd, std::shared_ptr<ExecCommand::ProcessEnd> end) : fd_(fd), end_(std::move(end)) {}
  ~FdStream() override { close(fd_); }

  std::optional<std::size_t> Read(char* buffer, std::size_t size, std::stop_token stop) override {
    while (!stop.stop_requested()) {
      if (draining_) return Drain(buffer, size);
      // A negative descriptor (no process yet) is left out by poll.
      pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = end_ ? end_->fd.load() : -1, .events = POLLIN, .revents = 0}};
      int ready = poll(p, 2, kReadPollMillis);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::nullopt;
      if (ready == 0) continue;
      // Looked at first, so that a child that keeps writing cannot keep the stream going.
      if (p[1].revents != 0) {
        // Whatever the process wrote and is not yet read is in the pipe, which holds no more
        // than its capacity: read that much at most, then end.
        draining_ = true;
        drain_left_ = PipeCapacity(fd_);
        continue;
      }
      ssize_t n = read(fd_, buffer, size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::nullopt;
      return static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

 private:
  std::size_t Drain(char* buffer, std::size_t size) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    while (drain_left_ > 0) {
      int ready = poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t n = read(fd_, buffer, std::min(size, drain_left_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drain_left_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    drain_left_ = 0;
    return 0;
  }

  int fd_;
  std::shared_ptr<ExecCommand::ProcessEnd> end_;
  bool draining_ = false;
  std::size_t drain_left_ = 0;
};

}  // namespace

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return std::string("signal: ") + (sig == SIGKILL ? "killed" : strsignal(sig));
  }
  return "exit status unknown";
}

namespace {

// Every process leads a process group of its own, and is stopped with that group: whatever it
// started (a server launched at import, say) goes with it instead of living on, holding ports.
int KillGroup(pid_t leader, int sig) { return kill(-leader, sig); }

const Error kAlreadyFinished("os: process already finished");
const Error kNotStarted("exec: not started");

}  // namespace

std::optional<std::string> FindOnPath(const std::string& name, std::string_view path,
                                      std::string_view extensions) {
  static_cast<void>(extensions);  // a POSIX name is the file's whole name
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

Status RefuseBatchFile(const std::string& program) {
  static_cast<void>(program);  // a file runs as what it is
  return {};
}

std::string LookPath(const std::string& name, std::string_view path) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  return FindOnPath(name, path).value_or(name);
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::string PathOf(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "";
}

struct ExecCommand::State {
  Status Spawn(const ExecCommand& command, int out_fd, int err_fd);
  Result<std::shared_ptr<ByteStream>> MakePipe(int& child_end);
  bool ReapIfEndedLocked();
  void KillLocked();

  int stdout_child = -1;  // write ends handed to the child, closed after spawn
  int stderr_child = -1;

  std::mutex mutex;  // guards the process state below
  pid_t pid = -1;
  // Readable once the process has ended: lets Wait sleep without reaping, and ends the output
  // streams.
  std::shared_ptr<ProcessEnd> end = std::make_shared<ProcessEnd>();
  bool reaped = false;
  int status = 0;        // wait status, once reaped
  bool awaited = false;  // Output waits for the process itself; Kill must not reap it
};

ExecCommand::ExecCommand(std::string name, std::vector<std::string> args)
    : name_(std::move(name)), args_(std::move(args)), state_(std::make_unique<State>()) {}

ExecCommand::~ExecCommand() {
  State& s = *state_;
  if (s.stdout_child >= 0) close(s.stdout_child);
  if (s.stderr_child >= 0) close(s.stderr_child);
  std::lock_guard lock(s.mutex);
  // A process that is still running belongs to whoever started it; only reap a finished one.
  if (s.pid > 0 && !s.reaped && !s.awaited) s.ReapIfEndedLocked();
}

Result<std::shared_ptr<ByteStream>> ExecCommand::State::MakePipe(int& child_end) {
  if (pid >= 0) return Fail("exec: pipe requested after process started");
  if (child_end >= 0) return Fail("exec: pipe already requested");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  child_end = fds[1];
  return std::make_shared<FdStream>(fds[0], end);
}

Result<std::shared_ptr<ByteStream>> ExecCommand::StdoutPipe() {
  return state_->MakePipe(state_->stdout_child);
}
Result<std::shared_ptr<ByteStream>> ExecCommand::StderrPipe() {
  return state_->MakePipe(state_->stderr_child);
}

std::pair<int, int> ExecCommand::ChildStreams() const {
  return {state_->stdout_child, state_->stderr_child};
}

Status ExecCommand::State::Spawn(const ExecCommand& command, int out_fd, int err_fd) {
  std::lock_guard lock(mutex);
  if (pid >= 0) return Fail("exec: already started");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child gets standard input, output and error only: not the server's listening socket or
  // its connections (Asio opens them inheritable), nor anything a library left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<std::string> argv_text{command.name_};
  argv_text.insert(argv_text.end(), command.args_.begin(), command.args_.end());
  const std::vector<std::string> env = command.Environment();
  // Found through the PATH the process gets, as on Windows; without one, the spawn's own
  // default folders.
  const std::string path = PathOf(env);
  const std::string program = path.empty() ? command.name_ : LookPath(command.name_, path);
  if (program.find('/') == std::string::npos && !path.empty()) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail(Errorf("exec: \"{}\": {}", command.name_, ErrnoText(ENOENT)));
  }
  log::Debug("starting command", {{"path", program}, {"args", argv_text}});
  auto spawned = SpawnInGroupOfItsOwn(program, argv_text, env, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return Fail(spawned.error());
  pid = *spawned;
  // Opened before anyone can reap the process, so it names this process and no later one.
  end->fd.store(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return {};
}

Status ExecCommand::Start() {
  auto started = state_->Spawn(*this, state_->stdout_child, state_->stderr_child);
  ReleaseChildStreams();
  return started;
}

void ExecCommand::ReleaseChildStreams() {
  // The child holds its own copies; ours must go so the reader sees the end of the stream.
  if (state_->stdout_child >= 0) close(std::exchange(state_->stdout_child, -1));
  if (state_->stderr_child >= 0) close(std::exchange(state_->stderr_child, -1));
}

void ExecCommand::AdoptProcessEnd(int pidfd) {
  if (int old = state_->end->fd.exchange(pidfd); old >= 0) close(old);
}

Status ExecCommand::Output(std::string& captured, std::stop_token stop) {
  State& s = *state_;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  {
    std::lock_guard lock(s.mutex);
    s.awaited = true;
  }
  // One pipe for both streams keeps their writes in the order they happened.
  auto started = s.Spawn(*this, fds[1], fds[1]);
  close(fds[1]);
  FdStream stream(fds[0], s.end);
  if (!started) return Fail(started.error());
  std::function<void()> kill = [&s] {
    std::lock_guard lock(s.mutex);
    s.KillLocked();
  };
  // Runs at once when the request came before the start.
  std::stop_callback on_stop(stop, kill);
  Status read = CaptureOutput(stream, stop, kill, captured);
  // Wait without reaping, so that a concurrent Kill never signals a reused process ID.
  siginfo_t info{};
  while (waitid(P_PID, s.pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(s.mutex);
    // What the process started and left behind goes with it. Signalled before the reaping:
    // the unreaped leader keeps the group's ID from naming anyone else's group.
    KillGroup(s.pid, SIGKILL);
    waitpid(s.pid, &s.status, 0);
    s.reaped = true;
    status = s.status;
  }
  if (!read) return read;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(ExitText(status));
  return {};
}

void ExecCommand::State::KillLocked() {
  if (pid > 0 && !reaped) KillGroup(pid, SIGKILL);
}

bool ExecCommand::State::ReapIfEndedLocked() {
  if (reaped) return true;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
  return reaped;
}

Status ExecCommand::Kill() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.pid < 0) return Fail(kNotStarted);
  if (s.awaited) {
    if (s.reaped) return Fail(kAlreadyFinished);
    if (KillGroup(s.pid, SIGKILL) != 0) return Fail(Errorf("kill: {}", ErrnoText(errno)));
    return {};
  }
  if (s.ReapIfEndedLocked()) return Fail(kAlreadyFinished);
  if (KillGroup(s.pid, SIGKILL) != 0) return Fail(Errorf("kill: {}", ErrnoText(errno)));
  // SIGKILL cannot be caught, so the end follows at once; reaping keeps no zombie behind.
  while (waitpid(s.pid, &s.status, 0) < 0 && errno == EINTR) {
  }
  s.reaped = true;
  // A process that was already on its way out ended by itself, not by this kill.
  if (!WIFSIGNALED(s.status) || WTERMSIG(s.status) != SIGKILL) return Fail(kAlreadyFinished);
  return {};
}

void ExecCommand::Terminate(std::chrono::milliseconds grace) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.pid < 0 || s.reaped) return;
  if (s.awaited) {  // a reader: Output reaps it
    KillGroup(s.pid, SIGKILL);
    return;
  }
  if (s.ReapIfEndedLocked()) return;
  KillGroup(s.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (s.ReapIfEndedLocked()) return;
    std::this_thread::sleep_for(kTerminatePoll);
  }
  KillGroup(s.pid, SIGKILL);
  while (waitpid(s.pid, &s.status, 0) < 0 && errno == EINTR) {
  }
  s.reaped = true;
}

std::optional<std::string> ExecCommand::Wait(std::stop_token stop) {
  State& s = *state_;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(s.mutex);
      if (s.pid < 0) return std::nullopt;
      // Output reaps its own process; anyone else's is reaped here once it has ended.
      if (s.reaped || (!s.awaited && s.ReapIfEndedLocked())) return ExitText(s.status);
    }
    // Sleeps until the end; the time-out only bounds how late a stop request is seen.
    const int pidfd = s.end->fd.load();
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    if (pidfd < 0 || poll(&p, 1, kReadPollMillis) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kReadPollMillis));
    }
  }
  return std::nullopt;
}

}  // namespace qv::appdev
