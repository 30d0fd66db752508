#include "appdev/dev_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/panic.h"

namespace qv::appdev {
namespace {

// How often the signal task looks at its stop request while waiting for a signal.
constexpr int kSignalPollMillis = 100;

sigset_t ExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// How the app process and the developer's browser name a server listening on `host`: a
// loopback or wildcard server is reached at "localhost", any other address as it is.
std::string BrowseHost(const std::string& host) {
  for (std::string_view local : {"", "localhost", "127.0.0.1", "::1", "0.0.0.0", "::"}) {
    if (host == local) return "localhost";
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

DevSession::DevSession(DevSessionOptions options, DevSessionDeps deps)
    : options_(std::move(options)), deps_(std::move(deps)) {}

DevSession::~DevSession() {
  stopTasks();
  if (signalFd_ >= 0) close(signalFd_);
}

int DevSession::run() {
  log::Debug("running session", {{"session", fmt::format("{}:{} port {}", options_.appModulePath,
                                                         options_.appClassName, options_.port)}});
  deps_.output.StartingApp(BrowseHost(options_.host), options_.port);
  if (options_.handleSignals) {
    // Blocked before any task starts, so that every task inherits the mask and the signals
    // only ever arrive through the signalfd.
    sigset_t set = ExitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  startServer();
  if (options_.handleSignals) {
    if (auto s = setupSystemSignal(); !s) {
      log::Warn("could not handle interrupt signals", {{"error", s.error()}});
    }
  }
  if (auto exists = validateAppExists(); !exists) {
    deps_.output.AppModuleNotFound(exists.error());
    stopTasks();
    return 1;
  }
  auto watch = WatchAppChanges(options_.appModulePath, deps_.fileWatcherFactory, deps_.clock,
                               options_.minUpdateInterval);
  if (!watch) {
    deps_.output.ErrorWatchingAppFiles(watch.error());
    stopTasks();
    return 1;
  }
  watch_ = std::move(*watch);
  runner_ = std::make_unique<AppRunner>(AppRunnerOptions{
      .executor = deps_.executor,
      .appSessions = appSessions_,
      .appSessionService = appSessionService_,
      .host = BrowseHost(options_.host),
      .port = options_.port,
      .pythonInterpeterPath = options_.pythonInterpeterPath,
      .pythonModulePath = options_.pythonModulePath,
      .appModulePath = options_.appModulePath,
      .appClassName = options_.appClassName,
      .exit = exit_,
      .output = deps_.output,
      .status = status_,
      .path = options_.path,
  });
  changeTask_ = std::jthread([this, &changes = watch_->Changes()](std::stop_token stop) {
    handleAppChanges(stop, changes);
  });
  return awaitExit();
}

Status DevSession::validateAppExists() const {
  struct stat st {};
  if (stat(options_.appModulePath.c_str(), &st) != 0) {
    return Fail(Errorf("stat {}: {}", options_.appModulePath, std::strerror(errno)));
  }
  return {};
}

void DevSession::startServer() {
  {
    std::lock_guard lock(serverMutex_);
    if (serverStarted_) throw Panic("can only run server once per session");
    serverStarted_ = true;
  }
  serverTask_ = std::jthread([this] {
    const DevServerOptions options{
        .port = options_.port,
        .host = options_.host,
        .users = users_,
        .tools = tools_,
        .appSessions = appSessions_,
        .organizations = organizations_,
        .appSessionService = appSessionService_,
        .status = status_,
        .graphqlPath = "/query",
        .playgroundPath = "/playground",
    };
    std::unique_lock lock(serverMutex_);
    if (closing_) return;  // the session ended before the server was started
    auto started = deps_.startServer(options);
    if (!started) {
      // Without a server the app cannot reach the API; say so and end instead of running on.
      log::Debug("server ended", {{"error", started.error()}});
      deps_.output.ErrorServingApp(options_.port, started.error());
      exit_.Raise(1);
      return;
    }
    const unsigned port = started->port;
    server_ = std::move(*started);
    lock.unlock();
    serving(port);
  });
}

Status DevSession::setupSystemSignal() {
  sigset_t set = ExitSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) return Fail(Errorf("signalfd: {}", std::strerror(errno)));
  signalTask_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = signalFd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, kSignalPollMillis) <= 0) continue;
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof info) == sizeof info) {
        log::Debug("received signal", {{"signal", info.ssi_signo}});
        signalExit(0);
        return;  // later signals stay pending in the blocked set and change nothing
      }
    }
  });
  return {};
}

void DevSession::serving(unsigned port) {
  if (!deps_.openInBrowser) return;
  std::string url = fmt::format("http://{}:{}/", BrowseHost(options_.host), port);
  // Where no browser can be shown, the starting line already names the address.
  if (auto opened = deps_.openInBrowser(url); !opened) {
    log::Debug("cannot open the browser", {{"error", opened.error()}});
  }
}

void DevSession::handleAppChanges(std::stop_token stop, Channel<std::string>& changes) {
  while (!stop.stop_requested()) {
    auto notice = runCycle(stop, changes);
    if (!notice) notice = changes.Receive(stop);
    if (!notice) return;
    deps_.output.FileUpdatedRestartingApp();
  }
}

std::optional<std::string> DevSession::runCycle(std::stop_token stop,
                                                Channel<std::string>& changes) {
  // Notices are taken while the cycle runs, so that a save which fixes an app stuck at import
  // is not left waiting behind the read it makes pointless.
  std::stop_source superseded;
  std::stop_source wake;  // the cycle is over, or the session ends
  std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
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

int DevSession::awaitExit() {
  int status = exit_.Wait().value_or(0);
  runner_->Stop();  // a cycle in flight reports nothing after the next line
  deps_.output.Stopping();
  closeServer();
  stopTasks();
  return status;
}

void DevSession::closeServer() {
  std::optional<RunningServer> server;
  {
    std::lock_guard lock(serverMutex_);
    closing_ = true;
    server = std::exchange(server_, std::nullopt);
  }
  if (server) server->close();
}

void DevSession::stopTasks() {
  closeServer();
  if (runner_) runner_->Shutdown(options_.appStopGrace);
  if (changeTask_.joinable()) {
    changeTask_.request_stop();
    changeTask_.join();
  }
  if (watch_) watch_->Stop();
  if (signalTask_.joinable()) {
    signalTask_.request_stop();
    signalTask_.join();
  }
  if (serverTask_.joinable()) serverTask_.join();
  runner_.reset();  // joins the output readers, which end with the app's streams
}

int CreateAndRunDevSession(const std::string& appModulePath, const std::string& appClassName,
                           const DevCommandSettings& settings, Output& output,
                           DevServerStarter startServer) {
  ExecCommandExecutor executor;
  SystemFileWatcherFactory watchers;
  RealClock<std::chrono::steady_clock> clock;
  DevSession session(
      DevSessionOptions{
          .pythonInterpeterPath = settings.pythonInterpeterPath,
          .pythonModulePath = settings.pythonModulePath,
          .appModulePath = appModulePath,
          .appClassName = appClassName,
          .port = settings.port,
          .host = settings.host,
          .path = settings.path,
      },
      DevSessionDeps{
          .executor = executor,
          .fileWatcherFactory = watchers,
          .clock = clock,
          .output = output,
          .startServer = std::move(startServer),
          .openInBrowser = settings.openInBrowser,
      });
  return session.run();
}

}  // namespace qv::appdev
