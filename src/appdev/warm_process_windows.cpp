// Windows has no fork: no interpreter is kept warm, and every read and app run is a process of
// its own (WarmCommand falls back to ExecCommand when Start fails).
#include "appdev/warm_process.h"

namespace qv::appdev {

bool WarmProcessesSupported() { return false; }

std::string InterpreterIdentity(const std::string& interpreter, std::string_view path) {
  static_cast<void>(interpreter), static_cast<void>(path);
  return "";
}

Result<std::shared_ptr<WarmProcess>> WarmProcess::Start(const WarmKey& key) {
  static_cast<void>(key);
  return Fail("warm interpreters need fork");
}

WarmProcess::~WarmProcess() = default;

bool WarmProcess::Alive() { return false; }

bool WarmProcess::Served() { return false; }

Result<std::shared_ptr<WarmJob>> WarmProcess::Fork(const std::vector<std::string>& args,
                                                   const std::string& cwd, bool end_group,
                                                   int out_fd, int err_fd) {
  static_cast<void>(args), static_cast<void>(cwd), static_cast<void>(end_group);
  static_cast<void>(out_fd), static_cast<void>(err_fd);
  return Fail("warm interpreters need fork");
}

WarmJob::WarmJob(std::shared_ptr<WarmProcess> owner, UniqueFd socket, int pid, UniqueFd pidfd)
    : owner_(std::move(owner)), socket_(std::move(socket)), pid_(pid), pidfd_(std::move(pidfd)) {}

void WarmJob::Signal(Ending how) { static_cast<void>(how); }

std::optional<int> WarmJob::Ended() { return status_; }

std::optional<int> WarmJob::AwaitEnd(std::stop_token stop,
                                     std::optional<std::chrono::milliseconds> timeout) {
  static_cast<void>(stop), static_cast<void>(timeout);
  return status_;
}

}  // namespace qv::appdev
