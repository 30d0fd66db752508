#include "appdev/warm_interpreter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/unique_fd.h"

namespace qv::appdev {
namespace {

// How often a capturing wait looks at its stop request.
constexpr int kCapturePollMillis = 100;
// Attempts at a warm run: a second one when the interpreter turned out to have ended.
constexpr int kForkAttempts = 2;

// The reader and the app process: `-m quorvane read|run ...`.
bool IsPackageRun(const std::vector<std::string>& args) {
  return args.size() >= 3 && args[0] == "-m" && args[1] == "quorvane" &&
         (args[2] == "read" || args[2] == "run");
}

std::string WorkingFolder() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

}  // namespace

Result<std::shared_ptr<WarmProcess>> WarmPool::Acquire(const WarmKey& key) {
  if (!WarmProcessesSupported()) return Fail("warm interpreters need fork");
  std::lock_guard lock(mutex_);
  if (std::ranges::find(broken_, key) != broken_.end()) {
    return Fail("a warm interpreter of this kind ended before serving");
  }
  auto entry =
      std::ranges::find_if(current_, [&](const Entry& e) { return e.key.role == key.role; });
  if (entry != current_.end()) {
    if (entry->key == key && entry->process->Alive()) return entry->process;
    if (entry->key == key && !entry->process->Served()) {
      if (broken_.size() >= kMaxBrokenWarmKeys) broken_.erase(broken_.begin());
      broken_.push_back(key);
      current_.erase(entry);
      return Fail("the warm interpreter ended before serving");
    }
    log::Debug("replacing the warm interpreter",
               {{"role", key.role},
                {"reason", std::string(entry->key == key ? "it has ended"
                                                         : "another interpreter or environment")}});
    current_.erase(entry);  // its runs keep it until they end
  }
  auto started = WarmProcess::Start(key);
  if (!started) return Fail(started.error());
  current_.push_back(Entry{key, *started});
  return std::move(*started);
}

WarmCommand::WarmCommand(WarmPool& pool, std::string name, std::vector<std::string> args)
    : pool_(pool), name_(name), args_(args), cold_(std::move(name), std::move(args)) {}

WarmKey WarmCommand::Key() const {
  return WarmKey{.interpreter = name_,
                 .role = args_[2],
                 .env = cold_.Environment(),
                 .cwd = WorkingFolder(),
                 .identity = InterpreterIdentity(name_)};
}

void WarmCommand::Prewarm() {
  if (auto warm = pool_.Acquire(Key()); !warm) {
    log::Debug("no warm interpreter", {{"error", warm.error()}});
  }
}

Result<std::shared_ptr<WarmJob>> WarmCommand::Fork(bool end_group, int out_fd, int err_fd) {
  WarmKey key = Key();
  if (key.cwd.empty()) return Fail("the working folder has no name");
  UniqueFd null_fd;
  if (out_fd < 0 || err_fd < 0) {
    null_fd.Reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_fd) return Fail(Errorf("open /dev/null: {}", std::strerror(errno)));
    if (out_fd < 0) out_fd = null_fd.Get();
    if (err_fd < 0) err_fd = null_fd.Get();
  }
  const std::vector<std::string> run_args(args_.begin() + 2, args_.end());
  Error last("no attempt");
  for (int attempt = 0; attempt < kForkAttempts; ++attempt) {
    auto warm = pool_.Acquire(key);
    if (!warm) return Fail(warm.error());
    auto job = (*warm)->Fork(run_args, key.cwd, end_group, out_fd, err_fd);
    if (job) {
      log::Debug("forked from the warm interpreter", {{"pid", (*job)->Pid()}, {"args", args_}});
      return job;
    }
    last = job.error();
    if ((*warm)->Alive()) break;  // it refused the run: another attempt gets the same answer
  }
  return Fail(last);
}

std::shared_ptr<WarmJob> WarmCommand::Job() {
  std::lock_guard lock(mutex_);
  return job_;
}

Status WarmCommand::Start() {
  {
    std::lock_guard lock(mutex_);
    if (job_ || cold_started_) return Fail("exec: already started");
  }
  auto [out_fd, err_fd] = cold_.ChildStreams();
  auto job = Fork(false, out_fd, err_fd);
  if (job) {
    cold_.ReleaseChildStreams();
    // The streams end with the run, whatever the processes it started still hold.
    if (UniqueFd end = (*job)->TakeEndDescriptor()) cold_.AdoptProcessEnd(end.Release());
    std::lock_guard lock(mutex_);
    job_ = std::move(*job);
    return {};
  }
  log::Debug("starting a process of its own instead", {{"error", job.error()}});
  {
    std::lock_guard lock(mutex_);
    cold_started_ = true;
  }
  return cold_.Start();
}

Status WarmCommand::Output(std::string& captured, std::stop_token stop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  {
    std::lock_guard lock(mutex_);
    if (job_ || cold_started_) return Fail("exec: already started");
  }
  // One pipe for both streams keeps their writes in the order they happened.
  auto forked = stop.stop_requested() ? Result<std::shared_ptr<WarmJob>>(Fail("stopped"))
                                      : Fork(true, write_end.Get(), write_end.Get());
  if (!forked) {
    log::Debug("starting a process of its own instead", {{"error", forked.error()}});
    {
      std::lock_guard lock(mutex_);
      cold_started_ = true;
    }
    return cold_.Output(captured, stop);
  }
  std::shared_ptr<WarmJob> job = *forked;
  {
    std::lock_guard lock(mutex_);
    job_ = job;
  }
  write_end.Reset();
  std::stop_callback on_stop(stop, [&job] { job->Signal(SIGKILL); });

  captured.clear();
  bool too_long = false;
  bool stream_open = true;
  char buffer[65536];
  auto take = [&](int timeout_ms) {
    pollfd p{.fd = read_end.Get(), .events = POLLIN, .revents = 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = read(read_end.Get(), buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      stream_open = false;
      return false;
    }
    if (captured.size() + static_cast<std::size_t>(n) > kMaxCapturedOutput) {
      too_long = true;
      job->Signal(SIGKILL);
      stream_open = false;
      return false;
    }
    captured.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  // The read is done when its process ends, even if something it started holds the stream:
  // the end of the run ends its group, and what was written before is still in the pipe.
  std::optional<int> status;
  while (!(status = job->Ended())) {
    if (stop.stop_requested()) {
      status = job->AwaitEnd({}, kWarmReplyTimeout);
      break;
    }
    if (!stream_open) {
      status = job->AwaitEnd(stop);
      continue;
    }
    pollfd p[2] = {{.fd = read_end.Get(), .events = POLLIN, .revents = 0},
                   {.fd = job->Descriptor(), .events = POLLIN, .revents = 0}};
    if (poll(p, 2, kCapturePollMillis) < 0 && errno != EINTR) break;
    if (p[0].revents != 0) take(0);
  }
  // What the run wrote is in the pipe, which holds no more than its capacity: read that much at
  // most, so that an escaped writer cannot keep the read going.
  const int capacity = fcntl(read_end.Get(), F_GETPIPE_SZ);
  const std::size_t drained =
      captured.size() + (capacity > 0 ? static_cast<std::size_t>(capacity) : sizeof buffer);
  while (stream_open && !too_long && captured.size() < drained && take(0)) {
  }
  if (too_long) return Fail(Errorf("output exceeds {} bytes", kMaxCapturedOutput));
  if (!status) return Fail("the warm interpreter did not report the end of the run");
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return Fail(ExitText(*status));
  return {};
}

Status WarmCommand::Kill() {
  std::shared_ptr<WarmJob> job;
  {
    std::lock_guard lock(mutex_);
    if (cold_started_) return cold_.Kill();
    job = job_;
  }
  if (!job) return Fail("exec: not started");
  if (job->Ended()) return Fail("os: process already finished");
  job->Signal(SIGKILL);
  // Ended once this returns, as the caller's next step (a new run) expects; SIGKILL is prompt.
  job->AwaitEnd({}, kWarmReplyTimeout);
  return {};
}

void WarmCommand::Terminate(std::chrono::milliseconds grace) {
  std::shared_ptr<WarmJob> job;
  {
    std::lock_guard lock(mutex_);
    if (cold_started_) return cold_.Terminate(grace);
    job = job_;
  }
  if (!job || job->Ended()) return;
  job->Signal(SIGTERM);
  if (job->AwaitEnd({}, grace)) return;
  job->Signal(SIGKILL);
  job->AwaitEnd({}, kWarmReplyTimeout);
}

std::optional<std::string> WarmCommand::Wait(std::stop_token stop) {
  std::shared_ptr<WarmJob> job;
  {
    std::lock_guard lock(mutex_);
    if (cold_started_) return cold_.Wait(stop);
    job = job_;
  }
  if (!job) return std::nullopt;
  auto status = job->AwaitEnd(stop);
  if (!status) return std::nullopt;
  return ExitText(*status);
}

std::shared_ptr<Command> WarmCommandExecutor::Create(const std::string& name,
                                                     const std::vector<std::string>& args) {
  log::Debug("creating command", {{"name", name}, {"args", args}});
  if (!WarmProcessesSupported() || !IsPackageRun(args)) {
    return std::make_shared<ExecCommand>(name, args);
  }
  return std::make_shared<WarmCommand>(pool_, name, args);
}

void WarmCommandExecutor::Prewarm(const std::string& name, const std::vector<std::string>& args,
                                  const std::function<void(Command&)>& prepare) {
  if (!WarmProcessesSupported() || !IsPackageRun(args)) return;
  WarmCommand command(pool_, name, args);
  prepare(command);
  command.Prewarm();
}

}  // namespace qv::appdev
