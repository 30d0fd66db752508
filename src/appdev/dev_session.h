#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "appdev/command.h"
#include "appdev/dev_server.h"
#include "appdev/dev_status.h"
#include "appdev/exit_signal.h"
#include "appdev/output.h"
#include "appdev/runner.h"
#include "appdev/watcher.h"
#include "session/memory_store.h"
#include "session/platform_repositories.h"
#include "session/service.h"

namespace qv::appdev {

/// Grace a stopping app process gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kAppStopGrace{2000};
/// Least time between two restarts caused by saves.
inline constexpr std::chrono::nanoseconds kMinUpdateInterval = std::chrono::seconds(1);

struct DevSessionOptions {
  std::string pythonInterpeterPath;
  /// The reader's and the app's first module-path folder; empty: none (see PythonSetup).
  std::string pythonModulePath;
  std::string appModulePath;
  std::string appClassName;
  std::string port;
  /// Address the server listens on; loopback unless the developer asks for another.
  std::string host = "127.0.0.1";
  /// PATH of the program's environment, the app process's only other environment entry.
  std::string path;
  std::chrono::nanoseconds minUpdateInterval = kMinUpdateInterval;
  std::chrono::milliseconds appStopGrace = kAppStopGrace;
  /// Turn SIGINT and SIGTERM into the exit signal (off in tests that run in-process).
  bool handleSignals = true;
};

/// The outside world of a session, replaceable in tests.
struct DevSessionDeps {
  CommandExecutor& executor;
  FileWatcherFactory& fileWatcherFactory;
  MonotonicClock& clock;
  Output& output;
  DevServerStarter startServer;
  /// When set, shows the web UI in the developer's browser once the server listens, without
  /// waiting for the browser; fails when none can be shown (no display, a remote session).
  std::function<Status(const std::string& url)> openInBrowser;
};

/// One development session: the in-memory store and service, the web server, the watcher, and
/// the app runner driven by change notices.
class DevSession {
 public:
  DevSession(DevSessionOptions options, DevSessionDeps deps);
  ~DevSession();

  /// Runs until the exit signal; returns the exit status (1 when the app module is missing, the
  /// watcher fails or the server cannot serve; 0 otherwise).
  int run();
  /// Raises the exit signal; any thread, never blocks.
  void signalExit(int status = 0) { exit_.Raise(status); }

 private:
  Status validateAppExists() const;
  void startServer();
  Status setupSystemSignal();
  void handleAppChanges(std::stop_token stop, Channel<std::string>& changes);
  /// One runner cycle while notices are taken; a notice taken before the cycle ends supersedes
  /// its read and is returned.
  std::optional<std::string> runCycle(std::stop_token stop, Channel<std::string>& changes);
  void serving(unsigned port);
  int awaitExit();
  /// Closes the server, or keeps it from starting when it has not yet.
  void closeServer();
  /// Stops every task the session started; the app process too.
  void stopTasks();

  DevSessionOptions options_;
  DevSessionDeps deps_;
  session::StubUserRepository users_;
  session::StubToolRepository tools_;
  session::StubOrganizationRepository organizations_;
  session::InMemoryAppSessionRepository appSessions_;
  session::AppSessionService appSessionService_{appSessions_};
  DevStatus status_{deps_.clock};
  ExitSignal exit_;

  // Guards server_, serverStarted_ and closing_, and is held while the server starts, so that
  // closing either comes first (nothing is started) or finds the started server.
  std::mutex serverMutex_;
  std::optional<RunningServer> server_;
  bool serverStarted_ = false;
  bool closing_ = false;

  std::unique_ptr<AppRunner> runner_;
  std::unique_ptr<AppChangeWatch> watch_;
  int signalFd_ = -1;
  std::jthread serverTask_;
  std::jthread signalTask_;
  std::jthread changeTask_;
};

/// How `dev` was asked to run, beyond MODULE:CLASS.
struct DevCommandSettings {
  std::string pythonInterpeterPath;
  /// The reader's and the app's first module-path folder; empty: none (see PythonSetup).
  std::string pythonModulePath;
  std::string host;
  std::string port;
  /// PATH of the program's environment.
  std::string path;
  /// Set with --open: shows the web UI once the server listens.
  std::function<Status(const std::string& url)> openInBrowser;
};

/// Builds a session over the real processes, inotify, the system clock and `output`, runs it and
/// returns its exit status.
int CreateAndRunDevSession(const std::string& appModulePath, const std::string& appClassName,
                           const DevCommandSettings& settings, Output& output,
                           DevServerStarter startServer);

}  // namespace qv::appdev
