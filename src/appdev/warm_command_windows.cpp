// Windows keeps no warm interpreters (warm_process_windows.cpp): a warm command always runs as
// a process of its own.
#include "appdev/warm_interpreter.h"

namespace qv::appdev {

Result<std::shared_ptr<WarmJob>> WarmCommand::Fork(bool end_group, int out_fd, int err_fd) {
  static_cast<void>(end_group), static_cast<void>(out_fd), static_cast<void>(err_fd);
  return Fail("warm interpreters need fork");
}

Status WarmCommand::Output(std::string& captured, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (job_ || cold_started_) return Fail("exec: already started");
    cold_started_ = true;
  }
  return cold_.Output(captured, stop);
}

}  // namespace qv::appdev
