#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

/// A Python interpreter that has imported the app-engine package and forks a child per run
/// (python/quorvane/warm.py). Only POSIX systems have one: elsewhere Start fails, and the
/// caller starts a process per run instead.
namespace qv::appdev {

/// Longest a warm interpreter may take to answer a request (its start-up included, when the
/// request is its first) or a signal; past it the interpreter counts as broken.
inline constexpr std::chrono::seconds kWarmReplyTimeout{10};
/// Longest request: the argument list and working folder of one run.
inline constexpr std::size_t kMaxWarmRequest = 64 * 1024;
/// Longest message a warm interpreter sends: "P <pid>" (with the run's pidfd where it has one),
/// "X <wait status>" or "E <why>".
inline constexpr std::size_t kMaxWarmMessage = 256;
/// Grace a warm interpreter gets to end by itself once let go of, before it is killed.
inline constexpr std::chrono::milliseconds kWarmExitGrace{1000};

class WarmProcess;

/// One run forked by a warm interpreter. Safe to use from several threads.
class WarmJob {
 public:
  WarmJob(std::shared_ptr<WarmProcess> owner, UniqueFd socket, int pid, UniqueFd pidfd);
  int Pid() const { return pid_; }
  /// A descriptor readable once the run has ended (a pidfd, passed by the interpreter, which
  /// opened it before it could reap the run); invalid where the system has none.
  UniqueFd TakeEndDescriptor() { return std::move(pidfd_); }
  /// How a run is asked to end: SIGTERM or SIGKILL to its process group.
  enum class Ending { kAsk, kKill };
  /// Has the run's process group asked to end or killed, unless the run has already ended.
  void Signal(Ending how);
  /// The wait status once the run has ended; empty while it runs.
  std::optional<int> Ended();
  /// Waits for the end, until `stop` fires or `timeout` passes: the wait status, or empty.
  std::optional<int> AwaitEnd(std::stop_token stop,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  /// Readable when a message waits; for polling beside other descriptors.
  int Descriptor() const { return socket_.Get(); }

 private:
  /// Takes a message if one waits. Caller holds mutex_.
  void ReceiveLocked();

  std::shared_ptr<WarmProcess> owner_;  // the interpreter lives while its runs are followed
  UniqueFd socket_;
  const int pid_;
  UniqueFd pidfd_;
  std::mutex mutex_;  // guards the state below and the socket's reads
  std::optional<int> status_;
};

/// What a warm interpreter is started with; a request for another key needs another one.
struct WarmKey {
  std::string interpreter;
  /// "read" or "run": what the interpreter imports ahead.
  std::string role;
  std::vector<std::string> env;
  std::string cwd;
  /// The interpreter file's identity (device, inode, size, change time): a new file at the
  /// same path is another interpreter.
  std::string identity;
  bool operator==(const WarmKey&) const = default;
};

class WarmProcess : public std::enable_shared_from_this<WarmProcess> {
 public:
  /// Starts the interpreter; it imports the package while the first request waits for it.
  static Result<std::shared_ptr<WarmProcess>> Start(const WarmKey& key);
  /// Lets go of the interpreter: it ends once no run of it is followed any more.
  ~WarmProcess();
  WarmProcess(const WarmProcess&) = delete;
  WarmProcess& operator=(const WarmProcess&) = delete;

  /// False once the process has ended or failed to answer.
  bool Alive();
  /// Whether it has ever answered a request with a run.
  bool Served();
  /// Forks a run of `python -m quorvane ARGS...` in `cwd` writing to `out_fd` and `err_fd`.
  /// With `end_group` the run's process group is killed when the run ends.
  Result<std::shared_ptr<WarmJob>> Fork(const std::vector<std::string>& args,
                                        const std::string& cwd, bool end_group, int out_fd,
                                        int err_fd);

 private:
  WarmProcess(int pid, UniqueFd control) : pid_(pid), control_(std::move(control)) {}
  /// Kills the interpreter (not its runs) and reaps it. Caller holds mutex_.
  void EndLocked();

  const int pid_;
  std::mutex mutex_;  // guards the state below; held while a request is answered
  UniqueFd control_;
  bool ended_ = false;
  bool served_ = false;
};

/// Whether this system can keep warm interpreters at all.
bool WarmProcessesSupported();

/// The identity of the file `interpreter` names (through `path`, a PATH value, when it has no
/// "/"); empty when it cannot be found.
std::string InterpreterIdentity(const std::string& interpreter, std::string_view path);

}  // namespace qv::appdev
