// The POSIX side of warm interpreters: spawning one with its control socket, handing it the
// descriptors of a run (SCM_RIGHTS) and following the run on a socket of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "appdev/command.h"
#include "appdev/spawn_posix.h"
#include "appdev/warm_process.h"
#include "common/json.h"
#include "common/log.h"

namespace qv::appdev {
namespace {

// How often a wait looks at its stop request.
constexpr auto kWarmPoll = std::chrono::milliseconds(100);
// How often the end of a let-go interpreter is looked for.
constexpr auto kWarmExitPoll = std::chrono::milliseconds(5);
// The descriptor the interpreter finds its control socket on.
constexpr int kControlFd = 3;
// A padding argument of the interpreter: the room in which each run shows its own arguments in
// the process list.
constexpr std::size_t kArgumentRoom = 4096;

std::string ErrnoText(int err) { return std::strerror(err); }

Result<std::pair<UniqueFd, UniqueFd>> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(Errorf("socketpair: {}", ErrnoText(errno)));
  }
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// One whole message, or empty at the end of the stream, on an error or past `timeout`. A
// descriptor that comes with it goes to `passed` (one at most; any other is closed).
enum class Got { kMessage, kNothing, kEnd };
Got Receive(int fd, std::string& message, std::chrono::milliseconds timeout,
            UniqueFd* passed = nullptr) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) return errno == EINTR ? Got::kNothing : Got::kEnd;
  if (ready == 0) return Got::kNothing;
  char buffer[kMaxWarmMessage];
  iovec io{.iov_base = buffer, .iov_len = sizeof buffer};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Got::kNothing : Got::kEnd;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (passed != nullptr && !*passed) {
        passed->Reset(got);
      } else {
        close(got);
      }
    }
  }
  if (n == 0) return Got::kEnd;
  // A message longer than any the interpreter sends means it is not the one we started.
  if (static_cast<std::size_t>(n) > sizeof buffer || (msg.msg_flags & MSG_CTRUNC) != 0) {
    return Got::kEnd;
  }
  message.assign(buffer, static_cast<std::size_t>(n));
  return Got::kMessage;
}

// "<letter> <decimal>", the number within int.
std::optional<int> Number(std::string_view message, char letter) {
  if (message.size() < 3 || message[0] != letter || message[1] != ' ') return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(message.data() + 2, message.data() + message.size(), value);
  if (ec != std::errc() || end != message.data() + message.size()) return std::nullopt;
  return value;
}

Status SendRequest(int control, const std::string& payload, const int (&fds)[3]) {
  iovec io{.iov_base = const_cast<char*>(payload.data()), .iov_len = payload.size()};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(header), fds, sizeof fds);
  while (sendmsg(control, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return Fail(Errorf("sendmsg: {}", ErrnoText(errno)));
  }
  return {};
}

}  // namespace

bool WarmProcessesSupported() { return true; }

std::string InterpreterIdentity(const std::string& interpreter, std::string_view path) {
  struct stat st {};
  if (stat(LookPath(interpreter, path).c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec);
}

Result<std::shared_ptr<WarmProcess>> WarmProcess::Start(const WarmKey& key) {
  auto pair = SocketPair();
  if (!pair) return Fail(pair.error());
  auto& [ours, theirs] = *pair;
  // dup2 onto itself would keep close-on-exec set.
  if (theirs.Get() == kControlFd) theirs.Reset(fcntl(kControlFd, F_DUPFD_CLOEXEC, kControlFd + 1));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), kControlFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kControlFd + 1);
  // As for a process per run: no inherited mask or ignored signal, a process group of its own.
  std::vector<std::string> argv_text{key.interpreter, "-m", "quorvane.warm", key.role,
                                     std::string(kArgumentRoom, '.')};
  log::Debug("starting warm interpreter",
             {{"path", LookPath(key.interpreter, PathOf(key.env))}, {"role", key.role}});
  auto spawned = SpawnInGroupOfItsOwn(key.interpreter, argv_text, key.env, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return Fail(spawned.error());
  pid_t pid = *spawned;
  return std::shared_ptr<WarmProcess>(new WarmProcess(pid, std::move(ours)));
}

WarmProcess::~WarmProcess() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  // Without its control socket the interpreter ends by itself: no run of it is followed now.
  control_.Reset();
  auto deadline = std::chrono::steady_clock::now() + kWarmExitGrace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      ended_ = true;
      return;
    }
    std::this_thread::sleep_for(kWarmExitPoll);
  }
  EndLocked();
}

void WarmProcess::EndLocked() {
  if (ended_) return;
  ended_ = true;
  control_.Reset();
  kill(pid_, SIGKILL);  // the interpreter alone: its runs are in groups of their own
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool WarmProcess::Alive() {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    control_.Reset();
  }
  return !ended_;
}

bool WarmProcess::Served() {
  std::lock_guard lock(mutex_);
  return served_;
}

Result<std::shared_ptr<WarmJob>> WarmProcess::Fork(const std::vector<std::string>& args,
                                                   const std::string& cwd, bool end_group,
                                                   int out_fd, int err_fd) {
  json::Value request = {{"argv", args}, {"cwd", cwd}, {"end_group", end_group}};
  std::string payload = request.dump();
  if (payload.size() > kMaxWarmRequest) {
    return Fail(Errorf("request of {} bytes exceeds {}", payload.size(), kMaxWarmRequest));
  }
  auto pair = SocketPair();
  if (!pair) return Fail(pair.error());
  auto& [ours, theirs] = *pair;
  if (fcntl(ours.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return Fail(Errorf("fcntl: {}", ErrnoText(errno)));
  }

  std::lock_guard lock(mutex_);
  if (ended_) return Fail("the warm interpreter has ended");
  const int fds[3] = {theirs.Get(), out_fd, err_fd};
  if (auto sent = SendRequest(control_.Get(), payload, fds); !sent) {
    EndLocked();
    return Fail(sent.error());
  }
  theirs.Reset();  // the interpreter holds its copy; our end alone sees it go
  std::string answer;
  UniqueFd pidfd;
  auto deadline = std::chrono::steady_clock::now() + kWarmReplyTimeout;
  Got got = Got::kNothing;
  while (got == Got::kNothing && std::chrono::steady_clock::now() < deadline) {
    got = Receive(ours.Get(), answer, kWarmPoll, &pidfd);
  }
  if (got != Got::kMessage) {
    EndLocked();
    return Fail(got == Got::kEnd ? "the warm interpreter ended" : "the warm interpreter is stuck");
  }
  auto pid = Number(answer, 'P');
  if (!pid || *pid <= 0) {
    if (answer.starts_with("E ")) return Fail(answer.substr(2));
    EndLocked();
    return Fail("unreadable answer from the warm interpreter");
  }
  served_ = true;
  return std::make_shared<WarmJob>(shared_from_this(), std::move(ours), *pid, std::move(pidfd));
}

WarmJob::WarmJob(std::shared_ptr<WarmProcess> owner, UniqueFd socket, int pid, UniqueFd pidfd)
    : owner_(std::move(owner)), socket_(std::move(socket)), pid_(pid), pidfd_(std::move(pidfd)) {}

void WarmJob::ReceiveLocked() {
  if (status_) return;
  std::string message;
  Got got = Receive(socket_.Get(), message, std::chrono::milliseconds(0));
  if (got == Got::kNothing) return;
  if (auto status = got == Got::kMessage ? Number(message, 'X') : std::nullopt) {
    status_ = *status;
    return;
  }
  // The interpreter went away, or says what it should not: the run can no longer be followed,
  // so it is ended rather than left running unseen. An interpreter ends by someone's hand,
  // seldom its run with it, so the group most likely still names the run.
  log::Debug("lost the warm interpreter of a run", {{"pid", pid_}});
  kill(-pid_, SIGKILL);
  status_ = W_EXITCODE(0, SIGKILL);
}

std::optional<int> WarmJob::Ended() {
  std::lock_guard lock(mutex_);
  ReceiveLocked();
  return status_;
}

void WarmJob::Signal(Ending how) {
  std::lock_guard lock(mutex_);
  ReceiveLocked();
  if (status_) return;
  std::string message = fmt::format("S {}", how == Ending::kKill ? SIGKILL : SIGTERM);
  if (send(socket_.Get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    ReceiveLocked();
  }
}

std::optional<int> WarmJob::AwaitEnd(std::stop_token stop,
                                     std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                          : std::chrono::steady_clock::time_point::max();
  while (true) {
    if (auto status = Ended()) return status;
    auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested() || now >= deadline) return std::nullopt;
    auto wait = std::min<std::chrono::steady_clock::duration>(kWarmPoll, deadline - now);
    pollfd p{.fd = socket_.Get(), .events = POLLIN, .revents = 0};
    poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }
}

}  // namespace qv::appdev
