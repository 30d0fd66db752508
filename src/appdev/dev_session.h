#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "appdev/command.h"
#include "appdev/dev_status.h"
#include "appdev/exit_signal.h"
#include "appdev/import_watch.h"
#include "appdev/interrupt_watch.h"
#include "appdev/output.h"
#include "appdev/runner.h"
#include "appdev/server_seam.h"
#include "appdev/watcher.h"
#include "common/clock.h"
#include "session/memory_store.h"
#include "session/service.h"

namespace qv::appdev {

/// Grace a stopping app process gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kAppStopGrace{2000};
/// Least time between two restarts caused by saves.
inline constexpr std::chrono::nanoseconds kMinUpdateInterval = std::chrono::seconds(1);

struct DevSessionOptions {
  std::string python_interpreter_path;
  /// The reader's and the app's first module-path folder; empty: none (see PythonSetup).
  std::string python_module_path;
  /// When set, python_module_path is provisional until this says which to keep (see
  /// AppRunnerOptions).
  std::function<std::string()> settle_module_path;
  std::string app_module_path;
  std::string app_class_name;
  std::string port;
  /// Address the server listens on; loopback unless the developer asks for another.
  std::string host = "127.0.0.1";
  /// PATH of the program's environment, the app process's only other environment entry.
  std::string path;
  std::chrono::nanoseconds min_update_interval = kMinUpdateInterval;
  std::chrono::milliseconds app_stop_grace = kAppStopGrace;
  /// Also watch the files of the developer's code that the app imports.
  bool watch_imports = false;
  /// Turn interrupts (SIGINT and SIGTERM; Ctrl-C and the console closing on Windows) into the
  /// exit signal (off in tests that run in-process).
  bool handle_signals = true;
};

/// The outside world of a session, replaceable in tests.
struct DevSessionDeps {
  CommandExecutor& executor;
  FileWatcherFactory& file_watcher_factory;
  MonotonicClock& clock;
  Output& output;
  DevServerStarter start_server;
  /// When set, shows the web UI in the developer's browser once the server listens, without
  /// waiting for the browser; fails when none can be shown (no display, a remote session).
  std::function<Status(const std::string& url)> open_in_browser;
};

/// One development session: the in-memory store and service, the web server, the watcher, and
/// the app runner driven by change notices.
class DevSession {
 public:
  DevSession(DevSessionOptions options, DevSessionDeps deps);
  ~DevSession();

  /// Runs until the exit signal; returns the exit status (1 when the app module is missing, the
  /// watcher fails or the server cannot serve; 0 otherwise).
  int Run();
  /// Raises the exit signal; any thread, never blocks.
  void SignalExit(int status = 0) { exit_.Raise(status); }

 private:
  Status ValidateAppExists() const;
  void StartServer();
  Status SetupSystemSignal();
  /// Turns interrupts into the exit signal, when the session handles them.
  void WatchInterrupts();
  /// Sets the watch up and starts the runner's cycles against the server at `port`; the exit
  /// status when that fails (said, and the tasks stopped).
  std::optional<int> StartCycles(const std::string& port);
  void HandleAppChanges(std::stop_token stop, Channel<std::string>& changes);
  /// One runner cycle while notices are taken; a notice taken before the cycle ends supersedes
  /// its read and is returned.
  std::optional<std::string> RunCycle(std::stop_token stop, Channel<std::string>& changes);
  void Serving(unsigned port);
  /// Waits until the server listens (its port) or will not (nothing).
  std::optional<unsigned> AwaitListeningPort();
  int AwaitExit();
  /// Closes the server, or keeps it from starting when it has not yet.
  void CloseServer();
  /// Stops every task the session started; the app process too.
  void StopTasks();

  DevSessionOptions options_;
  DevSessionDeps deps_;
  session::InMemoryAppSessionRepository app_sessions_;
  session::AppSessionService app_session_service_{app_sessions_};
  DevStatus status_{deps_.clock};
  ExitSignal exit_;

  // Guards the server fields below, and is held while the server starts, so that closing either
  // comes first (nothing is started) or finds the started server.
  std::mutex server_mutex_;
  std::condition_variable server_outcome_;  // listening_port_ or server_failed_ was set
  std::optional<RunningServer> server_;
  std::optional<unsigned> listening_port_;
  bool server_failed_ = false;
  bool server_started_ = false;
  bool closing_ = false;

  std::unique_ptr<AppRunner> runner_;
  std::unique_ptr<AppChangeWatch> watch_;
  std::unique_ptr<ImportWatch> imports_;        // with watch_imports; goes before watch_
  std::unique_ptr<InterruptWatch> interrupts_;  // with handle_signals
  std::jthread server_task_;
  std::jthread change_task_;
};

/// How `dev` was asked to run, beyond MODULE:CLASS.
struct DevCommandSettings {
  std::string python_interpreter_path;
  /// The reader's and the app's first module-path folder; empty: none (see PythonSetup).
  std::string python_module_path;
  /// When set, python_module_path is provisional until this says which to keep.
  std::function<std::string()> settle_module_path;
  std::string host;
  std::string port;
  /// PATH of the program's environment.
  std::string path;
  /// Set with --watch-imports.
  bool watch_imports = false;
  /// Starts the reader and the app process; when null, the session keeps its own.
  CommandExecutor* executor = nullptr;
  /// Set with --open: shows the web UI once the server listens.
  std::function<Status(const std::string& url)> open_in_browser;
};

/// Builds a session over the real processes, inotify, the system clock and `output`, runs it and
/// returns its exit status.
int CreateAndRunDevSession(const std::string& app_module_path, const std::string& app_class_name,
                           const DevCommandSettings& settings, Output& output,
                           DevServerStarter start_server);

}  // namespace qv::appdev
