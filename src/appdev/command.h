#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

/// Processes of the development session: the Python reader and the app process.
namespace qv::appdev {

/// The extensions a program name is tried with on Windows when PATHEXT is not set.
inline constexpr std::string_view kDefaultPathExtensions = ".COM;.EXE;.BAT;.CMD";

/// Most output Output keeps; a process that writes more is killed and Output fails.
inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024 * 1024;

/// The read end of a process's output stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Reads up to `size` bytes. 0 at the end of the stream, empty when it failed or `stop` fired.
  virtual std::optional<std::size_t> Read(char* buffer, std::size_t size,
                                          std::stop_token stop = {}) = 0;
};

/// Reads `stream` to its end (or to `stop`) into `captured`. Once the output would pass
/// kMaxCapturedOutput, `kill` ends the process and the capture fails, so that a process that
/// never stops writing cannot take the memory.
Status CaptureOutput(ByteStream& stream, std::stop_token stop, const std::function<void()>& kill,
                     std::string& captured);

/// A prepared, and later started, process.
class Command {
 public:
  virtual ~Command() = default;
  /// Forced kill (SIGKILL). Fails when the process was never started or has already ended.
  virtual Status Kill() = 0;
  /// Starts, waits for the end, and fills `captured` with standard output and error combined in
  /// the order written. Fails when it cannot start or ends with a non-zero status ("exit status
  /// N"); `captured` then holds what was written before the end. A request on `stop` (also one
  /// made before the start) kills the process and ends the wait at once; so does output beyond
  /// kMaxCapturedOutput. The output is what was written until the process ended, even while a
  /// process it started still holds the stream; those left in its group are killed then.
  virtual Status Output(std::string& captured, std::stop_token stop = {}) = 0;
  /// Appends key=value; once any entry is set the process gets exactly these entries.
  virtual void SetEnv(const std::string& key, const std::string& value) = 0;
  virtual Status Start() = 0;
  /// Both must be called before Start. A stream ends with the process (after what it wrote),
  /// whatever the processes it started still hold.
  virtual Result<std::shared_ptr<ByteStream>> StdoutPipe() = 0;
  virtual Result<std::shared_ptr<ByteStream>> StderrPipe() = 0;
  /// Asks a started process to end (SIGTERM) and kills it when it has not ended after `grace`;
  /// on Windows, where nothing asks a console process alone to end, it is killed at once.
  /// Returns once it has ended; does nothing when it has already ended.
  virtual void Terminate(std::chrono::milliseconds grace) = 0;
  /// Waits for a started process to end, however it ends; how it ended ("exit status 1",
  /// "signal: killed"). Empty when it was never started or `stop` fired first.
  virtual std::optional<std::string> Wait(std::stop_token stop) = 0;
};

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  /// Prepares (does not start) `name` with `args`; logs "creating command".
  virtual std::shared_ptr<Command> Create(const std::string& name,
                                          const std::vector<std::string>& args) = 0;
  /// Prepares a command to start at once, before anything could have been made ready for it
  /// (a process of its own rather than a fork of an interpreter still starting); by default
  /// the same as Create.
  virtual std::shared_ptr<Command> CreateNow(const std::string& name,
                                             const std::vector<std::string>& args) {
    return Create(name, args);
  }
  /// Gets ready to start `name` with `args`, its environment set by `prepare`, sooner; by
  /// default nothing. Returns at once.
  virtual void Prewarm(const std::string& name, const std::vector<std::string>& args,
                       const std::function<void(Command&)>& prepare) {
    static_cast<void>(name), static_cast<void>(args), static_cast<void>(prepare);
  }
};

/// A process of the system's (posix_spawn; CreateProcessW). Standard input is the null device
/// and no descriptor or handle of ours besides standard output and error reaches it; the
/// working directory is inherited, and so is the whole environment while SetEnv was never
/// called. The program is found through the PATH of the environment the process gets (on
/// POSIX, where that is empty, through the spawn's default folders); on Windows a batch file
/// is refused (RefuseBatchFile). The
/// process leads a process group of its own (on Windows: a Job object of its own, closed with
/// the command); Kill and Terminate end the whole group. Kill, Terminate, Wait and Output may
/// be called from different threads.
class ExecCommand final : public Command {
 public:
  /// The end of the process as its output streams see it; they may outlive the command.
  struct ProcessEnd;

  ExecCommand(std::string name, std::vector<std::string> args);
  ~ExecCommand() override;

  Status Kill() override;
  Status Output(std::string& captured, std::stop_token stop = {}) override;
  void SetEnv(const std::string& key, const std::string& value) override;
  Status Start() override;
  Result<std::shared_ptr<ByteStream>> StdoutPipe() override;
  Result<std::shared_ptr<ByteStream>> StderrPipe() override;
  void Terminate(std::chrono::milliseconds grace) override;
  std::optional<std::string> Wait(std::stop_token stop) override;

  /// The entries the process gets: the set or the inherited ones.
  std::vector<std::string> Environment() const;
  /// The write ends StdoutPipe and StderrPipe made for the child as descriptors (-1: none,
  /// always so on Windows, where the pipes are handles); they stay ours until Start or
  /// ReleaseChildStreams closes them.
  std::pair<int, int> ChildStreams() const;
  /// Closes the child's write ends once another process holds copies of them.
  void ReleaseChildStreams();
  /// The output streams end with the process `pidfd` names, one started by another process
  /// with the child's write ends; takes the descriptor.
  void AdoptProcessEnd(int pidfd);

 private:
  /// The process and its pipes as the system keeps them (command_posix.cpp,
  /// command_windows.cpp).
  struct State;

  std::string name_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  bool env_set_ = false;
  std::unique_ptr<State> state_;
};

class ExecCommandExecutor final : public CommandExecutor {
 public:
  std::shared_ptr<Command> Create(const std::string& name,
                                  const std::vector<std::string>& args) override;
};

/// How a process that ended with `status` ended: "exit status 1", and on POSIX, where
/// `status` is a wait status, "signal: killed". On Windows `status` is the exit code, and a
/// killed process ends with kKilledExitCode.
std::string ExitText(int status);

/// The exit code of a process ended by Kill or Terminate on Windows.
inline constexpr int kKilledExitCode = 1;

/// The environment the program itself was given, as key=value entries.
std::vector<std::string> InheritedEnvironment();
/// The value of PATH among `env` (key=value entries; on Windows the key in any letter case);
/// empty when there is none.
std::string PathOf(const std::vector<std::string>& env);

/// Fails on Windows for a batch file (.bat, .cmd): the system runs one under the command
/// interpreter, which reads the command line by rules of its own, so that no quoting keeps an
/// argument (a module path from the project, say) from running commands. Never fails on POSIX.
Status RefuseBatchFile(const std::string& program);

/// Resolves a program name through `path`, a PATH value, the way the spawn does; the name
/// itself when not found, or when it names a folder already (has a separator).
std::string LookPath(const std::string& name, std::string_view path);
/// The executable file `name` (without a separator) names in the folders of `path`, a PATH
/// value: on POSIX the folders are separated by ":" and the file must be executable; on
/// Windows by ";", and a name without an extension is tried with each of `extensions` (a
/// PATHEXT value) in turn.
std::optional<std::string> FindOnPath(const std::string& name, std::string_view path,
                                      std::string_view extensions = kDefaultPathExtensions);

}  // namespace qv::appdev
