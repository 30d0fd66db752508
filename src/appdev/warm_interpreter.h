#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appdev/command.h"
#include "appdev/warm_process.h"

/// Reads and app runs forked from warm interpreters, with a process per run wherever that
/// cannot work.
namespace qv::appdev {

/// Keys of warm interpreters that ended before serving a run (an interpreter without the
/// package, say) and are not started again; the oldest is forgotten past this many.
inline constexpr std::size_t kMaxBrokenWarmKeys = 8;

/// One warm interpreter per role, started when first asked for and replaced when it has ended
/// or a run needs another interpreter, environment or working folder. Any thread.
class WarmPool {
 public:
  /// The warm interpreter for `key`; fails when none can be had for it.
  Result<std::shared_ptr<WarmProcess>> Acquire(const WarmKey& key);

 private:
  std::mutex mutex_;  // guards the state below
  struct Entry {
    WarmKey key;
    std::shared_ptr<WarmProcess> process;
  };
  std::vector<Entry> current_;  // one per role
  std::vector<WarmKey> broken_;
};

/// `python -m quorvane read|run ...` forked from a warm interpreter of the pool, as a process
/// of its own would run: the same arguments, environment, working folder, standard streams and
/// exit status, in a process group of its own. Falls back to a process of its own (ExecCommand)
/// when no warm interpreter serves it.
class WarmCommand final : public Command {
 public:
  WarmCommand(WarmPool& pool, std::string name, std::vector<std::string> args);

  Status Kill() override;
  Status Output(std::string& captured, std::stop_token stop = {}) override;
  void SetEnv(const std::string& key, const std::string& value) override {
    cold_.SetEnv(key, value);
  }
  Status Start() override;
  Result<std::shared_ptr<ByteStream>> StdoutPipe() override { return cold_.StdoutPipe(); }
  Result<std::shared_ptr<ByteStream>> StderrPipe() override { return cold_.StderrPipe(); }
  void Terminate(std::chrono::milliseconds grace) override;
  std::optional<std::string> Wait(std::stop_token stop) override;

  /// Starts the warm interpreter this command would run in, without running it.
  void Prewarm();

 private:
  WarmKey Key() const;
  /// A run forked with these streams, or an error after which the command runs cold.
  Result<std::shared_ptr<WarmJob>> Fork(bool end_group, int out_fd, int err_fd);
  std::shared_ptr<WarmJob> Job();

  WarmPool& pool_;
  const std::string name_;
  const std::vector<std::string> args_;
  ExecCommand cold_;  // keeps the environment and pipes, and runs the command when warm cannot
  std::mutex mutex_;  // guards the state below
  std::shared_ptr<WarmJob> job_;
  bool cold_started_ = false;
};

/// Creates WarmCommands for the reader and the app process, and ExecCommands for the rest.
class WarmCommandExecutor final : public CommandExecutor {
 public:
  std::shared_ptr<Command> Create(const std::string& name,
                                  const std::vector<std::string>& args) override;
  std::shared_ptr<Command> CreateNow(const std::string& name,
                                     const std::vector<std::string>& args) override;
  void Prewarm(const std::string& name, const std::vector<std::string>& args,
               const std::function<void(Command&)>& prepare) override;

 private:
  WarmPool pool_;
};

}  // namespace qv::appdev
