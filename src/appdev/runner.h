#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "appdev/command.h"
#include "appdev/dev_status.h"
#include "appdev/exit_signal.h"
#include "appdev/output.h"
#include "appdev/parse.h"
#include "session/repository.h"
#include "session/service.h"

namespace qv::appdev {

/// Longest line of app output echoed as one line; longer ones are echoed in pieces of this size.
inline constexpr std::size_t kMaxAppLogLine = 64 * 1024;

/// Splits a byte stream into lines: a line ends at a line feed, a carriage return just before
/// it is dropped, and a line longer than `max_line` is cut into pieces of that size.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxAppLogLine) : max_line_(max_line) {}
  template <typename F>
  void Feed(std::string_view data, F&& emit);
  /// Delivers a last line without line feed.
  template <typename F>
  void Finish(F&& emit);

 private:
  std::size_t max_line_;
  std::string pending_;
};

struct AppRunnerOptions {
  CommandExecutor& executor;
  session::AppSessionRepository& app_sessions;
  session::AppSessionService& app_session_service;
  /// Where the app process reaches the server's API.
  std::string host = "127.0.0.1";
  std::string port;
  std::string python_interpreter_path;
  /// Put first on the module path (PYTHONPATH) of the reader and the app process, when not
  /// empty: the folder of the bundled app-engine package.
  std::string python_module_path;
  /// When set, `python_module_path` is provisional (the bundled copy, offered before the import
  /// check has said whether the interpreter has the package): called once, when the first read
  /// has ended, it waits for the check and returns the module path to keep. A read made with
  /// another path is made again.
  std::function<std::string()> settle_module_path;
  std::string app_module_path;
  std::string app_class_name;
  ExitSignal& exit;
  Output& output;
  /// What the web page learns about the app: problems, the process, failed actions.
  DevStatus& status;
  /// PATH of the program's own environment, handed to the reader and the app process.
  std::string path;
  /// When set, each read also lists the files of the developer's code the app imported, and
  /// this gets them; `complete` is false when the read failed (the list may then be partial).
  std::function<void(std::vector<std::string> files, bool complete)> imports_read;
};

/// Runs the developer's Python app: reads its definition, keeps the live session in line with
/// it and (re)starts the app process. Run is called from one task only.
class AppRunner {
 public:
  explicit AppRunner(AppRunnerOptions options);
  /// Waits for the tasks that follow app processes, which end with the processes.
  ~AppRunner();

  /// One cycle: stop the previous app, read the definition, create or update the session, start
  /// the app. A request on `superseded` while the definition is read (a newer save) kills the
  /// reader and ends the cycle without a word, so that the next one reads the new file.
  void Run(std::stop_token superseded = {});
  /// From now on no cycle starts a process or reports progress. Any task; returns at once.
  void Stop();
  /// Stop, then ends the running app (SIGTERM, then SIGKILL after `grace`) and the reader.
  /// Safe to call from another task while Run is busy.
  void Shutdown(std::chrono::milliseconds grace);

  /// Runs the reader; nothing when it fails, or when `stop` ends it early.
  std::optional<session::AppDefinition> ReadApp(std::stop_token stop = {});
  Result<session::AppSession> UpdateExistingSession(const session::AppDefinition& definition);
  std::shared_ptr<Command> RunApp(const session::AppSession& session);

 private:
  std::vector<std::string> ReaderArgs() const;
  /// Runs the reader once, its answer in `output`; the first read is a process of its own.
  Status RunReader(std::string& output, std::stop_token stop);
  void PrepareReader(Command& cmd) const;
  std::vector<std::string> AppArgs(std::string_view session_id) const;
  void PrepareApp(Command& cmd) const;
  using PipeOpener = Result<std::shared_ptr<ByteStream>> (Command::*)();
  /// The app's stream, or null (reported) when it cannot be had: the app runs all the same.
  std::shared_ptr<ByteStream> OpenAppOutput(Command& cmd, PipeOpener open, std::string_view stream);
  /// Echoes the stream's lines; with `reports`, takes the app's action reports out of them.
  void EchoAppOutput(std::shared_ptr<ByteStream> pipe, bool reports);
  /// Tells the status when the process of `run` ends by itself.
  void WatchExit(std::shared_ptr<Command> cmd, std::uint64_t run);
  /// Keeps a task that follows an app process; finished ones are joined here.
  void KeepTask(std::function<void(std::stop_token)> work);
  void SignalExit() { options_.exit.Raise(0); }

  AppRunnerOptions options_;
  std::stop_source shutdown_;  // ends a read in flight
  std::mutex mutex_;           // guards cmd_, stopped_ and tasks_
  std::shared_ptr<Command> cmd_;
  bool stopped_ = false;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
  bool read_before_ = false;  // a read has ended; Run's task alone
  std::jthread prewarm_;      // the app's interpreter starting; last, so that it is joined first
};

template <typename F>
void LineSplitter::Feed(std::string_view data, F&& emit) {
  while (!data.empty()) {
    auto lf = data.find('\n');
    std::string_view part = data.substr(0, lf);
    // Cut an over-long line instead of buffering it, so the app never waits on a full pipe.
    while (pending_.size() + part.size() > max_line_) {
      std::size_t take = max_line_ - pending_.size();
      pending_.append(part.substr(0, take));
      part.remove_prefix(take);
      emit(std::string_view(pending_));
      pending_.clear();
    }
    pending_.append(part);
    if (lf == std::string_view::npos) return;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    emit(std::string_view(pending_));
    pending_.clear();
    data.remove_prefix(lf + 1);
  }
}

template <typename F>
void LineSplitter::Finish(F&& emit) {
  if (!pending_.empty()) emit(std::string_view(pending_));
  pending_.clear();
}

}  // namespace qv::appdev
