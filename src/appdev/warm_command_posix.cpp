// The POSIX side of a warm run: the run's streams are descriptors handed to the interpreter,
// and a captured run is read from a pipe beside the run's socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appdev/warm_interpreter.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace qv::appdev {
namespace {

// How often a capturing wait looks at its stop request.
constexpr int kCapturePollMillis = 100;
// Attempts at a warm run: a second one when the interpreter turned out to have ended.
constexpr int kForkAttempts = 2;

}  // namespace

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
  std::stop_callback on_stop(stop, [&job] { job->Signal(WarmJob::Ending::kKill); });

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
      job->Signal(WarmJob::Ending::kKill);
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

}  // namespace qv::appdev
