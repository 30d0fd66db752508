#include "appdev/dev_session.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "appdev/warm_interpreter.h"
#include "common/log.h"
#include "common/panic.h"
#include "common/utf16.h"

namespace qv::appdev {
namespace {

// How the starting line names a server listening on `host`: a loopback or wildcard server as
// "localhost", any other address as it is.
std::string BrowseHost(const std::string& host) {
  for (std::string_view local : {"", "localhost", "127.0.0.1", "::1", "0.0.0.0", "::"}) {
    if (host == local) return "localhost";
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// Where the app process and the browser reach a server listening on `host`: a loopback or
// wildcard server at the loopback address it listens on, which needs no name service (a
// machine without /etc/hosts may not resolve "localhost"); any other host as it is.
std::string ReachHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "127.0.0.1") return "127.0.0.1";
  if (host == "::" || host == "::1") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// Whether the server picks the port when it starts ("0"): only then is it known later.
bool PortChosenAtStart(std::string_view port) {
  return !port.empty() && port.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

DevSession::DevSession(DevSessionOptions options, DevSessionDeps deps)
    : options_(std::move(options)), deps_(std::move(deps)) {}

DevSession::~DevSession() { StopTasks(); }

int DevSession::Run() {
  log::Debug("running session", {{"session", fmt::format("{}:{} port {}", options_.app_module_path,
                                                         options_.app_class_name, options_.port)}});
  const bool port_chosen_at_start = PortChosenAtStart(options_.port);
  if (!port_chosen_at_start) deps_.output.StartingApp(BrowseHost(options_.host), options_.port);
  if (options_.handle_signals) {
    // Before any task starts, so that every task inherits what it sets up.
    InterruptWatch::Prepare();
  }
  if (!port_chosen_at_start) {
    // The first read, the longest step of a start, needs neither the server nor the interrupt
    // watch: it starts first, and they start beside it.
    if (auto failed = StartCycles(options_.port)) return *failed;
    StartServer();
    WatchInterrupts();
    return AwaitExit();
  }
  StartServer();
  WatchInterrupts();
  // The starting line and the app name the port the server listens on, so both wait for it.
  auto listening = AwaitListeningPort();
  if (!listening) return AwaitExit();  // the server task has said why and raised the exit
  const std::string port = std::to_string(*listening);
  deps_.output.StartingApp(BrowseHost(options_.host), port);
  if (auto failed = StartCycles(port)) return *failed;
  return AwaitExit();
}

void DevSession::WatchInterrupts() {
  if (!options_.handle_signals) return;
  if (auto s = SetupSystemSignal(); !s) {
    log::Warn("could not handle interrupt signals", {{"error", s.error()}});
  }
}

std::optional<int> DevSession::StartCycles(const std::string& port) {
  if (auto exists = ValidateAppExists(); !exists) {
    deps_.output.AppModuleNotFound(exists.error());
    StopTasks();
    return 1;
  }
  // Set before the first read starts, so that a save while it runs is not missed.
  auto watch = WatchAppChanges(options_.app_module_path, deps_.file_watcher_factory, deps_.clock,
                               options_.min_update_interval);
  if (!watch) {
    deps_.output.ErrorWatchingAppFiles(watch.error());
    StopTasks();
    return 1;
  }
  watch_ = std::move(*watch);
  std::function<void(std::vector<std::string>, bool)> imports_read;
  if (options_.watch_imports) {
    imports_ = std::make_unique<ImportWatch>(watch_->Watcher(), options_.app_module_path);
    imports_read = [imports = imports_.get()](std::vector<std::string> files, bool complete) {
      imports->Renew(files, complete);
    };
  }
  runner_ = std::make_unique<AppRunner>(AppRunnerOptions{
      .executor = deps_.executor,
      .app_sessions = app_sessions_,
      .app_session_service = app_session_service_,
      .host = ReachHost(options_.host),
      .port = port,
      .python_interpreter_path = options_.python_interpreter_path,
      .python_module_path = options_.python_module_path,
      .settle_module_path = options_.settle_module_path,
      .app_module_path = options_.app_module_path,
      .app_class_name = options_.app_class_name,
      .exit = exit_,
      .output = deps_.output,
      .status = status_,
      .path = options_.path,
      .imports_read = std::move(imports_read),
  });
  change_task_ = std::jthread([this, &changes = watch_->Changes()](std::stop_token stop) {
    HandleAppChanges(stop, changes);
  });
  return std::nullopt;
}

Status DevSession::ValidateAppExists() const {
  std::error_code error;
  static_cast<void>(std::filesystem::status(PathFromUtf8(options_.app_module_path), error));
  if (error) return Fail(Errorf("stat {}: {}", options_.app_module_path, error.message()));
  return {};
}

void DevSession::StartServer() {
  {
    std::lock_guard lock(server_mutex_);
    if (server_started_) throw Panic("can only run server once per session");
    server_started_ = true;
  }
  server_task_ = std::jthread([this] {
    const DevServerOptions options{
        .port = options_.port,
        .host = options_.host,
        .app_sessions = app_sessions_,
        .app_session_service = app_session_service_,
        .status = status_,
        .graphql_path = "/query",
        .playground_path = "/playground",
    };
    std::unique_lock lock(server_mutex_);
    if (closing_) {  // the session ended before the server was started
      server_failed_ = true;
      server_outcome_.notify_all();
      return;
    }
    auto started = deps_.start_server(options);
    if (!started) {
      // Without a server the app cannot reach the API; say so and end instead of running on.
      log::Debug("server ended", {{"error", started.error()}});
      deps_.output.ErrorServingApp(options_.port, started.error());
      server_failed_ = true;
      server_outcome_.notify_all();
      exit_.Raise(1);
      return;
    }
    const unsigned port = started->port;
    listening_port_ = port;
    server_outcome_.notify_all();
    server_ = std::move(*started);
    lock.unlock();
    Serving(port);
  });
}

std::optional<unsigned> DevSession::AwaitListeningPort() {
  std::unique_lock lock(server_mutex_);
  server_outcome_.wait(lock, [this] { return listening_port_ || server_failed_; });
  return listening_port_;
}

Status DevSession::SetupSystemSignal() {
  auto watch = InterruptWatch::Start([this] { SignalExit(0); });
  if (!watch) return Fail(watch.error());
  interrupts_ = std::move(*watch);
  return {};
}

void DevSession::Serving(unsigned port) {
  if (!deps_.open_in_browser) return;
  std::string url = fmt::format("http://{}:{}/", ReachHost(options_.host), port);
  // Where no browser can be shown, the starting line already names the address.
  if (auto opened = deps_.open_in_browser(url); !opened) {
    log::Debug("cannot open the browser", {{"error", opened.error()}});
  }
}

void DevSession::HandleAppChanges(std::stop_token stop, Channel<std::string>& changes) {
  while (!stop.stop_requested()) {
    auto notice = RunCycle(stop, changes);
    if (!notice) notice = changes.Receive(stop);
    if (!notice) return;
    deps_.output.FileUpdatedRestartingApp();
  }
}

std::optional<std::string> DevSession::RunCycle(std::stop_token stop,
                                                Channel<std::string>& changes) {
  // Notices are taken while the cycle runs, so that a save which fixes an app stuck at import
  // is not left waiting behind the read it makes pointless.
  std::stop_source superseded;
  std::stop_source wake;  // the cycle is over, or the session ends
  std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
  std::optional<std::string> notice;
  std::jthread cycle([&] {
    runner_->Run(superseded.get_token());
    wake.request_stop();
  });
  notice = changes.Receive(wake.get_token());
  if (notice) superseded.request_stop();
  cycle.join();
  return notice;
}

int DevSession::AwaitExit() {
  int status = exit_.Wait().value_or(0);
  if (runner_) runner_->Stop();  // a cycle in flight reports nothing after the next line
  deps_.output.Stopping();
  CloseServer();
  StopTasks();
  return status;
}

void DevSession::CloseServer() {
  std::optional<RunningServer> server;
  {
    std::lock_guard lock(server_mutex_);
    closing_ = true;
    server = std::exchange(server_, std::nullopt);
  }
  if (server) server->close();
}

void DevSession::StopTasks() {
  CloseServer();
  if (runner_) runner_->Shutdown(options_.app_stop_grace);
  if (change_task_.joinable()) {
    change_task_.request_stop();
    change_task_.join();
  }
  imports_.reset();  // no read is left to renew it
  if (watch_) watch_->Stop();
  interrupts_.reset();
  if (server_task_.joinable()) server_task_.join();
  runner_.reset();  // joins the output readers, which end with the app's streams
}

int CreateAndRunDevSession(const std::string& app_module_path, const std::string& app_class_name,
                           const DevCommandSettings& settings, Output& output,
                           DevServerStarter start_server) {
  // Reads and app runs fork from warm interpreters; anything else starts a process.
  WarmCommandExecutor own_executor;
  CommandExecutor& executor = settings.executor ? *settings.executor : own_executor;
  SystemFileWatcherFactory watchers;
  RealClock<std::chrono::steady_clock> clock;
  DevSession session(
      DevSessionOptions{
          .python_interpreter_path = settings.python_interpreter_path,
          .python_module_path = settings.python_module_path,
          .settle_module_path = settings.settle_module_path,
          .app_module_path = app_module_path,
          .app_class_name = app_class_name,
          .port = settings.port,
          .host = settings.host,
          .path = settings.path,
          .watch_imports = settings.watch_imports,
      },
      DevSessionDeps{
          .executor = executor,
          .file_watcher_factory = watchers,
          .clock = clock,
          .output = output,
          .start_server = std::move(start_server),
          .open_in_browser = settings.open_in_browser,
      });
  return session.Run();
}

}  // namespace qv::appdev
